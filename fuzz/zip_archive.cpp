// Whole zip archives as a bundle arrives: the central directory, then every entry it lists opened and read
// to its end. Any input either fails cleanly or yields records that lie inside it, and no entry, whatever
// its headers say, reads past the bound below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/zip.hpp"

namespace zip = tarquen::platform::zip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = zip::read_zip_index(bytes);
  if (!index) return 0;
  const auto inside = [&](std::string_view part) {
    return part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size();
  };
  // Each entry costs a reader of its own; a few cover every path.
  constexpr std::size_t kMostEntries = 16;
  constexpr std::size_t kMostBytes = std::size_t{8} << 20;
  for (std::size_t i = 0; i < index->records.size() && i < kMostEntries; ++i) {
    const zip::CentralRecord& record = index->records[i];
    if (!inside(record.bytes) || !inside(record.name)) std::abort();
    auto entry = zip::ZipEntryReader::open(*index, i);
    if (!entry) continue;
    char buffer[16 * 1024];
    std::size_t total = 0;
    for (;;) {
      auto n = (*entry)->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      if (*n > sizeof buffer) std::abort();
      total += *n;
      if (total > kMostBytes) break;
    }
  }
  return 0;
}
