/*
 * Opens a connection's stream under one deadline taken from open_timeout: it resolves the host
 * under a guard timer, connects TCP with the Beast stream's expiry set to that deadline, runs the
 * TLS handshake on the TLS variant, sets up the WebSocket stream and performs the upgrade. Every
 * error text names only the address's origin, and running past the deadline yields
 * std::errc::timed_out. Success clears the TCP expiry, so an idle connection is never cut by it
 * afterwards.
 */
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "platform/tls.hpp"
#include "platform/ws_stream.hpp"

// The opening of a connection's stream: name resolution, TCP connect, TLS and WebSocket handshakes, under
// one bound.
namespace tarquen::ws {

template <class NextLayer>
asio::awaitable<Status> StreamImpl<NextLayer>::handshake(Address address) {
  const auto deadline = Clock::now() + settings.open_timeout;
  auto fail = [&](std::string_view what, const beast::error_code& ec) {
    // Either Beast's own expiry or a passed deadline counts as a time-out: a resolve cancelled by
    // the guard reports an abort, not a timeout, and is caught by the clock check.
    if (ec == beast::error::timeout || Clock::now() >= deadline) {
      return make_error(std::make_error_code(std::errc::timed_out),
                        fmt::format("{} {} timed out", what, address.origin));
    }
    return make_error(fmt::format("{} {} failed: {}", what, address.origin, ec.message()));
  };

  // Shared with the guard: its handler may still be queued when this frame is gone.
  auto resolver = std::make_shared<tcp::resolver>(strand);
  // The resolver has no deadline of its own, so this timer cancels it when the deadline arrives.
  // Cancelling the timer afterwards runs the handler with an error, which skips the resolver's
  // cancel.
  asio::steady_timer resolve_guard(strand, deadline);
  resolve_guard.async_wait([resolver](const boost::system::error_code& ec) {
    if (!ec) resolver->cancel();
  });
  auto [resolve_ec, endpoints] =
      co_await resolver->async_resolve(address.host, std::to_string(address.port), kNoThrow);
  resolve_guard.cancel();
  if (resolve_ec) co_return fail("resolving", resolve_ec);

  auto& tcp_layer = beast::get_lowest_layer(ws_);
  // This expiry also bounds the TLS and WebSocket handshakes, which read and write through this
  // layer, until expires_never clears it.
  tcp_layer.expires_at(deadline);
  if (auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, kNoThrow); ec) {
    co_return fail("connecting to", ec);
  }
  if (settings.tcp_no_delay) {
    beast::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  }

  if constexpr (kTls) {
    auto prepared = tls::prepare_client_connection(ws_.next_layer().next_layer().native_handle(),
                                                   address.host, address.port);
    if (!prepared) co_return prepared.error();
    if (auto [ec] =
            co_await ws_.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
        ec) {
      // A TLS failure before the deadline carries the certificate verification reason when there
      // is one, and the thread's OpenSSL error queue is drained before returning.
      if (ec != beast::error::timeout && Clock::now() < deadline) {
        std::string detail = ec.message();
        if (const long verify = SSL_get_verify_result(ws_.next_layer().next_layer().native_handle());
            verify != X509_V_OK) {
          detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        }
        tls::drain_openssl_errors();
        co_return make_error(fmt::format("TLS handshake with {} failed: {}", address.origin, detail));
      }
      co_return fail("TLS handshake with", ec);
    }
  }

  // The opening is bounded by the TCP layer's deadline alone; Beast's own timers stay off so that
  // nothing closes an idle connection behind the caller's back.
  websocket::stream_base::timeout no_timers{};
  no_timers.handshake_timeout = websocket::stream_base::none();
  no_timers.idle_timeout = websocket::stream_base::none();
  no_timers.keep_alive_pings = false;
  ws_.set_option(no_timers);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  ws_.write_buffer_bytes(settings.write_buffer_size);
  ws_.auto_fragment(false);
  // Runs inside reads. Ping, Pong and Close frames all go to on_control, and a Close takes its
  // code and reason from the stream's stored reason.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        on_control(Event{EventKind::Ping, std::string(payload), 0});
        break;
      case websocket::frame_type::pong:
        on_control(Event{EventKind::Pong, std::string(payload), 0});
        break;
      case websocket::frame_type::close: {
        const auto& reason = ws_.reason();
        on_control(Event{EventKind::Close, std::string(reason.reason.data(), reason.reason.size()),
                         static_cast<std::uint16_t>(reason.code)});
        break;
      }
    }
  });

  websocket::response_type response;
  if (auto [ec] = co_await ws_.async_handshake(response, address.host_header, address.target, kNoThrow); ec) {
    // A declined upgrade with a nonzero HTTP status means the server answered with a plain
    // response, reported as WsError::Refused. Without a status, it falls through to the generic
    // failure.
    if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
      co_return make_error(
          WsError::Refused,
          fmt::format("WebSocket handshake with {} failed: the server answered {} {}", address.origin,
                      response.result_int(), std::string(response.reason())));
    }
    co_return fail("WebSocket handshake with", ec);
  }
  tcp_layer.expires_never();
  co_return Status{};
}

// Explicit instantiations, since the template is defined only in this source.
template asio::awaitable<Status> PlainStreamImpl::handshake(Address address);
template asio::awaitable<Status> TlsStreamImpl::handshake(Address address);

}  // namespace tarquen::ws
