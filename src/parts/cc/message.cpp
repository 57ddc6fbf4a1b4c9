/*
 * Decodes a broker frame's Base64 payload into UTF-8 text, reporting the offset of the first bad
 * byte when the decoded bytes are not UTF-8. Also builds the compact acknowledgement frame sent
 * back for a message id.
 */
#include "parts/cc/message.hpp"

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/utf8.hpp"

namespace tarquen::parts::cc {
namespace {

// Offset of the first byte that does not start a well-formed UTF-8 sequence (text is known invalid).
std::size_t first_invalid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = 1;
    // Grows the candidate from one to four bytes until it validates. For "a" followed by a lone
    // continuation byte, offset 0 passes at length 1, but offset 1 never does, so 1 is returned.
    while (length <= 4 && at + length <= bytes.size() && !platform::is_valid_utf8(bytes.substr(at, length)))
      ++length;
    if (length > 4 || at + length > bytes.size()) return at;
    at += length;
  }
  return at;
}

}  // namespace

Result<std::string> MessageEnvelope::decode_payload() const {
  auto bytes = platform::base64::decode(payload);
  if (!bytes)
    return make_error(fmt::format("Message envelope base64 decode error: {}", bytes.error_message()));
  if (!platform::is_valid_utf8(*bytes)) {
    return make_error(
        fmt::format("Could not convert decoded bytes to utf8: invalid utf-8 sequence at byte {}",
                    first_invalid_utf8(*bytes)));
  }
  return std::move(bytes).value();
}

std::string acknowledgement_frame(std::string_view message_id) {
  // Ordered JSON keeps insertion order, so "ack" is written before "messageId".
  platform::json::OrderedJson frame = platform::json::OrderedJson::object();
  frame["ack"] = true;
  frame["messageId"] = std::string(message_id);
  return platform::json::dump_compact(frame);
}

}  // namespace tarquen::parts::cc
