#pragma once
// The server under every test fake: a listening socket on 127.0.0.1, TLS with the test CA (or plain
// TCP), one thread of its own, and one coroutine per accepted connection that starts past the handshake.
// A fake adds its own protocol on top: an HTTP exchange, a WebSocket upgrade, frames of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/http_client.hpp"

namespace tarquen::test {

class LoopbackServer {
 public:
  enum class Security {
    Tls,           // a server certificate signed by the test CA
    UntrustedTls,  // a server certificate the test CA never signed
    Plain,
  };
  using PlainStream = boost::beast::tcp_stream;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // What the server does with each connection, on its own thread. `accepted` sees the socket before the
  // handshake and may keep it (returning true) so that nothing more happens on it; the stream functions
  // run once TLS (if any) is through. A generic lambda fits both: serve([](auto stream) {...}).
  struct Handlers {
    std::function<bool(boost::asio::ip::tcp::socket&)> accepted;
    std::function<boost::asio::awaitable<void>(PlainStream)> plain;
    std::function<boost::asio::awaitable<void>(TlsStream)> tls;
  };

  // Listens at once (port 0 picks a free port, for a whole-agent run the one compiled into the agent),
  // but accepts only from serve() on.
  explicit LoopbackServer(Security security, std::uint16_t port = 0);
  // Stops the thread; connections still open end with it.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void serve(Handlers handlers);
  template <class Handler>
  void serve(Handler handler, std::function<bool(boost::asio::ip::tcp::socket&)> accepted = {}) {
    serve(Handlers{std::move(accepted), handler, handler});
  }
  // Stops the thread at once; the io_context and what it still holds stay until destruction, so a fake
  // can drop the streams it kept before the context goes.
  void stop();

  std::uint16_t port() const;
  bool plain() const { return security_ == Security::Plain; }
  // "<scheme>://127.0.0.1:<port>", with `plain_scheme` or `tls_scheme` as the server speaks.
  std::string url(std::string_view plain_scheme, std::string_view tls_scheme) const;
  // TCP connections accepted so far.
  std::size_t accepted() const;

  boost::asio::io_context& context() { return context_; }

  // Runs `action` on the server's thread and waits for what it returns.
  template <class Action>
  std::invoke_result_t<Action&> call(Action action) {
    std::packaged_task<std::invoke_result_t<Action&>()> task(std::move(action));
    auto outcome = task.get_future();
    boost::asio::post(context_, [&task] { task(); });
    return outcome.get();
  }

 private:
  boost::asio::awaitable<void> accept_loop(Handlers handlers);
  boost::asio::awaitable<void> connection(const Handlers& handlers, boost::asio::ip::tcp::socket socket);

  Security security_;
  // Declared before the io_context so that connection frames, destroyed with the io_context, never
  // outlive it.
  boost::asio::ssl::context tls_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::size_t> accepted_{0};
};

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// One HTTP request head and body from `stream`, or nothing once it fails or ends; what follows it stays in
// `buffer`.
template <class Stream>
boost::asio::awaitable<std::optional<LoopbackServer::Request>> read_request(
    Stream& stream, boost::beast::flat_buffer& buffer);

// The header fields of a request, names as sent, in order.
http::Headers headers_of(const LoopbackServer::Request& request);

// Polls `condition` every `step` until it holds or `bound` passes.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds step);

}  // namespace tarquen::test
