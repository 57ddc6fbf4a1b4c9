#pragma once
// What the broker link's tasks decide, apart from the I/O that carries it out: whether the connect task
// opens a connection, what the reader does with an event, and the count of unanswered pings. Each is a
// function of the state the task holds under its locks and of what just happened.
#include <cstdint>

#include "parts/cc/cc_global.hpp"
#include "platform/ws_client.hpp"

namespace tarquen::parts::cc {

inline constexpr std::uint16_t kLostPingLimit = 3;

// Only an online device with no connection opens one; an open connection is kept while autonomous, idle.
constexpr bool connect_needed(ConnectionMode mode, bool connected) {
  return mode == ConnectionMode::Online && !connected;
}

// What happened to the count of `lost_pings`.
enum class PingEvent {
  Connected,   // a new connection was stored
  PongRead,    // a Pong came off the connection
  PingSent,    // a ping was written and flushed
  PingFailed,  // a ping could not be sent
};

// What the ping task does with the connection afterwards.
enum class PingVerdict {
  Keep,
  DropLostPings,  // the count has passed the limit
  DropUnsent,     // the ping could not be sent
};

// Updates the count for `event`. A dropped connection keeps its count until the next connect: with no
// connection there is nothing to ping, so nothing counts meanwhile.
constexpr PingVerdict count_ping_event(std::uint16_t& lost, PingEvent event) {
  switch (event) {
    case PingEvent::Connected:
    case PingEvent::PongRead:
      lost = 0;
      return PingVerdict::Keep;
    case PingEvent::PingSent:
      ++lost;
      return lost > kLostPingLimit ? PingVerdict::DropLostPings : PingVerdict::Keep;
    case PingEvent::PingFailed:
      return PingVerdict::DropUnsent;
  }
  return PingVerdict::Keep;
}

// What the reader does with one event of the connection. Read failures, the end of the stream and
// time-outs are left to the ping task, which finds a dead connection on its own.
enum class ReaderAction { HandleText, CountPong, Ignore };

constexpr ReaderAction reader_action(ws::EventKind kind) {
  switch (kind) {
    case ws::EventKind::Text:
      return ReaderAction::HandleText;
    case ws::EventKind::Pong:
      return ReaderAction::CountPong;
    default:
      return ReaderAction::Ignore;
  }
}

}  // namespace tarquen::parts::cc
