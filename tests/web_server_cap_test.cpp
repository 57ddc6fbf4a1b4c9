// The local web server at its connection cap: whatever the peers that hold its places do, a client that
// waits is given one within a known time, and nobody loses a place that nobody asked for.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web_server.hpp"
#include "web_server_on_socket.hpp"

namespace tarquen::web_server {
namespace {

TEST_F(WebServerOnSocket, ClosesIdleAndTricklingConnections) {
  start(WebServerSettings{.idle_timeout = std::chrono::milliseconds(200)});
  RawClient silent(port_);
  EXPECT_EQ(silent.read_to_end(), "");

  RawClient trickling(port_);
  trickling.send("GET /state HTTP/1.1\r\n");
  EXPECT_EQ(trickling.read_to_end(), "");

  // A kept-alive connection is closed once it has been idle after its answer.
  RawClient kept(port_);
  kept.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parse_reply(kept.read_to_end()).body, R"({"state":"offline"})");
  EXPECT_TRUE(wait_for_open(0));
}

TEST_F(WebServerOnSocket, AtTheCapTheConnectionThatWaitedLongestMakesRoom) {
  constexpr auto kEvictAfter = std::chrono::milliseconds(200);
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = kEvictAfter});
  RawClient first(port_);
  ASSERT_TRUE(wait_for_waiting(1));
  RawClient second(port_);
  ASSERT_TRUE(wait_for_waiting(2));
  // While nobody else asks for a place, both keep theirs however long they wait.
  std::this_thread::sleep_for(2 * kEvictAfter);
  EXPECT_EQ(server_->open_connections(), 2u);

  EXPECT_EQ(exchange("GET", "/state").status, 200u);
  EXPECT_EQ(first.read_to_end(), "");
  second.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(second.read_to_end()).status, 200u);
}

TEST_F(WebServerOnSocket, AtTheCapAConnectionWithoutARequestHeadMakesRoomFirst) {
  constexpr auto kEvictAfter = std::chrono::milliseconds(200);
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = kEvictAfter});
  RawClient with_head(port_);
  with_head.send("POST /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(wait_for_waiting(1, 1));
  RawClient without_head(port_);
  without_head.send("P");
  ASSERT_TRUE(wait_for_waiting(2, 1));
  // Both have been silent for longer than the eviction time when the next client comes; the older one
  // only waits for the body of a request whose head it has sent.
  std::this_thread::sleep_for(2 * kEvictAfter);

  EXPECT_EQ(exchange("GET", "/state").status, 200u);
  EXPECT_EQ(without_head.read_to_end(), "");
  with_head.send("hello");
  EXPECT_EQ(parse_reply(with_head.read_to_end()).body, R"({"state":"offline"})");
}

TEST_F(WebServerOnSocket, AClientBehindQueuedOneByteConnectionsIsServedAfterOneEvictionTime) {
  // At the cap, connections that sent one byte wait in the listen queue in front of a real client. By
  // the time each is taken in, its byte is older than the eviction time, so it makes room at once; were it
  // dated from its acceptance, each pair would hold the client back for another eviction time (20 s here,
  // beyond what read_to_end waits).
  constexpr std::size_t kOneByte = 40;
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = std::chrono::seconds(1)});
  std::vector<std::unique_ptr<RawClient>> one_byte;
  for (std::size_t i = 0; i < kOneByte; ++i) {
    one_byte.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(one_byte.back()->connected()) << i;
    one_byte.back()->send("G");
  }
  RawClient client(port_);
  client.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(client.read_to_end()).body, R"({"state":"offline"})");
  // The one that came last keeps its place: nobody waits for it.
  EXPECT_TRUE(wait_for_open(1));
  one_byte.clear();
  EXPECT_TRUE(wait_for_open(0));
}

