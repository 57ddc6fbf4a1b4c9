#include "platform/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "platform/tls.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace tarquen::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using platform::ascii_lower;

bool iequals(std::string_view a, std::string_view b) { return platform::ascii_iequals(a, b); }
std::string to_lower(std::string_view s) { return ascii_lower(s); }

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
    if (!valid_header_value(h.value)) return make_error(fmt::format("invalid HTTP header value for \"{}\"", h.name));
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

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

Error timed_out() { return make_error(std::string(kTimedOut)); }

Error io_failure(const Deadline& deadline, const beast::error_code& ec, std::string_view what, const Url& url) {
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

template <class Stream>
asio::awaitable<Result<HttpResponse>> talk(Stream& stream, const HttpRequest& req, const Url& url,
                                           const HttpOptions& options, const Deadline& deadline) {
  auto message = build_request(req, url);
  if (auto [ec, n] = co_await bhttp::async_write(stream, message, kNoThrow); ec) {
    co_return io_failure(deadline, ec, "could not send the request to", url);
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(options.max_body_size);
  parser.header_limit(64 * 1024);
  if (iequals(req.method, "HEAD")) parser.skip(true);
  auto too_large = [&] {
    return make_error(HttpError::BodyTooLarge,
                      fmt::format("the reply from {} is larger than {} bytes", url.origin(), options.max_body_size));
  };
  // The head and the body are read apart so that a body that breaks off (or never ends) is told from a
  // reply that never came.
  if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow); ec) {
    if (ec == bhttp::error::body_limit) co_return too_large();
    co_return io_failure(deadline, ec, "could not read the reply from", url);
  }
  if (!parser.is_done()) {
    if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow); ec) {
      if (ec == bhttp::error::body_limit) co_return too_large();
      Error failure = io_failure(deadline, ec, "could not read the reply from", url);
      if (!is_timed_out(failure)) failure.code = HttpError::BodyReadFailed;
      co_return failure;
    }
  }
  auto reply = parser.release();
  HttpResponse out;
  out.status = reply.result_int();
  out.reason = std::string(reply.reason());
  for (const auto& field : reply) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  out.body = std::move(reply.body());
  co_return out;
}

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Url& url, const Deadline& deadline) {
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

asio::awaitable<Result<HttpResponse>> exchange(const HttpRequest& req, const Url& url, const HttpOptions& options,
                                               const Deadline& deadline) {
  if (expired(deadline)) co_return timed_out();
  auto endpoints = co_await resolve(url, deadline);
  if (!endpoints) co_return endpoints.error();

  beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
  if (deadline) {
    tcp_stream.expires_at(*deadline);
  } else {
    tcp_stream.expires_never();
  }
  if (auto [ec, ep] = co_await tcp_stream.async_connect(*endpoints, kNoThrow); ec) {
    co_return io_failure(deadline, ec, "could not connect to", url);
  }
  if (!url.tls()) {
    auto out = co_await talk(tcp_stream, req, url, options, deadline);
    beast::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return out;
  }

  auto context = tls::make_client_context();
  if (!context) co_return context.error();
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *context);
  if (auto prepared = tls::prepare_client_connection(stream.native_handle(), url.host); !prepared) {
    co_return prepared.error();
  }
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
  // us up. The socket closes with the stream.
  co_return out;
}

// ---------------------------------------------------------------------------------------------------------
// Body text

enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

constexpr char32_t kReplacement = 0xfffd;

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, (u >= 0xd800 && u <= 0xdfff) ? kReplacement : u);
  }
  if (i < bytes.size()) append_utf8(out, kReplacement);  // a lone trailing byte
  return out;
}

std::string decode_windows_1252(std::string_view bytes) {
  static constexpr char16_t kHigh[32] = {
      0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
      0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, (b >= 0x80 && b < 0xa0) ? kHigh[b - 0x80] : b);
  }
  return out;
}

// WHATWG encoding labels of the encodings we decode; other labels fall back to UTF-8.
std::optional<Charset> charset_for_label(std::string_view label) {
  const std::string name = to_lower(label);
  for (std::string_view l : {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}) {
    if (name == l) return Charset::Utf8;
  }
  for (std::string_view l : {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}) {
    if (name == l) return Charset::Utf16Le;
  }
  for (std::string_view l : {"unicodefffe", "utf-16be"}) {
    if (name == l) return Charset::Utf16Be;
  }
  for (std::string_view l : {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                             "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                             "us-ascii", "windows-1252", "x-cp1252"}) {
    if (name == l) return Charset::Windows1252;
  }
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view param = trim_ascii(content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ascii(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    start = end;
  }
  return std::nullopt;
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

bool is_timed_out(const Error& error) { return error.message == kTimedOut; }

const std::error_category& http_error_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "http"; }
    std::string message(int value) const override {
      switch (static_cast<HttpError>(value)) {
        case HttpError::BodyTooLarge: return "reply body too large";
        case HttpError::BodyReadFailed: return "reply body read failed";
      }
      return "http error";
    }
  };
  static const Category category;
  return category;
}

boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest req, HttpOptions options) {
  auto url = parse_url(req.url);
  if (!url) co_return url.error();
  if (auto valid = validate_headers(req.headers); !valid) co_return valid.error();
  const Deadline deadline = options.deadline ? Deadline(Clock::now() + *options.deadline) : std::nullopt;

  for (std::size_t followed = 0;; ++followed) {
    auto reply = co_await exchange(req, *url, options, deadline);
    if (!reply || options.redirects == RedirectPolicy::None || !is_redirect(reply->status)) co_return reply;
    const auto location = reply->header("Location");
    if (!location) co_return reply;
    if (followed >= options.max_redirects) {
      co_return make_error(fmt::format("too many redirects (more than {}) from {}", options.max_redirects, url->origin()));
    }
    auto next = resolve_location(*url, *location);
    if (!next) co_return make_error(fmt::format("bad redirect from {}: {}", url->origin(), next.error_message()));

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

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.substr(0, 3) == "\xef\xbb\xbf") return platform::to_utf8_lossy(body.substr(3));
  if (body.substr(0, 2) == "\xff\xfe") return decode_utf16(body.substr(2), true);
  if (body.substr(0, 2) == "\xfe\xff") return decode_utf16(body.substr(2), false);
  Charset charset = Charset::Utf8;
  if (content_type) {
    if (auto label = charset_parameter(*content_type)) charset = charset_for_label(*label).value_or(Charset::Utf8);
  }
  switch (charset) {
    case Charset::Utf16Le: return decode_utf16(body, true);
    case Charset::Utf16Be: return decode_utf16(body, false);
    case Charset::Windows1252: return decode_windows_1252(body);
    case Charset::Utf8: break;
  }
  return platform::to_utf8_lossy(body);
}

std::string HttpResponse::text() const { return decode_body_text(body, header("Content-Type")); }

std::string_view reason_phrase(unsigned status) {
  const auto known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) return {};
  return bhttp::obsolete_reason(known);
}

std::string status_with_reason(unsigned status) {
  const std::string_view reason = reason_phrase(status);
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace tarquen::http
