/*
 * Converts tunnel messages to and from JSON and builds the broker frames that carry them. The
 * RecordTraits specialisations tell the generic record reader and writer which key maps to which
 * field. read_tagged finds the kind from "type" (or an array's first element) and read_kind fills
 * that kind's record from the rest. Outgoing messages are Base64-encoded into a payload frame;
 * wrap_answer_for_pulsar streams a response's body straight into that frame, and
 * answer_frame_length computes the same frame's length without building it. unwrap_from_pulsar
 * reverses the chain: consumer frame, then Base64, then tunnel message.
 */
#include "parts/vantrel/messages.hpp"

#include <tuple>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/json_record.hpp"

namespace json = tarquen::platform::json;

// The request's keys, written after "type" in this order; only "body" may be missing when read.
template <>
struct json::RecordTraits<tarquen::parts::vantrel::TunnelRequest> {
  using R = tarquen::parts::vantrel::TunnelRequest;
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view expecting = "struct variant TunnelMessage::Request";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &R::request_id), required("guid", &R::guid),
      required("forward_url", &R::forward_url), required("method", &R::method), required("path", &R::path),
      required("headers", &R::headers), optional("body", &R::body));
};

template <>
struct json::RecordTraits<tarquen::parts::vantrel::TunnelResponse> {
  using R = tarquen::parts::vantrel::TunnelResponse;
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view expecting = "struct variant TunnelMessage::Response";
  // "header_pairs" is dropped from the written text when absent, while an absent "body" is still
  // written, as null.
  static constexpr auto fields = std::make_tuple(
      required("request_id", &R::request_id), required("status", &R::status),
      required("headers", &R::headers), optional("header_pairs", &R::header_pairs).omit_when_absent(),
      optional("body", &R::body));
};

template <>
struct json::RecordTraits<tarquen::parts::vantrel::PulsarConsumerMessage> {
  using R = tarquen::parts::vantrel::PulsarConsumerMessage;
  static constexpr std::string_view name = "PulsarConsumerMessage";
  // Only these two keys are read; "messageId" is camelCase, unlike the snake_case keys of the
  // tunnel message.
  static constexpr auto fields =
      std::make_tuple(required("payload", &R::payload), required("messageId", &R::message_id));
};

namespace tarquen::parts::vantrel {
namespace {

constexpr std::string_view kTag = "type";
constexpr std::string_view kExpecting = "internally tagged enum TunnelMessage";

// Reads the kind named by `tag` from the rest of the object (or array, after its first element).
template <class Kind>
Result<TunnelMessage> read_kind(const json::Json& value, json::ReadContext& context) {
  Kind kind{};
  // An object is read by key, and an array by position from index 1, because index 0 holds the
  // tag.
  Status status = value.is_object() ? json::read_record_members(value, context, kind)
                                    : json::read_record_elements(value, 1, context, kind);
  if (!status) return status.error();
  return TunnelMessage{std::move(kind)};
}

Result<TunnelMessage> read_tagged(const json::Json& value, json::ReadContext& context) {
  const json::Json* tag = nullptr;
  if (value.is_object()) {
    // Repeated "type" keys are rejected before the lookup, because find would see only one of
    // them; the context carries the repeats recorded by the parser.
    if (const json::KeySet* repeated = context.repeated_keys_here(); repeated && repeated->contains(kTag)) {
      return json::duplicate_field(kTag);
    }
    const auto found = value.find(kTag);
    if (found == value.end()) return json::missing_field(kTag);
    tag = &*found;
  } else if (value.is_array()) {
    // An empty array has no tag to read, so it fails as length 0.
    if (value.empty()) return json::invalid_length(0, kExpecting);
    tag = &value[0];
  } else {
    return json::invalid_type(value, kExpecting);
  }
  if (!tag->is_string()) return json::invalid_type(*tag, "variant identifier");
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "request") return read_kind<TunnelRequest>(value, context);
  if (name == "response") return read_kind<TunnelResponse>(value, context);
  return json::unknown_variant(name, {"request", "response"});
}

// A JSON string. The ids the broker and the cloud hand out need no escaping, so they keep their exact
// bytes; anything else cannot end the string early and add keys of its own.
std::string json_string(std::string_view text) {
  // No indentation, non-ASCII bytes kept as they are, and invalid UTF-8 replaced instead of
  // throwing. Quotes, backslashes and control characters come out escaped.
  return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

std::string write_tunnel_message(const TunnelMessage& message) {
  json::OrderedJson object = json::OrderedJson::object();
  // The variant has only two kinds, so when request() is null, response() in the else branch is
  // not.
  if (const auto* request = message.request()) {
    // OrderedJson keeps insertion order, so setting the tag first makes "type" the first key.
    object[std::string(kTag)] = "request";
    json::write_record_members(*request, object);
  } else {
    object[std::string(kTag)] = "response";
    json::write_record_members(*message.response(), object);
  }
  return json::dump_compact(object);
}

Result<TunnelMessage> read_tunnel_message(std::string_view text) {
  auto parsed = json::parse_text(text);
  if (!parsed) return parsed.error();
  // The parser's record of duplicate keys goes into the context, so every reader below can reject
  // repeats.
  json::ReadContext context(&parsed->duplicates);
  return read_tagged(parsed->value, context);
}

Result<PulsarConsumerMessage> read_consumer_message(std::string_view text) {
  return json::read_record<PulsarConsumerMessage>(text);
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  // {{ and }} are fmt's escapes for literal braces. The Base64 alphabet needs no escaping inside
  // quotes, and json_string adds the context's own quotes.
  return fmt::format(R"({{"payload":"{}","context":{}}})",
                     platform::base64::encode(write_tunnel_message(message)), json_string(context));
}

namespace {

constexpr std::string_view kPayloadOpen = R"({"payload":")";
constexpr std::string_view kContextOpen = R"(","context":)";
constexpr std::string_view kFrameClose = "}";
// What follows the body's Base64 in the message: its closing quote and the message's end (the body is
// the last field).
constexpr std::string_view kBodyClose = R"("})";

