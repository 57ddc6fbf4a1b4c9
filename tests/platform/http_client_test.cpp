#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/connection_pool.hpp"
#include "platform/text.hpp"
#include "support/fake_cloud.hpp"

namespace tarquen::http {
namespace {

using test::FakeCloud;
using test::RecordedRequest;
using test::ScriptedReply;
using namespace std::chrono_literals;

Result<HttpResponse> send(HttpRequest req, HttpOptions options = {}) {
  return test::run_async(request(std::move(req), options));
}

std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& h : request.headers) names.push_back(h.name);
  return names;
}

TEST(HttpClient, SendsHeadersInOrderAndReturnsTheWholeReply) {
  FakeCloud cloud;
  cloud.route(
      "POST", "/agent/authenticate",
      ScriptedReply{202, "Taken", {{"X-One", "1"}, {"Content-Type", "application/json"}}, R"({"a":1})"});

  auto reply =
      send({"POST",
            cloud.base_url() + "/agent/authenticate?x=1",
            {{"content-type", "application/json"}, {"accept", "application/json"}, {"Agent-Id", "id"}},
            std::string("{\"k\":\"\xc3\xa9\\n\"}")});

  ASSERT_TRUE(reply) << reply.error_message();
  EXPECT_EQ(reply->status, 202u);
  EXPECT_EQ(reply->reason, "Taken");
  EXPECT_EQ(reply->header("x-one"), "1");
  EXPECT_EQ(reply->body, R"({"a":1})");

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/agent/authenticate?x=1");
  EXPECT_EQ(sent.body, "{\"k\":\"\xc3\xa9\\n\"}");
  EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(cloud.port()));
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
  const std::vector<std::string> expected{"Host", "content-type", "accept", "Agent-Id", "Content-Length"};
  EXPECT_EQ(header_names(sent), expected);
}

TEST(HttpClient, ReadsChunkedRepliesAndPlainHttp) {
  for (auto transport : {FakeCloud::Transport::Https, FakeCloud::Transport::Http}) {
    FakeCloud cloud(transport);
    ScriptedReply chunked = ScriptedReply::text(200, std::string(100000, 'z') + "end");
    chunked.chunked = true;
    cloud.route("GET", "/big", chunked);

    auto reply = send({"GET", cloud.base_url() + "/big"});

    ASSERT_TRUE(reply) << reply.error_message();
    EXPECT_EQ(reply->body.size(), 100003u);
    EXPECT_EQ(reply->body.substr(99998), "zzend");
    EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
    // A GET without a body announces none.
    EXPECT_FALSE(cloud.requests().at(0).header("Content-Length"));
  }
}

