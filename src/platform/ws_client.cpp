#include "platform/ws_client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <limits>
#include <span>
#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/async/task.hpp"
#include "platform/tls.hpp"
#include "platform/url.hpp"

namespace tarquen::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Address {
  bool tls = false;
  std::string origin;       // scheme, host and port as given: the only part error texts may show
  std::string host;         // without IPv6 brackets, for resolving and TLS
  std::string host_header;  // host and port exactly as given in the address
  std::uint16_t port = 0;
  std::string target;  // path and query
};

Result<Address> parse_address(std::string_view text) {
  auto parsed = platform::parse_url(text, {{"ws", 80}, {"wss", 443}}, "invalid WebSocket address");
  if (!parsed) return parsed.error();
  Address out;
  out.tls = parsed->scheme == "wss";
  out.origin = parsed->scheme + "://" + parsed->authority;
  out.host = std::move(parsed->host);
  out.host_header = std::move(parsed->authority);
  out.port = parsed->port;
  out.target = std::move(parsed->target);
  return out;
}

enum class WriteKind { Text, Binary, Ping, Pong };

// A completion handler that Asio treats as the continuation of the handler running now. A socket write
// the kernel takes at once completes within its initiation; Asio then queues that completion on the
// current thread, to run once the current handler returns, instead of waking another worker for it.
// Only for a write started from a completion handler of the connection: a thread that started the
// write elsewhere may block afterwards (a synchronous wait for a ping), and the completion queued on it
// would never run.
template <class Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

  Handler handler_;
};

// Starts `initiate(handler)` with the coroutine's handler marked as a continuation.
template <class Signature, class Initiate>
auto as_continuation(Initiate initiate) {
  return asio::async_initiate<decltype(kNoThrow), Signature>(
      [](auto handler, Initiate start) { start(ContinuationHandler<decltype(handler)>(std::move(handler))); },
      kNoThrow, std::move(initiate));
}

// The TCP layer's rate policy, which limits nothing: it only notes when the socket last took bytes of a
// write, which is what the write bound watches. It runs in the completion of every socket write, so it
// does no more than store the time.
class WriteProgress {
 public:
  void report_to(std::atomic<Clock::rep>* last_write) { last_write_ = last_write; }

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t bytes) const noexcept {
    if (bytes != 0 && last_write_ != nullptr) {
      last_write_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  void on_timer() const noexcept {}

  std::atomic<Clock::rep>* last_write_ = nullptr;
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, WriteProgress>;

}  // namespace
}  // namespace tarquen::ws

// The handler's executor, allocator and cancellation slot stay those of the handler it wraps.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, tarquen::ws::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tarquen::ws::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const tarquen::ws::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

namespace tarquen::ws {

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::Text:
      return "Text";
    case EventKind::Binary:
      return "Binary";
    case EventKind::Ping:
      return "Ping";
    case EventKind::Pong:
      return "Pong";
    case EventKind::Close:
      return "Close";
    case EventKind::End:
      return "End";
    case EventKind::Error:
      return "Error";
  }
  return "Unknown";
}

