// Every outgoing TLS connection of the agent goes through the HTTPS client (login, cloud calls, bundle
// download, registry token calls) or the WebSocket client (broker link, log channels, tunnel). Both must
// end the handshake with a server whose certificate is not trusted or names another host, before a
// single byte of the request (which carries secrets and tokens) is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "platform/http_client.hpp"
#include "platform/ws_client.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tarquen {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

// A TLS server on 127.0.0.1 for one connection, with the given identity. It records what the client sends
// after the handshake and answers it with a small HTTP reply.
class TlsPeer {
 public:
  explicit TlsPeer(const test::KeyAndCertificate& identity)
      : ssl_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ssl_.use_certificate_chain(asio::buffer(identity.certificate_pem));
    ssl_.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), ssl_);
      stream_->async_handshake(asio::ssl::stream_base::server, [this](boost::system::error_code ec) {
        if (ec) return;
        handshaken_ = true;
        read();
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsPeer() {
    io_.stop();
    thread_.join();
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool handshaken() const { return handshaken_; }
  std::string received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void read() {
    stream_->async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      {
        const std::lock_guard lock(mutex_);
        received_.append(chunk_, n);
        if (received_.find("\r\n\r\n") == std::string::npos) return read();
      }
      asio::async_write(*stream_, asio::buffer(kReply), [](boost::system::error_code, std::size_t) {});
    });
  }

  static constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
  char chunk_[4096];
  std::atomic<bool> handshaken_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

constexpr std::string_view kSecret = "SECRET-9f3c";
// Only loopback is reachable: by its address (checked against the certificate's IP entries) and by its
// name (checked against the DNS entries).
const std::string kHosts[] = {"127.0.0.1", "localhost"};

// The outcome of one attempt: the error text, empty when it succeeded.
struct Attempt {
  const char* name;
  std::function<std::string(const std::string& host, std::uint16_t port)> run;
};

const Attempt kClients[] = {
    {"https",
     [](const std::string& host, std::uint16_t port) {
       http::HttpRequest request;
       request.method = "POST";
       request.url = "https://" + host + ":" + std::to_string(port) + "/agent/login";
       request.headers.push_back({"Authorization", "Bearer " + std::string(kSecret)});
       request.body = std::string(kSecret);
       auto reply = test::run_async(http::request(std::move(request)));
       return reply ? std::string() : reply.error_message();
     }},
    {"wss",
     [](const std::string& host, std::uint16_t port) {
       auto opened = test::run_async(ws::Connection::open("wss://" + host + ":" + std::to_string(port) +
                                                          "/ws/consumer?token=" + std::string(kSecret)));
       return opened ? std::string() : opened.error_message();
     }},
};

TEST(TlsRefusal, UntrustedAndWrongHostCertificatesEndTheHandshakeBeforeAnyRequestByte) {
  struct Server {
    const char* name;
    const test::KeyAndCertificate& identity;
  };
  const Server servers[] = {
      {"signed by a CA in no trust store", test::TestCa::untrusted_server()},
      {"trusted, for another host name", test::TestCa::instance().other_host_server()},
  };
  for (const Attempt& client : kClients) {
    for (const Server& server : servers) {
      for (const std::string& host : kHosts) {
        SCOPED_TRACE(std::string(client.name) + " to " + host + ", certificate " + server.name);
        TlsPeer peer(server.identity);
        const std::string error = client.run(host, peer.port());
        EXPECT_THAT(error, HasSubstr("certificate verify failed"));
        EXPECT_THAT(error, Not(HasSubstr(kSecret)));
        EXPECT_FALSE(peer.handshaken());
        EXPECT_EQ(peer.received(), "");
      }
    }
  }
}

// The same peer with the trusted loopback certificate does get the request, so the refusals above are
// the clients' doing.
TEST(TlsRefusal, TheTrustedLoopbackCertificateIsAccepted) {
  for (const Attempt& client : kClients) {
    for (const std::string& host : kHosts) {
      SCOPED_TRACE(std::string(client.name) + " to " + host);
      TlsPeer peer(test::TestCa::instance().server());
      const std::string error = client.run(host, peer.port());
      EXPECT_THAT(error, Not(HasSubstr("certificate")));
      EXPECT_TRUE(peer.handshaken());
      EXPECT_THAT(peer.received(), HasSubstr(kSecret));
    }
  }
}

}  // namespace
}  // namespace tarquen
