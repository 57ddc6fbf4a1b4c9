#pragma once
// Base64 of RFC 4648. The decoder is strict on purpose: OpenSSL's decoder skips white space and tolerates
// missing or extra padding, and the cloud's envelopes must be rejected when they are not canonical.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tarquen::platform::base64 {

// Standard alphabet ("+", "/"), always padded with "=".
std::string encode(std::string_view bytes);

// The length of `encode` of that many bytes.
constexpr std::size_t encoded_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// `encode` of bytes given in pieces, appended to `out` as they come: what a large text costs once
// instead of once per encoding step. Whatever the pieces, the text appended after `finish` is `encode`
// of their concatenation.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  void write(std::string_view bytes);
  // Writes the last bytes and the padding; nothing may be written afterwards.
  void finish();

 private:
  std::string& out_;
  char pending_[2] = {};
  std::size_t pending_size_ = 0;
};

// URL-safe alphabet ("-", "_"), always padded with "=".
std::string encode_url_safe(std::string_view bytes);

// Standard alphabet only. Accepts exactly what `encode` can produce: a length that is a multiple of 4,
// the canonical number of "=" at the end and nowhere else, zero leftover bits in the last symbol, and no
// white space. Empty input decodes to empty output. The error text names the failure and its byte offset.
Result<std::string> decode(std::string_view text);

}  // namespace tarquen::platform::base64
