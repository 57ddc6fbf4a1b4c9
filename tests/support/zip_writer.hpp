#pragma once
// Builds zip archives in memory for the bundle tests, with the entry details a test needs to steer:
// compression method, general-purpose flags, Unix mode, a wrong CRC-32, raw names (NUL, "..", "/").
// Content is compressed through libarchive's write filters, so the tests need no codec of their own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarquen::test {

namespace zip_method {
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kAes = 99;
}  // namespace zip_method

struct ZipEntry {
  std::string name;
  std::string content;
  // Stored, deflate, bzip2 and zstd are compressed for real; any other method stores `content` as the
  // entry's compressed bytes unchanged.
  std::uint16_t method = zip_method::kDeflate;
  std::uint16_t flags = 0x0800;  // UTF-8 names; bit 0 marks the entry encrypted
  std::uint32_t unix_mode = 0100644;
  std::optional<std::uint32_t> stored_crc;  // written instead of the true CRC-32 when set
  // The local header only: its extra field, and a name other than the central record's.
  std::string local_extra;
  std::optional<std::string> local_name;

  static ZipEntry file(std::string name, std::string content, std::uint16_t method = zip_method::kDeflate) {
    return ZipEntry{std::move(name), std::move(content), method};
  }
  static ZipEntry directory(std::string name) {
    ZipEntry entry{std::move(name), {}, zip_method::kStored};
    entry.unix_mode = 040755;
    return entry;
  }
};

std::uint32_t crc32(std::string_view data);

// The "xl" extra field (0x6c78) that carries the central record's made-by and external attributes in a
// local header: made by Unix, with the file type and permissions of `unix_mode`.
std::string unix_extra_field(std::uint32_t unix_mode);

// Local headers and data in the order given, then the central directory in `directory_order` (indexes into
// `entries`; empty means the same order), then the end record.
std::string make_zip(const std::vector<ZipEntry>& entries,
                     const std::vector<std::size_t>& directory_order = {});

}  // namespace tarquen::test
