#include "parts/deploy/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "parts/log_positions.hpp"
#include "platform/file.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
using platform::errno_error;
using platform::errno_text;

// ---------------------------------------------------------------------------------------------------------
// The zip central directory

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

// The local header offset of a record whose 32-bit field is saturated sits in the zip64 extra field,
// after the sizes that are saturated too.
std::uint64_t zip64_local_offset(std::string_view record, std::size_t name_size, std::size_t extra_size) {
  std::string_view extra = record.substr(kCentralRecordSize + name_size, extra_size);
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra, 0);
    const std::size_t size = le16(extra, 2);
    if (size > extra.size() - 4) break;
    if (id == 0x0001) {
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

// ---------------------------------------------------------------------------------------------------------
// One entry, decoded by libarchive

// What libarchive reads to open one entry: the archive's bytes up to its central directory, then a
// central directory holding only that entry's record, then an end record. libarchive's zip reader visits
// entries in the order of their data rather than of the central directory, and decodes methods that
// bundles may not use; a directory of one record per entry keeps the central-directory order and lets the
// method be checked before anything is decoded. The archive's bytes are never copied.
class EntryStream {
 public:
  EntryStream(std::string_view prefix, std::string tail) : prefix_(prefix), tail_(std::move(tail)) {}

  static la_ssize_t read(archive*, void* self, const void** buffer) {
    auto& s = *static_cast<EntryStream*>(self);
    std::string_view rest;
    if (s.position_ < s.prefix_.size()) {
      rest = s.prefix_.substr(s.position_);
    } else if (s.position_ < s.size()) {
      rest = std::string_view(s.tail_).substr(s.position_ - s.prefix_.size());
    }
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

  std::string_view prefix_;
  std::string tail_;
  std::uint64_t position_ = 0;
};

class ZipEntryReader {
 public:
  ZipEntryReader(std::string_view prefix, std::string tail) : stream_(prefix, std::move(tail)) {}
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Fails for an encrypted entry, a compression method other than stored, deflate, bzip2 and zstd, or a
  // damaged header.
  static Result<std::unique_ptr<ZipEntryReader>> open(const ZipIndex& index, std::size_t i);

  // Decoded bytes into `buffer`; 0 at the end. A decoding error or a CRC-32 mismatch fails the read that
  // reaches it.
  Result<std::size_t> read(char* buffer, std::size_t size) {
    const la_ssize_t n = archive_read_data(archive_.get(), buffer, size);
    if (n < 0) return error();
    return static_cast<std::size_t>(n);
  }

 private:
  Error error() const {
    const char* text = archive_error_string(archive_.get());
    return make_error(text != nullptr ? text : "the archive reader failed");
  }

  EntryStream stream_;
  std::unique_ptr<archive, decltype(&archive_read_free)> archive_{archive_read_new(), archive_read_free};
};

Result<std::unique_ptr<ZipEntryReader>> ZipEntryReader::open(const ZipIndex& index, std::size_t i) {
  const CentralRecord& record = index.records[i];
  const auto encrypted = [] { return make_error("the entry is encrypted"); };
  if (record.flags & kEncryptedFlag) return encrypted();
  if (!supported_method(record.method)) {
    return make_error(fmt::format("compression method {} is not supported", record.method));
  }
  // libarchive takes the method and flags of the local header, so they must agree with the record's.
  const std::uint64_t local = index.lead + record.local_offset;
  if (index.data.size() < kLocalHeaderSize || local > index.data.size() - kLocalHeaderSize ||
      le32(index.data, local) != kLocalHeaderSignature) {
    return make_error("the entry's local header is missing");
  }
  if (le16(index.data, local + 6) & kEncryptedFlag) return encrypted();
  if (const std::uint16_t method = le16(index.data, local + 8); method != record.method) {
    return make_error(
        fmt::format("the entry's local header names compression method {}, its central record {}", method,
                    record.method));
  }

  // Every entry is unpacked as a regular file or a directory, whatever mode the archive stored: a record
  // made on Unix with the plain file mode 0644 keeps libarchive from reading a symbolic link's target in
  // place of the entry's content.
  std::string tail(record.bytes);
  set_le(tail, 5, 3, 1);                // made by Unix
  set_le(tail, 38, 0100644u << 16, 4);  // external attributes: a regular file
  put_le(tail, kEndSignature, 4);
  put_le(tail, 0, 4);  // disk numbers
  put_le(tail, 1, 2);
  put_le(tail, 1, 2);
  put_le(tail, record.bytes.size(), 4);
  put_le(tail, index.directory_offset, 4);
  put_le(tail, 0, 2);  // comment length

  const std::string_view prefix = index.data.substr(index.lead, index.directory_offset);
  auto reader = std::make_unique<ZipEntryReader>(prefix, std::move(tail));
  archive* a = reader->archive_.get();
  if (a == nullptr) return make_error("the archive reader could not be created");
  archive_read_support_format_zip_seekable(a);
  archive_read_set_callback_data(a, &reader->stream_);
  archive_read_set_read_callback(a, &EntryStream::read);
  archive_read_set_skip_callback(a, &EntryStream::skip);
  archive_read_set_seek_callback(a, &EntryStream::seek);
  if (archive_read_open1(a) != ARCHIVE_OK) return reader->error();
  archive_entry* entry = nullptr;
  const int header = archive_read_next_header(a, &entry);
  if (header == ARCHIVE_EOF) return make_error("the entry is missing");
  // A warning (a name not convertible to the locale's character set, say) leaves the content readable.
  if (header < ARCHIVE_WARN) return reader->error();
  if (archive_entry_is_encrypted(entry)) return encrypted();
  return reader;
}

// ---------------------------------------------------------------------------------------------------------
// Unpacking

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// `budget` is what the bundle may still unpack to; the entry's bytes are taken from it as they come.
Status copy_content(ZipEntryReader& entry, int fd, std::uint64_t& budget, std::uint64_t limit) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = entry.read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (*n > budget) return make_error(fmt::format("the bundle unpacks to more than {} bytes", limit));
    budget -= *n;
    if (auto written = platform::write_all(fd, std::string_view(buffer.data(), *n)); !written) return written;
  }
}

