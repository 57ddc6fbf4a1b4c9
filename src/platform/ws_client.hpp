#pragma once
// WebSocket client (ws:// and wss://) for the broker link, the program log channels and the tunnel. The
// Beast machinery stays in ws_handshake.cpp and ws_frames.cpp.
//
// Each connection runs its stream on a strand of its own (on a runtime of one worker, on that worker,
// which needs no strand) and keeps exactly one read pending at all
// times, in a reader coroutine that turns everything it sees into events (data frames, and Ping, Pong
// and Close frames in the order they arrived, then the end or the failure of the stream). Callers
// never read the stream: they take events, optionally with a time-out. Cancelling a pending Beast
// read would leave the stream unusable, which is why a read time-out is a wait on the event queue.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"

namespace tarquen::ws {

using Duration = std::chrono::steady_clock::duration;

struct Settings {
  // A message longer than this, or a single frame longer than max_frame_size, fails the read (0: no
  // limit); the connection is then failed with close code 1009.
  std::size_t max_message_size = 64 * 1024 * 1024;
  std::size_t max_frame_size = 16 * 1024 * 1024;
  std::size_t read_buffer_size = 128 * 1024;
  // A client masks what it sends through a buffer of this size, kept for the connection's life; each
  // write hands the TLS layer at most this much, and 16 KiB is the largest TLS record.
  std::size_t write_buffer_size = 16 * 1024;
  // Nagle's algorithm stays on unless asked otherwise.
  bool tcp_no_delay = false;
  // Bounds the whole opening: name resolution, TCP connect, TLS and WebSocket handshakes.
  Duration open_timeout = std::chrono::seconds(30);
  // Bounds the progress of each write (data or control frame, or a batch): it fails once no byte has
  // left for this long, however long the whole write takes, so that a dead peer is caught and a slow
  // uplink is not. Bytes leave when the socket takes more of the write or when the bytes it still holds
  // fall (sampled every second, or every quarter of the bound when that is shorter). A write that runs
  // out of time closes the connection, since a half-written frame leaves the stream unusable anyway.
  // How a peer can hold a write, and what frees it (tests in tests/platform/ws_client_test.cpp):
  // - it reads nothing, or the link is dead: nothing leaves; cut one bound after the last byte left
  //   (WsClientWrites.TheWriteBoundEndsOnlyAConnectionThatMakesNoProgress, "dead peer" rows);
  // - it reads slowly but steadily, even slower than the kernel reports the socket writable (a weak
  //   cellular uplink of 26 KB/s): the socket's queue falls every sample, so the write goes on for as
  //   long as that lasts (…AWriteToAPeerThatReadsSteadilyButSlowlyIsNeverCut, the "slow peer" rows);
  // - it reads, then stops: cut one bound after it stopped;
  // - it answers Pings but reads no data: the Pongs are reads, not progress of the write; cut as above.
  // Whatever waits behind the write (the turn, the producer queue) is freed when it ends either way.
  Duration write_timeout = std::chrono::seconds(30);
  // Events of any kind queued for the caller before the reader stops reading (back pressure). Control
  // frames that arrive while the queue is full (a peer may send many within one read) are still handled
  // at once, Pings answered and Pongs counted (take_pong_count), but only a Close is queued for them,
  // so a flood of them cannot grow the queue.
  std::size_t max_queued_events = 64;
};

enum class EventKind {
  Text,    // a complete text message; `data` holds it
  Binary,  // a complete binary message; `data` holds it
  Ping,    // `data` is the payload (already answered with a Pong)
  Pong,    // `data` is the payload
  Close,   // `data` is the reason; `close_code` the code (0 when the frame carried none)
  End,     // the stream ended (closing handshake completed or the peer went away cleanly)
  Error,   // reading failed; `data` is the error text
};

std::string_view to_string(EventKind kind);

struct Event {
  EventKind kind = EventKind::End;
  std::string data;
  std::uint16_t close_code = 0;
  // On an Error: what failed was the Pong answering a peer's Ping. Pings are answered inside the read, and
  // a Pong that cannot be written ends the read with it, so the caller learns of it here.
  bool pong_failed = false;
};

// How far a batch of frames got: the frames written in full, and the failure that stopped the rest.
struct BatchResult {
  Status status;
  std::size_t written = 0;
};

// The error text of a write or opening that ran past its bound.
inline constexpr std::string_view kTimedOut = "timed out";

// Failures a caller may need to tell apart, as the codes of the "websocket" category. A write or opening
// that ran past its bound carries std::errc::timed_out; other failures carry the generic code.
enum class WsError {
  NotConnected = 1,  // the Connection holds no connection (never opened, moved from or closed)
  Closed,            // the connection was closed before the frame could go out
  Refused,           // the server answered the opening handshake with an HTTP status instead of upgrading
};
const std::error_category& ws_error_category();
inline std::error_code make_error_code(WsError value) {
  return {static_cast<int>(value), ws_error_category()};
}

class Connection {
 public:
  struct Impl;

  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Drops the connection without a closing handshake.
  ~Connection();

  // Opens a connection to a ws:// or wss:// address with the plain client handshake (no extra headers).
  // Error texts never include the path or query of the address (they may carry tokens).
  static boost::asio::awaitable<Result<Connection>> open(std::string url, Settings settings = {});
  // Same, with the connection's strand made from `executor`.
  static boost::asio::awaitable<Result<Connection>> open(boost::asio::any_io_executor executor,
                                                         std::string url, Settings settings = {});

  bool valid() const { return impl_ != nullptr; }

  // Writes are serialised per connection (first come, first served) and each is written and flushed
  // before the call completes.
  boost::asio::awaitable<Status> send_text(std::string text);
  boost::asio::awaitable<Status> send_binary(std::string bytes);
  // Several text messages, each one frame, in order and in one turn (no other write comes between them),
  // gathered and written together (up to 64 KiB at a time) rather than a TLS record and a send each.
  // Bounded like one write, by Settings::write_timeout on progress. Stops at the first failure.
  boost::asio::awaitable<Status> send_texts(std::vector<std::string> texts);
  // The same, telling also how many frames were written before a failure (all of them on success).
  boost::asio::awaitable<BatchResult> send_texts_counted(std::vector<std::string> texts);
  boost::asio::awaitable<Status> ping(std::string payload = {});
  boost::asio::awaitable<Status> pong(std::string payload = {});

  // Pongs that came off the connection since the last call. They are counted when read, ahead of their
  // Pong events, which may wait in the queue behind data: whoever pings can tell a live peer from a
  // dead one while its own reading lags behind. Callable from any thread.
  std::uint64_t take_pong_count();

  // The next event; with a time-out, nothing when none arrived in time. After End or Error every
  // further call yields that last event again at once. One caller at a time.
  //
  // None of these operations reacts to cancellation of the calling coroutine (so do not race them in a
  // select or with_timeout): reads are bounded by their own time-out, writes by Settings::write_timeout,
  // and close() ends whatever is pending.
  boost::asio::awaitable<std::optional<Event>> next_event(std::optional<Duration> timeout = std::nullopt);
  // Like next_event, but takes up to `limit` events that are already waiting behind the first in the
  // same call, ending with the End or Error event if the stream has ended by then; empty on a time-out.
  // One visit to the connection instead of one per event.
  boost::asio::awaitable<std::vector<Event>> next_events(std::size_t limit,
                                                         std::optional<Duration> timeout = std::nullopt);

  // Drops the connection at once, without a closing handshake; pending writes and waits fail or end.
  void close();

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarquen::ws

template <>
struct std::is_error_code_enum<tarquen::ws::WsError> : std::true_type {};
