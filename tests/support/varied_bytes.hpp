#pragma once
// Test bodies that do not compress and differ from one seed and one position to the next, so a lost,
// moved or swapped piece shows when they are compared.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarquen::test {

inline std::string varied_bytes(std::size_t size, unsigned seed = 0) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u + seed * 7919u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace tarquen::test