// Unpacks `body` into `directory`, which exists and is empty. Logs every step and failure.
bool unpack(std::string_view body, const fs::path& directory, const std::string& program_id,
            std::uint64_t max_extracted_size) {
  auto index = read_zip_index(body);
  if (!index) {
    log::error(kLogTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               index.error_message());
    return false;
  }
  log::info(kLogTarget, "Starting file extraction to '{}' for program {}", directory.string(), program_id);
  std::uint64_t budget = max_extracted_size;

  for (std::size_t i = 0; i < index->records.size(); ++i) {
    auto entry = ZipEntryReader::open(*index, i);
    if (!entry) {
      log::error(kLogTarget, "Failed to get file at index {} from zip for program {}: {}", i, program_id,
                 entry.error_message());
      return false;
    }
    const std::string_view name = index->records[i].name;
    if (!is_safe_entry_name(name)) {
      log::info(kLogTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name,
                program_id);
      continue;
    }
    const fs::path output = directory / fs::path(std::string(name));
    const std::string output_text = output.string();

    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      log::info(kLogTarget, "Creating directory: '{}' for program {}", output_text, program_id);
      std::error_code ec;
      fs::create_directories(output, ec);
      if (ec) {
        log::error(kLogTarget, "Failed to create directory '{}': {}", output_text, ec.message());
        return false;
      }
      continue;
    }

    if (const fs::path parent = output.parent_path(); !parent.empty()) {
      struct stat st {};
      if (::stat(parent.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
          log::error(kLogTarget, "Failed to create parent directory '{}': {}", parent.string(), ec.message());
          return false;
        }
      }
    }
    log::info(kLogTarget, "Extracting file: '{}' for program {}", output_text, program_id);
    // Nothing in a freshly made bundle directory is a link, and O_NOFOLLOW keeps it that way for the
    // last component whatever the archive holds.
    FileDescriptor file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file.get() < 0) {
      log::error(kLogTarget, "Failed to create file '{}': {}", output_text, errno_text(errno));
      return false;
    }
    if (auto copied = copy_content(**entry, file.get(), budget, max_extracted_size); !copied) {
      log::error(kLogTarget, "Failed to copy content to file '{}': {}", output_text, copied.error_message());
      return false;
    }
  }
  log::info(kLogTarget, "File extraction complete for program {}", program_id);
  return true;
}

}  // namespace

boost::asio::awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                                  std::string program_id) const {
  log::info(kLogTarget, "About to process bundle file for program {}", program_id);
  // The id names a directory that is removed and made afresh: anything but one plain component could
  // name the base itself or a directory elsewhere.
  if (!program_logs::is_valid_program_id(program_id)) {
    log::error(kLogTarget,
               "Refusing to unpack a bundle for program '{}': the id is not a safe directory name",
               program_id);
    co_return false;
  }

  http::HttpOptions options;
  options.max_body_size = settings_.max_bundle_size;
  options.idle_timeout = settings_.download_idle_timeout;
  const http::HttpClient client(options);
  http::HttpRequest request;
  request.method = "GET";
  request.url = bundle_url;
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    log::error(kLogTarget, "Failed to download ZIP from {}: {}", bundle_url, reply.error_message());
    co_return false;
  }
  if (reply->status < 200 || reply->status > 299) {
    log::error(kLogTarget, "Failed to download ZIP: {} returned status {}", bundle_url,
               http::status_with_reason(reply->status));
    co_return false;
  }
  if (reply->body_error) {
    log::error(kLogTarget, "Failed to read bytes from HTTP response: {}", reply->body_error->message);
    co_return false;
  }
  const std::string body = std::move(reply->body);
  log::info(kLogTarget, "Bundle downloaded successfully for program {}", program_id);

  const fs::path directory = fs::path(get_program_base_path(settings_.programs_base)) / program_id;
  log::info(kLogTarget, "Preparing bundle directory at '{}'", directory.string());
  const Status recreated = recreate_directory(directory.string());
  if (!recreated) {
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", directory.string(),
               recreated.error_message());
    co_return false;
  }
  co_return unpack(body, directory, program_id, settings_.max_extracted_size);
}

Status ZipManager::recreate_directory(std::string_view path) {
  const std::string target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return errno_error(ec.value(), ec.message());
  }
  if (::mkdir(target.c_str(), 0777) != 0) {
    const int error = errno;
    return errno_error(error, errno_text(error));
  }
  return {};
}

std::string ZipManager::ensure_trailing_slash(std::string_view path) {
  if (path.empty() || path.back() == '/' || path.back() == '\\') return std::string(path);
  return std::string(path) + "/";
}

std::string ZipManager::get_program_base_path(std::string_view base) { return ensure_trailing_slash(base); }

}  // namespace tarquen::parts::deploy::bundle
