#pragma once
// Absolute addresses of the clients (http, https, ws, wss): scheme, authority and request target.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tarquen::platform {

struct UrlScheme {
  std::string_view name;  // lower case
  std::uint16_t default_port;
};

struct ParsedUrl {
  std::string scheme;      // lower case
  std::string host;        // without IPv6 brackets, for resolving and TLS
  std::string authority;   // host and port exactly as given in the address
  std::uint16_t port = 0;  // the given port, or the scheme's default
  std::string target;      // path and query; "/" when the address has none
};

// Parses `text` for one of `schemes`. Credentials in the authority are refused, a fragment is dropped.
// Error texts begin with `what` (e.g. "invalid URL") and never repeat the path or query.
Result<ParsedUrl> parse_url(std::string_view text, std::initializer_list<UrlScheme> schemes,
                            std::string_view what);

}  // namespace tarquen::platform
