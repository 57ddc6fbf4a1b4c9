/*
 * Serves a WebSocket endpoint on a LoopbackServer and lets the test thread inspect and drive each
 * connection. Every accepted upgrade goes to State::upgrade on the server's thread. There the
 * request is recorded under the mutex and a WsSession is kept in `sessions`; one reading mode is
 * then chosen from the atomic settings as they stand at that moment. Test-thread calls such as
 * send_text or close_connection go through on_session, which finds a session and runs a coroutine
 * on the server's context while the caller blocks on a promise. Records and kept frames are shared
 * under `mutex`, while sessions and the receipt counter belong to the server's thread alone.
 */
#include "support/fake_broker.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "support/loopback_server.hpp"

namespace tarquen::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// What the test thread may ask of one connection; runs on the broker's thread only.
struct Session {
  virtual ~Session() = default;
  virtual asio::awaitable<bool> write_text(std::string text) = 0;
  virtual asio::awaitable<bool> write_binary(std::string bytes) = 0;
  virtual asio::awaitable<bool> write_frames(std::vector<std::string> frames) = 0;
  virtual asio::awaitable<bool> write_pings(std::size_t count) = 0;
  virtual asio::awaitable<bool> close() = 0;
  virtual void reset() = 0;
  // Cleared by whichever of the reading modes, close or reset ends the session; newest_open and
  // on_index skip sessions where it is false.
  bool open = true;
  // Position of this connection's record in `records`, assigned under the mutex once the upgrade
  // completes; mark_closed and stored frames use it.
  std::size_t index = 0;
  bool producer = false;  // answers each text frame with a producer receipt
};

