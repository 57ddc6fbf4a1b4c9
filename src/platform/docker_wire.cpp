/*
 * Turns API version text to and from values, maps Docker errors to kinds and texts, encodes
 * registry credentials, writes the credentialed pull request, and parses a raw HTTP answer.
 * read_whole_reply splits the head at the first blank line, takes the status through second_word
 * and parse_unsigned, collects lowered header names, and passes a chunked body to
 * decode_chunked_response, whose Io errors it returns unchanged. The error category is one static
 * object, so kind() can tell Docker codes from operating system codes by category.
 */
#include "platform/docker_client.hpp"

#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

// The parts of the Docker client that need no connection: versions, errors, the credentials header and
// the reader of a whole answer. Kept out of docker_client.cpp so that they compile without Beast.
namespace tarquen::platform::docker {
namespace {

// Fixed to the six ASCII white-space bytes, whatever the locale.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The second white-space separated word.
std::optional<std::string_view> second_word(std::string_view line) {
  // For "HTTP/1.1 200 OK", index 0 skips "HTTP/1.1" and index 1 yields "200"; a line of one word
  // yields nullopt.
  int index = 0;
  while (!line.empty()) {
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    if (line.empty()) break;
    std::size_t end = 0;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    if (index == 1) return line.substr(0, end);
    ++index;
    line.remove_prefix(end);
  }
  return std::nullopt;
}

// Digits with an optional leading "+", in `base`, that fit `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  // The emptiness check follows the strip, so a lone "+" is rejected; a "-" falls to the non-digit
  // case.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Checked before multiplying, so the value never wraps. With max 65535: value 6553 and digit 6
    // gives (65535-6)/10 = 6552 < 6553, rejected; digit 5 gives 65530/10 = 6553, accepted as
    // 65535.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::string ApiVersion::to_string() const { return fmt::format("{}.{}", major, minor); }

std::optional<ApiVersion> ApiVersion::parse(std::string_view text) {
  const auto dot = text.find('.');
  // Rejects a missing dot and an empty side. "1.2.3" fails below, because the minor parse stops at
  // the second dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  ApiVersion version;
  const auto major_text = text.substr(0, dot);
  const auto minor_text = text.substr(dot + 1);
  auto [p1, e1] = std::from_chars(major_text.data(), major_text.data() + major_text.size(), version.major);
  // from_chars into an unsigned takes no sign and no leading space; the end check rejects trailing
  // text such as "41a", and an overflow gives result_out_of_range.
  if (e1 != std::errc{} || p1 != major_text.data() + major_text.size()) return std::nullopt;
  auto [p2, e2] = std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), version.minor);
  if (e2 != std::errc{} || p2 != minor_text.data() + minor_text.size()) return std::nullopt;
  return version;
}

const std::error_category& docker_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "docker"; }
    std::string message(int value) const override {
      switch (static_cast<DockerErrc>(value)) {
        case DockerErrc::Server:
          return "the Docker Engine answered with an error status";
        case DockerErrc::Stream:
          return "a Docker progress stream reported an error";
        case DockerErrc::Io:
          return "the Docker Engine's answer was not as expected";
        case DockerErrc::Json:
          return "a Docker Engine body was not the expected JSON";
      }
      // Reached only by a value outside the enumeration.
      return "Docker error";
    }
  };
  static const Category category;
  return category;
}

DockerError::Kind DockerError::kind() const {
  // Any other category, such as the OS code of a refused connect, counts as Io.
  return code.category() == docker_category() ? static_cast<DockerErrc>(code.value()) : DockerErrc::Io;
}

std::string DockerError::to_string() const {
  switch (kind()) {
    case Kind::Server:
      return fmt::format("Docker responded with status code {}: {}", status, message);
    case Kind::Stream:
      return fmt::format("Docker stream error: {}", message);
    case Kind::Io:
      return fmt::format("Docker I/O error: {}", message);
    case Kind::Json:
      return fmt::format("Docker JSON error: {}", message);
  }
  return message;
}

std::string DockerError::debug() const {
  // Dumped as a JSON string so quotes and control characters are escaped; the replace handler puts
  // U+FFFD for invalid UTF-8 instead of throwing.
  const nlohmann::json quoted = message;
  const std::string text = quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  switch (kind()) {
    case Kind::Server:
      return fmt::format("DockerServerError {{ status_code: {}, message: {} }}", status, text);
    case Kind::Stream:
      return fmt::format("DockerStreamError {{ error: {} }}", text);
    case Kind::Io:
      return fmt::format("IOError {{ err: {} }}", text);
    case Kind::Json:
      return fmt::format("JsonDataError {{ message: {} }}", text);
  }
  return text;
}

