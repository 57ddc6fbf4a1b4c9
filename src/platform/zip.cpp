#include "platform/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace tarquen::platform::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralRecordSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint32_t kSaturated32 = 0xffffffff;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// An extra-field id that no reader gives a meaning to.
constexpr std::uint16_t kInertExtraId = 0x7e7e;

std::uint64_t read_le(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}
std::uint16_t le16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(read_le(data, at, 2));
}
std::uint32_t le32(std::string_view data, std::size_t at) {
  return static_cast<std::uint32_t>(read_le(data, at, 4));
}
std::uint64_t le64(std::string_view data, std::size_t at) { return read_le(data, at, 8); }

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void set_le(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

bool supported_method(std::uint16_t method) {
  // Stored, deflate, bzip2, zstd.
  return method == 0 || method == 8 || method == 12 || method == 93;
}

// Renames every block of the extra field at `at` (`size` bytes, cut short where `bytes` ends) except the
// zip64 sizes: Unix modes, link targets and Unicode names there would make the reader take the entry for a
// link or a directory, or read nothing of it.
void neutralize_extra(std::string& bytes, std::size_t at, std::size_t size) {
  if (at >= bytes.size()) return;
  std::size_t end = at + std::min(size, bytes.size() - at);
  while (end - at >= 4) {
    if (le16(bytes, at) != kZip64ExtraId) set_le(bytes, at, kInertExtraId, 2);
    const std::size_t block = 4 + le16(bytes, at + 2);
    if (block > end - at) break;
    at += block;
  }
}

// The local header offset of a record whose 32-bit field is saturated sits in the zip64 extra field,
// after the sizes that are saturated too.
std::uint64_t zip64_local_offset(std::string_view record, std::size_t name_size, std::size_t extra_size) {
  std::string_view extra = record.substr(kCentralRecordSize + name_size, extra_size);
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra, 0);
    const std::size_t size = le16(extra, 2);
    if (size > extra.size() - 4) break;
    if (id == kZip64ExtraId) {
      std::size_t at = 0;
      if (le32(record, 24) == kSaturated32) at += 8;  // uncompressed size
      if (le32(record, 20) == kSaturated32) at += 8;  // compressed size
      if (size >= at + 8) return le64(extra, 4 + at);
      break;
    }
    extra.remove_prefix(4 + size);
  }
  return kSaturated32;
}

}  // namespace

Result<ZipIndex> read_zip_index(std::string_view data) {
  const auto not_zip = [] { return make_error("not a zip archive: no end of central directory record"); };
  if (data.size() < kEndSize) return not_zip();
  std::size_t end = data.size() - kEndSize;
  const std::size_t lowest = end > kMaxCommentSize ? end - kMaxCommentSize : 0;
  while (le32(data, end) != kEndSignature) {
    if (end == lowest) return not_zip();
    --end;
  }

  std::uint64_t disk = le16(data, end + 4);
  std::uint64_t directory_disk = le16(data, end + 6);
  std::uint64_t entries_here = le16(data, end + 8);
  std::uint64_t entries = le16(data, end + 10);
  std::uint64_t directory_size = le32(data, end + 12);
  std::uint64_t directory_offset = le32(data, end + 16);
  std::uint64_t directory_end = end;
  if (end >= kZip64LocatorSize && le32(data, end - kZip64LocatorSize) == kZip64LocatorSignature) {
    const std::uint64_t at = le64(data, end - kZip64LocatorSize + 8);
    if (at > end - kZip64LocatorSize || end - kZip64LocatorSize - at < kZip64EndSize ||
        le32(data, at) != kZip64EndSignature) {
      return make_error("the zip64 end of central directory record is missing");
    }
    disk = le32(data, at + 16);
    directory_disk = le32(data, at + 20);
    entries_here = le64(data, at + 24);
    entries = le64(data, at + 32);
    directory_size = le64(data, at + 40);
    directory_offset = le64(data, at + 48);
    directory_end = at;
  }
  if (disk != 0 || directory_disk != 0 || entries_here != entries) {
    return make_error("archives split over several disks are not supported");
  }
  if (directory_size > directory_end || directory_offset > directory_end - directory_size) {
    return make_error("the central directory lies outside the archive");
  }
  // Each entry is opened through an end record of its own, which states the offset in 32 bits.
  if (directory_offset >= kSaturated32) return make_error("archives of 4 GiB or more are not supported");
  if (entries > directory_size / kCentralRecordSize) {
    return make_error(
        fmt::format("a central directory of {} bytes cannot hold {} entries", directory_size, entries));
  }

  ZipIndex index;
  index.data = data;
  index.lead = directory_end - directory_size - directory_offset;
  index.directory_offset = directory_offset;
  index.records.reserve(entries);
  std::string_view directory = data.substr(index.lead + directory_offset, directory_size);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const auto damaged = [i] { return make_error(fmt::format("central directory record {} is damaged", i)); };
    if (directory.size() < kCentralRecordSize || le32(directory, 0) != kCentralRecordSignature)
      return damaged();
    const std::size_t name_size = le16(directory, 28);
    const std::size_t extra_size = le16(directory, 30);
    const std::size_t size = kCentralRecordSize + name_size + extra_size + le16(directory, 32);
    if (size > directory.size()) return damaged();
    CentralRecord record;
    record.bytes = directory.substr(0, size);
    record.name = directory.substr(kCentralRecordSize, name_size);
    record.flags = le16(directory, 8);
    record.method = le16(directory, 10);
    record.local_offset = le32(directory, 42);
    if (record.local_offset == kSaturated32) {
      record.local_offset = zip64_local_offset(record.bytes, name_size, extra_size);
    }
    index.records.push_back(record);
    directory.remove_prefix(size);
  }
  return index;
}

