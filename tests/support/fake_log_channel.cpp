/*
 * Plays the server side of WebSocket by hand, writing the 101 answer and every frame as raw bytes
 * instead of through a WebSocket library. Each upgrade records the request and queues the
 * handshake reply on a StreamSession's write queue. It then parses incoming frames with
 * take_frame, storing each under the mutex and answering Ping and Close. Test-thread writes reach
 * a session through on_newest, which runs on the server's thread and returns a future that the
 * session's drain coroutine fulfils. Sessions and stalled sockets belong to the server's thread.
 */
#include "support/fake_log_channel.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include <openssl/sha.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>

#include "platform/base64.hpp"
#include "support/loopback_server.hpp"

namespace tarquen::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string accept_key(std::string_view key) {
  // Builds the Sec-WebSocket-Accept value: SHA-1 of the client's key joined to the protocol's
  // fixed string, Base64-encoded.
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return platform::base64::encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A server frame: final, unmasked.
std::string encode_frame(std::uint8_t op, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | op);
  // The length takes one byte below 126; otherwise marker 126 and two bytes, else 127 and eight
  // bytes, all big-endian. A 300-byte text payload gets header bytes 0x81, 126, 0x01, 0x2C.
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

// Takes one complete frame off the front of `buffer`; nothing while it is incomplete.
std::optional<ChannelFrame> take_frame(std::string& buffer) {
  // An incomplete header, mask or payload returns nothing and leaves `buffer` untouched, so the
  // caller appends more and tries again.
  if (buffer.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
  ChannelFrame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  frame.opcode = byte(0) & 0x0F;
  frame.masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  if (length == 126 || length == 127) {
    const std::size_t width = length == 126 ? 2 : 8;
    if (buffer.size() < at + width) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | byte(at + i);
    at += width;
  }
  std::array<unsigned char, 4> mask{};
  if (frame.masked) {
    if (buffer.size() < at + 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(at + i);
    at += 4;
  }
  // A masked 200-byte frame needs 2 header bytes, 2 length bytes and 4 mask bytes, so 208 bytes
  // must be present before it is taken.
  if (buffer.size() < at + length) return std::nullopt;
  frame.payload = buffer.substr(at, length);
  // XOR with the key, cycling every 4 bytes, restores a masked payload.
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
  }
  // Only this frame is erased; any following bytes stay for the next call.
  buffer.erase(0, at + length);
  return frame;
}

// What the test thread may ask of one connection; runs on the fake's thread only.
struct Session {
  virtual ~Session() = default;
  // Queues a frame; the future says whether it was written.
  virtual std::future<bool> write(std::string bytes) = 0;
  // `abortive`: a TCP reset instead of a FIN.
  virtual void reset(bool abortive = false) = 0;
  bool open = true;
  // Set once this side has sent a Close, so a Close read afterwards ends the connection instead of
  // being answered.
  bool close_sent = false;
};

}  // namespace

struct FakeLogChannel::State {
  explicit State(Transport transport)
      : server(transport == Transport::Plain ? LoopbackServer::Security::Plain
                                             : LoopbackServer::Security::Tls) {}

  ~State() {
    server.stop();
    // Sessions and held sockets are streams of the server's context: they go before it.
    sessions.clear();
    stalled.clear();
  }

  LoopbackServer server;
  std::atomic<bool> answer_pings{true};
  std::atomic<bool> stall_openings{false};
  std::atomic<bool> stall_reading{false};

  mutable std::mutex mutex;
  std::vector<ChannelConnectionRecord> records;
  std::vector<ChannelFrame> frames;
  // The fake's thread only.
  std::vector<std::shared_ptr<Session>> sessions;
  // Sockets the accept callback kept while openings stall, held open with no handshake.
  std::vector<std::shared_ptr<tcp::socket>> stalled;

  void mark_closed(std::size_t index) {
    std::lock_guard lock(mutex);
    records[index].open = false;
  }

  template <class Stream>
  struct StreamSession final : Session, std::enable_shared_from_this<StreamSession<Stream>> {
    StreamSession(State& state_in, Stream stream_in) : state(state_in), stream(std::move(stream_in)) {}

