// The whole answer of the image creation that carries registry credentials, read after the engine has
// closed the connection. The body read out of it is never longer than the bytes that came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/docker_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = tarquen::platform::docker::read_whole_reply(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply) {
    if (reply->body.size() > size) std::abort();
  } else {
    (void)reply.error().to_string();
    (void)reply.error().debug();
  }
  return 0;
}