// Everything below runs on `strand` only, so the state needs no lock: a strand of the connection's own,
// or the executor of a runtime of one worker, which serialises it already (platform::task_executor).
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(asio::any_io_executor strand, Settings settings)
      : strand(std::move(strand)), settings(settings), event_timer(this->strand), space_timer(this->strand) {}
  virtual ~Impl() = default;

  virtual asio::awaitable<Status> handshake(Address address) = 0;
  // `follows` says the write starts from the completion of the previous frame of the same turn.
  virtual asio::awaitable<beast::error_code> write_frame(WriteKind kind, const std::string& data,
                                                         bool follows) = 0;
  virtual asio::awaitable<void> read_loop() = 0;
  virtual void close_socket() = 0;
  // What the kernel still holds of the written bytes, unsent or unacknowledged; nothing when unknown.
  virtual std::optional<int> unsent_bytes() = 0;
  // A batch's frames are gathered below the WebSocket layer and written together (BatchingStream):
  // begin, write the frames, flush (which writes what is held), end.
  virtual void begin_batch() = 0;
  virtual asio::awaitable<beast::error_code> flush_batch() = 0;
  virtual void end_batch() = 0;

  // -- events --------------------------------------------------------------------------------------------

  bool queue_full() const { return events.size() >= std::max<std::size_t>(settings.max_queued_events, 1); }

  void push(Event event) {
    events.push_back(std::move(event));
    event_timer.cancel();
  }

  // A control frame, reported from inside a read. A peer can send any number of them within one read,
  // so they are handled here and queued only while there is room; a Close, the last frame the reader
  // takes, is always queued.
  void on_control(Event event) {
    if (event.kind == EventKind::Pong) pongs.fetch_add(1, std::memory_order_relaxed);
    if (event.kind != EventKind::Close && queue_full()) return;
    push(std::move(event));
  }

  void finish(Event last) {
    if (!terminal) terminal = std::move(last);
    event_timer.cancel();
  }

  std::optional<Event> pop() {
    if (events.empty()) return std::nullopt;
    Event event = std::move(events.front());
    events.pop_front();
    space_timer.cancel();
    return event;
  }

  asio::awaitable<std::optional<Event>> next_event(std::optional<Duration> timeout) {
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
      if (auto event = pop()) co_return event;
      if (terminal) co_return terminal;
      if (deadline && Clock::now() >= *deadline) co_return std::nullopt;
      if (deadline) {
        event_timer.expires_at(*deadline);
      } else {
        event_timer.expires_at(Clock::time_point::max());
      }
      co_await event_timer.async_wait(kNoThrow);
    }
  }

  // Everything queued, up to `limit` events, once at least one is there (or the time-out passed).
  asio::awaitable<std::vector<Event>> next_events(std::size_t limit, std::optional<Duration> timeout) {
    std::vector<Event> out;
    auto first = co_await next_event(timeout);
    if (!first) co_return out;
    const bool last = first->kind == EventKind::End || first->kind == EventKind::Error;
    out.push_back(std::move(*first));
    if (last) co_return out;
    while (out.size() < std::max<std::size_t>(limit, 1)) {
      auto more = pop();
      if (!more) break;
      out.push_back(std::move(*more));
    }
    if (out.size() < limit && events.empty() && terminal) out.push_back(*terminal);
    co_return out;
  }

  // Back pressure: the reader issues its next read only when the caller has room for the result.
  asio::awaitable<void> wait_for_room() {
    while (queue_full() && !closed) {
      space_timer.expires_at(Clock::time_point::max());
      co_await space_timer.async_wait(kNoThrow);
    }
  }

  asio::awaitable<void> run_reader() {
    co_await read_loop();
    space_timer.cancel();
  }

  // -- writes ------------------------------------------------------------------------------------------

  // First come, first served: ownership passes straight to the oldest waiter.
  asio::awaitable<void> acquire_write() {
    if (!writing) {
      writing = true;
      co_return;
    }
    auto turn = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
    write_waiters.push_back(turn);
    co_await turn->async_wait(kNoThrow);
  }

  void release_write() {
    if (write_waiters.empty()) {
      writing = false;
      return;
    }
    auto next = std::move(write_waiters.front());
    write_waiters.pop_front();
    next->cancel();
  }

  asio::awaitable<Status> write(WriteKind kind, std::string data) {
    co_await acquire_write();
    Status outcome = co_await bounded_write(kind, std::span<const std::string>(&data, 1), false);
    release_write();
    co_return outcome;
  }

  // One turn of the write queue for several frames, gathered and written together: small messages
  // leave in a few full TLS records and segments instead of one each.
  asio::awaitable<Status> write_batch(WriteKind kind, std::vector<std::string> items,
                                      std::size_t* written = nullptr) {
    co_await acquire_write();
    begin_batch();
    Status outcome = co_await bounded_write(kind, items, true, written);
    end_batch();
    release_write();
    co_return outcome;
  }

  // Frames in order, bounded by the write bound as a bound on progress: a peer that stops reading would
  // otherwise hold the write turn for ever, while one that reads slowly must still get a frame that takes
  // many bounds' time to leave. The bound runs from the start of the turn or from the last time the socket
  // took bytes, whichever is later; expiry closes the connection, which ends the pending write. One timer
  // watches the whole turn and, while bytes keep leaving, re-arms itself only once a bound: progress is a
  // time stored by the socket layer (WriteProgress), not a timer moved per write. The kernel wakes a
  // writer only once a good part of a full send buffer has drained, which on a slow link may take longer
  // than the bound; so a socket whose queue has moved since the timer last looked is making progress too.
  // Runs with the turn held.
  // In a batch the final flush is bounded the same way, and a frame counts as written (`written`, when
  // given) only once the flush that carries it has succeeded; a failed batch is not flushed, as a failed
  // write leaves the stream unusable.
  asio::awaitable<Status> bounded_write(WriteKind kind, std::span<const std::string> frames, bool batched,
                                        std::size_t* written = nullptr) {
    struct Watch {
      Clock::time_point started;
      std::optional<int> unsent;  // as the timer last saw it
      bool done = false;
      bool expired = false;
    };
    auto watch = std::make_shared<Watch>();
    watch->started = Clock::now();
    auto guard = std::make_shared<asio::steady_timer>(strand, settings.write_timeout);
    struct Expiry {
      std::shared_ptr<Impl> self;
      std::shared_ptr<Watch> watch;
      std::shared_ptr<asio::steady_timer> guard;
      Duration bound;
      void operator()(const boost::system::error_code& ec) {
        if (ec || watch->done) return;
        const auto now = Clock::now();
        auto deadline = std::max(watch->started, self->last_write_progress()) + bound;
        const auto unsent = self->unsent_bytes();
        if (now >= deadline && unsent && watch->unsent && *unsent != *watch->unsent) deadline = now + bound;
        watch->unsent = unsent;
        if (now < deadline) {
          guard->expires_at(deadline);
          guard->async_wait(Expiry{self, watch, guard, bound});
          return;
        }
        watch->expired = true;
        self->close();
      }
    };
    guard->async_wait(Expiry{shared_from_this(), watch, guard, settings.write_timeout});
    Status outcome;
    bool follows = false;
    std::size_t gathered = 0;
    for (const std::string& frame : frames) {
      if (closed) {
        outcome = make_error("the connection is closed");
        break;
      }
      const beast::error_code ec = co_await write_frame(kind, frame, follows);
      follows = true;
      if (watch->expired) {
        outcome = make_error(std::make_error_code(std::errc::timed_out), std::string(kTimedOut));
        break;
      }
      if (ec) {
        outcome = make_error(ec.message());
        break;
      }
      if (batched) {
        ++gathered;
      } else if (written) {
        ++*written;
      }
    }
    if (batched && outcome && !closed) {
      const beast::error_code ec = co_await flush_batch();
      if (watch->expired) {
        outcome = make_error(std::make_error_code(std::errc::timed_out), std::string(kTimedOut));
      } else if (ec) {
        outcome = make_error(ec.message());
      } else if (written) {
        *written += gathered;
      }
    } else if (batched && outcome) {
      outcome = make_error("the connection is closed");
    }
    watch->done = true;
    guard->cancel();
    co_return outcome;
  }

  Clock::time_point last_write_progress() const {
    return Clock::time_point(Duration(last_write.load(std::memory_order_relaxed)));
  }

  void close() {
    if (closed) return;
    closed = true;
    close_socket();
    finish(Event{EventKind::Error, "the connection was closed by this side", 0});
    space_timer.cancel();
  }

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