TEST_F(WebServerOnSocket, AtTheCapANewClientWaitsWhileEveryConnectionIsBusy) {
  start(WebServerSettings{.max_connections = 1, .evict_idle_after = std::chrono::milliseconds(50)});
  auto held = mode_->try_lock();  // /state waits for the mode, so the request stays in hand
  ASSERT_TRUE(held.has_value());
  RawClient busy(port_);
  busy.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(wait_for_open(1));
  for (int i = 0; i < 1000 && mode_->waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(mode_->waiting(), 1u) << "the request never reached the handler";

  RawClient waiting(port_);
  waiting.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(waiting.readable_within(std::chrono::milliseconds(300)));
  EXPECT_EQ(server_->open_connections(), 1u);
  held.reset();
  EXPECT_EQ(parse_reply(busy.read_to_end()).body, R"({"state":"offline"})");
  EXPECT_EQ(parse_reply(waiting.read_to_end()).body, R"({"state":"offline"})");
}

// A peer that holds a place at the cap by what it sends, on a thread of its own, until the server closes
// its connection or the peer is dropped. None of them is ever silent for long.
class BusyPeer {
 public:
  enum class Kind {
    EndlessHead,        // a request head that never ends, a byte at a time
    TrickledRequests,   // whole requests, a byte at a time, one after the other
    PipelinedRequests,  // the same, each request's last byte sent with the next one's first
    Poller,             // a whole request at a time on a kept-alive connection
  };

  BusyPeer(std::uint16_t port, Kind kind, std::chrono::milliseconds pace)
      : client_(port), thread_([this, kind, pace] { run(kind, pace); }) {}
  ~BusyPeer() {
    stop_ = true;
    thread_.join();
  }
  BusyPeer(const BusyPeer&) = delete;
  BusyPeer& operator=(const BusyPeer&) = delete;

  // The server ended the connection.
  bool closed() const { return closed_; }

 private:
  void run(Kind kind, std::chrono::milliseconds pace) {
    const std::string request = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string stream = kind == Kind::EndlessHead ? "GET /state HTTP/1.1\r\nX-Pad: " : "";
    for (std::size_t at = 0; !stop_; ++at) {
      if (kind == Kind::Poller) {
        stream = request;
      } else if (kind == Kind::EndlessHead) {
        if (at > 0) stream = "a";
      } else {
        stream = request.substr(at % request.size(), 1);
        if (kind == Kind::PipelinedRequests && at % request.size() == request.size() - 1) {
          stream += request.front();
          ++at;
        }
      }
      client_.send(stream);
      // Answers are read as they come, so the peer sees the server end the connection.
      while (client_.readable_within(std::chrono::milliseconds(0))) {
        if (!client_.drain()) {
          closed_ = true;
          return;
        }
      }
      std::this_thread::sleep_for(pace);
    }
  }

  RawClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

TEST_F(WebServerOnSocket, AtTheCapAClientGetsAPlaceWhateverThePeersHoldingThemSend) {
  // The peers are never silent for the eviction time; each of their requests takes longer than it, or
  // comes whole, or (pipelined) is quicker than it but follows the last without a pause.
  constexpr auto kEvictAfter = std::chrono::seconds(1);
  constexpr std::size_t kCap = 2;
  struct Case {
    std::string_view name;
    BusyPeer::Kind kind;
    std::chrono::milliseconds pace;
  };
  const Case cases[] = {
      {"an endless head", BusyPeer::Kind::EndlessHead, std::chrono::milliseconds(50)},
      {"trickled requests", BusyPeer::Kind::TrickledRequests, std::chrono::milliseconds(50)},
      {"pipelined requests", BusyPeer::Kind::PipelinedRequests, std::chrono::milliseconds(10)},
      {"keep-alive pollers", BusyPeer::Kind::Poller, std::chrono::milliseconds(100)},
  };
  start(WebServerSettings{
      .idle_timeout = std::chrono::seconds(60), .max_connections = kCap, .evict_idle_after = kEvictAfter});
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<BusyPeer>> peers;
    for (std::size_t i = 0; i < kCap; ++i) {
      peers.push_back(std::make_unique<BusyPeer>(port_, c.kind, c.pace));
      ASSERT_TRUE(wait_for_open(i + 1)) << c.name;
    }
    expect_a_place_from(peers, c.name);
    peers.clear();
    ASSERT_TRUE(wait_for_open(0)) << c.name;
  }
}

TEST_F(WebServerOnSocket, AtTheCapTheConnectionIdleLongestBetweenRequestsMakesRoomAtOnce) {
  // Far beyond the test's time: only being idle between requests can make room here.
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = std::chrono::seconds(600)});
  const std::string_view request = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient older(port_);
  older.send(request);
  EXPECT_EQ(parse_reply(older.read_until(R"("})")).body, R"({"state":"offline"})");
  // Idle from when the server is done with the answer, which may be after the client has read it.
  ASSERT_TRUE(wait_for_waiting(1));
  RawClient newer(port_);
  newer.send(request);
  EXPECT_EQ(parse_reply(newer.read_until(R"("})")).body, R"({"state":"offline"})");
  ASSERT_TRUE(wait_for_waiting(2));

  EXPECT_EQ(exchange("GET", "/state").body, R"({"state":"offline"})");
  EXPECT_EQ(older.read_to_end(), "");
  newer.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(newer.read_to_end()).body, R"({"state":"offline"})");
}

