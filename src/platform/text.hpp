#pragma once
// Small text jobs shared by every layer: ASCII case, percent- and form-encoding.
#include <string>
#include <string_view>
#include <vector>

namespace tarquen::platform {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Lines split at "\n", each without its trailing "\r"; no empty last line for a final "\n". The views
// point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// "%XX" (upper-case hex) for every byte `must_encode` picks; every other byte as it is.
template <class MustEncode>
std::string percent_encode(std::string_view text, MustEncode must_encode);

// RFC 3986: everything but the unreserved characters (letters, digits, "-._~") is encoded; "/" stays
// when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// The application/x-www-form-urlencoded byte serializer of the WHATWG URL standard: letters, digits and
// "*-._" stay, a space becomes "+", every other byte "%XX" in upper case.
std::string form_urlencode(std::string_view text);

template <class MustEncode>
std::string percent_encode(std::string_view text, MustEncode must_encode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace tarquen::platform
