#pragma once
// The part of a WebSocket connection that needs no Beast: its events, its write turn and the bound on
// writes. The stream under it (ws_stream.hpp) derives from it. Only the WebSocket client's own sources in
// src/platform include this header.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/result.hpp"
#include "platform/ws_client.hpp"

namespace tarquen::ws {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Address {
  bool tls = false;
  std::string origin;       // scheme, host and port as given: the only part error texts may show
  std::string host;         // without IPv6 brackets, for resolving and TLS
  std::string host_header;  // host and port exactly as given in the address
  std::uint16_t port = 0;
  std::string target;  // path and query
};

Result<Address> parse_address(std::string_view text);

enum class WriteKind { Text, Binary, Ping, Pong };

// Everything below runs on `strand` only, so the state needs no lock: a strand of the connection's own,
// or the executor of a runtime of one worker, which serialises it already (platform::task_executor).
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(asio::any_io_executor strand, Settings settings)
      : strand(std::move(strand)), settings(settings), event_timer(this->strand), space_timer(this->strand) {}
  virtual ~Impl() = default;

  virtual asio::awaitable<Status> handshake(Address address) = 0;
  // `follows` says the write starts from the completion of the previous frame of the same turn.
  virtual asio::awaitable<boost::system::error_code> write_frame(WriteKind kind, const std::string& data,
                                                                 bool follows) = 0;
  virtual asio::awaitable<void> read_loop() = 0;
  virtual void close_socket() = 0;
  // What the kernel still holds of the written bytes, unsent or unacknowledged; nothing when unknown.
  virtual std::optional<int> unsent_bytes() = 0;
  // A batch's frames are gathered below the WebSocket layer and written together (BatchingStream):
  // begin, write the frames, flush (which writes what is held), end.
  virtual void begin_batch() = 0;
  virtual asio::awaitable<boost::system::error_code> flush_batch() = 0;
  virtual void end_batch() = 0;

  // -- events --------------------------------------------------------------------------------------------

  bool queue_full() const { return events.size() >= std::max<std::size_t>(settings.max_queued_events, 1); }
  void push(Event event);
  // A control frame, reported from inside a read. A peer can send any number of them within one read,
  // so they are handled here and queued only while there is room; a Close, the last frame the reader
  // takes, is always queued.
  void on_control(Event event);
  void finish(Event last);
  std::optional<Event> pop();
  asio::awaitable<std::optional<Event>> next_event(std::optional<Duration> timeout);
  // Everything queued, up to `limit` events, once at least one is there (or the time-out passed).
  asio::awaitable<std::vector<Event>> next_events(std::size_t limit, std::optional<Duration> timeout);
  // Back pressure: the reader issues its next read only when the caller has room for the result.
  asio::awaitable<void> wait_for_room();
  asio::awaitable<void> run_reader();

  // -- writes ------------------------------------------------------------------------------------------

  // First come, first served: ownership passes straight to the oldest waiter.
  asio::awaitable<void> acquire_write();
  void release_write();
  asio::awaitable<Status> write(WriteKind kind, std::string data);
  // One turn of the write queue for several frames, gathered and written together: small messages
  // leave in a few full TLS records and segments instead of one each.
  asio::awaitable<Status> write_batch(WriteKind kind, std::vector<std::string> items,
                                      std::size_t* written = nullptr);
  asio::awaitable<Status> bounded_write(WriteKind kind, std::span<const std::string> frames, bool batched,
                                        std::size_t* written = nullptr);

  Clock::time_point last_write_progress() const {
    return Clock::time_point(Duration(last_write.load(std::memory_order_relaxed)));
  }

  void close();

  asio::any_io_executor strand;
  Settings settings;
  std::deque<Event> events;
  // Written here, read by take_pong_count from any thread.
  std::atomic<std::uint64_t> pongs{0};
  // When the socket last took bytes of a write (Clock ticks); stored by WriteProgress in the socket
  // layer, read by the write bound.
  std::atomic<Clock::rep> last_write{0};
  std::optional<Event> terminal;
  asio::steady_timer event_timer;
  asio::steady_timer space_timer;
  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;
  bool closed = false;
};

// The connection's stream for `tls` or plain TCP, not yet opened; made on `strand`.
Result<std::shared_ptr<Connection::Impl>> make_stream_impl(asio::any_io_executor strand, Settings settings,
                                                           bool tls);

}  // namespace tarquen::ws
