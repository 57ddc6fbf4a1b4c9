// The rule for a zip entry's stored name. A name it lets through, joined to the directory the bundle is
// unpacked into as the unpacker joins it, must stay inside that directory once "." and ".." are resolved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "parts/deploy/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!tarquen::parts::deploy::bundle::is_safe_entry_name(name)) return 0;
  const std::filesystem::path directory("/opt/tarquen/programs/p");
  const std::filesystem::path output =
      (directory / std::filesystem::path(std::string(name))).lexically_normal();
  const std::filesystem::path relative = output.lexically_relative(directory);
  if (relative.empty() || *relative.begin() == "..") std::abort();
  return 0;
}
