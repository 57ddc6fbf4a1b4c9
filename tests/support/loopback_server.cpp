/*
 * Runs the listening side shared by the test fakes on a thread of its own. The constructor binds
 * at once and loads a server identity. serve() spawns the accept loop and starts the thread. Each
 * accepted socket passes the optional accepted hook, then gets its own coroutine that does the TLS
 * handshake (unless plain) and hands the stream to the fake's handler. Free helpers read one HTTP
 * request, copy its header fields and poll a condition.
 */
#include "support/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/read.hpp>

#include "support/test_ca.hpp"

namespace tarquen::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

LoopbackServer::LoopbackServer(Security security, std::uint16_t port)
    : security_(security),
      tls_(asio::ssl::context::tls_server),
      acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  // Plain servers load the test CA's identity as well; connection() never wraps their streams in
  // TLS.
  const KeyAndCertificate& identity =
      security == Security::UntrustedTls ? TestCa::untrusted_server() : TestCa::instance().server();
  TestCa::instance();  // SSL_CERT_FILE must name the bundle before any client context exists
  tls_.use_certificate_chain(asio::buffer(identity.certificate_pem));
  tls_.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::serve(Handlers handlers) {
  asio::co_spawn(context_, accept_loop(std::move(handlers)), asio::detached);
  // The coroutine is queued before run() starts, so the loop is already pending when the thread
  // begins.
  thread_ = std::thread([this] { context_.run(); });
}

void LoopbackServer::stop() {
  // Makes run() return and waits for the thread. The destructor calls this again, and the joinable
  // check makes that second call do nothing.
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

std::uint16_t LoopbackServer::port() const { return acceptor_.local_endpoint().port(); }

std::string LoopbackServer::url(std::string_view plain_scheme, std::string_view tls_scheme) const {
  return std::string(plain() ? plain_scheme : tls_scheme) + "://127.0.0.1:" + std::to_string(port());
}

std::size_t LoopbackServer::accepted() const { return accepted_; }

asio::awaitable<void> LoopbackServer::accept_loop(Handlers handlers) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (ec) co_return;
    // Counted before the hook, so sockets the hook keeps are included too.
    ++accepted_;
    // The socket is local to this iteration: a hook that returns true must move it elsewhere to
    // keep it open, or it closes when the loop goes on.
    if (handlers.accepted && handlers.accepted(socket)) continue;
    // The handlers live as long as this loop, which lives as long as the io_context.
    asio::co_spawn(context_, connection(handlers, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackServer::connection(const Handlers& handlers, tcp::socket socket) {
  PlainStream stream(std::move(socket));
  if (plain()) {
    co_await handlers.plain(std::move(stream));
    co_return;
  }
  TlsStream tls_stream(std::move(stream), tls_);
  // A failed handshake ends only this connection. The handler never sees it, and the stream closes
  // with the frame.
  if (auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, kNoThrow); ec)
    co_return;
  co_await handlers.tls(std::move(tls_stream));
}

template <class Stream>
asio::awaitable<std::optional<LoopbackServer::Request>> read_request(Stream& stream,
                                                                     boost::beast::flat_buffer& buffer) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  // Raised above Beast's default so that large request bodies parse whole and are not rejected.
  parser.body_limit(256 * 1024 * 1024);
  if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow); ec) co_return std::nullopt;
  co_return parser.release();
}

// The template is defined only in this file, so just these two stream types can be linked against.
template asio::awaitable<std::optional<LoopbackServer::Request>> read_request(LoopbackServer::PlainStream&,
                                                                              boost::beast::flat_buffer&);
template asio::awaitable<std::optional<LoopbackServer::Request>> read_request(LoopbackServer::TlsStream&,
                                                                              boost::beast::flat_buffer&);

http::Headers headers_of(const LoopbackServer::Request& request) {
  http::Headers headers;
  for (const auto& field : request) {
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return headers;
}

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested again after each sleep, even one that crosses the deadline. With a
  // bound of 100 ms and a step of 30 ms, checks fall near 0, 30, 60, 90 and 120 ms before false is
  // returned.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tarquen::test