namespace {

using Impl = Connection::Impl;

// What a batch holds before it writes: frames are gathered up to this much and then leave in one write,
// so that the TLS layer makes a few full records of them instead of one small record (and one send) per
// frame. It bounds the memory a batch holds per connection.
constexpr std::size_t kBatchBytes = 64 * 1024;

// The layer under the WebSocket stream. Outside a batch it passes reads and writes straight through.
// During a batch it keeps what is written (the frames of the batch, and anything the WebSocket stream
// writes by itself meanwhile, such as the Pong to a peer's Ping), completing each write at once, until
// the owner takes it with `take_batch` and writes it to `next_layer()`; the layer stays in batch mode
// until `end_batch`, so nothing the stream writes meanwhile can overtake what is being written. A write
// that would take the held bytes past kBatchBytes makes the layer write them, with that piece, itself.
// All of it runs on the connection's strand.
template <class Inner>
class BatchingStream {
 public:
  using next_layer_type = Inner;
  using executor_type = typename Inner::executor_type;

  template <class... Args>
  explicit BatchingStream(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  Inner& next_layer() { return inner_; }
  const Inner& next_layer() const { return inner_; }
  executor_type get_executor() { return inner_.get_executor(); }

  void begin_batch() { batching_ = true; }
  // The bytes held so far, handed over; the layer keeps gathering.
  std::string take_batch() { return std::exchange(held_, std::string()); }
  bool holds_batch() const { return !held_.empty(); }
  void end_batch() {
    batching_ = false;
    held_ = std::string();
  }
  // Whether a Pong frame failed to leave: the stream writes it from inside a read, which then fails with
  // the write's error, and only this layer can tell that error from a read's.
  bool pong_failed() const { return pong_failed_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& pieces) {
          if (!batching_) {
            if (!starts_pong_frame(pieces)) {
              inner_.async_write_some(pieces, std::move(handler));
              return;
            }
            auto executor = asio::get_associated_executor(handler, inner_.get_executor());
            inner_.async_write_some(
                pieces, asio::bind_executor(executor, [this, handler = Handler(std::move(handler))](
                                                          beast::error_code ec, std::size_t n) mutable {
                  if (ec) pong_failed_ = true;
                  std::move(handler)(ec, n);
                }));
            return;
          }
          // One type for every handler from here on: the stream has many kinds of write, and each would
          // otherwise make a copy of the code below.
          std::vector<asio::const_buffer> out;
          for (const asio::const_buffer piece : beast::buffers_range_ref(pieces)) out.push_back(piece);
          gather(std::move(out), Handler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  using Handler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

  // A client's Pong frame opens with FIN and the Pong opcode; the stream writes a control frame whole.
  template <class Buffers>
  static bool starts_pong_frame(const Buffers& pieces) {
    for (const asio::const_buffer piece : beast::buffers_range_ref(pieces)) {
      if (piece.size() == 0) continue;
      return *static_cast<const unsigned char*>(piece.data()) == 0x8A;
    }
    return false;
  }

  void gather(std::vector<asio::const_buffer> pieces, Handler handler) {
    // Completions run on the stream's executor, the connection's strand, like everything of it.
    const std::size_t size = asio::buffer_size(pieces);
    if (held_.size() + size <= kBatchBytes) {
      const std::size_t at = held_.size();
      held_.resize(at + size);
      asio::buffer_copy(asio::buffer(held_.data() + at, size), pieces);
      asio::post(inner_.get_executor(), [size, handler = std::move(handler)]() mutable {
        std::move(handler)(beast::error_code(), size);
      });
      return;
    }
    // Full: what is held goes first, then this piece, in one write. Nothing of the batch is written
    // meanwhile: the stream waits for this write, and its own writes are gathered behind it.
    auto held = std::make_shared<std::string>(take_batch());
    pieces.insert(pieces.begin(), asio::buffer(*held));
    asio::async_write(inner_, std::move(pieces),
                      [held, size, handler = std::move(handler)](beast::error_code ec, std::size_t) mutable {
                        std::move(handler)(ec, ec ? std::size_t{0} : size);
                      });
  }

  Inner inner_;
  bool batching_ = false;
  bool pong_failed_ = false;
  std::string held_;
};

// The closing handshake's end is the inner layer's.
template <class Inner>
void teardown(beast::role_type role, BatchingStream<Inner>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Inner, class Handler>
void async_teardown(beast::role_type role, BatchingStream<Inner>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class NextLayer>
class StreamImpl final : public Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, TcpStream>;

  StreamImpl(asio::any_io_executor strand, Settings settings, std::shared_ptr<asio::ssl::context> context)
      : Impl(strand, settings), context_(std::move(context)), ws_(make_stream(strand)) {
    beast::get_lowest_layer(ws_).rate_policy().report_to(&last_write);
  }

  asio::awaitable<Status> handshake(Address address) override {
    const auto deadline = Clock::now() + settings.open_timeout;
    auto fail = [&](std::string_view what, const beast::error_code& ec) {
      if (ec == beast::error::timeout || Clock::now() >= deadline) {
        return make_error(std::make_error_code(std::errc::timed_out),
                          fmt::format("{} {} timed out", what, address.origin));
      }
      return make_error(fmt::format("{} {} failed: {}", what, address.origin, ec.message()));
    };

    // Shared with the guard: its handler may still be queued when this frame is gone.
    auto resolver = std::make_shared<tcp::resolver>(strand);
    asio::steady_timer resolve_guard(strand, deadline);
    resolve_guard.async_wait([resolver](const boost::system::error_code& ec) {
      if (!ec) resolver->cancel();
    });
    auto [resolve_ec, endpoints] =
        co_await resolver->async_resolve(address.host, std::to_string(address.port), kNoThrow);
    resolve_guard.cancel();
    if (resolve_ec) co_return fail("resolving", resolve_ec);

    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_at(deadline);
    if (auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, kNoThrow); ec) {
      co_return fail("connecting to", ec);
    }
    if (settings.tcp_no_delay) {
      beast::error_code ignored;
      tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
    }

    if constexpr (kTls) {
      auto prepared = tls::prepare_client_connection(ws_.next_layer().next_layer().native_handle(),
                                                     address.host, address.port);
      if (!prepared) co_return prepared.error();
      if (auto [ec] = co_await ws_.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                             kNoThrow);
          ec) {
        if (ec != beast::error::timeout && Clock::now() < deadline) {
          std::string detail = ec.message();
          if (const long verify = SSL_get_verify_result(ws_.next_layer().next_layer().native_handle());
              verify != X509_V_OK) {
            detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
          }
          tls::drain_openssl_errors();
          co_return make_error(fmt::format("TLS handshake with {} failed: {}", address.origin, detail));
        }
        co_return fail("TLS handshake with", ec);
      }
    }

    // The opening is bounded by the TCP layer's deadline alone; Beast's own timers stay off so that
    // nothing closes an idle connection behind the caller's back.
    websocket::stream_base::timeout no_timers{};
    no_timers.handshake_timeout = websocket::stream_base::none();
    no_timers.idle_timeout = websocket::stream_base::none();
    no_timers.keep_alive_pings = false;
    ws_.set_option(no_timers);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws_.write_buffer_bytes(settings.write_buffer_size);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          on_control(Event{EventKind::Ping, std::string(payload), 0});
          break;
        case websocket::frame_type::pong:
          on_control(Event{EventKind::Pong, std::string(payload), 0});
          break;
        case websocket::frame_type::close: {
          const auto& reason = ws_.reason();
          on_control(Event{EventKind::Close, std::string(reason.reason.data(), reason.reason.size()),
                           static_cast<std::uint16_t>(reason.code)});
          break;
        }
      }
    });

