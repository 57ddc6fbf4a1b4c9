// A decoded advisory, as the dispatcher and its handlers read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "advisory_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarquen::fuzz::read_advisory(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
