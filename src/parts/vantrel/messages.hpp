#pragma once
// What travels over the request tunnel: the tunnel message (a request from the cloud or the device's
// answer), the broker's consumer frame that carries a request, and the frames the agent writes (the
// producer frame of an answer and the consumer acknowledgement).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace tarquen::parts::vantrel {

inline constexpr std::string_view kTarget = "halvern::parts::vantrel";

// One value per name; written as a JSON object.
using HeaderMap = std::map<std::string, std::string>;
// (name, value), written as a two-element JSON array.
using HeaderPair = std::pair<std::string, std::string>;

struct TunnelRequest {
  std::string request_id;
  std::string guid;  // carried, never used
  std::string forward_url;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::optional<std::string> body;  // standard Base64
};

struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  HeaderMap headers;
  // Left out of the JSON text altogether when absent.
  std::optional<std::vector<HeaderPair>> header_pairs;
  std::optional<std::string> body;  // standard Base64; null when absent
};

// JSON tagged by "type": "request" or "response", with snake_case keys.
struct TunnelMessage {
  std::variant<TunnelRequest, TunnelResponse> kind;

  bool is_request() const { return kind.index() == 0; }
  const TunnelRequest* request() const { return std::get_if<TunnelRequest>(&kind); }
  const TunnelResponse* response() const { return std::get_if<TunnelResponse>(&kind); }
};

// The broker's consumer frame; its other keys (publish time, properties, ...) are ignored.
struct PulsarConsumerMessage {
  std::string payload;  // standard Base64 of the JSON text of one TunnelMessage
  std::string message_id;
};

// Compact JSON: "type" first, then the kind's fields in declaration order.
std::string write_tunnel_message(const TunnelMessage& message);
Result<TunnelMessage> read_tunnel_message(std::string_view text);
Result<PulsarConsumerMessage> read_consumer_message(std::string_view text);

// {"payload":"<Base64 of the message's JSON>","context":"<context>"}, the context as a JSON string.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);

// The producer frame of an answer given with its body's raw bytes: exactly wrap_for_pulsar of `response`
// with its body set to the Base64 of `body` (none: null; `response.body` itself is ignored). The frame is
// written in one piece, each encoding straight into it, so a large answer costs its frame beside its
// bytes and nothing more.
std::string wrap_answer_for_pulsar(TunnelResponse response, std::optional<std::string_view> body,
                                   std::string_view context);
// The length of that frame for a body of `body_bytes` bytes, without building it.
std::size_t answer_frame_length(TunnelResponse response, std::optional<std::size_t> body_bytes,
                                std::string_view context);

struct UnwrappedMessage {
  TunnelMessage message;
  std::string message_id;
};

// A consumer frame's tunnel message and broker message id, or the text of the first failure (JSON
// reader, Base64 decoder, JSON reader again).
Result<UnwrappedMessage> unwrap_from_pulsar(std::string_view text);

// {"messageId":"<id>"}, the id as a JSON string.
std::string acknowledgement_frame(std::string_view message_id);

}  // namespace tarquen::parts::vantrel