    // Writes are queued and sent one at a time by a single drain coroutine, so frames never
    // interleave and leave in call order.
    std::future<bool> write(std::string bytes) override {
      std::promise<bool> done;
      auto outcome = done.get_future();
      // After close or reset, a write fails at once.
      if (!open) {
        done.set_value(false);
        return outcome;
      }
      outbox.emplace_back(std::move(bytes), std::move(done));
      if (!writing) {
        writing = true;
        // drain holds a shared_ptr to the session, keeping it alive until the queue is empty.
        asio::co_spawn(state.server.context(), drain(this->shared_from_this()), asio::detached);
      }
      return outcome;
    }

    static asio::awaitable<void> drain(std::shared_ptr<StreamSession> self) {
      while (!self->outbox.empty()) {
        auto [bytes, done] = std::move(self->outbox.front());
        self->outbox.pop_front();
        auto [ec, n] = co_await asio::async_write(self->stream, asio::buffer(bytes), kNoThrow);
        // Each entry's future gets its own outcome; a failure does not stop later entries.
        done.set_value(!ec);
      }
      self->writing = false;
    }

    void reset(bool abortive = false) override {
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(stream).socket();
      // Linger 0 makes the close send a TCP reset; otherwise shutdown sends a FIN first.
      if (abortive) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
      } else {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
      socket.close(ignored);
      if (open) state.mark_closed(index);
      open = false;
    }

    // `pending` starts with whatever arrived after the HTTP request in the same read, so frames
    // the client sent right behind the handshake are not lost.
    asio::awaitable<void> read_loop(std::string pending) {
      std::array<char, 16 * 1024> chunk{};
      for (;;) {
        // Every frame is recorded, control frames included, before it is acted on.
        while (auto frame = take_frame(pending)) {
          frame->connection = index;
          const std::uint8_t op = frame->opcode;
          std::string payload = frame->payload;
          {
            std::lock_guard lock(state.mutex);
            state.frames.push_back(std::move(*frame));
          }
          // A Pong echoes the Ping's payload and queues behind any frames already waiting.
          if (op == opcode::kPing && state.answer_pings) (void)write(encode_frame(opcode::kPong, payload));
          if (op == opcode::kClose) {
            // A Close read after our own completes the closing handshake, so the connection is
            // shut down and the loop ends.
            if (close_sent) {
              reset();
              co_return;
            }
            // Otherwise answer with a Close carrying the first two payload bytes, the status code,
            // and keep reading until the client drops the connection.
            close_sent = true;
            (void)write(encode_frame(opcode::kClose, payload.substr(0, 2)));
          }
        }
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kNoThrow);
        if (ec) break;
        pending.append(chunk.data(), n);
      }
      if (open) state.mark_closed(index);
      open = false;
    }

    State& state;
    Stream stream;
    std::size_t index = 0;
    std::deque<std::pair<std::string, std::promise<bool>>> outbox;
    bool writing = false;
  };

  template <class Stream>
  asio::awaitable<void> upgrade(Stream stream) {
    beast::flat_buffer buffer;
    auto request = co_await read_request(stream, buffer);
    // Any readable request is answered with 101; the upgrade headers are not checked.
    if (!request) co_return;
    // The connection is on record and reachable by the test before the client can see the opening
    // complete, and the 101 answer goes through the session's write queue like every later frame.
    auto session = std::make_shared<StreamSession<Stream>>(*this, std::move(stream));
    {
      std::lock_guard lock(mutex);
      session->index = records.size();
      records.push_back({std::string(request->target()), true});
    }
    sessions.push_back(session);
    (void)session->write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key((*request)[boost::beast::http::field::sec_websocket_key]) + "\r\n\r\n");
    // The 101 is queued even when reading stalls, so the client completes its opening and then
    // nothing it sends is read or answered.
    if (stall_reading) co_return;  // open until reset or the fake stops, reading nothing
    co_await session->read_loop(beast::buffers_to_string(buffer.data()));
  }

  // Runs `action` on the newest open session on the fake's thread and waits for its outcome.
  bool on_newest(const std::function<std::future<bool>(Session&)>& action) {
    return server
        .call([&] {
          for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
            // The action only queues the write; the future it returns is waited on outside the
            // fake's thread, which stays free to run the drain that fulfils it.
            if ((*it)->open) return action(**it);
          }
          // No open session gives an already-satisfied false.
          std::promise<bool> none;
          none.set_value(false);
          return none.get_future();
        })
        .get();
  }
};

