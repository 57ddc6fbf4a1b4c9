#pragma once
// The broker's frames on the command-and-control link and the acknowledgement the agent sends back.
#include <string>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::cc {

// One consumer frame of the broker. The broker adds keys of its own (publish time, properties); they are
// ignored.
struct MessageEnvelope {
  std::string messageId;
  std::string payload;  // standard Base64 of the advisory JSON

  // The advisory text: canonical Base64, then strict UTF-8. Error texts are the ones the link logs.
  Result<std::string> decode_payload() const;
};

// {"ack":true,"messageId":"<id>"}: compact, in this order.
std::string acknowledgement_frame(std::string_view message_id);

}  // namespace tarquen::parts::cc

template <>
struct tarquen::platform::json::RecordTraits<tarquen::parts::cc::MessageEnvelope> {
  static constexpr std::string_view name = "MessageEnvelope";
  static constexpr auto fields =
      std::make_tuple(required("messageId", &tarquen::parts::cc::MessageEnvelope::messageId),
                      required("payload", &tarquen::parts::cc::MessageEnvelope::payload));
};
