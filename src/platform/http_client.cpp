#include "platform/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/connection_pool.hpp"
#include "platform/http_reply_reader.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"
#include "platform/url.hpp"

namespace tarquen::http {
namespace {

using namespace detail;
using tcp = asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) { return platform::ascii_iequals(a, b); }

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without IPv6 brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, never empty

  bool tls() const { return scheme == "https"; }
  std::uint16_t default_port() const { return tls() ? 443 : 80; }
  std::string host_for_header() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string out = v6 ? "[" + host + "]" : host;
    if (port != default_port()) out += ":" + std::to_string(port);
    return out;
  }
  // Scheme, host and port only: what error texts may show.
  std::string origin() const { return scheme + "://" + host_for_header(); }
  bool same_origin(const Url& other) const {
    return scheme == other.scheme && iequals(host, other.host) && port == other.port;
  }
};

Result<Url> parse_url(std::string_view text) {
  auto parsed = platform::parse_url(text, {{"http", 80}, {"https", 443}}, "invalid URL");
  if (!parsed) return parsed.error();
  return Url{std::move(parsed->scheme), std::move(parsed->host), parsed->port, std::move(parsed->target)};
}

// A Location value against the address that sent it (RFC 9110 §10.2.2: it may be relative).
Result<Url> resolve_location(const Url& base, std::string_view location) {
  const auto colon = location.find(':');
  const auto slash = location.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return parse_url(location);  // absolute; parse_url refuses schemes other than http(s)
  }
  if (location.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(location));
  const std::string origin = base.scheme + "://" + base.host_for_header();
  if (!location.empty() && location.front() == '/') return parse_url(origin + std::string(location));
  const std::string path = base.target.substr(0, base.target.find('?'));
  if (!location.empty() && location.front() == '?') return parse_url(origin + path + std::string(location));
  return parse_url(origin + path.substr(0, path.rfind('/') + 1) + std::string(location));
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  // RFC 9110 token characters.
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status validate_headers(const Headers& headers) {
  for (const auto& h : headers) {
    if (!valid_header_name(h.name)) return make_error("invalid HTTP header name");
    // The value is never shown: header values carry credentials.
    if (!valid_header_value(h.value))
      return make_error(fmt::format("invalid HTTP header value for \"{}\"", h.name));
  }
  return {};
}

bool is_sensitive(std::string_view name) {
  for (std::string_view s : {"Agent-Id", "Agent-Secret", "Authorization", "Proxy-Authorization", "Cookie"}) {
    if (iequals(name, s)) return true;
  }
  return false;
}

bool is_body_header(std::string_view name) {
  for (std::string_view s : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
    if (iequals(name, s)) return true;
  }
  return false;
}

Error timed_out() { return make_error(std::make_error_code(std::errc::timed_out), std::string(kTimedOut)); }

Error io_failure(const Deadline& deadline, const beast::error_code& ec, std::string_view what,
                 const Url& url) {
  if (ec == beast::error::timeout || expired(deadline)) return timed_out();
  return make_error(fmt::format("{} {}: {}", what, url.origin(), ec.message()));
}

bhttp::request<bhttp::string_body> build_request(const HttpRequest& req, const Url& url) {
  bhttp::request<bhttp::string_body> out;
  const bhttp::verb verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) {
    out.method_string(req.method);
  } else {
    out.method(verb);
  }
  out.target(url.target);
  out.version(11);
  if (!find_header(req.headers, "Host")) out.set(bhttp::field::host, url.host_for_header());
  for (const auto& h : req.headers) out.insert(h.name, h.value);
  out.body() = req.body;
  out.prepare_payload();
  if (req.always_send_length) out.content_length(req.body.size());
  return out;
}

