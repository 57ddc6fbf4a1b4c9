/*
 * ASCII-only text helpers. Case folding changes only A–Z, and the two encoders differ only in the
 * predicate they pass to percent_encode.
 */
#include "platform/text.hpp"

#include <algorithm>

namespace tarquen::platform {
namespace {

bool is_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty middle line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  return percent_encode(text, [keep_slash](unsigned char c) {
    const bool unreserved = is_alphanumeric(c) || c == '-' || c == '_' || c == '.' || c == '~';
    return !(unreserved || (keep_slash && c == '/'));
  });
}

std::string form_urlencode(std::string_view text) {
  std::string out = percent_encode(text, [](unsigned char c) {
    return !(is_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_' || c == ' ');
  });
  // A space in the output can only be a space of the input, since encoded bytes produce only '%'
  // and hex digits. An input '+' was already encoded as %2B, so it stays distinct from an encoded
  // space.
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

}  // namespace tarquen::platform
