#include "platform/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tarquen::tls {
namespace {

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string drain_openssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(strip_brackets(host)), ec);
  return !ec;
}

Result<boost::asio::ssl::context> make_client_context() {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return make_error("could not load the system trust store: " + drain_openssl_errors());
  }
  // A missing SSL_CERT_FILE is not an error for OpenSSL; it leaves an empty store, and every
  // handshake then fails verification, which is the safe outcome.
  ERR_clear_error();
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Status prepare_client_connection(SSL* ssl, std::string_view host) {
  const std::string bare(strip_brackets(host));
  if (bare.empty()) return make_error("empty host name");
  if (is_ip_literal(bare)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) {
      return make_error("invalid IP address for verification: " + bare);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) {
    return make_error("could not set SNI: " + drain_openssl_errors());
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, bare.c_str()) != 1) {
    return make_error("could not set the expected host name: " + drain_openssl_errors());
  }
  return {};
}

}  // namespace tarquen::tls
