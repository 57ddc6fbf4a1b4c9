#pragma once
// A stand-in for the cloud's REST service on 127.0.0.1: HTTPS with the test CA (or plain HTTP), one
// thread of its own, a route table of scripted replies, and a record of every request it received.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http_client.hpp"
#include "support/run_async.hpp"

namespace tarquen::test {

struct RecordedRequest {
  std::string method;
  std::string target;     // path and query as sent
  http::Headers headers;  // names as sent, in order
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::optional<std::string_view> header(std::string_view name) const {
    return http::find_header(headers, name);
  }
};

struct ScriptedReply {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase
  http::Headers headers;
  std::string body;
  bool chunked = false;
  // Reads the request and then says nothing until the client gives up (deadline tests).
  bool never_answer = false;
  // Sends the status line and headers announcing the whole body, then only the first half of a body that
  // is not empty, and closes the connection: a reply whose body cannot be read.
  bool cut_body = false;

  static ScriptedReply json(unsigned status, std::string body) {
    return ScriptedReply{status, {}, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static ScriptedReply text(unsigned status, std::string body) {
    return ScriptedReply{status, {}, {{"Content-Type", "text/plain"}}, std::move(body)};
  }
  static ScriptedReply cut(unsigned status, std::string body) {
    ScriptedReply reply = json(status, std::move(body));
    reply.cut_body = true;
    return reply;
  }
  static ScriptedReply silence() {
    ScriptedReply reply;
    reply.never_answer = true;
    return reply;
  }
};

class FakeCloud {
 public:
  enum class Transport { Https, UntrustedHttps, Http };
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // Port 0 picks a free port; the agent binary's end-to-end tests need the one compiled into it.
  explicit FakeCloud(Transport transport = Transport::Https, std::uint16_t port = 0);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "https://127.0.0.1:{port}" (or "http://..."), no trailing slash, like the compiled-in base address.
  std::string base_url() const;
  std::uint16_t port() const;

  // Replies for a method and path (query ignored); a later route for the same pair replaces it.
  void route(std::string method, std::string path, ScriptedReply reply);
  void route(std::string method, std::string path, Handler handler);
  // Reply to everything without a route (initially 404 with an empty body).
  void set_default(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarquen::test