// A peer whose requests queue up at the server faster than it takes their answers, on a thread of its own,
// until the server closes its connection or the peer is dropped.
class QueuingPeer {
 public:
  enum class Kind {
    Unread,    // pipelines its requests and never reads an answer
    SlowRead,  // pipelines its requests and reads their answers at 64 KB/s
    ReadAll,   // pipelines its requests and reads every answer as it comes
    OneAhead,  // one request at a time, sent with the first byte of the next
  };

  QueuingPeer(std::uint16_t port, Kind kind, std::string request, std::size_t count)
      : client_(port),
        thread_([this, kind, request = std::move(request), count] { run(kind, request, count); }) {}
  ~QueuingPeer() {
    stop_ = true;
    thread_.join();
  }
  QueuingPeer(const QueuingPeer&) = delete;
  QueuingPeer& operator=(const QueuingPeer&) = delete;

  bool closed() const { return closed_; }
  // The bytes of answers it has read.
  std::size_t received() const { return received_; }

 private:
  void run(Kind kind, const std::string& request, std::size_t count) {
    constexpr double kRate = 64 * 1024;  // bytes a second, when it reads slowly
    std::string out;
    if (kind == Kind::OneAhead) {
      out = request + request.front();
    } else {
      for (std::size_t i = 0; i < count; ++i) out += request;
    }
    std::size_t sent = 0;
    double allowance = 0;
    auto refilled = std::chrono::steady_clock::now();
    while (!stop_) {
      sent += client_.send_some(std::string_view(out).substr(sent));
      const auto now = std::chrono::steady_clock::now();
      allowance = std::min(kRate, allowance + kRate * std::chrono::duration<double>(now - refilled).count());
      refilled = now;
      std::size_t most = kind == Kind::Unread ? 0 : kind == Kind::SlowRead ? std::size_t(allowance) : 16384;
      const auto got = client_.receive_some(std::min<std::size_t>(most, 16384), std::chrono::milliseconds(5));
      if (!got) {
        closed_ = true;
        return;
      }
      allowance -= static_cast<double>(got->size());
      received_ += got->size();
      // Every "/state" answer's body, and nothing else of it, ends with "}".
      if (kind == Kind::OneAhead && got->find('}') != std::string::npos)
        out += request.substr(1) + request.front();
    }
  }

  RawClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// Takes the connection mode again and again and holds it for `hold` each time, as the online check does
// through its pause while the agent is online, so that every "/state" waits about as long for it.
class BusyMode {
 public:
  BusyMode(parts::cc::SharedConnectionMode mode, std::chrono::milliseconds hold) {
    boost::asio::co_spawn(context_, hold_again_and_again(std::move(mode), hold), boost::asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  // Returns once the last hold has ended, so nothing is left queued for the mode.
  ~BusyMode() {
    stop_ = true;
    thread_.join();
  }
  BusyMode(const BusyMode&) = delete;
  BusyMode& operator=(const BusyMode&) = delete;

 private:
  boost::asio::awaitable<void> hold_again_and_again(parts::cc::SharedConnectionMode mode,
                                                    std::chrono::milliseconds hold) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!stop_) {
      auto guard = co_await mode->lock();
      pause.expires_after(hold);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }

  std::atomic<bool> stop_{false};
  boost::asio::io_context context_;
  std::thread thread_;
};

TEST_F(WebServerOnSocket, AtTheCapAClientGetsAPlaceFromPeersWhoseRequestsWaitInLine) {
  // Every peer's next request is there before its answer has gone; their answers take a while, or the
  // peers read them slowly or never. The time a place is held answering counts as much as the time its
  // request took to arrive.
  constexpr auto kEvictAfter = std::chrono::seconds(1);
  constexpr std::size_t kCap = 2;
  const std::string script = "GET /assets/index-cd40f900.js HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string state = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string_view name;
    QueuingPeer::Kind kind;
    const std::string& request;
    std::size_t count;
    bool slow_state;
  };
  const Case cases[] = {
      {"the script, never read", QueuingPeer::Kind::Unread, script, 10'000, false},
      {"the script, read at 64 KB/s", QueuingPeer::Kind::SlowRead, script, 10'000, false},
      {"a slow /state, every answer read", QueuingPeer::Kind::ReadAll, state, 10'000, true},
      {"a slow /state, one request ahead by a byte", QueuingPeer::Kind::OneAhead, state, 1, true},
  };
  start(WebServerSettings{
      .idle_timeout = std::chrono::seconds(60), .max_connections = kCap, .evict_idle_after = kEvictAfter});
  for (const auto& c : cases) {
    std::optional<BusyMode> busy;
    if (c.slow_state) busy.emplace(mode_, std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<QueuingPeer>> peers;
    for (std::size_t i = 0; i < kCap; ++i) {
      peers.push_back(std::make_unique<QueuingPeer>(port_, c.kind, c.request, c.count));
      ASSERT_TRUE(wait_for_open(i + 1)) << c.name;
    }
    // Both peers hold their places for longer than the eviction time before the client comes.
    for (auto& peer : peers) {
      for (int i = 0; i < 1000 && c.kind != QueuingPeer::Kind::Unread && peer->received() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(kEvictAfter);
    ASSERT_EQ(server_->open_connections(), kCap) << c.name;
    expect_a_place_from(peers, c.name);
    peers.clear();
    busy.reset();
    ASSERT_TRUE(wait_for_open(0)) << c.name;
  }
}

TEST_F(WebServerOnSocket, AtTheCapEveryPlaceHeldAnsweringForTheEvictionTimeEndsItsKeepAliveAtOnce) {
  // The peers' answers wait for the connection mode, which a deployment may hold for minutes, so none of
  // them can end meanwhile. Ending their keep-alives one eviction time apart would make the last of
  // several clients waiting behind them wait one eviction time for each: every place held answering
  // that long is given up with its answer in hand.
  constexpr auto kEvictAfter = std::chrono::seconds(2);
  constexpr std::size_t kCap = 3;
  start(WebServerSettings{
      .idle_timeout = std::chrono::seconds(60), .max_connections = kCap, .evict_idle_after = kEvictAfter});
  auto mode = mode_->try_lock();
  ASSERT_TRUE(mode.has_value());
  const std::string state = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<QueuingPeer>> peers;
  for (std::size_t i = 0; i < kCap; ++i) {
    peers.push_back(std::make_unique<QueuingPeer>(port_, QueuingPeer::Kind::ReadAll, state, 100));
    ASSERT_TRUE(wait_for_open(i + 1));
  }
  std::this_thread::sleep_for(kEvictAfter);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kCap; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  // Well within one eviction time, however busy the machine: one look at the places does it.
  const auto give_up = std::chrono::steady_clock::now() + kEvictAfter / 2;
  while (server_->connection_counts().closing < kCap && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->connection_counts().closing, kCap);

  mode->unlock();
  for (auto& client : clients) EXPECT_EQ(parse_reply(client->read_to_end()).status, 200u);
  for (auto& peer : peers) {
    for (int i = 0; i < 1000 && !peer->closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(peer->closed());
  }
}

TEST_F(WebServerOnSocket, APoliteKeepAliveClientKeepsItsPlaceBesidePeersThatNeverRead) {
  constexpr auto kEvictAfter = std::chrono::milliseconds(500);
  start(WebServerSettings{
      .idle_timeout = std::chrono::seconds(60), .max_connections = 3, .evict_idle_after = kEvictAfter});
  const std::string script = "GET /assets/index-cd40f900.js HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<QueuingPeer>> peers;
  for (std::size_t i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<QueuingPeer>(port_, QueuingPeer::Kind::Unread, script, 10'000));
    ASSERT_TRUE(wait_for_open(i + 1));
  }
  BusyPeer poller(port_, BusyPeer::Kind::Poller, std::chrono::milliseconds(100));
  ASSERT_TRUE(wait_for_open(3));
  // While nobody waits for a place, nobody loses one, however long the peers hold theirs.
  std::this_thread::sleep_for(4 * kEvictAfter);
  EXPECT_EQ(server_->open_connections(), 3u);
  EXPECT_FALSE(peers[0]->closed() || peers[1]->closed() || poller.closed());

  // A client that comes takes the place of a peer whose answers pile up unread, not the poller's.
  expect_a_place_from(peers, "peers that never read");
  EXPECT_FALSE(poller.closed());
}

TEST_F(WebServerOnSocket, ABurstAboveTheCapIsServedWhole) {
  constexpr std::size_t kClients = 200;
  start();
  // Every client connects before any sends its request, so the server reaches its cap of 128 with
  // connections whose requests are still on their way.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  ASSERT_TRUE(wait_for_open(128));
  // Time for a server that would make room at the cap to do so before any request is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& client : clients) client->send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t failed = 0;
  for (auto& client : clients) {
    if (parse_reply(client->read_to_end()).body != R"({"state":"offline"})") ++failed;
  }
  EXPECT_EQ(failed, 0u);
  EXPECT_TRUE(wait_for_open(0));
}

// Restores the process's descriptor limit on the way out.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &now_);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t current() const { return now_.rlim_cur; }

 private:
  rlimit saved_{};
  rlimit now_{};
};

TEST_F(WebServerOnSocket, AThousandIdleConnectionsDoNotLockOutANewClient) {
  constexpr std::size_t kIdle = 1000;
  DescriptorLimit limit(4 * kIdle);
  ASSERT_GE(limit.current(), 2 * kIdle + 200) << "the test needs a descriptor per client and per server side";
  // Shorter than the default, still well beyond the time the idle clients take to connect.
  start(WebServerSettings{.evict_idle_after = std::chrono::seconds(2)});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const Reply reply = exchange("GET", "/state");
  EXPECT_EQ(reply.status, 200u) << reply.raw;
  EXPECT_EQ(reply.body, R"({"state":"offline"})");
  EXPECT_LE(server_->open_connections(), 128u);
  idle.clear();
  EXPECT_TRUE(wait_for_open(0));
}

}  // namespace
}  // namespace tarquen::web_server
