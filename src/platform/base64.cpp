/*
 * Encodes bytes as Base64 in either alphabet and decodes standard-alphabet text strictly. All
 * encoding goes through append_with, which turns each 3 bytes into 4 symbols and pads the last 1
 * or 2 bytes with "=". Encoder hands it whole groups and carries up to 2 leftover bytes in
 * pending_ from one write to the next until finish. decode checks every symbol, the padding and
 * the last symbol's unused bits before converting anything, so it yields either the complete
 * result or an error.
 */
#include "platform/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarquen::platform::base64 {
namespace {

// The two alphabets differ only in their last two symbols; a symbol's position is its 6-bit value.
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Bytes outside the alphabet keep kNotInAlphabet, which no index from 0 to 63 can equal.
constexpr std::array<std::uint8_t, 256> make_decode_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

// Only the standard table exists, so decode rejects "-" and "_".
constexpr auto kStandardTable = make_decode_table(kStandard);

void append_with(std::string& out, std::string_view bytes, std::string_view alphabet) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Example: "Man" (77, 97, 110) forms group 0x4D616E, split into 19, 22, 5, 46, which gives
  // "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte gives 8 bits for two symbols, so the second symbol ends in 4 zero bits; decode
  // requires those bits to be zero.
  if (rest == 1) {
    const std::uint32_t group = byte(i) << 16;
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back('=');
  }
}

std::string encode_with(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve(encoded_length(bytes.size()));
  append_with(out, bytes, alphabet);
  return out;
}

// The byte is printed as a number so that control and non-ASCII bytes stay readable in the
// message.
Error invalid_symbol(std::string_view text, std::size_t offset) {
  return make_error(fmt::format("Invalid symbol {}, offset {}.",
                                static_cast<unsigned>(static_cast<unsigned char>(text[offset])), offset));
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard); }

std::string encode_url_safe(std::string_view bytes) { return encode_with(bytes, kUrlSafe); }

Result<std::string> decode(std::string_view text) {
  // With no "=", find gives npos and the whole text counts as symbols.
  const std::size_t padding_start = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < padding_start; ++i) {
    if (kStandardTable[static_cast<unsigned char>(text[i])] == kNotInAlphabet) return invalid_symbol(text, i);
  }
  // Anything after the first "=" that is not "=" means the padding sits in the middle of the data: report
  // the misplaced "=" itself, since that is where the text stops being Base64.
  for (std::size_t i = padding_start; i < text.size(); ++i) {
    if (text[i] != '=') return invalid_symbol(text, padding_start);
  }
  const std::size_t symbols = padding_start;
  const std::size_t padding = text.size() - padding_start;
  // A single leftover symbol carries only 6 bits, too few for a byte.
  if (symbols % 4 == 1) return make_error("Invalid input length.");
  // Example: "TQ=" has a valid symbol count but a length of 3, so it fails here.
  if (padding > 2 || text.size() % 4 != 0) return make_error("Invalid padding");
  // With a multiple-of-4 length and at most two "=", the padding count is already the canonical one.

  if (symbols % 4 != 0) {
    const std::size_t last = symbols - 1;
    const unsigned value = kStandardTable[static_cast<unsigned char>(text[last])];
    // Two symbols carry 12 bits, of which 8 are used, leaving 4 unused; three carry 18 bits, of
    // which 16 are used, leaving 2.
    const unsigned unused_bits_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((value & unused_bits_mask) != 0) {
      return make_error(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
    }
  }

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Example "TQ==": T=19 and then Q=16 give 1232 in 12 bits; 4 bits remain, and 1232>>4 yields
    // 77. Older bits shift out of the 32-bit accumulator harmlessly, because only the low 8 are
    // taken.
    accumulator = (accumulator << 6) | kStandardTable[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

// A byte that arrives while pending_ holds 1 only fills it to 2; the loop ends once a 2-byte
// remnant has been completed into a group or the piece runs out.
void Encoder::write(std::string_view bytes) {
  // A group left incomplete by the previous piece is completed first.
  while (pending_size_ > 0 && pending_size_ < 3 && !bytes.empty()) {
    if (pending_size_ == 2) {
      const char group[3] = {pending_[0], pending_[1], bytes.front()};
      append_with(out_, std::string_view(group, 3), kStandard);
      pending_size_ = 0;
    } else {
      pending_[pending_size_++] = bytes.front();
    }
    bytes.remove_prefix(1);
  }
  // Whatever is left beyond whole groups, at most 2 bytes, waits in pending_ for the next write or
  // finish.
  const std::size_t whole = bytes.size() / 3 * 3;
  append_with(out_, bytes.substr(0, whole), kStandard);
  for (char c : bytes.substr(whole)) pending_[pending_size_++] = c;
}

// With 0 pending bytes this appends nothing; with 1 or 2, append_with adds the symbols and the
// padding.
void Encoder::finish() {
  append_with(out_, std::string_view(pending_, pending_size_), kStandard);
  pending_size_ = 0;
}

}  // namespace tarquen::platform::base64
