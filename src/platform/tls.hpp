#pragma once
// TLS client set-up shared by the HTTPS and secure-WebSocket clients: system trust store, peer chain and
// host-name verification, SNI.
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "platform/result.hpp"

namespace tarquen::tls {

// A client context that verifies the peer against the system store. The store is loaded through
// SSL_CTX_set_default_verify_paths, so SSL_CERT_FILE / SSL_CERT_DIR are honoured; a fresh context per
// connection picks up a changed store without a restart.
Result<boost::asio::ssl::context> make_client_context();

// Prepares one connection for `host` (a name, an IPv4 literal or an IPv6 literal with or without
// brackets): SNI for names only (RFC 6066 forbids IP literals there), and the identity the
// certificate must carry (DNS name or IP address).
Status prepare_client_connection(SSL* ssl, std::string_view host);

// Whether `host` is an IPv4 or IPv6 literal (brackets allowed).
bool is_ip_literal(std::string_view host);

// The texts of OpenSSL's error queue, oldest first, joined by "; " (empties the queue).
std::string drain_openssl_errors();

}  // namespace tarquen::tls
