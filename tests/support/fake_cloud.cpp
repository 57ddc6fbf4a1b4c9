/*
 * Answers HTTP requests on a LoopbackServer from a route table keyed by method and path, and
 * records every request. Each connection runs State::serve, which reads requests in a loop and
 * asks reply_for for a ScriptedReply. It then writes that reply, or holds it back or truncates it
 * when the reply asks for that. Routes, the fallback and the record share one mutex with the test
 * thread.
 */
#include "support/fake_cloud.hpp"

#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "support/loopback_server.hpp"

namespace tarquen::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Http, like any value outside the enumerators, falls through to plain.
LoopbackServer::Security security_of(FakeCloud::Transport transport) {
  switch (transport) {
    case FakeCloud::Transport::Https:
      return LoopbackServer::Security::Tls;
    case FakeCloud::Transport::UntrustedHttps:
      return LoopbackServer::Security::UntrustedTls;
    case FakeCloud::Transport::Http:
      break;
  }
  return LoopbackServer::Security::Plain;
}

}  // namespace

struct FakeCloud::State {
  State(Transport transport, std::uint16_t port) : server(security_of(transport), port) {}

  LoopbackServer server;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  // Unrouted requests get 404 with no reason, headers or body until set_default replaces this.
  ScriptedReply fallback{404, {}, {}, {}};
  std::vector<RecordedRequest> received;

  ScriptedReply reply_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Every request is recorded, routed or not, before the reply is chosen.
      received.push_back(request);
      if (auto found = routes.find({request.method, request.path()}); found != routes.end()) {
        handler = found->second;
      } else {
        return fallback;
      }
    }
    // The handler runs after the lock is released, so it may call route() or requests() without
    // deadlocking on the same mutex.
    return handler(request);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    // Kept across requests so bytes read past one request serve the next one on the same
    // connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto message = co_await read_request(stream, buffer);
      if (!message) co_return;
      const RecordedRequest request{std::string(message->method_string()), std::string(message->target()),
                                    headers_of(*message), message->body()};
      const ScriptedReply scripted = reply_for(request);
      if (scripted.never_answer) {
        // Hold the connection until the client closes it.
        char byte;
        // Returns once the client sends anything more or closes; the connection is then dropped
        // without an answer.
        co_await stream.async_read_some(asio::buffer(&byte, 1), kNoThrow);
        co_return;
      }
      bhttp::response<bhttp::string_body> reply;
      reply.version(11);
      reply.result(scripted.status);
      if (!scripted.reason.empty()) reply.reason(scripted.reason);
      for (const auto& h : scripted.headers) reply.insert(h.name, h.value);
      reply.body() = scripted.body;
      reply.keep_alive(message->keep_alive());
      if (scripted.chunked) {
        reply.chunked(true);
      } else {
        reply.prepare_payload();
      }
      if (scripted.cut_body) {
        std::ostringstream whole;
        whole << reply;
        const std::string text = whole.str();
        // Drops the last ceil(half) of the body from the serialized reply: a 10-byte body sends 5
        // bytes, a 7-byte body sends 3, and an empty body sends the whole reply.
        const std::string sent = text.substr(0, text.size() - (scripted.body.size() + 1) / 2);
        co_await asio::async_write(stream, asio::buffer(sent), kNoThrow);
        co_return;  // closing the connection mid-body
      }
      if (auto [ec, n] = co_await bhttp::async_write(stream, reply, kNoThrow); ec) co_return;
      // Also ends after the reply when the request did not ask to keep the connection alive.
      if (!message->keep_alive()) co_return;
    }
  }
};

FakeCloud::FakeCloud(Transport transport, std::uint16_t port)
    : state_(std::make_shared<State>(transport, port)) {
  state_->server.serve([state = state_.get()](auto stream) { return state->serve(std::move(stream)); });
}

FakeCloud::~FakeCloud() { state_->server.stop(); }

std::uint16_t FakeCloud::port() const { return state_->server.port(); }

std::string FakeCloud::base_url() const { return state_->server.url("http", "https"); }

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

std::size_t FakeCloud::connections() const { return state_->server.accepted(); }

}  // namespace tarquen::test
