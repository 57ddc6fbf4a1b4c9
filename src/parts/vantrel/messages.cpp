#include "parts/vantrel/messages.hpp"

#include <tuple>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/json_record.hpp"

namespace json = tarquen::platform::json;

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
  static constexpr auto fields = std::make_tuple(
      required("request_id", &R::request_id), required("status", &R::status),
      required("headers", &R::headers), optional("header_pairs", &R::header_pairs).omit_when_absent(),
      optional("body", &R::body));
};

template <>
struct json::RecordTraits<tarquen::parts::vantrel::PulsarConsumerMessage> {
  using R = tarquen::parts::vantrel::PulsarConsumerMessage;
  static constexpr std::string_view name = "PulsarConsumerMessage";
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
  Status status = value.is_object() ? json::read_record_members(value, context, kind)
                                    : json::read_record_elements(value, 1, context, kind);
  if (!status) return status.error();
  return TunnelMessage{std::move(kind)};
}

Result<TunnelMessage> read_tagged(const json::Json& value, json::ReadContext& context) {
  const json::Json* tag = nullptr;
  if (value.is_object()) {
    if (const json::KeySet* repeated = context.repeated_keys_here(); repeated && repeated->contains(kTag)) {
      return json::duplicate_field(kTag);
    }
    const auto found = value.find(kTag);
    if (found == value.end()) return json::missing_field(kTag);
    tag = &*found;
  } else if (value.is_array()) {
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
  return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

std::string write_tunnel_message(const TunnelMessage& message) {
  json::OrderedJson object = json::OrderedJson::object();
  if (const auto* request = message.request()) {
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
  json::ReadContext context(&parsed->duplicates);
  return read_tagged(parsed->value, context);
}

Result<PulsarConsumerMessage> read_consumer_message(std::string_view text) {
  return json::read_record<PulsarConsumerMessage>(text);
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  return fmt::format(R"({{"payload":"{}","context":{}}})",
                     platform::base64::encode(write_tunnel_message(message)), json_string(context));
}

Result<UnwrappedMessage> unwrap_from_pulsar(std::string_view text) {
  auto frame = read_consumer_message(text);
  if (!frame) return frame.error();
  auto payload = platform::base64::decode(frame->payload);
  if (!payload) return payload.error();
  auto message = read_tunnel_message(*payload);
  if (!message) return message.error();
  return UnwrappedMessage{std::move(*message), std::move(frame->message_id)};
}

std::string acknowledgement_frame(std::string_view message_id) {
  return fmt::format(R"({{"messageId":{}}})", json_string(message_id));
}

}  // namespace tarquen::parts::vantrel