TEST(HttpClient, ReachesAServiceByAddressAndByName) {
  // An address is connected to as it stands; a name goes through the resolver.
  FakeCloud service(FakeCloud::Transport::Http);
  service.route("GET", "/ping", ScriptedReply::text(200, "pong"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto reply = send({"GET", "http://" + host + ":" + std::to_string(service.port()) + "/ping"});
    ASSERT_TRUE(reply) << host << ": " << reply.error_message();
    EXPECT_EQ(reply->body, "pong") << host;
  }
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST(HttpClient, RefusesAServerOutsideTheTrustStore) {
  FakeCloud cloud(FakeCloud::Transport::UntrustedHttps);
  auto reply = send({"GET", cloud.base_url() + "/x"});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error_message().find("certificate verify failed"), std::string::npos)
      << reply.error_message();
  EXPECT_FALSE(is_timed_out(reply.error()));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(HttpClient, DeadlineCoversAReplyThatNeverComes) {
  FakeCloud cloud;
  cloud.route("GET", "/slow", ScriptedReply::silence());
  HttpOptions options;
  // Long enough for the request to reach the cloud first on a loaded machine.
  options.deadline = 2s;
  auto reply = send({"GET", cloud.base_url() + "/slow"}, options);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(is_timed_out(reply.error())) << reply.error_message();
  EXPECT_EQ(cloud.requests().size(), 1u);
}

// A plain-HTTP peer on 127.0.0.1 for one request: it answers with `head`, then writes `pieces` with
// `gap` between them, then keeps the connection open without a word until it is destroyed.
class PacedPeer {
 public:
  PacedPeer(std::string head, std::vector<std::string> pieces, std::chrono::milliseconds gap)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, head = std::move(head), pieces = std::move(pieces), gap] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::streambuf request;
      boost::asio::read_until(socket, request, "\r\n\r\n", ec);
      boost::asio::write(socket, boost::asio::buffer(head), ec);
      for (const auto& piece : pieces) {
        std::this_thread::sleep_for(gap);
        boost::asio::write(socket, boost::asio::buffer(piece), ec);
      }
      while (!done_) std::this_thread::sleep_for(10ms);
    });
  }
  ~PacedPeer() {
    done_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/b";
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// The idle bound counts from the last data received, not from the start: a slow but steady body arrives
// whole, a peer that falls silent before the headers or in the middle of the body is given up.
TEST(HttpClient, IdleTimeoutEndsOnlyASilentPeer) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> pieces;
    bool headers_arrive;
    bool body_arrives;
  };
  const std::string head8 = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n";
  const std::vector<Case> cases{
      {"steady trickle", head8, {"a", "b", "c", "d", "e", "f", "g", "h"}, true, true},
      {"silent after half the body", head8, {"abcd"}, true, false},
      {"silent before the headers", "", {}, false, false},
      {"status line and headers trickled",
       "",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 8\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n", "\r\n",
        "abcdefgh"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedPeer peer(c.head, c.pieces, 60ms);
    HttpOptions options;
    options.idle_timeout = 300ms;

    auto reply = send({"GET", peer.url()}, options);

    if (!c.headers_arrive) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(is_timed_out(reply.error())) << reply.error_message();
      continue;
    }
    ASSERT_TRUE(reply) << reply.error_message();
    if (c.body_arrives) {
      EXPECT_FALSE(reply->body_error) << reply->body_error->message;
      EXPECT_EQ(reply->body, "abcdefgh");
    } else {
      ASSERT_TRUE(reply->body_error);
      EXPECT_TRUE(is_timed_out(*reply->body_error)) << reply->body_error->message;
    }
  }
}

// This process's virtual size in kB.
long virtual_size_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

// A body takes memory as it arrives: a length the reply only announces is neither told to body_room nor
// reserved, so a peer that announces a gigabyte and sends a byte costs a byte.
TEST(HttpClient, ABodyTakesMemoryAsItArrivesNotAsItIsAnnounced) {
  PacedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", {"x"}, 20ms);
  HttpOptions options;
  options.idle_timeout = 300ms;
  options.max_body_size = std::size_t{2} << 30;
  std::size_t told = 0;
  long grown_kb = 0;
  const long before_kb = virtual_size_kb();
  HttpRequest req{"GET", peer.url()};
  req.body_room = [&](std::size_t bytes) -> boost::asio::awaitable<void> {
    told += bytes;
    grown_kb = std::max(grown_kb, virtual_size_kb() - before_kb);
    co_return;
  };

  auto reply = send(std::move(req), options);

  ASSERT_TRUE(reply) << reply.error_message();
  ASSERT_TRUE(reply->body_error);  // the peer fell silent after its byte
  EXPECT_TRUE(is_timed_out(*reply->body_error)) << reply->body_error->message;
  EXPECT_EQ(told, 1u);
  EXPECT_LT(grown_kb, 256 * 1024) << "far below the gigabyte announced";
}

// A caller can have a body's memory back before the body is whole: a stop ends the reading, between two
// reads or during one that waits for a peer that sends nothing more, and the reply tells so.
TEST(HttpClient, AStoppedBodyEndsItsReadingAtOnce) {
  for (const bool from_another_thread : {false, true}) {
    SCOPED_TRACE(from_another_thread ? "while a read waits" : "between reads");
    PacedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", {"x"}, 20ms);
    HttpOptions options;
    options.idle_timeout = 60s;  // only a stop that fails to end the read meets it
    auto stop = std::make_shared<BodyStop>();
    std::thread stopper;
    HttpRequest req{"GET", peer.url()};
    req.body_stop = stop;
    req.body_room = [&](std::size_t) -> boost::asio::awaitable<void> {
      if (!from_another_thread) {
        stop->stop();
      } else if (!stopper.joinable()) {
        // Stops once the client has gone back to reading, which this hook comes before.
        stopper = std::thread([stop] {
          std::this_thread::sleep_for(50ms);
          stop->stop();
        });
      }
      co_return;
    };

    const auto started = std::chrono::steady_clock::now();
    auto reply = send(std::move(req), options);
    if (stopper.joinable()) stopper.join();

    ASSERT_TRUE(reply) << reply.error_message();
    EXPECT_EQ(reply->status, 200u);
    ASSERT_TRUE(reply->body_error);
    EXPECT_EQ(reply->body_error->code, HttpError::BodyReadFailed);
    EXPECT_NE(reply->body_error->message.find("was stopped"), std::string::npos)
        << reply->body_error->message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, options.idle_timeout.value());
  }
}

