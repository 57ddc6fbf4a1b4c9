/*
 * Builds zip archives in memory. Each entry's content goes through a libarchive write filter
 * (deflate is cut out of a gzip stream), then its local header and data are appended. Its central
 * record is kept aside until all data is written, then emitted in the requested order with the end
 * record pointing back at them.
 */
#include "support/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace tarquen::test {
namespace {

enum class Filter { Gzip, Bzip2, Zstd };

// One raw stream through a libarchive write filter.
std::string filtered(std::string_view data, Filter filter) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  // The raw format writes one entry's bytes with no archive framing, so only the filter's stream
  // comes out.
  archive_write_set_format_raw(writer.get());
  const int added = filter == Filter::Gzip    ? archive_write_add_filter_gzip(writer.get())
                    : filter == Filter::Bzip2 ? archive_write_add_filter_bzip2(writer.get())
                                              : archive_write_add_filter_zstd(writer.get());
  if (added != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer.get()));
  // Without this the stream would be padded out to a full block.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // The buffer is fixed, with 64 KB of slack over the input; used reports how much was written,
  // and out is cut to that at the end.
  std::string out(data.size() + 64 * 1024, '\0');
  std::size_t used = 0;
  if (archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_pathname(entry.get(), "data");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
      archive_write_data(writer.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()) ||
      archive_write_close(writer.get()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  out.resize(used);
  return out;
}

// Raw deflate is a gzip member without its header and trailer.
std::string deflated(std::string_view data) {
  const std::string gzip = filtered(data, Filter::Gzip);
  // A gzip header is 10 fixed bytes with the flag byte at index 3. Optional extra, name, comment
  // and header-CRC fields follow, and an 8-byte trailer ends the member. For example, an extra
  // length of 6 moves start from 10 to 18.
  std::size_t start = 10;
  const auto flags = static_cast<unsigned char>(gzip.at(3));
  if (flags & 0x04) {
    start += 2 + (static_cast<unsigned char>(gzip.at(start)) | static_cast<unsigned char>(gzip.at(start + 1))
                                                                   << 8);
  }
  if (flags & 0x08) start = gzip.find('\0', start) + 1;
  if (flags & 0x10) start = gzip.find('\0', start) + 1;
  if (flags & 0x02) start += 2;
  return gzip.substr(start, gzip.size() - start - 8);
}

std::string compressed(const ZipEntry& entry) {
  // Stored, LZMA, AES and any other method fall to the default and keep content unchanged.
  switch (entry.method) {
    case zip_method::kDeflate:
      return deflated(entry.content);
    case zip_method::kBzip2:
      return filtered(entry.content, Filter::Bzip2);
    case zip_method::kZstd:
      return filtered(entry.content, Filter::Zstd);
    default:
      return entry.content;
  }
}

// Writes little-endian: 0x0021 becomes the bytes 0x21 0x00, and put32 writes its low half first.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

std::uint16_t version_needed(std::uint16_t method) {
  switch (method) {
    case zip_method::kBzip2:
      return 46;
    case zip_method::kZstd:
      return 63;
    default:
      return 20;
  }
}

}  // namespace

// Table-driven CRC-32 with the reflected polynomial, whose table is built on the first call. The
// register starts at all ones and is inverted at the end, so crc32("") is 0.
std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (const char ch : data) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

// Writes the header id, a data size of 7 (one flag byte, two for made-by, four for attributes),
// then the values, with the mode in the upper 16 bits.
std::string unix_extra_field(std::uint32_t unix_mode) {
  std::string out;
  put16(out, 0x6c78);
  put16(out, 7);
  out += '\x05';  // what follows: made-by and external attributes
  put16(out, 0x0300 | 63);
  put32(out, unix_mode << 16);
  return out;
}

std::string make_zip(const std::vector<ZipEntry>& entries, const std::vector<std::size_t>& directory_order) {
  std::string out;
  std::vector<std::string> records;
  for (const auto& entry : entries) {
    const std::string data = compressed(entry);
    // value_or still computes the true CRC; a set stored_crc only changes what is written.
    const std::uint32_t crc = entry.stored_crc.value_or(crc32(entry.content));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto needed = version_needed(entry.method);
    // Fields common to the local header (from "version needed") and the central record.
    std::string common;
    put16(common, needed);
    put16(common, entry.flags);
    put16(common, entry.method);
    put16(common, 0);       // time
    put16(common, 0x0021);  // date: 1980-01-01
    put32(common, crc);
    // The compressed size is of data and the uncompressed size of content, so a method left
    // unchanged writes both equal.
    put32(common, static_cast<std::uint32_t>(data.size()));
    put32(common, static_cast<std::uint32_t>(entry.content.size()));
    // This is the central name's length; the local header writes its own name and extra lengths
    // instead.
    put16(common, static_cast<std::uint32_t>(entry.name.size()));
    put16(common, 0);  // extra field length

    const std::string& local_name = entry.local_name.value_or(entry.name);
    put32(out, 0x04034b50);
    // Copies the first 22 of the 26 common bytes, leaving out the name and extra lengths so the
    // local header can give its own.
    out.append(common, 0, common.size() - 4);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, static_cast<std::uint32_t>(entry.local_extra.size()));
    out += local_name;
    out += entry.local_extra;
    out += data;

    std::string& directory = records.emplace_back();
    put32(directory, 0x02014b50);
    put16(directory, 0x0300 | 63);  // made by Unix, so the external attributes carry the mode
    directory += common;
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, entry.unix_mode << 16);
    put32(directory, offset);
    directory += entry.name;
  }
  // A given order may repeat or omit records, and the count follows its size; an index past the
  // entries throws from at().
  const std::size_t count = directory_order.empty() ? records.size() : directory_order.size();
  std::string directory;
  for (std::size_t i = 0; i < count; ++i)
    directory += records[directory_order.empty() ? i : directory_order.at(i)];
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // The end record holds two zero disk numbers, the entry count twice, the directory's size and
  // offset, and a zero comment length.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(count));
  put16(out, static_cast<std::uint32_t>(count));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace tarquen::test