// What libarchive reads to open one entry: the archive's bytes up to its central directory, with the
// entry's local header replaced by an amended copy, then a central directory holding only that entry's
// record, then an end record. libarchive's zip reader visits entries in the order of their data rather
// than of the central directory, and decodes methods that bundles may not use; a directory of one record
// per entry keeps the central-directory order and lets the method be checked before anything is decoded.
// The archive's bytes are never copied.
class EntryStream {
 public:
  EntryStream(std::string_view prefix, std::uint64_t header_at, std::string header, std::string tail)
      : prefix_(prefix), header_at_(header_at), header_(std::move(header)), tail_(std::move(tail)) {}

  static la_ssize_t read(archive*, void* self, const void** buffer) {
    auto& s = *static_cast<EntryStream*>(self);
    const std::string_view rest = s.piece();
    *buffer = rest.data();
    s.position_ += rest.size();
    return static_cast<la_ssize_t>(rest.size());
  }

  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    auto& s = *static_cast<EntryStream*>(self);
    const auto step = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)),
                                              s.size() - s.position_);
    s.position_ += step;
    return static_cast<la_int64_t>(step);
  }

  static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
    auto& s = *static_cast<EntryStream*>(self);
    const auto base = static_cast<la_int64_t>(whence == SEEK_SET   ? 0
                                              : whence == SEEK_CUR ? s.position_
                                                                   : s.size());
    const la_int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    s.position_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(target), s.size());
    return static_cast<la_int64_t>(s.position_);
  }

 private:
  std::uint64_t size() const { return prefix_.size() + tail_.size(); }

  // The bytes from the position to the next change of source.
  std::string_view piece() const {
    if (position_ >= prefix_.size()) {
      return position_ < size() ? std::string_view(tail_).substr(position_ - prefix_.size()) : "";
    }
    if (position_ < header_at_) return prefix_.substr(position_, header_at_ - position_);
    if (position_ < header_at_ + header_.size())
      return std::string_view(header_).substr(position_ - header_at_);
    return prefix_.substr(position_);
  }

  std::string_view prefix_;
  std::uint64_t header_at_;  // where `header_` replaces the prefix's bytes
  std::string header_;
  std::string tail_;
  std::uint64_t position_ = 0;
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<EntryStream> stream)
    : stream_(std::move(stream)), archive_(archive_read_new(), archive_read_free) {}

ZipEntryReader::~ZipEntryReader() = default;

Error ZipEntryReader::error() const {
  const char* text = archive_error_string(archive_.get());
  return make_error(text != nullptr ? text : "the archive reader failed");
}

Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t size) {
  const la_ssize_t n = archive_read_data(archive_.get(), buffer, size);
  if (n < 0) return error();
  return static_cast<std::size_t>(n);
}

