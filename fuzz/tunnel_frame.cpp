// A consumer frame of the request tunnel, and a tunnel message on its own. A message that reads must
// write a text that reads back to the same text, and that text wrapped in a consumer frame must unwrap
// to it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parts/vantrel/messages.hpp"
#include "platform/base64.hpp"

namespace vantrel = tarquen::parts::vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto frame = vantrel::unwrap_from_pulsar(text); frame) {
    (void)vantrel::write_tunnel_message(frame->message);
  } else {
    (void)frame.error_message().size();
  }

  auto message = vantrel::read_tunnel_message(text);
  if (!message) return 0;
  const std::string written = vantrel::write_tunnel_message(*message);
  auto again = vantrel::read_tunnel_message(written);
  if (!again || vantrel::write_tunnel_message(*again) != written) std::abort();

  const std::string consumer_frame =
      R"({"payload":")" + tarquen::platform::base64::encode(written) + R"(","messageId":"m-1"})";
  auto unwrapped = vantrel::unwrap_from_pulsar(consumer_frame);
  if (!unwrapped || unwrapped->message_id != "m-1" ||
      vantrel::write_tunnel_message(unwrapped->message) != written)
    std::abort();
  return 0;
}