// A connection that the peer closed or reset under us: on one that lay idle before the request, the
// peer most likely gave up on it just as the request went out.
bool connection_lost(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// An exchange's reply and what it left of the connection.
struct Talked {
  Result<HttpResponse> reply;
  // Complete, nothing left unread, and both sides allow another exchange on the connection.
  bool reusable = false;
  // The connection was lost before any byte of the reply arrived.
  bool lost_unanswered = false;
};

template <class Stream>
asio::awaitable<Talked> talk(Stream& stream, const HttpRequest& req, const Url& url,
                             const HttpOptions& options, const Deadline& deadline) {
  auto message = build_request(req, url);
  auto& lowest = beast::get_lowest_layer(stream);
  bhttp::request_serializer<bhttp::string_body> serializer(message);
  while (!serializer.is_done()) {
    arm(lowest, deadline, options);
    if (auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, kNoThrow); ec) {
      co_return Talked{io_failure(deadline, ec, "could not send the request to", url), false,
                       connection_lost(ec)};
    }
  }
  beast::flat_buffer buffer(kMaxBuffered);
  std::optional<ReplyParser> parser;
  std::size_t fed = 0;
  beast::error_code header_ec;
  // A 1xx reply comes before the answer to the same request; what follows it in the buffer is the next
  // reply, read with a parser of its own.
  for (std::size_t interim = 0;; ++interim) {
    if (interim > kMaxInterimReplies) {
      co_return Talked{make_error(fmt::format("too many interim replies from {}", url.origin())), false,
                       false};
    }
    parser.emplace();
    parser->body_limit(options.max_body_size);
    parser->header_limit(kReplyHeadLimit);
    if (iequals(req.method, "HEAD")) parser->skip(true);
    fed = 0;
    header_ec = co_await read_reply_until(stream, buffer, *parser, fed, options, deadline,
                                          [](const ReplyParser& p) { return p.is_header_done(); });
    // A Content-Length above the limit is refused as soon as the header is parsed: the reply is there.
    if (header_ec && !(header_ec == bhttp::error::body_limit && parser->is_header_done())) {
      const bool unanswered =
          interim == 0 && connection_lost(header_ec) && !parser->got_some() && buffer.size() == 0;
      if (header_ec == bhttp::error::header_limit) {
        co_return Talked{make_error(HttpError::FramingTooLarge,
                                    fmt::format("the reply from {} has a status line and headers longer "
                                                "than {} bytes",
                                                url.origin(), kReplyHeadLimit)),
                         false, false};
      }
      co_return Talked{io_failure(deadline, header_ec, "could not read the reply from", url), false,
                       unanswered};
    }
    const unsigned status = parser->get().result_int();
    // After a 101 the connection speaks another protocol: nothing this client can read as an answer.
    if (status == 101) {
      co_return Talked{make_error(fmt::format("{} switched to another protocol", url.origin())), false,
                       false};
    }
    if (status >= 200 || status < 100) break;
  }
  HttpResponse out;
  out.status = parser->get().result_int();
  out.reason = std::string(parser->get().reason());
  for (const auto& field : parser->get()) {
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  // From here on the reply exists: a body that fails is the reply's, so callers can still act on the
  // status and tell this apart from a request that never got an answer.
  beast::error_code ec = header_ec;
  if (!ec) ec = co_await read_body(stream, buffer, *parser, fed, options, deadline, req);
  if (ec && req.body_stop && req.body_stop->stopped()) {
    out.body_error = make_error(HttpError::BodyReadFailed,
                                fmt::format("reading the reply body from {} was stopped", url.origin()));
  } else if (ec == bhttp::error::body_limit) {
    out.body_error = make_error(
        HttpError::BodyTooLarge,
        fmt::format("the reply from {} is larger than {} bytes", url.origin(), options.max_body_size));
  } else if (ec == bhttp::error::header_limit) {
    out.body_error = make_error(HttpError::FramingTooLarge,
                                fmt::format("the reply from {} has a chunk-size line, chunk extension or "
                                            "trailer longer than {} bytes",
                                            url.origin(), kMaxBuffered));
  } else if (ec == kFramingOutweighsBody) {
    out.body_error =
        make_error(HttpError::FramingTooLarge,
                   fmt::format("the reply from {} has {} bytes of head and chunk framing for {} "
                               "bytes of body",
                               url.origin(), fed - parser->get().body().size(), parser->get().body().size()));
  } else if (ec) {
    out.body_error = io_failure(deadline, ec, "could not read the reply body from", url);
    if (!out.body_error->is_timeout()) out.body_error->code = HttpError::BodyReadFailed;
  } else {
    out.body = std::move(parser->get().body());
  }
  // Anything left in the buffer was sent past the end of the reply: the connection's state is unknown,
  // and whatever the peer sent there must never be read as the answer to a later request. After a
  // CONNECT the connection speaks something else.
  const bool reusable = !ec && parser->is_done() && buffer.size() == 0 && message.keep_alive() &&
                        parser->get().version() == 11 && parser->keep_alive() && out.status >= 200 &&
                        !iequals(req.method, "CONNECT");
  co_return Talked{std::move(out), reusable, false};
}

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Url& url, const Deadline& deadline) {
  // An address needs no resolver, whose lookups run on a thread of their own: a request to a service on
  // the device would otherwise cost two thread hand-offs before it connects.
  boost::system::error_code not_address;
  if (const auto address = asio::ip::make_address(url.host, not_address); !not_address) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host,
                                                  std::to_string(url.port));
  }
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  std::optional<asio::steady_timer> guard;
  if (deadline) {
    guard.emplace(executor, *deadline);
    guard->async_wait([resolver](const boost::system::error_code& ec) {
      if (!ec) resolver->cancel();
    });
  }
  auto [ec, results] = co_await resolver->async_resolve(url.host, std::to_string(url.port), kNoThrow);
  if (guard) guard->cancel();
  if (ec) {
    if (expired(deadline)) co_return timed_out();
    co_return make_error(fmt::format("could not resolve {}: {}", url.host, ec.message()));
  }
  co_return std::move(results);
}