FakeLogChannel::FakeLogChannel(Transport transport) : state_(std::make_shared<State>(transport)) {
  // Runs right after accept, before TLS or HTTP. A stalled opening keeps the raw socket and
  // returns true, so no handshake follows; accepted_count grows while connection_count does not.
  const auto accepted = [state = state_.get()](tcp::socket& socket) {
    if (!state->stall_openings) return false;
    state->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    return true;
  };
  state_->server.serve([state = state_.get()](auto stream) { return state->upgrade(std::move(stream)); },
                       accepted);
}

FakeLogChannel::~FakeLogChannel() = default;

std::uint16_t FakeLogChannel::port() const { return state_->server.port(); }

std::string FakeLogChannel::url(std::string_view path) const {
  // Appends `path` as given, with no separator added.
  return state_->server.url("ws", "wss") + std::string(path);
}

void FakeLogChannel::set_answer_pings(bool answer) { state_->answer_pings = answer; }
void FakeLogChannel::set_stall_openings(bool stall) { state_->stall_openings = stall; }
void FakeLogChannel::set_stall_reading(bool stall) { state_->stall_reading = stall; }

std::vector<ChannelConnectionRecord> FakeLogChannel::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t FakeLogChannel::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

std::size_t FakeLogChannel::accepted_count() const { return state_->server.accepted(); }

std::vector<ChannelFrame> FakeLogChannel::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<ChannelFrame> FakeLogChannel::frames_from(std::size_t first) const {
  std::lock_guard lock(state_->mutex);
  // A start at or past the end gives an empty list, so a test can pass a count it saw earlier.
  if (first >= state_->frames.size()) return {};
  return {state_->frames.begin() + static_cast<std::ptrdiff_t>(first), state_->frames.end()};
}

std::vector<ChannelFrame> FakeLogChannel::frames(std::uint8_t op) const {
  // Filters a copy taken under the lock, so the lock is not held while filtering.
  std::vector<ChannelFrame> out;
  for (auto& frame : frames()) {
    if (frame.opcode == op) out.push_back(std::move(frame));
  }
  return out;
}

bool FakeLogChannel::send_text(std::string text) {
  // Capturing by reference holds because on_newest blocks until the action has run, and
  // encode_frame copies the text into the frame.
  return state_->on_newest([&](Session& s) { return s.write(encode_frame(opcode::kText, text)); });
}

bool FakeLogChannel::send_binary(std::string bytes) {
  return state_->on_newest([&](Session& s) { return s.write(encode_frame(opcode::kBinary, bytes)); });
}

bool FakeLogChannel::send_close() {
  return state_->on_newest([](Session& s) {
    // Set before the frame is queued so the client's answering Close, read by read_loop, closes
    // the connection instead of being echoed.
    s.close_sent = true;
    return s.write(encode_frame(opcode::kClose, std::string("\x03\xe8", 2)));
  });
}

bool FakeLogChannel::reset() {
  return state_->on_newest([](Session& s) {
    // Graceful: shutdown and then close, so the client sees an end of stream.
    s.reset();
    std::promise<bool> done;
    done.set_value(true);
    return done.get_future();
  });
}

bool FakeLogChannel::abort() {
  return state_->on_newest([](Session& s) {
    s.reset(/*abortive=*/true);
    std::promise<bool> done;
    done.set_value(true);
    return done.get_future();
  });
}

bool FakeLogChannel::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  // Checks the condition through poll_until with a 5 ms step.
  return poll_until(condition, bound, std::chrono::milliseconds(5));
}

}  // namespace tarquen::test
