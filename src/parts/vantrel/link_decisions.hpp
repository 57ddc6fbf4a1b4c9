#pragma once
// What the tunnel link decides, apart from the I/O that carries it out: how long the connection loop
// waits, what the main loop does with each of its events, how far a consumer frame goes, and how many
// frames the consumer's reader may take. Each is a function of the link's state and of what just
// happened.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/ws_client.hpp"

namespace tarquen::parts::vantrel {

// Whole seconds: starts at the first delay, doubles after each failure wait up to the longest, and
// starts again on each connection.
class Backoff {
 public:
  Backoff(std::chrono::seconds first, std::chrono::seconds longest)
      : first_(first), longest_(longest), next_(first) {}

  // The delay to wait now; the next one is twice as long (at most the longest).
  std::chrono::seconds take() {
    const auto now = next_;
    next_ = std::min(next_ * 2, longest_);
    return now;
  }
  void reset() { next_ = first_; }
  std::chrono::seconds peek() const { return next_; }

 private:
  std::chrono::seconds first_;
  std::chrono::seconds longest_;
  std::chrono::seconds next_;
};

// How a pass of the connection loop ended.
enum class PassEnd {
  Autonomous,  // the device is autonomous: no login
  LoginFailed,
  ConsumerConnectFailed,
  ProducerConnectFailed,  // the consumer connection is dropped
  Connected,              // both connections opened; the pass goes on with them
  ConnectionLost,         // the connection that was made is gone
};

// The connection loop's waits. Every failure waits the back-off delay, which the next failure doubles;
// a connection starts the delay again, so the first wait after a connection that was up is the first
// delay. The autonomous wait neither uses nor changes the delay.
class ReconnectWaits {
 public:
  ReconnectWaits(std::chrono::seconds first_backoff, std::chrono::seconds longest_backoff,
                 std::chrono::steady_clock::duration autonomous_wait)
      : backoff_(first_backoff, longest_backoff), autonomous_wait_(autonomous_wait) {}

  // How long to wait before going on after `end`; none after a connection was made.
  std::optional<std::chrono::steady_clock::duration> after(PassEnd end) {
    switch (end) {
      case PassEnd::Autonomous:
        return autonomous_wait_;
      case PassEnd::Connected:
        backoff_.reset();
        return std::nullopt;
      case PassEnd::LoginFailed:
      case PassEnd::ConsumerConnectFailed:
      case PassEnd::ProducerConnectFailed:
      case PassEnd::ConnectionLost:
        break;
    }
    return backoff_.take();
  }

 private:
  Backoff backoff_;
  std::chrono::steady_clock::duration autonomous_wait_;
};

// Everything the main loop waits for: the consumer connection's own events, the ping timer, and the end
// of the producer writer.
enum class LinkEventKind { Connection, PingDue, ProducerLost };

// What the main loop does with one of its events. Of the events themselves only a lost connection asks
// for a reconnect (a ping or an acknowledgement that cannot be written does too); Pings are answered by
// the WebSocket layer as they are read.
enum class MainLoopAction {
  Ping,            // ping the consumer
  HandleText,      // a consumer text frame: acknowledge and forward
  Ignore,          // a Ping, a Pong or a binary frame
  ProducerLost,    // the producer writer has ended
  ConsumerClosed,  // a Close frame
  ConsumerError,   // reading failed
  ConsumerEnded,   // the stream ended, or a Pong could not be sent
};

inline MainLoopAction main_loop_action(LinkEventKind kind, const ws::Event& event) {
  switch (kind) {
    case LinkEventKind::PingDue:
      return MainLoopAction::Ping;
    case LinkEventKind::ProducerLost:
      return MainLoopAction::ProducerLost;
    case LinkEventKind::Connection:
      break;
  }
  switch (event.kind) {
    case ws::EventKind::Text:
      return MainLoopAction::HandleText;
    case ws::EventKind::Close:
      return MainLoopAction::ConsumerClosed;
    case ws::EventKind::Error:
      // A failed Pong is no error of the consumer's; but the WebSocket layer cannot read on after a
      // failed write, so the stream has ended with it.
      return event.pong_failed ? MainLoopAction::ConsumerEnded : MainLoopAction::ConsumerError;
    case ws::EventKind::End:
      return MainLoopAction::ConsumerEnded;
    case ws::EventKind::Ping:
    case ws::EventKind::Pong:
    case ws::EventKind::Binary:
      break;
  }
  return MainLoopAction::Ignore;
}

constexpr bool asks_for_reconnect(MainLoopAction action) {
  return action == MainLoopAction::ProducerLost || action == MainLoopAction::ConsumerClosed ||
         action == MainLoopAction::ConsumerError || action == MainLoopAction::ConsumerEnded;
}

// The next step of one consumer frame. A frame that does not unwrap is skipped, unacknowledged. A frame
// is acknowledged before its request is forwarded: an acknowledgement that was written may have reached
// the broker, which then never delivers the request again, so its request goes out whatever comes next;
// one whose write failed has not reached it whole, and the broker delivers that frame, and those after
// it, again on the next connection.
enum class FrameStep { Skip, Acknowledge, Forward, Drop, Reconnect };

constexpr FrameStep after_unwrap(bool unwrapped) {
  return unwrapped ? FrameStep::Acknowledge : FrameStep::Skip;
}

// `request`: the tunnel message is a request (a response arriving on the consumer is dropped).
constexpr FrameStep after_acknowledgement(bool written, bool request) {
  if (!written) return FrameStep::Reconnect;
  return request ? FrameStep::Forward : FrameStep::Drop;
}

// How many events a connection's reader may take in one visit. With `free_permits` (the consumer, whose
// every text frame takes a permit while its forwarder runs), no more than there are free permits; none:
// wait until a forwarder ends, leaving further frames with the connection.
constexpr std::size_t events_to_read(std::size_t backlog, std::optional<std::size_t> free_permits) {
  return free_permits ? std::min(backlog, *free_permits) : backlog;
}

}  // namespace tarquen::parts::vantrel
