#pragma once
// TLS client set-up shared by the HTTPS and secure-WebSocket clients: system trust store, peer chain and
// host-name verification, SNI, session resumption.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "platform/result.hpp"

namespace tarquen::tls {

// The one client context of the process, made at first use and kept until the process ends. It trusts the
// system store, whose bundle file is indexed at the first verification and whose certificates are parsed
// as chains need them: SSL_CERT_FILE and SSL_CERT_DIR are read by that first call, and a change to them
// later is not seen. The context verifies the peer, speaks TLS 1.2 or newer, and caches the last session of
// each host and port for resumption. Safe from any thread; after a failure the next call tries again.
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// Prepares one connection of client_context() for `host` (a name, an IPv4 literal or an IPv6 literal with
// or without brackets) and `port`: SNI for names only (RFC 6066 forbids IP literals there), the identity
// the certificate must carry (DNS name or IP address), and the last session of that host and port, so the
// handshake can resume it. Sessions the server issues on this connection replace it.
Status prepare_client_connection(SSL* ssl, std::string_view host, std::uint16_t port);

// Says that the exchange on `ssl` ended complete although no close_notify will be sent. OpenSSL takes a
// connection dropped without one for a truncated one and spoils its session for resumption.
void mark_complete(SSL* ssl);

// Whether `host` is an IPv4 or IPv6 literal (brackets allowed).
bool is_ip_literal(std::string_view host);

// The texts of OpenSSL's error queue, oldest first, joined by "; " (empties the queue).
std::string drain_openssl_errors();

}  // namespace tarquen::tls
