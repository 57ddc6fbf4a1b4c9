#pragma once
// The layer under a WebSocket connection's Beast stream that gathers the frames of a batch. Only the
// WebSocket client's own sources in src/platform include this header.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tarquen::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// What a batch holds before it writes: frames are gathered up to this much and then leave in one write,
// so that the TLS layer makes a few full records of them instead of one small record (and one send) per
// frame. It bounds the memory a batch holds per connection.
inline constexpr std::size_t kBatchBytes = 64 * 1024;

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

}  // namespace tarquen::ws
