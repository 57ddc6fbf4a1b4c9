// A chunked body of the engine's answer. The decoded bytes are never more than the encoded ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/docker_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = tarquen::platform::docker::decode_chunked_response(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (body) {
    if (body->size() > size) std::abort();
  } else {
    (void)body.error().to_string();
  }
  return 0;
}