TEST(HttpClient, ConnectionFailureNamesTheOriginButNeverThePathOrHeaders) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();  // nothing listens there any more

  auto reply = send(
      {"GET", "http://127.0.0.1:" + std::to_string(port) + "/p?token=tok123", {{"Agent-Secret", "sec456"}}});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(is_timed_out(reply.error()));
  EXPECT_NE(reply.error_message().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  for (const char* secret : {"tok123", "sec456", "/p"}) {
    EXPECT_EQ(reply.error_message().find(secret), std::string::npos) << reply.error_message();
  }
}

TEST(HttpClient, RefusesHeadersWithControlCharactersBeforeConnecting) {
  FakeCloud cloud;
  const std::vector<Header> bad{
      {"Agent-Secret", "a\r\nX-Injected: 1"},
      {"Agent-Secret", "line\nbreak"},
      {"Agent-Secret", std::string("nul\0byte", 8)},
      {"Bad\rName", "v"},
      {"", "v"},
  };
  for (const auto& header : bad) {
    auto reply = send({"GET", cloud.base_url() + "/x", {{"accept", "application/json"}, header}});
    ASSERT_FALSE(reply) << header.name;
    EXPECT_EQ(reply.error_message().find("X-Injected"), std::string::npos);
  }
  EXPECT_TRUE(cloud.requests().empty());
}

// A body that fails after the headers arrived is the reply's failure, not the request's: the status
// survives so that callers can tell it from a request that got no answer.
TEST(HttpClient, BodyFailureKeepsTheStatusAndHeaders) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::size_t max_body_size;
    std::string error;  // part of the body error
  };
  const std::vector<Case> cases{
      {"cut off at 200", ScriptedReply::cut(200, R"({"programs":[]})"), 4096,
       "could not read the reply body from"},
      {"cut off at 503", ScriptedReply::cut(503, "busy, come back later"), 4096,
       "could not read the reply body from"},
      {"larger than the limit", ScriptedReply::text(200, std::string(5000, 'x')), 4096,
       "larger than 4096 bytes"},
  };
  for (auto transport : {FakeCloud::Transport::Https, FakeCloud::Transport::Http}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeCloud cloud(transport);
      cloud.route("GET", "/x", c.reply);
      HttpOptions options;
      options.max_body_size = c.max_body_size;

      auto reply = send({"GET", cloud.base_url() + "/x"}, options);

      ASSERT_TRUE(reply) << reply.error_message();
      EXPECT_EQ(reply->status, c.reply.status);
      EXPECT_EQ(reply->header("Content-Type"), c.reply.headers.at(0).value);
      ASSERT_TRUE(reply->body_error);
      EXPECT_NE(reply->body_error->message.find(c.error), std::string::npos) << reply->body_error->message;
      EXPECT_NE(reply->body_error->message.find(cloud.base_url()), std::string::npos)
          << reply->body_error->message;
      EXPECT_FALSE(is_timed_out(*reply->body_error));
      EXPECT_EQ(reply->body, "");
    }
  }
}

TEST(HttpClient, CompleteBodiesCarryNoBodyError) {
  FakeCloud cloud;
  cloud.route("GET", "/empty", ScriptedReply::text(204, ""));
  cloud.route("GET", "/full", ScriptedReply::text(200, "all of it"));
  for (const char* path : {"/empty", "/full"}) {
    auto reply = send({"GET", cloud.base_url() + path});
    ASSERT_TRUE(reply) << reply.error_message();
    EXPECT_FALSE(reply->body_error) << path;
  }
  auto head = send({"HEAD", cloud.base_url() + "/full"});
  ASSERT_TRUE(head) << head.error_message();
  EXPECT_FALSE(head->body_error);
  EXPECT_EQ(head->body, "");
}

