#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/write.hpp>

#include "platform/tls.hpp"
#include "platform/ws_stream.hpp"

// The frames of a connection's stream: the writer, the reader and the flush of a batch; and the making
// of the stream, which instantiates all of it.
namespace tarquen::ws {
namespace {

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

template <class NextLayer>
asio::awaitable<beast::error_code> StreamImpl<NextLayer>::write_frame(WriteKind kind, const std::string& data,
                                                                      bool follows) {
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

template <class NextLayer>
asio::awaitable<void> StreamImpl<NextLayer>::read_loop() {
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
    push(Event{ws_.got_text() ? EventKind::Text : EventKind::Binary, beast::buffers_to_string(buffer.data()),
               0});
    buffer.consume(buffer.size());
  }
}

template <class NextLayer>
std::size_t StreamImpl<NextLayer>::read_limit(std::uint64_t message_size) const {
  std::uint64_t limit = 0;
  if (settings.max_message_size != 0) limit = settings.max_message_size;
  if (settings.max_frame_size != 0) {
    const std::uint64_t frame_limit = message_size + settings.max_frame_size;
    limit = limit == 0 ? frame_limit : std::min(limit, frame_limit);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
}

template <class NextLayer>
asio::awaitable<beast::error_code> StreamImpl<NextLayer>::flush_batch() {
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

template <class NextLayer>
std::optional<int> StreamImpl<NextLayer>::unsent_bytes() {
  int unsent = 0;
  if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &unsent) != 0)
    return std::nullopt;
  return unsent;
}

template <class NextLayer>
void StreamImpl<NextLayer>::close_socket() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

Result<std::shared_ptr<Connection::Impl>> make_stream_impl(asio::any_io_executor strand, Settings settings,
                                                           bool tls) {
  if (tls) {
    auto context = tls::client_context();
    if (!context) return context.error();
    return std::shared_ptr<Connection::Impl>(
        std::make_shared<TlsStreamImpl>(strand, settings, std::move(*context)));
  }
  return std::shared_ptr<Connection::Impl>(std::make_shared<PlainStreamImpl>(strand, settings, nullptr));
}

}  // namespace tarquen::ws
