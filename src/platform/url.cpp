/*
 * Splits an absolute address into lower-case scheme, host, port, authority and request target,
 * accepting only the schemes the caller lists. It refuses control bytes, credentials, empty hosts
 * and bad ports, and each error text starts with `what` followed by the reason.
 */
#include "platform/url.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tarquen::platform {

Result<ParsedUrl> parse_url(std::string_view text, std::initializer_list<UrlScheme> schemes,
                            std::string_view what) {
  const auto fail = [what](std::string_view why) { return make_error(fmt::format("{}: {}", what, why)); };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  ParsedUrl url;
  url.scheme = ascii_lower(text.substr(0, sep));
  const auto scheme =
      std::find_if(schemes.begin(), schemes.end(), [&](const UrlScheme& s) { return s.name == url.scheme; });
  if (scheme == schemes.end()) return fail(fmt::format("unsupported scheme \"{}\"", url.scheme));

  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut before the checks below, so nothing after '#' reaches the target.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The authority and target go into the request line and the Host header as they are: a byte that ends
  // or splits a line there would let the address carry headers or further requests of its own.
  if (std::any_of(rest.begin(), rest.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return fail("control character, space or DEL in the address");
  }
  // The authority ends at the first '/' or '?': "h:81?q=1" gives authority "h:81" and target
  // "?q=1".
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view target =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return fail("credentials in the address");

  std::string_view port_text;
  // For a bracketed literal such as "[::1]:8080", the host is "::1" and the port text is "8080".
  // Anything after ']' other than ":port" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad authority");
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits host from port: "h:81" gives "h" and "81". With no colon, the whole
    // authority is the host. "h:" leaves the port text empty, so the default port applies.
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return fail("empty host");
  url.port = scheme->default_port;
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // All of the text must be digits with a value from 1 to 65535, so "65536", "8x" and "0" all
    // fail.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return fail("bad port");
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  url.authority = std::string(authority);
  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

}  // namespace tarquen::platform