// Resolves the origin and connects `stream` to it; yields the address family connected to.
asio::awaitable<Result<int>> connect(beast::tcp_stream& stream, const Url& url, const HttpOptions& options,
                                     const Deadline& deadline) {
  auto endpoints = co_await resolve(url, deadline);
  if (!endpoints) co_return endpoints.error();
  arm(stream, deadline, options);
  auto [ec, endpoint] = co_await stream.async_connect(*endpoints, kNoThrow);
  if (ec) co_return io_failure(deadline, ec, "could not connect to", url);
  co_return endpoint.protocol().family();
}

void shut_down(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"}) {
    if (method == m) return true;
  }
  return false;
}

// Pool entries of one origin; the host compares case-insensitively.
std::string pool_key(const Url& url) {
  return fmt::format("{}://{}:{}", url.scheme, platform::ascii_lower(url.host), url.port);
}

// A plain-HTTP exchange on a pooled connection when there is a usable one, else on a new one.
asio::awaitable<Result<HttpResponse>> pooled_exchange(const HttpRequest& req, const Url& url,
                                                      const HttpOptions& options, const Deadline& deadline,
                                                      ConnectionPool& pool) {
  const std::string key = pool_key(url);
  const auto executor = co_await asio::this_coro::executor;
  std::optional<IdleSocket> idle = pool.take(key);
  for (;;) {
    beast::tcp_stream stream(executor);
    const bool reused = idle.has_value();
    int family = 0;
    if (reused) {
      // The descriptor is registered with this request's executor from here on.
      family = idle->family();
      const tcp protocol = family == AF_INET6 ? tcp::v6() : tcp::v4();
      beast::error_code ec;
      stream.socket().assign(protocol, idle->descriptor(), ec);
      if (ec) {
        idle.reset();
        continue;
      }
      idle->release();
      idle.reset();
    } else {
      auto connected = co_await connect(stream, url, options, deadline);
      if (!connected) co_return connected.error();
      family = *connected;
    }
    Talked talked = co_await talk(stream, req, url, options, deadline);
    // Once, on a new connection: `idle` is empty now.
    if (reused && talked.lost_unanswered && idempotent(req.method) && !expired(deadline)) continue;
    if (talked.reusable) {
      beast::error_code ec;
      const int descriptor = stream.release_socket().release(ec);
      if (!ec) pool.put(key, IdleSocket(descriptor, family));
    } else {
      shut_down(stream);
    }
    co_return std::move(talked.reply);
  }
}

