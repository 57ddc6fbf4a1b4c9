#pragma once
// A zip archive read from memory: its central directory, and each entry's decoded content by index in
// central-directory order. Entries are always read as plain files: what the archive says of links,
// directories, permissions or times is not acted on, and each entry's CRC-32 is checked as its content is
// read to the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

struct archive;

namespace tarquen::platform::zip {

struct CentralRecord {
  std::string_view bytes;  // the whole record: fixed part, name, extra field and comment
  std::string_view name;   // as stored
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t local_offset = 0;  // as the archive states it
};

struct ZipIndex {
  std::string_view data;
  // Bytes in front of the archive proper (a self-extractor stub, say): stated offsets count from there.
  std::uint64_t lead = 0;
  std::uint64_t directory_offset = 0;  // as stated
  std::vector<CentralRecord> records;  // in central-directory order
};

// The central directory of the archive in `data`, which must outlive the index.
Result<ZipIndex> read_zip_index(std::string_view data);

class EntryStream;

// One entry's decoded content.
class ZipEntryReader {
 public:
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Fails for an encrypted entry, a compression method other than stored, deflate, bzip2 and zstd, or a
  // damaged header.
  static Result<std::unique_ptr<ZipEntryReader>> open(const ZipIndex& index, std::size_t i);

  // Decoded bytes into `buffer`; 0 at the end. A decoding error or a CRC-32 mismatch fails the read that
  // reaches it.
  Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  explicit ZipEntryReader(std::unique_ptr<EntryStream> stream);
  Error error() const;

  std::unique_ptr<EntryStream> stream_;
  std::unique_ptr<archive, int (*)(archive*)> archive_;
};

}  // namespace tarquen::platform::zip