// The message's JSON text up to the body's opening quote.
std::string message_before_body(TunnelResponse response) {
  // An empty body rather than none, so the text ends with "body":""} and trimming the
  // two-character kBodyClose leaves it ending at "body":".
  response.body = std::string();
  std::string text = write_tunnel_message({std::move(response)});
  // The text ends with the empty body and the message's end: `""}`.
  text.resize(text.size() - kBodyClose.size());
  return text;
}

std::size_t frame_length(std::size_t message_length, std::size_t context_json_length) {
  // For example, a 9-byte message (12 Base64 characters) with context "a" (JSON "a", 3 characters)
  // gives 12 + 12 + 12 + 3 + 1 = 40.
  return kPayloadOpen.size() + platform::base64::encoded_length(message_length) + kContextOpen.size() +
         context_json_length + kFrameClose.size();
}

}  // namespace

std::string wrap_answer_for_pulsar(TunnelResponse response, std::optional<std::string_view> body,
                                   std::string_view context) {
  if (!body) {
    // With no body, the ordinary path writes body as null.
    response.body.reset();
    return wrap_for_pulsar({std::move(response)}, context);
  }
  const std::string head = message_before_body(std::move(response));
  const std::string context_json = json_string(context);
  // Used only to reserve the frame's full size, so the appends below do not reallocate.
  const std::size_t message_length =
      head.size() + platform::base64::encoded_length(body->size()) + kBodyClose.size();
  std::string frame;
  frame.reserve(frame_length(message_length, context_json.size()));
  frame += kPayloadOpen;
  // Encodes into the frame the head, the body's Base64 and the closing quote and brace, so the
  // payload is the Base64 of the whole message text without that text ever being built.
  platform::base64::Encoder payload(frame);
  payload.write(head);
  // The body's Base64 goes into the payload's a piece at a time, through a buffer that stays small.
  constexpr std::size_t kPiece = 3 * 4096;
  std::string piece;
  piece.reserve(platform::base64::encoded_length(kPiece));
  for (std::size_t at = 0; at < body->size(); at += kPiece) {
    piece.clear();
    platform::base64::Encoder encoded(piece);
    encoded.write(body->substr(at, kPiece));
    encoded.finish();
    payload.write(piece);
  }
  payload.write(kBodyClose);
  // The outer encoding must end before the context keys are appended, since they stand outside the
  // Base64.
  payload.finish();
  frame += kContextOpen;
  frame += context_json;
  frame += kFrameClose;
  return frame;
}

std::size_t answer_frame_length(TunnelResponse response, std::optional<std::size_t> body_bytes,
                                std::string_view context) {
  // Computed once and used by both branches.
  const std::size_t context_json = json_string(context).size();
  if (!body_bytes) {
    response.body.reset();
    return frame_length(write_tunnel_message({std::move(response)}).size(), context_json);
  }
  // Must add up exactly as wrap_answer_for_pulsar's message_length does, or the two lengths
  // disagree.
  const std::size_t message_length = message_before_body(std::move(response)).size() +
                                     platform::base64::encoded_length(*body_bytes) + kBodyClose.size();
  return frame_length(message_length, context_json);
}

Result<UnwrappedMessage> unwrap_from_pulsar(std::string_view text) {
  auto frame = read_consumer_message(text);
  if (!frame) return frame.error();
  auto payload = platform::base64::decode(frame->payload);
  if (!payload) return payload.error();
  auto message = read_tunnel_message(*payload);
  if (!message) return message.error();
  // The broker id comes from the outer frame, not from the tunnel message.
  return UnwrappedMessage{std::move(*message), std::move(frame->message_id)};
}

std::string acknowledgement_frame(std::string_view message_id) {
  return fmt::format(R"({{"messageId":{}}})", json_string(message_id));
}

}  // namespace tarquen::parts::vantrel
