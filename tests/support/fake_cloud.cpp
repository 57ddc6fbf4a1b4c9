#include "support/fake_cloud.hpp"

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/test_ca.hpp"

namespace tarquen::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct FakeCloud::State {
  explicit State(Transport transport_in) : transport(transport_in), tls(asio::ssl::context::tls_server) {}

  Transport transport;
  // Declared before the io_context so that connection frames, destroyed with the io_context, never
  // outlive it.
  asio::ssl::context tls;
  asio::io_context context;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  ScriptedReply fallback{404, {}, {}, {}};
  std::vector<RecordedRequest> received;
  std::size_t accepted = 0;

  ScriptedReply reply_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
      if (auto found = routes.find({request.method, request.path()}); found != routes.end()) {
        handler = found->second;
      } else {
        return fallback;
      }
    }
    return handler(request);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow); ec) co_return;
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      request.body = message.body();
      const ScriptedReply scripted = reply_for(request);
      if (scripted.never_answer) {
        // Hold the connection until the client closes it.
        char byte;
        co_await stream.async_read_some(asio::buffer(&byte, 1), kNoThrow);
        co_return;
      }
      bhttp::response<bhttp::string_body> reply;
      reply.version(11);
      reply.result(scripted.status);
      if (!scripted.reason.empty()) reply.reason(scripted.reason);
      for (const auto& h : scripted.headers) reply.insert(h.name, h.value);
      reply.body() = scripted.body;
      reply.keep_alive(message.keep_alive());
      if (scripted.chunked) {
        reply.chunked(true);
      } else {
        reply.prepare_payload();
      }
      if (scripted.cut_body) {
        std::ostringstream whole;
        whole << reply;
        const std::string text = whole.str();
        const std::string sent = text.substr(0, text.size() - (scripted.body.size() + 1) / 2);
        co_await asio::async_write(stream, asio::buffer(sent), kNoThrow);
        co_return;  // closing the connection mid-body
      }
      if (auto [ec, n] = co_await bhttp::async_write(stream, reply, kNoThrow); ec) co_return;
      if (!message.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    beast::tcp_stream tcp_stream(std::move(socket));
    if (transport == Transport::Http) {
      co_await serve(tcp_stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow); ec) co_return;
    co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      asio::co_spawn(context, connection(std::move(socket)), asio::detached);
    }
  }
};

FakeCloud::FakeCloud(Transport transport, std::uint16_t port) : state_(std::make_shared<State>(transport)) {
  const KeyAndCertificate& identity =
      transport == Transport::UntrustedHttps ? TestCa::untrusted_server() : TestCa::instance().server();
  TestCa::instance();  // SSL_CERT_FILE must name the bundle before any client context exists
  state_->tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
  state_->tls.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);

  state_->acceptor.emplace(state_->context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(state_->context, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

FakeCloud::~FakeCloud() {
  state_->context.stop();
  state_->thread.join();
}

std::uint16_t FakeCloud::port() const { return state_->acceptor->local_endpoint().port(); }

std::string FakeCloud::base_url() const {
  const char* scheme = state_->transport == Transport::Http ? "http" : "https";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
}

void FakeCloud::route(std::string method, std::string path, ScriptedReply reply) {
  route(std::move(method), std::move(path),
        [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeCloud::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

void FakeCloud::set_default(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t FakeCloud::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace tarquen::test
