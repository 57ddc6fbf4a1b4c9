/*
 * Creates a certificate authority with OpenSSL at run time and signs server certificates with it.
 * It makes the authority trusted by writing the system store plus the CA certificate to a
 * per-process bundle named by SSL_CERT_FILE. Only the PEM strings outlive make_authority. A static
 * initialiser builds the instance before main.
 */
#include "support/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarquen::test {
namespace {

// This file is read if it exists; without it the bundle holds only the test CA.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// One deleter serves all three OpenSSL handle types, with the overload chosen by pointer type.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

// Turns the oldest queued OpenSSL error into text for the exception.
void check(bool ok, const char* what) {
  if (!ok) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test CA: ") + what + ": " + buf);
  }
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names both the issuer and the subject, so "hash" and "keyid" values can be computed
// from their keys; no configuration database is used.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         bool is_ca, const char* alt_names = kLoopbackNames) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version is zero-based, so 2 makes an X.509 v3 certificate, which extensions need.
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  // The counter keeps serials distinct within a process and the pid term keeps them apart between
  // processes: pid 4242's first certificate gets 1 + 4242000 = 4242001.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + static_cast<long>(::getpid()) * 1000);
  // Valid from one hour before now until seven days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tarquen tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // Without an issuer the certificate is self-signed: its issuer name is its own subject and the
  // signature below uses its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The identifier is computed from the public key set above, and a leaf's "keyid:always" reads
  // its issuer's copy of it.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // The default is localhost plus both loopback addresses; other_host_server passes a single DNS
    // name instead.
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  return bio_text(bio.get());
}

struct Authority {
  KeyAndCertificate ca;
  KeyAndCertificate server;             // for the loopback names
  KeyAndCertificate other_host_server;  // for a name that is not the loopback's
};

// A CA and the server certificates signed by it.
Authority make_authority(const char* ca_name) {
  // The CA is made first because both leaves name its certificate as issuer and are signed with
  // its key.
  KeyPtr ca_key = make_key();
  CertPtr ca = make_certificate(ca_key.get(), ca_name, nullptr, nullptr, true);
  KeyPtr server_key = make_key();
  CertPtr server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
  KeyPtr other_key = make_key();
  CertPtr other =
      make_certificate(other_key.get(), "other.invalid", ca.get(), ca_key.get(), false, "DNS:other.invalid");
  return {KeyAndCertificate{certificate_pem(ca.get()), key_pem(ca_key.get())},
          KeyAndCertificate{certificate_pem(server.get()), key_pem(server_key.get())},
          KeyAndCertificate{certificate_pem(other.get()), key_pem(other_key.get())}};
}

// The directory is named by the process id, so test programs running at once write separate
// bundles.
std::filesystem::path bundle_directory() {
  return std::filesystem::temp_directory_path() / ("tarquen-test-ca-" + std::to_string(::getpid()));
}

// Errors are ignored because this runs from atexit, where nothing can report them.
void remove_bundle_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(bundle_directory(), ignored);
}

}  // namespace

TestCa::TestCa() {
  Authority authority = make_authority("Tarquen test CA");
  ca_ = std::move(authority.ca);
  server_ = std::move(authority.server);
  other_host_server_ = std::move(authority.other_host_server);

  // The system store is copied so real CAs stay trusted; a missing final newline is added so the
  // appended PEM block starts on its own line.
  std::ostringstream system_store;
  if (std::ifstream in(kSystemBundle, std::ios::binary); in) system_store << in.rdbuf();
  std::string bundle = system_store.str();
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += ca_.certificate_pem;

  const auto directory = bundle_directory();
  std::filesystem::create_directories(directory);
  bundle_path_ = directory / "ca-bundle.pem";
  std::ofstream(bundle_path_, std::ios::binary | std::ios::trunc) << bundle;
  std::atexit(remove_bundle_directory);
  ::setenv("SSL_CERT_FILE", bundle_path_.c_str(), 1);
}

// As a function-local static, the constructor runs once, and the language makes concurrent first
// calls wait for it.
const TestCa& TestCa::instance() {
  static const TestCa ca;
  return ca;
}

// Built from a second authority whose CA certificate is dropped and never written to the bundle;
// it is made on the first call only.
const KeyAndCertificate& TestCa::untrusted_server() {
  static const KeyAndCertificate server = make_authority("Untrusted test CA").server;
  return server;
}

}  // namespace tarquen::test

namespace tarquen::test {
namespace {

// The agent's TLS clients share one context, which reads SSL_CERT_FILE when the first connection makes
// it; naming the bundle before main means no test depends on which test connected first.
[[maybe_unused]] const bool kBundleNamedBeforeMain = (TestCa::instance(), true);

}  // namespace
}  // namespace tarquen::test