// A plain-HTTP peer on 127.0.0.1 for one request: it answers with `head`, then sends `filler` over and
// over until `limit` bytes in all have gone out or the client ends the connection, and then closes it.
class EndlessPeer {
 public:
  EndlessPeer(std::string head, std::string_view filler, std::size_t limit)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    std::string block;
    while (!filler.empty() && block.size() < 64 * 1024) block += filler;
    thread_ = std::thread([this, head = std::move(head), block = std::move(block), limit] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::streambuf request;
      boost::asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) return;
      // Plain sends with a time-out of their own: a client that stops reading without closing fails
      // the test instead of holding it.
      const timeval patience{30, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      std::string_view pending = head;
      while (sent_ < limit) {
        if (pending.empty()) pending = std::string_view(block).substr(0, limit - sent_);
        const ssize_t n = ::send(socket.native_handle(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          send_error_ = errno;
          return;
        }
        sent_ += static_cast<std::size_t>(n);
        pending.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  ~EndlessPeer() { finish(); }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/b";
  }

  // Waits until the peer has stopped sending.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t sent() const { return sent_; }
  // The client ended the connection while the peer was still sending.
  bool ended_by_client() const { return send_error_ == EPIPE || send_error_ == ECONNRESET; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::size_t sent_ = 0;
  int send_error_ = 0;
  std::thread thread_;
};

// A head, chunk-size line, chunk extension or trailer that never ends counts against the bound of a
// reply's head, for every client alike: the read fails long before the peer runs out of bytes, and the
// connection is ended. The same framing, long but ended within the bound, is read whole.
TEST(HttpClient, ReplyFramingThatNeverEndsIsGivenUpWithinItsBound) {
  constexpr std::size_t kPeerSends = 64 * 1024 * 1024;
  // Far below what the peer would send, far above the bound itself plus what the kernel may hold.
  constexpr std::size_t kGivenUpBefore = 16 * 1024 * 1024;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    bool head_arrives;
  };
  const std::vector<Case> cases{
      {"status line", "HTTP/1.1 200 ", "OK", false},
      {"header", "HTTP/1.1 200 OK\r\nX-Endless: ", "a", false},
      {"header fields", "HTTP/1.1 200 OK\r\n", "X-More: 1\r\n", false},
      {"chunk-size line", chunked, "0", true},
      {"chunk extension", chunked + "5;name=", "x", true},
      {"chunk extensions", chunked + "5", ";a=b", true},
      {"trailer", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", "t", true},
      {"trailer fields", chunked + "5\r\nhello\r\n0\r\n", "X-Trailer: t\r\n", true},
      // Each extension ends within the bound, but the chunks carry a byte of body for every 40,000 of it.
      {"chunks that are mostly extension", chunked,
       "1;" + std::string(20000, 'e') + "=" + std::string(20000, 'v') + "\r\nx\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessPeer peer(c.head, c.filler, kPeerSends);

    auto reply = send({"GET", peer.url()});
    peer.finish();

    EXPECT_LT(peer.sent(), kGivenUpBefore);
    EXPECT_TRUE(peer.ended_by_client());
    const Error* failure = nullptr;
    if (c.head_arrives) {
      ASSERT_TRUE(reply) << reply.error_message();
      EXPECT_EQ(reply->status, 200u);
      EXPECT_EQ(reply->body, "");
      ASSERT_TRUE(reply->body_error);
      failure = &*reply->body_error;
    } else {
      ASSERT_FALSE(reply);
      failure = &reply.error();
    }
    EXPECT_EQ(failure->code, HttpError::FramingTooLarge) << failure->message;
    EXPECT_NE(failure->message.find("http://127.0.0.1:"), std::string::npos) << failure->message;
  }

  // Long framing that ends within the bound is no failure.
  const std::string long_extension = ";" + std::string(30000, 'e') + "=" + std::string(30000, 'v');
  const std::string whole =
      chunked + "5" + long_extension + "\r\nhello\r\n0\r\nX-Trailer: " + std::string(60000, 't') + "\r\n\r\n";
  EndlessPeer peer(whole, "", whole.size());
  auto reply = send({"GET", peer.url()});
  ASSERT_TRUE(reply) << reply.error_message();
  EXPECT_FALSE(reply->body_error) << reply->body_error->message;
  EXPECT_EQ(reply->body, "hello");
}

// Connection pool ---------------------------------------------------------------------------------------

// Both ends of a connected pair: the pool's end and the end that plays the service.
struct SocketPair {
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ours = ends[0];
    peer = ends[1];
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
  // Whether the pool's end has been closed, as the service sees it (a reset when it closed unread bytes).
  bool dropped() const {
    char byte;
    const ssize_t n = ::recv(peer, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  int ours = -1;
  int peer = -1;
};

TEST(ConnectionPool, KeepsTheNewestWithinItsBounds) {
  ConnectionPool pool(PoolLimits{.per_origin = 2, .total = 3, .idle_expiry = std::chrono::hours(1)});
  std::vector<SocketPair> a(3);
  std::vector<SocketPair> b(2);
  for (auto& pair : a) pool.put("http://a:80", IdleSocket(pair.ours, AF_UNIX));
  // Over the bound of an origin: its oldest goes.
  EXPECT_EQ(pool.idle(), 2u);
  EXPECT_TRUE(a[0].dropped());
  for (auto& pair : b) pool.put("http://b:80", IdleSocket(pair.ours, AF_UNIX));
  // Over the bound of the pool: the oldest of all goes, whatever its origin.
  EXPECT_EQ(pool.idle(), 3u);
  EXPECT_TRUE(a[1].dropped());
  EXPECT_FALSE(a[2].dropped());
  EXPECT_FALSE(b[0].dropped());

  auto newest_b = pool.take("http://b:80");
  ASSERT_TRUE(newest_b);
  EXPECT_EQ(newest_b->descriptor(), b[1].ours);
  auto only_a = pool.take("http://a:80");
  ASSERT_TRUE(only_a);
  EXPECT_EQ(only_a->descriptor(), a[2].ours);
  EXPECT_FALSE(pool.take("http://a:80"));
  EXPECT_FALSE(pool.take("http://c:80"));
  EXPECT_EQ(pool.idle(), 1u);
}

// A connection is handed out only while it lies open and quiet; any other is closed, and the next one
// of the origin is tried.
TEST(ConnectionPool, HandsOutOnlyLiveConnections) {
  struct Case {
    const char* name;
    std::function<void(SocketPair&)> meanwhile;  // done by the service to the newer connection
    bool newer_handed_out;
  };
  const std::vector<Case> cases{
      {"open and quiet", [](SocketPair&) {}, true},
      {"closed by the service", [](SocketPair& pair) { pair.close_peer(); }, false},
      {"unasked bytes from the service", [](SocketPair& pair) { EXPECT_EQ(::write(pair.peer, "x", 1), 1); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPool pool;
    SocketPair older;
    SocketPair newer;
    pool.put("http://a:80", IdleSocket(older.ours, AF_UNIX));
    pool.put("http://a:80", IdleSocket(newer.ours, AF_UNIX));
    c.meanwhile(newer);

    auto taken = pool.take("http://a:80");

    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->descriptor(), c.newer_handed_out ? newer.ours : older.ours);
    if (!c.newer_handed_out && newer.peer >= 0) {
      EXPECT_TRUE(newer.dropped());
    }
  }
  // Past the expiry, nothing is handed out and everything is closed.
  ConnectionPool pool(PoolLimits{.idle_expiry = std::chrono::steady_clock::duration::zero()});
  SocketPair pair;
  pool.put("http://a:80", IdleSocket(pair.ours, AF_UNIX));
  EXPECT_FALSE(pool.take("http://a:80"));
  EXPECT_TRUE(pair.dropped());
  EXPECT_EQ(pool.idle(), 0u);
}

// A plain-HTTP service on 127.0.0.1 that keeps its connections open and answers each request as the
// test's script says for the connection's number (in order of accept) and the request's number on it.
class ScriptedService {
 public:
  using tcp = boost::asio::ip::tcp;
  enum class Then { KeepOpen, Close, CloseUnanswered, ResetUnanswered };
  struct Answer {
    std::string bytes;
    Then then = Then::KeepOpen;
  };
  using Script = std::function<Answer(std::size_t connection, std::size_t request)>;

  explicit ScriptedService(Script script)
      : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedService() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return sockets_.size();
  }
  std::size_t closed() const { return closed_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (std::size_t number = 0;; ++number) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (stopping_ || ec) return;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket, number] { serve(*socket, number); });
    }
  }

  void serve(tcp::socket& socket, std::size_t connection) {
    boost::asio::streambuf buffer;
    for (std::size_t number = 0;; ++number) {
      boost::system::error_code ec;
      const std::size_t head = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) return;
      const std::string head_text(
          boost::asio::buffers_begin(buffer.data()),
          boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head));
      std::size_t length = 0;
      const std::string lower = platform::ascii_lower(head_text);
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 17));
      }
      if (buffer.size() < head + length) {
        boost::asio::read(socket, buffer, boost::asio::transfer_exactly(head + length - buffer.size()), ec);
        if (ec) return;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(
            boost::asio::buffers_begin(buffer.data()),
            boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head + length));
      }
      buffer.consume(head + length);
      const Answer answer = script_(connection, number);
      if (answer.then == Then::ResetUnanswered) socket.set_option(tcp::socket::linger(true, 0), ec);
      if (answer.then != Then::CloseUnanswered && answer.then != Then::ResetUnanswered) {
        boost::asio::write(socket, boost::asio::buffer(answer.bytes), ec);
      }
      if (answer.then != Then::KeepOpen) {
        std::lock_guard lock(mutex_);  // the destructor shuts down the sockets still open
        socket.close(ec);
        ++closed_;
        return;
      }
    }
  }

  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> closed_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
  std::thread accept_thread_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The pool lives on across io_contexts: each call runs on one of its own.