    websocket::response_type response;
    if (auto [ec] = co_await ws_.async_handshake(response, address.host_header, address.target, kNoThrow);
        ec) {
      if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
        co_return make_error(fmt::format("WebSocket handshake with {} failed: the server answered {} {}",
                                         address.origin, response.result_int(),
                                         std::string(response.reason())));
      }
      co_return fail("WebSocket handshake with", ec);
    }
    tcp_layer.expires_never();
    co_return Status{};
  }

  asio::awaitable<beast::error_code> write_frame(WriteKind kind, const std::string& data,
                                                 bool follows) override {
    beast::error_code ec;
    switch (kind) {
      case WriteKind::Text:
      case WriteKind::Binary: {
        ws_.text(kind == WriteKind::Text);
        if (follows) {
          auto [write_ec, n] = co_await as_continuation<void(beast::error_code, std::size_t)>(
              [this, buffer = asio::buffer(data)](auto handler) {
                ws_.async_write(buffer, std::move(handler));
              });
          ec = write_ec;
        } else {
          auto [write_ec, n] = co_await ws_.async_write(asio::buffer(data), kNoThrow);
          ec = write_ec;
        }
        break;
      }
      case WriteKind::Ping:
      case WriteKind::Pong: {
        if (data.size() > websocket::ping_data::static_capacity) {
          co_return beast::error_code(websocket::error::bad_control_size);
        }
        const websocket::ping_data payload(data.data(), data.size());
        // A control frame is a turn of its own, never a follower.
        auto [control_ec] = kind == WriteKind::Ping ? co_await ws_.async_ping(payload, kNoThrow)
                                                    : co_await ws_.async_pong(payload, kNoThrow);
        ec = control_ec;
        break;
      }
    }
    co_return ec;
  }

  asio::awaitable<void> read_loop() override {
    // The buffer grows with what arrives, up to a piece of `read_buffer_size` at a time: an idle
    // connection, which is what most of them are, holds no read buffer of its own size.
    beast::flat_buffer buffer;
    const std::size_t chunk = std::max<std::size_t>(settings.read_buffer_size, 1);
    for (;;) {
      co_await wait_for_room();
      if (closed) co_return;
      // A message is read piece by piece; each piece ends at a frame boundary at the latest, so before
      // every piece the message limit can be lowered to what the next frame may still bring.
      std::uint64_t message_size = 0;
      do {
        ws_.read_message_max(read_limit(message_size));
        auto [ec, n] = co_await ws_.async_read_some(buffer, chunk, kNoThrow);
        if (ec) {
          if (ec == websocket::error::closed) {
            finish(Event{EventKind::End, {}, 0});
          } else {
            finish(Event{EventKind::Error, ec.message(), 0, ws_.next_layer().pong_failed()});
          }
          co_return;
        }
        message_size += n;
      } while (!ws_.is_message_done());
      push(Event{ws_.got_text() ? EventKind::Text : EventKind::Binary,
                 beast::buffers_to_string(buffer.data()), 0});
      buffer.consume(buffer.size());
    }
  }

  // Beast limits only whole messages: it fails a frame whose header announces more than the message
  // limit minus the bytes of the message read so far. Set before each piece, this bounds the next frame
  // by max_frame_size and the message by max_message_size; 0 is Beast's "no limit".
  std::size_t read_limit(std::uint64_t message_size) const {
    std::uint64_t limit = 0;
    if (settings.max_message_size != 0) limit = settings.max_message_size;
    if (settings.max_frame_size != 0) {
      const std::uint64_t frame_limit = message_size + settings.max_frame_size;
      limit = limit == 0 ? frame_limit : std::min(limit, frame_limit);
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  }

  void begin_batch() override { ws_.next_layer().begin_batch(); }

  asio::awaitable<beast::error_code> flush_batch() override {
    auto& layer = ws_.next_layer();
    // What the stream writes by itself meanwhile is gathered behind this write and goes in the next.
    while (layer.holds_batch()) {
      const std::string out = layer.take_batch();
      auto [ec, n] = co_await asio::async_write(layer.next_layer(), asio::buffer(out), kNoThrow);
      (void)n;
      if (ec) co_return ec;
    }
    co_return beast::error_code{};
  }

  void end_batch() override { ws_.next_layer().end_batch(); }

  std::optional<int> unsent_bytes() override {
    int unsent = 0;
    if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &unsent) != 0)
      return std::nullopt;
    return unsent;
  }

  void close_socket() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  using Stream = websocket::stream<BatchingStream<NextLayer>>;

  Stream make_stream(const asio::any_io_executor& strand) {
    if constexpr (kTls) {
      return Stream(strand, *context_);
    } else {
      return Stream(strand);
    }
  }

  std::shared_ptr<asio::ssl::context> context_;  // must outlive the stream
  Stream ws_;
};

