#include "platform/tls.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

#include "platform/file.hpp"
#include "platform/text.hpp"

namespace tarquen::tls {
namespace {

namespace ssl = boost::asio::ssl;

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The newest resumable session of each "host:port". A session is only ever stored by a handshake that
// verified that host's certificate on that port, so resuming it skips nothing the key does not vouch for.
class SessionCache {
 public:
  // A copy of the session of `key`, or null. Copied under the lock, like every replacement: a stored
  // session is touched only here, so no two threads ever share one (OpenSSL's reference counts order
  // nothing that ThreadSanitizer can see, and a connection goes on changing its own session).
  SessionPtr find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    return SessionPtr(SSL_SESSION_dup(found->second.get()));
  }

  void store(const std::string& key, SessionPtr session) {
    std::lock_guard lock(mutex_);
    // The agent talks to a handful of hosts; the bound only guards against a cloud that grants channels
    // on ever new hosts.
    if (sessions_.size() >= kMaxHosts && !sessions_.contains(key)) sessions_.erase(sessions_.begin());
    sessions_[key] = std::move(session);
  }

 private:
  static constexpr std::size_t kMaxHosts = 64;
  std::mutex mutex_;
  std::map<std::string, SessionPtr> sessions_;
};

void free_session_key(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

// Process-wide and never destroyed: connections may still hold the context while the process exits, and
// freeing contexts or sessions after OpenSSL's own clean-up at exit would touch freed memory.
struct Shared {
  // The SSL ex_data slot holding a connection's session key (a std::string); negative if none was given.
  const int key_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_key);
  std::mutex mutex;
  std::shared_ptr<ssl::context> context;  // guarded by mutex
  SessionCache sessions;
};

Shared& shared() {
  static Shared* const state = new Shared;
  return *state;
}

// Called by OpenSSL for every session the server issues on a connection: once at the end of a TLS 1.2
// handshake, for each ticket after a TLS 1.3 one. The cache keeps a copy of its own and hands out copies of
// that: a session is never shared between connections, which run on several threads.
int remember_session(SSL* ssl, SSL_SESSION* session) {
  Shared& state = shared();
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, state.key_index));
  if (key == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) state.sessions.store(*key, SessionPtr(copy));
  return 0;
}

// The trust bundle (SSL_CERT_FILE, else OpenSSL's default file) read on demand. Loaded whole, its
// certificates stay parsed in the store for the life of the process, close to a megabyte of heap for the
// hundred and more of a system bundle, while the agent's few hosts need one or two of them. Here the first
// look-up notes where each subject's certificates lie in the file; a certificate is parsed when a chain asks
// for its subject, and stays in the store from then on, so the file is read again only for a new issuer.
class TrustFile {
 public:
  explicit TrustFile(std::string path) : path_(std::move(path)) {}

  // Adds the bundle's certificates named `subject` to `store`; the first of them goes to `found`.
  bool find(X509_STORE* store, const X509_NAME* subject, X509_OBJECT* found) {
    const std::string key = name_key(subject);
    if (key.empty()) return false;
    std::lock_guard lock(mutex_);
    if (!indexed_) {
      indexed_ = true;
      if (auto text = platform::read_file(path_)) {
        for_each_certificate(*text, [&](std::size_t offset, X509* cert) {
          positions_.emplace(name_key(X509_get_subject_name(cert)), offset);
        });
      }
    }
    // Another handshake may have added them while this one waited for the lock.
    if (lend_stored(store, subject, found)) return true;
    const auto [first, last] = positions_.equal_range(key);
    if (first == last) return false;
    auto text = platform::read_file(path_);
    if (!text) return false;
    for (auto it = first; it != last; ++it) {
      if (it->second >= text->size()) continue;
      for_each_certificate(
          std::string_view(*text).substr(it->second),
          [&](std::size_t, X509* cert) {
            if (name_key(X509_get_subject_name(cert)) != key) return;  // the file changed since
            // OpenSSL decodes a certificate's extensions on first use, under the certificate's own
            // lock, and every later use checks for them with a lock-free flag. Decoded here, before the
            // store's lock hands the certificate to the handshakes of other threads, they are complete
            // before any of those threads sees it, and no handshake decodes a shared certificate.
            X509_check_purpose(cert, -1, 0);
            X509_STORE_add_cert(store, cert);
          },
          1);
    }
    ERR_clear_error();
    return lend_stored(store, subject, found);
  }