Result<HttpResponse> send_pooled(const std::shared_ptr<ConnectionPool>& pool, HttpRequest req,
                                 HttpOptions options = {}) {
  return test::run_async(request(std::move(req), options, pool));
}

// The REST calls keep one connection per request; a pooled client keeps its plain-HTTP connections.
TEST(HttpClient, PooledClientReusesPlainHttpConnections) {
  struct Case {
    FakeCloud::Transport transport;
    bool pooled;
    std::size_t connections;
  };
  const std::vector<Case> cases{
      {FakeCloud::Transport::Http, true, 1},
      {FakeCloud::Transport::Http, false, 3},
      {FakeCloud::Transport::Https, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pooled ? "pooled " : "") +
                 (c.transport == FakeCloud::Transport::Http ? "http" : "https"));
    FakeCloud service(c.transport);
    service.route("GET", "/a", ScriptedReply::text(200, "first"));
    service.route("POST", "/b", ScriptedReply::text(201, "second"));
    auto pool = c.pooled ? std::make_shared<ConnectionPool>() : nullptr;

    for (const char* path : {"/a", "/a"}) {
      auto reply = send_pooled(pool, {"GET", service.base_url() + path});
      ASSERT_TRUE(reply) << reply.error_message();
      EXPECT_EQ(reply->body, "first");
    }
    auto posted = send_pooled(pool, {"POST", service.base_url() + "/b", {}, "data"});
    ASSERT_TRUE(posted) << posted.error_message();
    EXPECT_EQ(posted->body, "second");

    EXPECT_EQ(service.connections(), c.connections);
    for (const auto& sent : service.requests()) EXPECT_FALSE(sent.header("Connection")) << sent.target;
    if (pool) {
      EXPECT_EQ(pool->idle(), c.connections == 1 ? 1u : 0u);
    }
  }
}

