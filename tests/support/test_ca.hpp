#pragma once
// A certificate authority made at test time, trusted by the agent's TLS clients through SSL_CERT_FILE
// exactly as a real CA in the system store would be.
#include <filesystem>
#include <string>

namespace tarquen::test {

struct KeyAndCertificate {
  std::string certificate_pem;  // the leaf certificate
  std::string private_key_pem;
};

class TestCa {
 public:
  // Made once per process, before main in every program that links this file. It writes a bundle of the
  // system store (/etc/ssl/certs/ca-certificates.crt) plus this CA and points SSL_CERT_FILE at it, which
  // the TLS clients read once, when their shared context is first made.
  static const TestCa& instance();

  const std::string& certificate_pem() const { return ca_.certificate_pem; }
  // A server certificate for 127.0.0.1, ::1 and localhost, signed by this CA.
  const KeyAndCertificate& server() const { return server_; }
  // A server certificate signed by this CA for "other.invalid" only: trusted, but for the wrong host.
  const KeyAndCertificate& other_host_server() const { return other_host_server_; }
  const std::filesystem::path& bundle_path() const { return bundle_path_; }

  // A server certificate for the same names, signed by a CA that is in no trust store.
  static const KeyAndCertificate& untrusted_server();

 private:
  TestCa();
  KeyAndCertificate ca_;
  KeyAndCertificate server_;
  KeyAndCertificate other_host_server_;
  std::filesystem::path bundle_path_;
};

}  // namespace tarquen::test