Result<std::unique_ptr<ZipEntryReader>> ZipEntryReader::open(const ZipIndex& index, std::size_t i) {
  const CentralRecord& record = index.records[i];
  const auto encrypted = [] { return make_error("the entry is encrypted"); };
  if (record.flags & kEncryptedFlag) return encrypted();
  if (!supported_method(record.method)) {
    return make_error(fmt::format("compression method {} is not supported", record.method));
  }
  // libarchive takes the method and flags of the local header, so they must agree with the record's.
  if (index.directory_offset < kLocalHeaderSize ||
      record.local_offset > index.directory_offset - kLocalHeaderSize) {
    return make_error("the entry's local header is missing");
  }
  const std::string_view prefix = index.data.substr(index.lead, index.directory_offset);
  const std::uint64_t local = record.local_offset;
  if (le32(prefix, local) != kLocalHeaderSignature) return make_error("the entry's local header is missing");
  if (le16(prefix, local + 6) & kEncryptedFlag) return encrypted();
  if (const std::uint16_t method = le16(prefix, local + 8); method != record.method) {
    return make_error(
        fmt::format("the entry's local header names compression method {}, its central record {}", method,
                    record.method));
  }

  // Every entry is read as a regular file, whatever the archive says, so that its content is what is
  // read and its CRC-32 is checked: a record made on Unix with the plain file mode 0644, names that
  // cannot end in "/", and no extra field but the zip64 sizes, in the local header and the record. The
  // entry's name is the caller's business, taken from the index.
  const std::size_t local_name_size = le16(prefix, local + 26);
  const std::size_t local_extra_size = le16(prefix, local + 28);
  std::string header(prefix.substr(local, kLocalHeaderSize + local_name_size + local_extra_size));
  const std::size_t name_end = std::min(header.size(), kLocalHeaderSize + local_name_size);
  std::fill(header.begin() + kLocalHeaderSize, header.begin() + static_cast<std::ptrdiff_t>(name_end), 'f');
  neutralize_extra(header, kLocalHeaderSize + local_name_size, local_extra_size);

  std::string tail(record.bytes);
  set_le(tail, 5, 3, 1);                // made by Unix
  set_le(tail, 38, 0100644u << 16, 4);  // external attributes: a regular file
  std::fill_n(tail.begin() + kCentralRecordSize, record.name.size(), 'f');
  neutralize_extra(tail, kCentralRecordSize + record.name.size(), le16(tail, 30));
  put_le(tail, kEndSignature, 4);
  put_le(tail, 0, 4);  // disk numbers
  put_le(tail, 1, 2);
  put_le(tail, 1, 2);
  put_le(tail, record.bytes.size(), 4);
  put_le(tail, index.directory_offset, 4);
  put_le(tail, 0, 2);  // comment length

  std::unique_ptr<ZipEntryReader> reader(
      new ZipEntryReader(std::make_unique<EntryStream>(prefix, local, std::move(header), std::move(tail))));
  archive* a = reader->archive_.get();
  if (a == nullptr) return make_error("the archive reader could not be created");
  archive_read_support_format_zip_seekable(a);
  archive_read_set_callback_data(a, reader->stream_.get());
  archive_read_set_read_callback(a, &EntryStream::read);
  archive_read_set_skip_callback(a, &EntryStream::skip);
  archive_read_set_seek_callback(a, &EntryStream::seek);
  if (archive_read_open1(a) != ARCHIVE_OK) return reader->error();
  archive_entry* entry = nullptr;
  const int header_status = archive_read_next_header(a, &entry);
  if (header_status == ARCHIVE_EOF) return make_error("the entry is missing");
  // A warning (a name not convertible to the locale's character set, say) leaves the content readable.
  if (header_status < ARCHIVE_WARN) return reader->error();
  if (archive_entry_is_encrypted(entry)) return encrypted();
  // Whatever libarchive made of the entry, it must hand over the content of a regular file.
  if (archive_entry_filetype(entry) != AE_IFREG) return make_error("the entry cannot be read as a file");
  return reader;
}

}  // namespace tarquen::platform::zip