 private:
  // Points `found` at the store's own certificate for `subject` without a reference of its own, as the
  // library's lookups do: the caller takes its reference from there, and the store keeps the certificate
  // for its whole life. (A reference of our own in `found` would never be released.)
  static bool lend_stored(X509_STORE* store, const X509_NAME* subject, X509_OBJECT* found) {
    if (X509_STORE_lock(store) != 1) return false;
    X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                                          const_cast<X509_NAME*>(subject));
    X509* cert = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
    const bool lent = cert != nullptr && X509_OBJECT_set1_X509(found, cert) == 1;
    X509_STORE_unlock(store);
    if (lent) X509_free(cert);  // gives back the reference set1 took; the store still holds one
    return lent;
  }

  static std::string name_key(const X509_NAME* name) {
    unsigned char* der = nullptr;
    const int size = i2d_X509_NAME(name, &der);
    if (size <= 0) return {};
    std::string key(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return key;
  }

  // Calls `visit(offset, certificate)` for the PEM certificates of `text` (at most `limit`), in order.
  template <typename Visit>
  static void for_each_certificate(std::string_view text, Visit visit, std::size_t limit = SIZE_MAX) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    std::size_t at = text.find(kBegin);
    while (at != std::string_view::npos && limit > 0) {
      const std::size_t next = text.find(kBegin, at + kBegin.size());
      const std::string_view block = text.substr(at, next == std::string_view::npos ? next : next - at);
      BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      // Reads "CERTIFICATE" and "TRUSTED CERTIFICATE" blocks alike; other blocks yield nothing.
      X509* cert = bio != nullptr ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr) : nullptr;
      if (cert != nullptr) {
        visit(at, cert);
        X509_free(cert);
        --limit;
      }
      BIO_free(bio);
      at = next;
    }
    ERR_clear_error();
  }

  const std::string path_;
  std::mutex mutex_;
  bool indexed_ = false;                               // guarded by mutex_
  std::multimap<std::string, std::size_t> positions_;  // DER subject -> offset; guarded by mutex_
};

int trust_file_new(X509_LOOKUP*) { return 1; }

void trust_file_free(X509_LOOKUP* lookup) {
  delete static_cast<TrustFile*>(X509_LOOKUP_get_method_data(lookup));
}

int trust_file_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                          X509_OBJECT* ret) {
  auto* file = static_cast<TrustFile*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || file == nullptr) return 0;
  return file->find(X509_LOOKUP_get_store(lookup), name, ret) ? 1 : 0;
}

X509_LOOKUP_METHOD* trust_file_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("tarquen trust file");
    if (made == nullptr) return made;
    X509_LOOKUP_meth_set_new_item(made, trust_file_new);
    X509_LOOKUP_meth_set_free(made, trust_file_free);
    X509_LOOKUP_meth_set_get_by_subject(made, trust_file_by_subject);
    return made;
  }();
  return method;
}

// What SSL_CTX_set_default_verify_paths gives, with the bundle file read on demand: the file of
// SSL_CERT_FILE (else OpenSSL's default), then the hashed directory of SSL_CERT_DIR (else the default).
bool add_system_trust(X509_STORE* store) {
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  std::string path = file_env != nullptr ? file_env : X509_get_default_cert_file();
  X509_LOOKUP_METHOD* method = trust_file_method();
  X509_LOOKUP* file = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (file == nullptr) return false;
  if (X509_LOOKUP_set_method_data(file, new TrustFile(std::move(path))) != 1) return false;
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  return dir != nullptr && X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) == 1;
}

Result<std::shared_ptr<ssl::context>> make_client_context(int key_index) {
  if (key_index < 0) return make_error("could not reserve TLS connection data: " + drain_openssl_errors());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (!add_system_trust(SSL_CTX_get_cert_store(native))) {
    return make_error("could not load the system trust store: " + drain_openssl_errors());
  }
  // A missing SSL_CERT_FILE is not an error for OpenSSL; it leaves an empty store, and every
  // handshake then fails verification, which is the safe outcome.
  ERR_clear_error();
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // Long-lived WebSocket connections sit idle most of the time; their record buffers go back to the
  // allocator between records instead of holding about 50 KiB each.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, remember_session);
  return ctx;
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

void mark_complete(SSL* ssl) { SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN); }

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(strip_brackets(host)), ec);
  return !ec;
}

Result<std::shared_ptr<ssl::context>> client_context() {
  Shared& state = shared();
  std::lock_guard lock(state.mutex);
  if (state.context) return state.context;
  auto made = make_client_context(state.key_index);
  if (!made) return made.error();
  state.context = std::move(*made);
  return state.context;
}

Status prepare_client_connection(SSL* ssl, std::string_view host, std::uint16_t port) {
  const std::string bare(strip_brackets(host));
  if (bare.empty()) return make_error("empty host name");
  if (is_ip_literal(bare)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) {
      return make_error("invalid IP address for verification: " + bare);
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) {
      return make_error("could not set SNI: " + drain_openssl_errors());
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, bare.c_str()) != 1) {
      return make_error("could not set the expected host name: " + drain_openssl_errors());
    }
  }

  Shared& state = shared();
  auto key = std::make_unique<std::string>(platform::ascii_lower(bare) + ":" + std::to_string(port));
  if (SessionPtr own = state.sessions.find(*key)) {
    // A session the server no longer takes only costs a full handshake.
    SSL_set_session(ssl, own.get());
  }
  // A connection prepared twice keeps one key.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, state.key_index));
  SSL_set_ex_data(ssl, state.key_index, nullptr);
  if (SSL_set_ex_data(ssl, state.key_index, key.get()) != 1) {
    return make_error("could not attach the TLS session key: " + drain_openssl_errors());
  }
  key.release();
  return {};
}

}  // namespace tarquen::tls
