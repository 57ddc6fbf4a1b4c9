#pragma once
// HTTP/1.1 and HTTPS client for the cloud REST calls and tunnelled requests. One connection per
// request, unless the client holds a ConnectionPool (connection_pool.hpp), which keeps plain-HTTP
// connections alive between requests; the Beast machinery stays in http_client.cpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"

namespace tarquen::http {

class ConnectionPool;

struct Header {
  std::string name;
  std::string value;
};

// Headers in the order they are sent or were received; names compare case-insensitively.
using Headers = std::vector<Header>;

// The value of the first header named `name` (case-insensitive).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Stops the reading of a reply's body, from any thread: the read pending then, or the next one, ends,
// and the reply carries body_error (BodyReadFailed). For a caller that must have a body's memory back
// before the body is whole.
class BodyStop {
 public:
  void stop() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      cancel = std::move(cancel_);
    }
    if (cancel) cancel();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // The client's part: while the body is read, `cancel` ends the read pending on its connection.
  void on_stop(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    cancel_ = std::move(cancel);
  }

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> cancel_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://" or "https://" absolute address
  Headers headers;
  std::string body;
  // Announces the length even of an empty body ("Content-Length: 0"), which a GET, HEAD or DELETE
  // otherwise leaves out: for callers that must tell an empty body from none.
  bool always_send_length = false;
  // When set, called with the bytes of the reply's body that arrived since the last call: before each
  // further read from the connection, and once the body is whole. A length the reply only announces is
  // never told, nor reserved. Reading waits for it, and no idle bound runs meanwhile, so a caller can
  // hold a body back until it has room for what came. The body of every reply read calls it (of a
  // redirect too).
  std::function<boost::asio::awaitable<void>(std::size_t bytes)> body_room;
  // When set, stops the reading of the reply's body when told (see BodyStop).
  std::shared_ptr<BodyStop> body_stop;
};

enum class RedirectPolicy {
  Follow,  // up to HttpOptions::max_redirects hops, like a browser
  None,    // a 3xx reply is returned as it is
};

struct HttpOptions {
  // Bounds the whole exchange: name resolution, connect, TLS, every redirect hop and the reply body.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // Bounds each wait for the peer (connect, TLS handshake, every write and every read): a peer that
  // stays silent this long ends the exchange with a time-out, however long the whole exchange may run.
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
  RedirectPolicy redirects = RedirectPolicy::Follow;
  std::size_t max_redirects = 10;
  std::size_t max_body_size = 64 * 1024 * 1024;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  // Set when the status line and headers arrived but the body did not (a broken connection, the
  // deadline, a size limit); `body` is then empty. A reply's status stays meaningful either way.
  std::optional<Error> body_error;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }

  // The body as UTF-8 text, decoded as decode_body_text does with this reply's Content-Type.
  std::string text() const;
};

// Decodes a body to UTF-8 text: a UTF-8, UTF-16LE or UTF-16BE byte-order mark wins and is removed;
// otherwise the charset named by `content_type`, as the C library's converters know it; UTF-8 when there
// is none or it is unknown. Undecodable bytes become U+FFFD, so this never fails.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// Failures of a reply that callers may need to tell apart from a request that could not be sent or got
// no reply (those carry the generic code, or std::errc::timed_out).
enum class HttpError {
  BodyTooLarge = 1,  // the body grew past HttpOptions::max_body_size; reading stopped there
  BodyReadFailed,    // the connection failed while the body was being read
  // The status line and headers (the request's failure), or a chunk-size line with its extensions or a
  // trailer (the body's), ran past the bound of a reply's head without ending; reading stopped there.
  // Every client has the same bound.
  FramingTooLarge,
};
const std::error_category& http_error_category();
inline std::error_code make_error_code(HttpError value) {
  return {static_cast<int>(value), http_error_category()};
}

// The error text of an exchange that ran past its deadline.
inline constexpr std::string_view kTimedOut = "timed out";
bool is_timed_out(const Error& error);

// Sends one request on the calling coroutine's executor, which must be a strand or an executor that one
// thread runs: the connection's stream completes its timer and its reads there, and Beast allows no two
// of them at once on different threads. Fails when the request cannot be sent or no status line and
// headers arrive; any HTTP status is a reply, and a body that then cannot be read is reported in
// HttpResponse::body_error. Error texts name the origin, never the path, query, headers or body, so
// credentials cannot leak into logs.
//
// With a pool, a plain-HTTP request goes out on an idle connection to its origin when there is one, and
// its connection goes back to the pool when the exchange ended cleanly and both sides allow it. A
// connection the service closed while it lay idle is never used; a GET, HEAD, OPTIONS, PUT, DELETE or
// TRACE whose reused connection turns out to be closed before any byte of the reply is sent once more on
// a new connection (any other method reports that failure: it may have been carried out).
boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest req, HttpOptions options = {},
                                                     std::shared_ptr<ConnectionPool> pool = nullptr);

// A client handle with default options, for services that hold "an HTTP client". Its calls run on the
// caller's executor, as request() does: callers run on a strand or a one-thread executor.
class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpOptions defaults, std::shared_ptr<ConnectionPool> pool = nullptr)
      : defaults_(defaults), pool_(std::move(pool)) {}

  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest req) const {
    return request(std::move(req), defaults_, pool_);
  }
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest req, HttpOptions options) const {
    return request(std::move(req), options, pool_);
  }
  const HttpOptions& defaults() const { return defaults_; }

 private:
  HttpOptions defaults_;
  std::shared_ptr<ConnectionPool> pool_;
};

// The reason phrase that the IANA HTTP status code registry gives a status ("Unauthorized" for 401), or
// "" for a code it does not register (vendor codes such as 444 or 499 included).
std::string_view reason_phrase(unsigned status);

// "401 Unauthorized": the status followed by its reason phrase (the status alone if it has none).
std::string status_with_reason(unsigned status);

}  // namespace tarquen::http

template <>
struct std::is_error_code_enum<tarquen::http::HttpError> : std::true_type {};
