// The HTTP client reading one reply, as every caller of it does: the reply comes through a connected
// socket pair that the client takes from its pool as an idle connection to a plain-HTTP origin, so
// nothing is resolved or connected to. However the reply is formed, the client ends on its own with a
// reply or a failure, never holds more than the bytes that came in, and never waits for more than the
// service sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/connection_pool.hpp"
#include "platform/http_client.hpp"

namespace {

namespace http = tarquen::http;

// The service's end: waits for the whole request head, sends the reply, ends its half of the connection
// and then takes whatever comes until the client closes its end.
void serve(int descriptor, std::string_view reply) {
  std::string request;
  char bytes[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(descriptor, bytes, sizeof bytes, 0);
    if (n <= 0) return;
    request.append(bytes, static_cast<std::size_t>(n));
  }
  while (!reply.empty()) {
    const ssize_t n = ::send(descriptor, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    reply.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(descriptor, SHUT_WR);
  while (::recv(descriptor, bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  std::thread service([descriptor = ends[1], reply] {
    serve(descriptor, reply);
    ::close(descriptor);
  });
  {
    // The origin's key as the client forms it; port 9 is never connected to: a POST that fails is not
    // sent again on a new connection.
    auto pool = std::make_shared<http::ConnectionPool>();
    pool->put("http://127.0.0.1:9", http::IdleSocket(ends[0], AF_INET));
    http::HttpOptions options;
    options.redirects = http::RedirectPolicy::None;
    options.max_body_size = 1024 * 1024;
    std::optional<tarquen::Result<http::HttpResponse>> outcome;
    boost::asio::io_context context;
    boost::asio::co_spawn(context, http::request({"POST", "http://127.0.0.1:9/"}, options, pool),
                          [&](std::exception_ptr error, tarquen::Result<http::HttpResponse> result) {
                            if (error) std::abort();
                            outcome.emplace(std::move(result));
                          });
    context.run();
    if (!outcome) std::abort();
    if (*outcome) {
      const http::HttpResponse& answer = **outcome;
      if (answer.body.size() > size || (answer.body_error && !answer.body.empty())) std::abort();
      // The reason is left out: for an empty one the parser gives its own name of the status.
      std::size_t header_bytes = 0;
      for (const auto& header : answer.headers) header_bytes += header.name.size() + header.value.size();
      if (header_bytes > size) std::abort();
      (void)answer.text();
    }
  }
  service.join();
  return 0;
}
