// The requests of one local page connection, read from bytes that arrive in pieces of any size. Whatever
// the peer sends, the reader holds no more than its buffer's maximum, always has room while it needs
// more, answers a refused request with one of its three refusals, and asks for a body with "100
// Continue" only for a request it goes on reading.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web_request_reader.hpp"

namespace {

using tarquen::web_server::RequestReader;

void check_refusal(const tarquen::web_server::Refusal& refusal) {
  const bool known = (refusal.status == 400 && refusal.body == "Bad Request") ||
                     (refusal.status == 413 && refusal.body == "Payload Too Large") ||
                     (refusal.status == 431 && refusal.body == "Request Header Fields Too Large");
  if (!known) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the rest arrives in; the limits are small so that inputs
  // of a few hundred bytes reach them.
  const std::size_t piece = 1 + data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  RequestReader reader(
      tarquen::web_server::RequestLimits{.header_limit = 256, .body_limit = 128, .field_limit = 8});
  std::size_t requests = 0;
  bool ended = false;
  for (;;) {
    auto state = reader.state();
    if (state == RequestReader::State::Complete) {
      const auto& request = reader.request();
      if (request.method.empty() || request.target.empty()) std::abort();
      // Every request takes at least one byte of its own.
      if (++requests > size) std::abort();
      reader.next();
      continue;
    }
    if (state == RequestReader::State::Refused) {
      check_refusal(reader.refusal());
      break;
    }
    if (state == RequestReader::State::Ended) break;
    if (input.empty()) {
      if (ended) std::abort();  // the end of the input must settle the state
      ended = true;
      reader.ended();
      continue;
    }
    const auto space = reader.space();
    if (space.empty()) std::abort();
    const std::size_t count = std::min({piece, space.size(), input.size()});
    std::memcpy(space.data(), input.data(), count);
    input.remove_prefix(count);
    reader.received(count);
    if (reader.buffered() > reader.capacity()) std::abort();
    if (!reader.started()) std::abort();
    // "100 Continue" only for a request still being read, and once.
    if (reader.take_continue() && (reader.state() != RequestReader::State::NeedMore ||
                                   !reader.head_complete() || reader.take_continue())) {
      std::abort();
    }
  }
  return 0;
}
