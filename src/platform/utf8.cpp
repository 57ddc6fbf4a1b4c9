#include "platform/utf8.hpp"

#include <cstdint>

namespace tarquen::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  std::size_t length;  // bytes taken: the whole sequence, or the maximal subpart when invalid
  bool valid;
  char32_t code_point;  // meaningful only when valid
};

// One step of decoding at `pos` (which must be < bytes.size()). The ranges of the second byte follow
// Table 3-7 of the Unicode Standard: they are what excludes overlongs (E0, F0), surrogates (ED) and
// values above U+10FFFF (F4); checking them before the rest is what makes the invalid prefix maximal.
Decoded decode_at(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = at(pos);
  if (lead < 0x80) return {1, true, lead};

  std::size_t length = 0;
  std::uint8_t second_low = 0x80, second_high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {1, false, 0};
  }

  std::size_t taken = 1;
  for (; taken < length && pos + taken < bytes.size(); ++taken) {
    const std::uint8_t byte = at(pos + taken);
    const std::uint8_t low = taken == 1 ? second_low : 0x80;
    const std::uint8_t high = taken == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) break;
    value = (value << 6) | (byte & 0x3F);
  }
  if (taken < length) return {taken, false, 0};
  return {length, true, value};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run_start = 0;  // valid bytes are copied in runs, not one character at a time
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) {
      out.append(bytes.substr(run_start, pos - run_start));
      out.append(kReplacement);
      run_start = pos + d.length;
    }
    pos += d.length;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid || !is_white_space(d.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace tarquen::platform