std::string encode_registry_auth(const DockerCredentials& credentials) {
  // The order of the puts does not matter: with only username and password set, the compact dump
  // is {"password":…,"username":…}.
  nlohmann::json object = nlohmann::json::object();  // keys sorted by byte
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
  };
  put("username", credentials.username);
  put("password", credentials.password);
  put("auth", credentials.auth);
  put("email", credentials.email);
  put("serveraddress", credentials.serveraddress);
  put("identitytoken", credentials.identitytoken);
  put("registrytoken", credentials.registrytoken);
  return base64::encode_url_safe(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string registry_auth_pull_request(std::string_view from_image, std::string_view registry_auth,
                                       ApiVersion version) {
  // from_image is form-encoded; registry_auth goes in as given, and URL-safe Base64 holds no CR or
  // LF.
  return fmt::format(
      "POST /v{}/images/create?fromImage={} HTTP/1.1\r\nHost: docker\r\nUser-Agent: tarquen-agent\r\n"
      "X-Registry-Auth: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      version.to_string(), form_urlencode(from_image), registry_auth);
}

DockerResult<WholeReply> read_whole_reply(std::string_view bytes) {
  const auto split = bytes.find("\r\n\r\n");
  if (bytes.size() < 4 || split == std::string_view::npos) {
    return DockerError::io("Docker returned an invalid HTTP response");
  }
  // Lossy conversion keeps odd header bytes from failing the parse. The body below is cut from the
  // raw bytes, so the offset of split stays valid even if conversion changes the head's length.
  const std::string head = to_utf8_lossy(bytes.substr(0, split));
  const auto head_lines = split_lines(head);
  const auto status_word = head_lines.empty() ? std::nullopt : second_word(head_lines.front());
  // Any number up to 65535 is taken; "HTTP/1.1" alone or "HTTP/1.1 abc" gives the invalid status
  // error.
  const auto status = status_word
                          ? parse_unsigned(*status_word, 10, std::numeric_limits<std::uint16_t>::max())
                          : std::nullopt;
  if (!status) return DockerError::io("Docker returned an invalid HTTP status");

  std::map<std::string, std::string> headers;
  for (std::size_t i = 1; i < head_lines.size(); ++i) {
    const auto line = head_lines[i];
    const auto colon = line.find(':');
    // Lines without a colon are skipped; insert_or_assign lets a repeated name's last value win.
    if (colon == std::string_view::npos) continue;
    headers.insert_or_assign(ascii_lower(trim_ascii(line.substr(0, colon))),
                             std::string(trim_ascii(line.substr(colon + 1))));
  }
  WholeReply reply{static_cast<std::uint16_t>(*status), std::string(bytes.substr(split + 4))};
  // A substring match on the lowered value, so "gzip, chunked" also counts as chunked.
  if (const auto it = headers.find("transfer-encoding");
      it != headers.end() && ascii_lower(it->second).find("chunked") != std::string::npos) {
    auto decoded = decode_chunked_response(reply.body);
    if (!decoded) return decoded.error();
    reply.body = std::move(*decoded);
  }
  return reply;
}

DockerResult<std::string> decode_chunked_response(std::string_view body) {
  std::string out;
  std::size_t position = 0;
  for (;;) {
    // A body that ends before the zero-size chunk fails here or at the missing line end. Trace:
    // "5\r\nhello\r\n0\r\n\r\n" reads size 5, appends "hello", skips its CRLF to position 10, then
    // reads size 0 and returns "hello".
    if (body.size() - position < 2) return DockerError::io("Docker returned an invalid chunked response");
    const auto line_end = body.find("\r\n", position);
    if (line_end == std::string_view::npos)
      return DockerError::io("Docker returned an invalid chunked response");
    const std::string size_line = to_utf8_lossy(body.substr(position, line_end - position));
    // "1a;name=v" leaves "1a", 26 bytes.
    const std::string_view size_text = trim_ascii(std::string_view(size_line).substr(0, size_line.find(';')));
    const auto size = parse_unsigned(size_text, 16, std::numeric_limits<std::uint64_t>::max());
    if (!size) return DockerError::io("Docker returned an invalid chunk size");
    if (*size == 0) return out;
    const std::size_t data_start = line_end + 2;
    // Compared against what is left, so a size near 2^64 cannot wrap around.
    if (*size > body.size() - data_start) return DockerError::io("Docker chunk exceeds response length");
    const std::size_t data_end = data_start + static_cast<std::size_t>(*size);
    out.append(body.substr(data_start, data_end - data_start));
    position = data_end;
    // The line end after the data is optional; without it the next size line starts right at
    // data_end.
    if (body.substr(position, 2) == "\r\n") position += 2;
  }
}

}  // namespace tarquen::platform::docker