asio::awaitable<Result<HttpResponse>> exchange(const HttpRequest& req, const Url& url,
                                               const HttpOptions& options, const Deadline& deadline,
                                               ConnectionPool* pool) {
  if (expired(deadline)) co_return timed_out();
  if (pool && !url.tls()) co_return co_await pooled_exchange(req, url, options, deadline, *pool);

  beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
  if (auto connected = co_await connect(tcp_stream, url, options, deadline); !connected) {
    co_return connected.error();
  }
  if (!url.tls()) {
    auto out = co_await talk(tcp_stream, req, url, options, deadline);
    shut_down(tcp_stream);
    co_return std::move(out.reply);
  }

  auto context = tls::client_context();
  if (!context) co_return context.error();
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), **context);
  if (auto prepared = tls::prepare_client_connection(stream.native_handle(), url.host, url.port); !prepared) {
    co_return prepared.error();
  }
  arm(beast::get_lowest_layer(stream), deadline, options);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow); ec) {
    if (ec == beast::error::timeout || expired(deadline)) co_return timed_out();
    std::string detail = ec.message();
    if (const long verify = SSL_get_verify_result(stream.native_handle()); verify != X509_V_OK) {
      detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    tls::drain_openssl_errors();
    co_return make_error(fmt::format("TLS handshake with {} failed: {}", url.origin(), detail));
  }
  auto out = co_await talk(stream, req, url, options, deadline);
  // No close_notify exchange: the reply is complete, and a peer that never answers it must not hold
  // us up. The socket closes with the stream; the session stays good for the next request.
  if (out.reply) tls::mark_complete(stream.native_handle());
  co_return std::move(out.reply);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_timed_out(const Error& error) { return error.is_timeout(); }

const std::error_category& http_error_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "http"; }
    std::string message(int value) const override {
      switch (static_cast<HttpError>(value)) {
        case HttpError::BodyTooLarge:
          return "reply body too large";
        case HttpError::BodyReadFailed:
          return "reply body read failed";
        case HttpError::FramingTooLarge:
          return "reply framing too large";
      }
      return "http error";
    }
  };
  static const Category category;
  return category;
}

boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest req, HttpOptions options,
                                                     std::shared_ptr<ConnectionPool> pool) {
  auto url = parse_url(req.url);
  if (!url) co_return url.error();
  if (auto valid = validate_headers(req.headers); !valid) co_return valid.error();
  const Deadline deadline = options.deadline ? Deadline(Clock::now() + *options.deadline) : std::nullopt;

  for (std::size_t followed = 0;; ++followed) {
    auto reply = co_await exchange(req, *url, options, deadline, pool.get());
    if (!reply || options.redirects == RedirectPolicy::None || !is_redirect(reply->status)) co_return reply;
    const auto location = reply->header("Location");
    if (!location) co_return reply;
    if (followed >= options.max_redirects) {
      co_return make_error(
          fmt::format("too many redirects (more than {}) from {}", options.max_redirects, url->origin()));
    }
    auto next = resolve_location(*url, *location);
    if (!next)
      co_return make_error(fmt::format("bad redirect from {}: {}", url->origin(), next.error_message()));

    const unsigned status = reply->status;
    const bool to_get = (status == 303 && !iequals(req.method, "HEAD")) ||
                        ((status == 301 || status == 302) && iequals(req.method, "POST"));
    if (to_get) {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const Header& h) { return is_body_header(h.name); });
    }
    // Credentials were meant for the origin that was asked; never hand them to another one, and never
    // send them in clear text.
    if (!next->same_origin(*url) || !next->tls()) {
      std::erase_if(req.headers, [](const Header& h) { return is_sensitive(h.name); });
    }
    // The Host header belongs to the first address.
    std::erase_if(req.headers, [](const Header& h) { return iequals(h.name, "Host"); });
    url = std::move(next);
  }
}

}  // namespace tarquen::http
