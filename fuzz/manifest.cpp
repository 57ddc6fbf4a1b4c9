// A deployment manifest: the "data" of a deployment advisory, read from its own JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parts/manifest.hpp"
#include "platform/json_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed =
      tarquen::platform::json::parse_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto manifest = tarquen::parts::manifest::read_deployment_manifest(parsed->value);
  if (manifest) {
    (void)manifest->is_external_container_image();
  } else {
    (void)manifest.error_message().size();
  }
  return 0;
}
