/*
 * Checks that the TLS client context shared by the HTTPS and WebSocket clients keeps a session for
 * each host and port a connection used, and that first handshakes made on several threads at once
 * all verify. The handshake helper connects on its own io_context with the context returned by
 * client_context. It prepares the connection for a host the way the clients do and reports whether
 * OpenSSL resumed a session. The tests first make a real client connection, then probe with the
 * helper.
 */
#include "platform/tls.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http_client.hpp"
#include "platform/ws_client.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_async.hpp"

namespace tarquen::tls {
namespace {

namespace asio = boost::asio;
using test::FakeBroker;
using test::FakeCloud;

// resumed comes from SSL_session_reused and means something only when error is empty.
struct Handshake {
  bool resumed = false;
  std::string error;  // empty when the handshake succeeded
};

// One handshake to 127.0.0.1:`port` on the shared context, prepared for `host` as the clients prepare
// theirs.
Handshake handshake(std::string_view host, std::uint16_t port) {
  // If the shared context cannot be had, its error is returned without connecting.
  auto context = client_context();
  if (!context) return {false, context.error_message()};
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, **context);
  boost::system::error_code ec;
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {false, "connect: " + ec.message()};
  // This runs on the native SSL handle after the TCP connect and before the handshake, so what it
  // sets for host and port applies to this handshake.
  if (auto prepared = prepare_client_connection(stream.native_handle(), host, port); !prepared) {
    return {false, prepared.error_message()};
  }
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {false, "handshake: " + ec.message()};
  return {SSL_session_reused(stream.native_handle()) == 1, {}};
}

TEST(TlsSessions, AnHttpsRequestLeavesASessionForItsHostAndPortOnly) {
  FakeCloud cloud;
  FakeCloud other;
  // Both calls give the same context, which is what lets the helper see sessions left by the HTTPS
  // client.
  ASSERT_EQ(client_context().value(), client_context().value());

  auto reply = test::run_async(http::request({"GET", cloud.base_url() + "/"}));
  ASSERT_TRUE(reply) << reply.error_message();

  struct Case {
    std::string_view host;
    std::uint16_t port;
    bool resumed;
  };
  for (const Case& c : {Case{"127.0.0.1", cloud.port(), true}, Case{"localhost", cloud.port(), false},
                        Case{"127.0.0.1", other.port(), false}}) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    const Handshake done = handshake(c.host, c.port);
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(done.resumed, c.resumed);
  }
}

TEST(TlsSessions, ASecureWebSocketLeavesASessionForItsHostAndPort) {
  FakeBroker broker;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The open runs as a coroutine on io, driven by this thread; the work guard keeps run from
  // returning while idle.
  std::thread runner([&io] { io.run(); });
  auto connection =
      asio::co_spawn(io, ws::Connection::open(broker.base_url() + "/ws"), asio::use_future).get();
  EXPECT_TRUE(connection) << connection.error_message();

  const Handshake done = handshake("127.0.0.1", broker.port());
  EXPECT_EQ(done.error, "");
  EXPECT_TRUE(done.resumed);

  if (connection) connection->close();
  // Releasing the guard and stopping io lets run return, so the join cannot hang.
  work.reset();
  io.stop();
  runner.join();
}

// The trust store is shared by every connection, and its certificates are read on first use: the first
// handshakes of a process, made on several threads at once, look the same issuer up together.
TEST(TlsTrust, FirstHandshakesOnManyThreadsAtOnceAllVerify) {
  FakeCloud cloud;
  constexpr int kThreads = 8;
  std::promise<void> go;
  // Every thread waits on this one shared future, so the handshakes start as close together as
  // possible.
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<Handshake>> done;
  for (int i = 0; i < kThreads; ++i) {
    done.push_back(std::async(std::launch::async, [&cloud, started] {
      started.wait();
      return handshake("127.0.0.1", cloud.port());
    }));
  }
  go.set_value();
  for (auto& one : done) EXPECT_EQ(one.get().error, "");
}

}  // namespace
}  // namespace tarquen::tls
