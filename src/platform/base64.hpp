#pragma once
// Base64 of RFC 4648. The decoder is strict on purpose: OpenSSL's decoder skips white space and tolerates
// missing or extra padding, and the cloud's envelopes must be rejected when they are not canonical.
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tarquen::platform::base64 {

// Standard alphabet ("+", "/"), always padded with "=".
std::string encode(std::string_view bytes);

// URL-safe alphabet ("-", "_"), always padded with "=".
std::string encode_url_safe(std::string_view bytes);

// Standard alphabet only. Accepts exactly what `encode` can produce: a length that is a multiple of 4,
// the canonical number of "=" at the end and nowhere else, zero leftover bits in the last symbol, and no
// white space. Empty input decodes to empty output. The error text names the failure and its byte offset.
Result<std::string> decode(std::string_view text);

}  // namespace tarquen::platform::base64
