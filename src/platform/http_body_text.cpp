#include "platform/http_client.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

// Reply bodies as text, kept out of http_client.cpp so that they compile without Beast.
namespace tarquen::http {
namespace {

bool iequals(std::string_view a, std::string_view b) { return platform::ascii_iequals(a, b); }

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// A charset label handed to iconv_open: a plain name only, so a reply cannot pick converter options
// ("//IGNORE", "//TRANSLIT") or anything that looks like a path.
bool plain_charset_name(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
           std::string_view("-_.:+()").find(c) != std::string_view::npos;
  });
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// How many bytes one plain character takes in `charset`: what to step over after an undecodable
// sequence, so that UTF-16 and UTF-32 text stays aligned. Measured as "AA" minus "A", which leaves out a
// byte-order mark or shift sequence the converter may add.
std::size_t unit_width(const std::string& charset) {
  auto encoded_size = [&](std::string text) -> std::size_t {
    Converter to(charset.c_str(), "UTF-8");
    if (!to.ok()) return 0;
    std::array<char, 32> buffer{};
    char* in = text.data();
    std::size_t in_left = text.size();
    char* out = buffer.data();
    std::size_t out_left = buffer.size();
    if (::iconv(to.get(), &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) return 0;
    ::iconv(to.get(), nullptr, nullptr, &out, &out_left);
    return buffer.size() - out_left;
  };
  const std::size_t one = encoded_size("A");
  const std::size_t two = encoded_size("AA");
  return two > one ? two - one : 1;
}

// `bytes` in `charset` as UTF-8 through the C library's converters; absent when it knows no such charset.
std::optional<std::string> decode_charset(std::string_view bytes, const std::string& charset) {
  Converter from("UTF-8", charset.c_str());
  if (!from.ok()) return std::nullopt;
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  std::array<char, 4096> buffer{};
  std::size_t skip = 0;  // measured on the first undecodable sequence
  while (in_left > 0) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t done = ::iconv(from.get(), &in, &in_left, &o, &o_left);
    const int error = errno;
    out.append(buffer.data(), buffer.size() - o_left);
    if (done != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    out += kReplacement;
    if (error != EILSEQ) break;  // a sequence cut off by the end of the body
    if (skip == 0) skip = unit_width(charset);
    const std::size_t step = std::min(skip, in_left);
    in += step;
    in_left -= step;
  }
  char* o = buffer.data();
  std::size_t o_left = buffer.size();
  ::iconv(from.get(), nullptr, nullptr, &o, &o_left);  // the end of a shifted encoding
  out.append(buffer.data(), buffer.size() - o_left);
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view param =
        trim_ascii(content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ascii(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::optional<std::string> charset;
  if (body.substr(0, 3) == "\xef\xbb\xbf") {
    body.remove_prefix(3);
    charset = "UTF-8";
  } else if (body.substr(0, 2) == "\xff\xfe") {
    body.remove_prefix(2);
    charset = "UTF-16LE";
  } else if (body.substr(0, 2) == "\xfe\xff") {
    body.remove_prefix(2);
    charset = "UTF-16BE";
  } else if (content_type) {
    charset = charset_parameter(*content_type);
  }
  // UTF-8 keeps its own decoder: it replaces a broken sequence once, not byte by byte.
  if (!charset || iequals(*charset, "utf-8") || iequals(*charset, "utf8") || !plain_charset_name(*charset)) {
    return platform::to_utf8_lossy(body);
  }
  if (auto text = decode_charset(body, *charset)) return std::move(*text);
  return platform::to_utf8_lossy(body);
}

std::string HttpResponse::text() const { return decode_body_text(body, header("Content-Type")); }

}  // namespace tarquen::http