// Runs a step on the connection's strand and waits for it. The caller's cancellation is deliberately
// not forwarded: Asio 1.81's co_spawn emits it on the child's executor after the child may already have
// finished and freed the signal (a use-after-free seen under load). Every step is bounded instead: reads
// by their time-out, writes by the write bound, and close() ends them all.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<Impl>& impl, asio::awaitable<T> step) {
  co_return co_await asio::co_spawn(
      impl->strand, std::move(step),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The one way out for every frame the caller sends.
asio::awaitable<Status> send_frame(std::shared_ptr<Impl> impl, WriteKind kind, std::string data) {
  if (!impl) co_return make_error("not connected");
  co_return co_await on_strand(
      impl, [](std::shared_ptr<Impl> self, WriteKind what, std::string bytes) -> asio::awaitable<Status> {
        co_return co_await self->write(what, std::move(bytes));
      }(impl, kind, std::move(data)));
}

}  // namespace

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  asio::post(impl->strand, [impl] { impl->close(); });
}

asio::awaitable<Result<Connection>> Connection::open(std::string url, Settings settings) {
  co_return co_await open(co_await asio::this_coro::executor, std::move(url), settings);
}

asio::awaitable<Result<Connection>> Connection::open(asio::any_io_executor executor, std::string url,
                                                     Settings settings) {
  auto address = parse_address(url);
  if (!address) co_return address.error();
  asio::any_io_executor strand = platform::task_executor(executor);
  std::shared_ptr<Impl> impl;
  if (address->tls) {
    auto context = tls::client_context();
    if (!context) co_return context.error();
    impl = std::make_shared<StreamImpl<beast::ssl_stream<TcpStream>>>(strand, settings, std::move(*context));
  } else {
    impl = std::make_shared<StreamImpl<TcpStream>>(strand, settings, nullptr);
  }
  auto opened =
      co_await on_strand(impl, [](std::shared_ptr<Impl> self, Address where) -> asio::awaitable<Status> {
        co_return co_await self->handshake(std::move(where));
      }(impl, std::move(*address)));
  if (!opened) {
    asio::post(impl->strand, [impl] { impl->close(); });
    co_return opened.error();
  }
  asio::co_spawn(
      impl->strand,
      [](std::shared_ptr<Impl> self) -> asio::awaitable<void> { co_await self->run_reader(); }(impl),
      asio::detached);
  co_return Connection(std::move(impl));
}

