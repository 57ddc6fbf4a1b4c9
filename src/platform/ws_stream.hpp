#pragma once
// The Beast stream under a WebSocket connection, over TCP or TLS. Its opening is in ws_handshake.cpp, its
// frames in ws_frames.cpp. Only the WebSocket client's own sources in src/platform include this header.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/ws_batching_stream.hpp"
#include "platform/ws_connection.hpp"

namespace tarquen::ws {

using tcp = asio::ip::tcp;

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

template <class NextLayer>
class StreamImpl final : public Connection::Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, TcpStream>;

  StreamImpl(asio::any_io_executor strand, Settings settings, std::shared_ptr<asio::ssl::context> context)
      : Impl(strand, settings), context_(std::move(context)), ws_(make_stream(strand)) {
    beast::get_lowest_layer(ws_).rate_policy().report_to(&last_write);
  }

  asio::awaitable<Status> handshake(Address address) override;
  asio::awaitable<beast::error_code> write_frame(WriteKind kind, const std::string& data,
                                                 bool follows) override;
  asio::awaitable<void> read_loop() override;
  // Beast limits only whole messages: it fails a frame whose header announces more than the message
  // limit minus the bytes of the message read so far. Set before each piece, this bounds the next frame
  // by max_frame_size and the message by max_message_size; 0 is Beast's "no limit".
  std::size_t read_limit(std::uint64_t message_size) const;
  void begin_batch() override { ws_.next_layer().begin_batch(); }
  asio::awaitable<beast::error_code> flush_batch() override;
  void end_batch() override { ws_.next_layer().end_batch(); }
  std::optional<int> unsent_bytes() override;
  void close_socket() override;

 private:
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

using PlainStreamImpl = StreamImpl<TcpStream>;
using TlsStreamImpl = StreamImpl<beast::ssl_stream<TcpStream>>;

}  // namespace tarquen::ws
