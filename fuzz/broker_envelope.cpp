// One text frame of the command-and-control link, read as the link's reader does: the envelope, its
// Base64 payload as UTF-8, then the advisory inside. The acknowledgement written for the frame's id must
// read back as JSON carrying that id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "advisory_reading.hpp"
#include "parts/cc/message.hpp"
#include "platform/json_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tarquen::platform::json;
  using tarquen::parts::cc::MessageEnvelope;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto envelope = json::read_record<MessageEnvelope>(text);
  if (!envelope) return 0;
  auto ack = json::parse_text(tarquen::parts::cc::acknowledgement_frame(envelope->messageId));
  if (!ack || ack->value.value("messageId", std::string()) != envelope->messageId) std::abort();

  auto advisory = envelope->decode_payload();
  if (!advisory) {
    (void)advisory.error_message().size();
    return 0;
  }
  tarquen::fuzz::read_advisory(*advisory);
  return 0;
}