asio::awaitable<Status> Connection::send_text(std::string text) {
  return send_frame(impl_, WriteKind::Text, std::move(text));
}

asio::awaitable<Status> Connection::send_binary(std::string bytes) {
  return send_frame(impl_, WriteKind::Binary, std::move(bytes));
}

asio::awaitable<Status> Connection::send_texts(std::vector<std::string> texts) {
  if (!impl_) co_return make_error("not connected");
  co_return co_await on_strand(
      impl_, [](std::shared_ptr<Impl> self, std::vector<std::string> items) -> asio::awaitable<Status> {
        co_return co_await self->write_batch(WriteKind::Text, std::move(items));
      }(impl_, std::move(texts)));
}

asio::awaitable<BatchResult> Connection::send_texts_counted(std::vector<std::string> texts) {
  if (!impl_) co_return BatchResult{make_error("not connected"), 0};
  co_return co_await on_strand(
      impl_, [](std::shared_ptr<Impl> self, std::vector<std::string> items) -> asio::awaitable<BatchResult> {
        BatchResult result;
        result.status = co_await self->write_batch(WriteKind::Text, std::move(items), &result.written);
        co_return result;
      }(impl_, std::move(texts)));
}

asio::awaitable<Status> Connection::ping(std::string payload) {
  return send_frame(impl_, WriteKind::Ping, std::move(payload));
}

