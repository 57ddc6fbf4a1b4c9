#pragma once
// One open program log channel.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/async/mutex.hpp"
#include "platform/ws_client.hpp"

namespace tarquen::channel_manager {

struct Socket {
  // The program whose log goes through this channel. Set once: lookups read it without the socket's lock
  // (AsyncMutex::constant), so they never wait behind a stream.
  const std::string program_id;
  // Read (through its events) and written only while the socket's lock is held.
  ws::Connection stream;
  // Keep-alive pings sent since the last message was read from the channel.
  std::uint16_t pings_in_flight = 0;
};

// A map entry's socket; a sender may hold a second reference while it writes. The connection is dropped,
// without a closing handshake, with the last reference.
using SharedSocket = std::shared_ptr<platform::AsyncMutex<Socket>>;

}  // namespace tarquen::channel_manager