// {"result":"ok","messageId","context"} for one frame sent to the producer endpoint.
std::string producer_receipt(std::string_view frame, std::size_t sequence) {
  // Stays empty when the frame is not JSON, is not an object or has no string context, so a
  // receipt is still sent for any frame.
  std::string context;
  try {
    const auto parsed = nlohmann::json::parse(frame);
    if (parsed.is_object() && parsed.contains("context") && parsed["context"].is_string()) {
      context = parsed["context"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  // ordered_json keeps the keys in this order. The sequence comes from State's shared counter:
  // after receipts for 2 frames, the next carries messageId "CAEQ3".
  return nlohmann::ordered_json{
      {"result", "ok"}, {"messageId", "CAEQ" + std::to_string(sequence)}, {"context", context}}
      .dump();
}

}  // namespace

struct FakeBroker::State {
  State(Transport transport, std::uint16_t port)
      : server(
            transport == Transport::Plain ? LoopbackServer::Security::Plain : LoopbackServer::Security::Tls,
            port) {}

  ~State() {
    server.stop();
    // Sessions hold streams of the server's context: they go before it.
    sessions.clear();
  }

  LoopbackServer server;
  // Read by upgrade once per accepted connection, so a change affects only later connections;
  // atomics because the test thread writes them while the broker thread reads.
  std::atomic<bool> answer_pings{true};
  std::atomic<bool> stalled{false};
  std::atomic<bool> keep_frames{true};
  std::atomic<std::size_t> pace_bytes{0};  // 0: not paced
  std::atomic<bool> pace_frames{false};
  std::atomic<std::chrono::milliseconds> pace_interval{std::chrono::milliseconds(0)};
  // Incremented by each session's control callback on the broker thread and read by the test
  // thread.
  std::atomic<std::size_t> pings{0};
  std::atomic<std::size_t> pongs{0};
  std::string producer_path;                                            // guarded by `mutex`
  std::function<void(std::size_t, const std::string&)> frame_observer;  // set before the agent connects
  // Numbers the receipts of all producer sessions together; the first receipt gets 1.
  std::size_t receipts = 0;                                             // broker thread only

  mutable std::mutex mutex;
  // The broker thread appends to both and the test thread copies them out, each under `mutex`.
  std::vector<BrokerConnectionRecord> records;
  std::vector<BrokerFrame> frames;
  // Broker thread only.
  std::vector<std::shared_ptr<Session>> sessions;

  // The index comes from a session whose record was pushed before the session joined `sessions`,
  // so it is in range.
  void mark_closed(std::size_t index) {
    std::lock_guard lock(mutex);
    records[index].open = false;
  }

  template <class Stream>
  struct WsSession final : Session {
    WsSession(State& state_in, std::size_t index_in, Stream stream) : state(state_in), ws(std::move(stream)) {
      index = index_in;
    }

    // The message type is set on every write, because the stream keeps whichever of text or binary
    // was set last.
    asio::awaitable<bool> write_text(std::string text) override {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kNoThrow);
      co_return !ec;
    }
    asio::awaitable<bool> write_binary(std::string bytes) override {
      ws.binary(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), kNoThrow);
      co_return !ec;
    }
    // With auto-fragmentation off each string leaves as exactly one frame, and only the last has
    // fin set: three strings give a text frame and two continuation frames forming one message.
    asio::awaitable<bool> write_frames(std::vector<std::string> frames) override {
      ws.text(true);
      ws.auto_fragment(false);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        auto [ec, n] =
            co_await ws.async_write_some(i + 1 == frames.size(), asio::buffer(frames[i]), kNoThrow);
        if (ec) co_return false;
      }
      co_return true;
    }
    // Payloads are empty; the first failed Ping stops the loop and reports false, leaving the rest
    // unsent.
    asio::awaitable<bool> write_pings(std::size_t count) override {
      for (std::size_t i = 0; i < count; ++i) {
        if (auto [ec] = co_await ws.async_ping({}, kNoThrow); ec) co_return false;
      }
      co_return true;
    }
    asio::awaitable<bool> close() override {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, kNoThrow);
      // Marked closed whatever the handshake's outcome, so later calls no longer pick this
      // session.
      open = false;
      state.mark_closed(index);
      co_return !ec;
    }
    void reset() override {
      beast::error_code ignored;
      // Linger 0: the close sends a reset, not an orderly end.
      beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
      open = false;
      state.mark_closed(index);
    }

    // With a pace: `pace` bytes of frames every `interval`, steadily, through a small socket buffer so
    // that the sender feels the pace, as an uplink of that speed would.
    asio::awaitable<void> read_loop(std::size_t pace = 0, std::chrono::milliseconds interval = {}) {
      beast::flat_buffer buffer;
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // A receive buffer the size of one paced read keeps the kernel from absorbing much more, so
      // the agent's writes back up instead of completing at loopback speed.
      if (pace != 0) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().set_option(
            tcp::socket::receive_buffer_size(static_cast<int>(pace)), ignored);
      }
      for (;;) {
        if (pace != 0) {
          auto [ec, n] = co_await ws.async_read_some(buffer, pace, kNoThrow);
          if (ec) break;
          // A read may end early at a record's end: the pause is for what it took, so the pace holds.
          pause.expires_after(interval * static_cast<long>(n) / static_cast<long>(pace));
          co_await pause.async_wait(kNoThrow);
          // A message longer than one read is gathered in `buffer` across iterations and handled
          // only once its last frame is in.
          if (!ws.is_message_done()) continue;
        } else if (auto [ec, n] = co_await ws.async_read(buffer, kNoThrow); ec) {
          break;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        // Read per message, so turning it off also affects connections already open, unlike the
        // mode settings.
        if (state.keep_frames) {
          std::lock_guard lock(state.mutex);
          state.frames.push_back({index, text});
        }
        buffer.consume(buffer.size());
        // Called without the mutex held, so the observer can call connections() or received()
        // without deadlocking.
        if (state.frame_observer) state.frame_observer(index, text);
        // A failed receipt ends the loop just as a failed read does.
        if (producer && !co_await write_text(producer_receipt(text, ++state.receipts))) break;
      }
      open = false;
      state.mark_closed(index);
    }

    // Below the WebSocket layer, so no Ping is ever seen or answered.
    asio::awaitable<void> count_silently() {
      std::array<char, 4096> chunk{};
      for (;;) {
        // async_read completes only when all 4096 bytes are in or the stream fails. silent_bytes
        // therefore grows in whole chunks while the agent stays connected, and the remainder is
        // added on failure, before ec is checked.
        auto [ec, n] = co_await asio::async_read(ws.next_layer(), asio::buffer(chunk), kNoThrow);
        {
          std::lock_guard lock(state.mutex);
          state.records[index].silent_bytes += n;
        }
        if (ec) break;
      }
      open = false;
      state.mark_closed(index);
    }

    // Like count_silently, but a piece of `bytes` at a time (whatever TLS records carry them) with a
    // pause after each, through a small socket buffer so that the sender feels the pace.
    asio::awaitable<void> read_slowly(std::size_t bytes, std::chrono::milliseconds interval) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(
          tcp::socket::receive_buffer_size(static_cast<int>(bytes)), ignored);
      std::vector<char> chunk(bytes);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (;;) {
        // Each piece is a full `bytes`-sized read, so the pause follows every `bytes` the agent
        // sends; a final partial piece is still counted when the stream fails.
        auto [ec, n] = co_await asio::async_read(ws.next_layer(), asio::buffer(chunk), kNoThrow);
        {
          std::lock_guard lock(state.mutex);
          state.records[index].silent_bytes += n;
        }
        if (ec) break;
        pause.expires_after(interval);
        co_await pause.async_wait(kNoThrow);
      }
      open = false;
      state.mark_closed(index);
    }

    State& state;
    websocket::stream<Stream> ws;
  };

  template <class Stream>
  asio::awaitable<void> upgrade(Stream stream) {
    beast::flat_buffer buffer;
    auto request = co_await read_request(stream, buffer);
    // A request that cannot be read, or is not an upgrade, gets no answer and no record.
    if (!request || !websocket::is_upgrade(*request)) co_return;

    // The real index is set under the mutex below.
    auto session = std::make_shared<WsSession<Stream>>(*this, 0, std::move(stream));
    // As large as the agent's own limit: the tunnel's answers come close to it.
    session->ws.read_message_max(64 * 1024 * 1024);
    // Beast reports only control frames read through the WebSocket layer, so pings and pongs are
    // counted only on read_loop sessions.
    session->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    if (auto [ec] = co_await session->ws.async_accept(*request, kNoThrow); ec) co_return;

    // Recorded once the session can be written to, so a test that sees the connection can use it.
    BrokerConnectionRecord record{std::string(request->target()), headers_of(*request)};
    {
      std::lock_guard lock(mutex);
      session->index = records.size();
      // Only the path before any '?' is compared. With producer_path "/p", a target "/p?x=1" is a
      // producer and "/p/x" is not; an empty producer_path makes no producers.
      session->producer =
          !producer_path.empty() && record.target.substr(0, record.target.find('?')) == producer_path;
      records.push_back(std::move(record));
    }
    // Held for the broker's lifetime, so a stalled session keeps its socket open after this
    // coroutine returns.
    sessions.push_back(session);
    // Order decides the mode: stalled wins over any pace, frame pacing over byte pacing, and any
    // pacing over answer_pings.
    if (stalled) {
      // Open until it is reset or the broker stops.
    } else if (const std::size_t pace = pace_bytes; pace != 0 && pace_frames) {
      co_await session->read_loop(pace, pace_interval);
    } else if (pace != 0) {
      co_await session->read_slowly(pace, pace_interval);
    } else if (answer_pings) {
      co_await session->read_loop();
    } else {
      co_await session->count_silently();
    }
  }

  // Sessions are appended in accept order, so the last open one is the newest connection still
  // open.
  std::shared_ptr<Session> newest_open() {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if ((*it)->open) return *it;
    }
    return nullptr;
  }

  // Runs `action` on the open session with this index on the broker's thread and waits for its outcome.
  bool on_index(std::size_t index, const std::function<asio::awaitable<bool>(Session&)>& action) {
    return on_session(
        [this, index]() -> std::shared_ptr<Session> {
          for (const auto& session : sessions) {
            if (session->index == index && session->open) return session;
          }
          return nullptr;
        },
        action);
  }

  // Runs `action` on the newest open session on the broker's thread and waits for its outcome.
  bool on_newest(const std::function<asio::awaitable<bool>(Session&)>& action) {
    return on_session([this] { return newest_open(); }, action);
  }

  bool on_session(std::function<std::shared_ptr<Session>()> find,
                  const std::function<asio::awaitable<bool>(Session&)>& action) {
    // done, find and action live on this frame; outcome.get() keeps the frame alive until the
    // completion handler has run, so capturing them by reference holds.
    std::promise<bool> done;
    auto outcome = done.get_future();
    server.call([&] {
      auto session = find();
      if (!session) return done.set_value(false);
      // The handler holds `session` so the session outlives the coroutine; an exception thrown by
      // the action counts as failure.
      asio::co_spawn(server.context(), action(*session),
                     [&done, session](std::exception_ptr error, bool ok) { done.set_value(!error && ok); });
    });
    return outcome.get();
  }
};