asio::awaitable<Status> Connection::pong(std::string payload) {
  return send_frame(impl_, WriteKind::Pong, std::move(payload));
}

asio::awaitable<std::vector<Event>> Connection::next_events(std::size_t limit,
                                                            std::optional<Duration> timeout) {
  if (!impl_) co_return std::vector<Event>{Event{EventKind::Error, "not connected", 0}};
  co_return co_await on_strand(impl_,
                               [](std::shared_ptr<Impl> self, std::size_t most,
                                  std::optional<Duration> wait) -> asio::awaitable<std::vector<Event>> {
                                 co_return co_await self->next_events(most, wait);
                               }(impl_, limit, timeout));
}

std::uint64_t Connection::take_pong_count() {
  return impl_ ? impl_->pongs.exchange(0, std::memory_order_relaxed) : 0;
}

asio::awaitable<std::optional<Event>> Connection::next_event(std::optional<Duration> timeout) {
  if (!impl_) co_return Event{EventKind::Error, "not connected", 0};
  co_return co_await on_strand(
      impl_,
      [](std::shared_ptr<Impl> self, std::optional<Duration> wait) -> asio::awaitable<std::optional<Event>> {
        co_return co_await self->next_event(wait);
      }(impl_, timeout));
}

}  // namespace tarquen::ws