// A connection goes back to the pool only after an exchange that ended cleanly, with both sides willing.
TEST(HttpClient, PooledClientDropsConnectionsThatCannotCarryAnotherRequest) {
  struct Case {
    const char* name;
    std::string reply;
    bool body_error;
  };
  const std::vector<Case> cases{
      {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok", false},
      // Given up on at the header: the body that would follow is never waited for.
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", true},
      {"chunked body over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, 'x') +
           "\r\n0\r\n\r\n",
       true},
      {"bytes past the reply", kOk + "HTTP/1.1 200 OK\r\n", false},
      {"bytes past the reply after an interim one",
       "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "HTTP/1.1 200 OK\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service([&](std::size_t, std::size_t) { return ScriptedService::Answer{c.reply}; });
    auto pool = std::make_shared<ConnectionPool>();
    HttpOptions options;
    options.max_body_size = 4096;

    for (int i = 0; i < 2; ++i) {
      auto reply = send_pooled(pool, {"GET", service.url() + "/x"}, options);
      ASSERT_TRUE(reply) << reply.error_message();
      EXPECT_EQ(reply->status, 200u);
      EXPECT_EQ(reply->body_error.has_value(), c.body_error);
    }
    EXPECT_EQ(service.connections(), 2u);
    EXPECT_EQ(pool->idle(), 0u);
  }
}

// A service may close an idle connection at any time. One found closed before use is left alone; one that
// fails before any byte of the reply carries an idempotent request once more on a new connection, and any
// other request not at all: the service may have carried it out.
TEST(HttpClient, PooledClientGetsPastConnectionsTheServiceClosed) {
  using Then = ScriptedService::Then;
  struct Case {
    const char* name;
    std::string method;
    Then second_on_first_connection;  // what the service does after reading the second request there
    bool answered;
    std::size_t requests_seen;
    std::size_t connections;
  };
  const std::vector<Case> cases{
      {"closed while idle", "POST", Then::Close, true, 2, 2},
      {"closed unanswered, GET", "GET", Then::CloseUnanswered, true, 3, 2},
      {"reset unanswered, PUT", "PUT", Then::ResetUnanswered, true, 3, 2},
      {"closed unanswered, POST", "POST", Then::CloseUnanswered, false, 2, 1},
      {"reset unanswered, PATCH", "PATCH", Then::ResetUnanswered, false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool close_while_idle = c.second_on_first_connection == Then::Close;
    ScriptedService service([&](std::size_t connection, std::size_t request) {
      if (connection == 0 && request == 0 && close_while_idle)
        return ScriptedService::Answer{kOk, Then::Close};
      if (connection == 0 && request == 1) return ScriptedService::Answer{"", c.second_on_first_connection};
      return ScriptedService::Answer{kOk};
    });
    auto pool = std::make_shared<ConnectionPool>();
    const HttpRequest req{c.method, service.url() + "/x", {}, "body"};

    auto first = send_pooled(pool, req);
    ASSERT_TRUE(first) << first.error_message();
    if (close_while_idle) {
      for (int i = 0; i < 200 && service.closed() == 0; ++i) std::this_thread::sleep_for(5ms);
    }
    auto second = send_pooled(pool, req);

    if (c.answered) {
      ASSERT_TRUE(second) << second.error_message();
      EXPECT_EQ(second->body, "ok");
    } else {
      ASSERT_FALSE(second);
      EXPECT_NE(second.error_message().find(service.url()), std::string::npos) << second.error_message();
      EXPECT_EQ(second.error_message().find("/x"), std::string::npos) << second.error_message();
    }
    EXPECT_EQ(service.requests().size(), c.requests_seen);
    EXPECT_EQ(service.connections(), c.connections);
  }
}

// Redirects ---------------------------------------------------------------------------------------------

const Headers kCredentialHeaders{{"Agent-Id", "id"},    {"Agent-ID", "id2"},
                                 {"Agent-Secret", "s"}, {"Authorization", "Bearer t"},
                                 {"X-Keep", "k"},       {"content-type", "application/json"}};

ScriptedReply redirect_to(unsigned status, std::string location) {
  return ScriptedReply{status, {}, {{"Location", std::move(location)}}, {}};
}

TEST(HttpClient, RedirectsChangeMethodAsBrowsersDo) {
  struct Case {
    unsigned status;
    std::string method;
    std::string followed_method;
    bool keeps_body;
  };
  const std::vector<Case> cases{
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {307, "POST", "POST", true}, {308, "POST", "POST", true},
      {302, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    FakeCloud cloud;
    cloud.route(c.method, "/from", redirect_to(c.status, "/to?q=1"));
    cloud.route(c.followed_method, "/to", ScriptedReply::text(200, "done"));

    auto reply = send({c.method, cloud.base_url() + "/from", kCredentialHeaders, "payload"});

    ASSERT_TRUE(reply) << reply.error_message();
    EXPECT_EQ(reply->body, "done");
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& second = requests[1];
    EXPECT_EQ(second.method, c.followed_method);
    EXPECT_EQ(second.target, "/to?q=1");
    EXPECT_EQ(second.body, c.keeps_body ? "payload" : "");
    EXPECT_EQ(second.header("content-type").has_value(), c.keeps_body);
    // Same origin: the credentials go along.
    EXPECT_EQ(second.header("Agent-Secret"), "s");
  }
}

TEST(HttpClient, RedirectToAnotherOriginOrPlainHttpDropsCredentials) {
  for (auto transport : {FakeCloud::Transport::Https, FakeCloud::Transport::Http}) {
    FakeCloud origin;
    FakeCloud elsewhere(transport);
    origin.route("GET", "/from", redirect_to(302, elsewhere.base_url() + "/to"));
    elsewhere.route("GET", "/to", ScriptedReply::text(200, "there"));

    auto reply = send({"GET", origin.base_url() + "/from", kCredentialHeaders});

    ASSERT_TRUE(reply) << reply.error_message();
    EXPECT_EQ(reply->body, "there");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    const auto sent = elsewhere.requests()[0];
    for (const char* name : {"Agent-Id", "Agent-Secret", "Authorization"})
      EXPECT_FALSE(sent.header(name)) << name;
    EXPECT_EQ(sent.header("X-Keep"), "k");
    EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(elsewhere.port()));
  }
}

TEST(HttpClient, RedirectPolicyNoneReturnsTheRedirect) {
  FakeCloud cloud;
  cloud.route("GET", "/from", redirect_to(302, "/to"));
  HttpOptions options;
  options.redirects = RedirectPolicy::None;
  auto reply = send({"GET", cloud.base_url() + "/from"}, options);
  ASSERT_TRUE(reply) << reply.error_message();
  EXPECT_EQ(reply->status, 302u);
  EXPECT_EQ(reply->header("Location"), "/to");
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST(HttpClient, StopsAfterTenRedirects) {
  FakeCloud cloud;
  cloud.route("GET", "/loop", redirect_to(302, "/loop"));
  auto reply = send({"GET", cloud.base_url() + "/loop"});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error_message().find("too many redirects"), std::string::npos);
  EXPECT_EQ(cloud.requests().size(), 11u);
}

TEST(HttpClient, StatusWithReasonPhraseFromTheRegistry) {
  const std::vector<std::pair<unsigned, std::string>> cases{
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {413, "413 Content Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {510, "510 Not Extended"},
      {511, "511 Network Authentication Required"},
      // Reserved, unassigned, or a server vendor's own: no phrase.
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(status_with_reason(status), line);
}

TEST(HttpClient, BodyTextIsDecodedWithTheNamedCharset) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  const std::string replacement = "\xef\xbf\xbd";
  const std::vector<Case> cases{
      {"no content type", "caf\xc3\xa9", std::nullopt, "caf\xc3\xa9"},
      {"no charset", "caf\xc3\xa9", "text/plain", "caf\xc3\xa9"},
      {"utf-8 with a broken sequence",
       "a\xe2\x82"
       "b",
       "text/plain; charset=utf-8", "a" + replacement + "b"},
      {"latin-1", "caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"windows-1252 euro sign",
       "\x80"
       "5",
       "text/plain; charset=windows-1252",
       "\xe2\x82\xac"
       "5"},
      {"shift_jis", "\x82\xa0", "text/plain; charset=Shift_JIS", "\xe3\x81\x82"},
      {"koi8-r", "\xc1", "text/html;charset=\"koi8-r\"", "\xd0\xb0"},
      {"utf-16le without a mark", std::string("o\0k\0", 4), "text/plain; charset=UTF-16LE", "ok"},
      {"utf-16be without a mark", std::string("\0o\0k", 4), "application/json; charset=utf-16be", "ok"},
      {"utf-16le lone surrogate keeps alignment",
       std::string("\x00\xd8"
                   "A\0",
                   4),
       "text/plain; charset=utf-16le", replacement + "A"},
      {"utf-16le odd trailing byte", std::string("A\0B", 3), "text/plain; charset=utf-16le",
       "A" + replacement},
      {"shift_jis undecodable byte",
       "a\xa0"
       "b",
       "text/plain; charset=shift_jis", "a" + replacement + "b"},
      {"unknown charset falls back to utf-8", "caf\xc3\xa9\xff", "text/plain; charset=x-no-such-thing",
       "caf\xc3\xa9" + replacement},
      {"converter options are no charset", "caf\xe9", "text/plain; charset=latin1//IGNORE",
       "caf" + replacement},
      {"utf-8 mark wins over the charset",
       "\xef\xbb\xbf"
       "caf\xc3\xa9",
       "text/plain; charset=latin1", "caf\xc3\xa9"},
      {"utf-16le mark wins", std::string("\xff\xfeo\0k\0", 6), "text/plain; charset=utf-8", "ok"},
      {"utf-16be mark wins", std::string("\xfe\xff\0o\0k", 6), std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> content_type =
        c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    EXPECT_EQ(decode_body_text(c.body, content_type), c.text);
  }
}

}  // namespace
}  // namespace tarquen::http