FakeBroker::FakeBroker(Transport transport, std::uint16_t port)
    : state_(std::make_shared<State>(transport, port)) {
  // As the broker's own WebSocket service does: each frame leaves as soon as it is written instead of
  // waiting for the peer's acknowledgement of the previous one, which the peer may delay.
  const auto accepted = [](tcp::socket& socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // false leaves the socket to the server to upgrade, unlike the log channel fake, which keeps
    // stalled sockets itself.
    return false;
  };
  // A raw pointer suffices: the server holding this handler is a member of that State and is
  // stopped in its destructor.
  state_->server.serve([state = state_.get()](auto stream) { return state->upgrade(std::move(stream)); },
                       accepted);
}

FakeBroker::~FakeBroker() = default;

std::uint16_t FakeBroker::port() const { return state_->server.port(); }

std::string FakeBroker::base_url() const { return state_->server.url("ws", "wss"); }

void FakeBroker::set_answer_pings(bool answer) { state_->answer_pings = answer; }
void FakeBroker::set_stalled(bool stalled) { state_->stalled = stalled; }
void FakeBroker::set_keep_frames(bool keep) { state_->keep_frames = keep; }
void FakeBroker::set_read_pace(std::size_t bytes, std::chrono::milliseconds interval) {
  state_->pace_interval = interval;
  state_->pace_frames = false;
  // Stored last. upgrade loads pace_bytes first, and once it sees the new value, the interval and
  // mode stored before it are visible too, so a connection never pairs a new pace with an old
  // interval.
  state_->pace_bytes = bytes;
}
void FakeBroker::set_frame_pace(std::size_t bytes, std::chrono::milliseconds interval) {
  state_->pace_interval = interval;
  state_->pace_frames = true;
  state_->pace_bytes = bytes;
}

std::vector<BrokerConnectionRecord> FakeBroker::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t FakeBroker::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

std::vector<BrokerFrame> FakeBroker::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::size_t FakeBroker::pings_received() const { return state_->pings; }
std::size_t FakeBroker::pongs_received() const { return state_->pongs; }

// The payload goes in unencoded so tests can send a malformed one; send_envelope supplies the
// Base64 form.
std::string broker_envelope(std::string_view message_id, std::string_view payload) {
  nlohmann::ordered_json envelope = {{"messageId", std::string(message_id)},
                                     {"payload", std::string(payload)},
                                     {"properties", nlohmann::ordered_json::object()},
                                     {"publishTime", "2024-05-01T12:00:00.000Z"}};
  return envelope.dump();
}

bool FakeBroker::send_envelope(std::string_view message_id, std::string_view advisory) {
  return send_text(broker_envelope(message_id, platform::base64::encode(advisory)));
}

bool FakeBroker::send_text(std::string text) {
  // write_text takes its string by value, so the coroutine frame keeps its own copy after this
  // lambda returns.
  return state_->on_newest([text = std::move(text)](Session& session) { return session.write_text(text); });
}

bool FakeBroker::send_binary(std::string bytes) {
  return state_->on_newest(
      [bytes = std::move(bytes)](Session& session) { return session.write_binary(bytes); });
}

bool FakeBroker::send_fragmented(std::vector<std::string> frames) {
  return state_->on_newest(
      [frames = std::move(frames)](Session& session) { return session.write_frames(frames); });
}

bool FakeBroker::send_pings(std::size_t count) {
  return state_->on_newest([count](Session& session) { return session.write_pings(count); });
}

bool FakeBroker::close_newest() {
  return state_->on_newest([](Session& session) { return session.close(); });
}

bool FakeBroker::reset_newest() {
  // reset is synchronous and the coroutine only reports success, so this is false only when no
  // session is open.
  return state_->on_newest([](Session& session) -> asio::awaitable<bool> {
    session.reset();
    co_return true;
  });
}

bool FakeBroker::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  // Checks the condition through poll_until with a 10 ms step.
  return poll_until(condition, bound, std::chrono::milliseconds(10));
}

}  // namespace tarquen::test

namespace tarquen::test {

void FakeBroker::set_frame_observer(
    std::function<void(std::size_t connection, const std::string& text)> observer) {
  state_->frame_observer = std::move(observer);
}

void FakeBroker::set_producer_path(std::string path) {
  std::lock_guard lock(state_->mutex);
  // Guarded because upgrade reads it under the same lock; only connections accepted afterwards
  // become producers.
  state_->producer_path = std::move(path);
}

bool FakeBroker::send_text_to(std::size_t connection, std::string text, std::function<void()> before_write) {
  return state_->on_index(connection,
                          [text = std::move(text), before = std::move(before_write)](Session& session) {
                            if (before) before();
                            return session.write_text(text);
                          });
}

bool FakeBroker::close_connection(std::size_t connection) {
  // Matches both index and open state, so the index of a connection that already closed gives
  // false.
  return state_->on_index(connection, [](Session& session) { return session.close(); });
}

bool FakeBroker::reset_connection(std::size_t connection) {
  return state_->on_index(connection, [](Session& session) -> asio::awaitable<bool> {
    session.reset();
    co_return true;
  });
}

std::optional<std::size_t> FakeBroker::newest_with_path(std::string_view prefix) const {
  std::lock_guard lock(state_->mutex);
  // i-- > 0 walks from the last index down to 0 and does nothing when there are no records; with 3
  // records it tests 2, 1, 0.
  for (std::size_t i = state_->records.size(); i-- > 0;) {
    // Prefix of the whole target, query included: "/a" matches both "/a?x" and "/ab".
    if (std::string_view(state_->records[i].target).substr(0, prefix.size()) == prefix) return i;
  }
  return std::nullopt;
}

}  // namespace tarquen::test
