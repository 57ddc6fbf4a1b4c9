#include "platform/ws_client.hpp"

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"

namespace tarquen {
namespace {

namespace asio = boost::asio;
using test::FakeBroker;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Keeps one connection open on a background thread so the test can drive it step by step.
class Client {
 public:
  template <class Make>
  auto call(Make make) {
    return asio::co_spawn(context_, make(), asio::use_future).get();
  }

  template <class Fn>
  auto run(Fn fn) {
    return call([&]() { return fn(connection_); });
  }

  ~Client() {
    run([](ws::Connection& c) -> asio::awaitable<int> {
      c.close();
      co_return 0;
    });
    guard_.reset();
    thread_.join();
  }

  Result<bool> open(const std::string& url, ws::Settings settings = {}) {
    auto opened = call([&]() { return ws::Connection::open(url, settings); });
    if (!opened) return opened.error();
    connection_ = std::move(opened).value();
    return true;
  }

  std::optional<ws::Event> next(std::optional<ws::Duration> timeout = 10s) {
    return run([&](ws::Connection& c) { return c.next_event(timeout); });
  }

  // The next event other than Ping/Pong noise.
  ws::Event next_data() {
    for (;;) {
      auto event = next();
      if (!event) return ws::Event{ws::EventKind::Error, "no event", 0};
      if (event->kind != ws::EventKind::Ping && event->kind != ws::EventKind::Pong) return *event;
    }
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::thread thread_{[this] { context_.run(); }};
  ws::Connection connection_;
};

TEST(WsClientOpen, SendsThePlainHandshakeForTheAddress) {
  for (auto transport : {FakeBroker::Transport::Tls, FakeBroker::Transport::Plain}) {
    FakeBroker broker(transport);
    Client client;
    ASSERT_TRUE(client.open(broker.base_url() + "/persistent/t/ns/topic/sub?token=a%26b&x=1"));
    ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
    const auto record = broker.connections().at(0);
    EXPECT_EQ(record.target, "/persistent/t/ns/topic/sub?token=a%26b&x=1");
    std::vector<std::string> names;
    for (const auto& header : record.headers) names.push_back(header.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                       "Sec-WebSocket-Version"));
    EXPECT_EQ(*http::find_header(record.headers, "Host"), "127.0.0.1:" + std::to_string(broker.port()));
  }
}

TEST(WsClientOpen, FailuresNameTheOriginButNeverThePathOrQuery) {
  // A port with nothing behind it: bind, note the port, close.
  std::uint16_t closed_port = 0;
  {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  FakeBroker plain(FakeBroker::Transport::Plain);
  const std::string secret_tail = "/c2c/sub?token=SECRET";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:" + std::to_string(closed_port) + secret_tail,
       "127.0.0.1:" + std::to_string(closed_port)},
      // TLS spoken to a plain server.
      {"wss://127.0.0.1:" + std::to_string(plain.port()) + secret_tail, "TLS handshake"},
      {"https://127.0.0.1:1" + secret_tail, "unsupported scheme"},
  };
  for (const auto& [url, expected] : cases) {
    Client client;
    auto opened = client.open(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_THAT(opened.error_message(), HasSubstr(expected));
    EXPECT_THAT(opened.error_message(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(opened.error_message(), Not(HasSubstr("/c2c")));
  }
}

TEST(WsClientOpen, AServerThatAnswersWithAStatusRefusesWithItsCode) {
  test::FakeCloud cloud(test::FakeCloud::Transport::Http);  // answers 404 to what it has no route for
  Client client;
  auto opened = client.open("ws://127.0.0.1:" + std::to_string(cloud.port()) + "/x");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ws::WsError::Refused);
  EXPECT_THAT(opened.error_message(), HasSubstr("failed: the server answered 404"));
}

TEST(WsClientOpen, AServerThatNeverAnswersTheHandshakeIsBounded) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  // Listening: connections complete in the backlog and then hear nothing.
  ws::Settings settings;
  settings.open_timeout = 200ms;
  for (const std::string scheme : {"ws", "wss"}) {
    Client client;
    auto opened = client.open(
        scheme + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x", settings);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error_message(), HasSubstr("timed out")) << scheme;
  }
}

TEST(WsClientEvents, FramesAndControlFramesArriveInOrder) {
  FakeBroker broker;
  Client client;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic"));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));

  // Nothing sent yet: a read with a time-out yields nothing and leaves the connection usable.
  EXPECT_FALSE(client.next(20ms).has_value());

  ASSERT_TRUE(broker.send_text("first"));
  ASSERT_TRUE(broker.send_text("second"));
  auto first = client.next_data();
  EXPECT_EQ(first.kind, ws::EventKind::Text);
  EXPECT_EQ(first.data, "first");
  EXPECT_EQ(client.next_data().data, "second");

  // Our ping is answered by the peer's Pong, seen as an event with the same payload.
  ASSERT_TRUE(client.run([](ws::Connection& c) { return c.ping("p1"); }));
  auto pong = client.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, ws::EventKind::Pong);
  EXPECT_EQ(pong->data, "p1");

  ASSERT_TRUE(broker.close_newest());
  auto close = client.next_data();
  EXPECT_EQ(close.kind, ws::EventKind::Close);
  EXPECT_EQ(close.close_code, 1000);
  EXPECT_EQ(client.next_data().kind, ws::EventKind::End);
  // The end is sticky, and writes fail.
  EXPECT_EQ(client.next_data().kind, ws::EventKind::End);
  EXPECT_FALSE(client.run([](ws::Connection& c) { return c.ping(); }));
}

// Everything waiting is taken in one call, in order, up to the limit; the end of the stream comes
// with the events before it, and after a time-out the call yields nothing.
TEST(WsClientEvents, WaitingEventsAreTakenTogetherUpToTheLimit) {
  FakeBroker broker;
  Client client;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic"));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
  auto take = [&](std::size_t limit, std::optional<ws::Duration> timeout = 10s) {
    return client.run([&](ws::Connection& c) { return c.next_events(limit, timeout); });
  };
  EXPECT_TRUE(take(8, 20ms).empty());

  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(broker.send_text(text));
  ASSERT_TRUE(broker.close_newest());
  std::vector<ws::Event> seen;
  while (seen.empty() || seen.back().kind != ws::EventKind::End) {
    auto events = take(2);
    ASSERT_FALSE(events.empty());
    ASSERT_LE(events.size(), 2u);
    for (auto& event : events) seen.push_back(std::move(event));
  }
  std::vector<std::string> order;
  for (const auto& event : seen) order.push_back(std::string(ws::to_string(event.kind)) + ":" + event.data);
  EXPECT_EQ(order, (std::vector<std::string>{"Text:a", "Text:b", "Text:c", "Close:", "End:"}));
  EXPECT_EQ(take(8).at(0).kind, ws::EventKind::End);
}

TEST(WsClientLimits, AFrameOrMessageOverItsLimitFailsTheRead) {
  struct Case {
    const char* name;
    std::vector<std::size_t> frames;  // sizes of one text message's frames
    bool accepted;
    std::size_t max_frame = 1000;
    std::size_t max_message = 2500;
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  const ws::Settings defaults;
  const std::vector<Case> cases = {
      {"frame at the limit", {1000}, true},
      {"frame one over", {1001}, false},
      {"frames under, message at the limit", {1000, 1000, 500}, true},
      {"a later frame one over", {1000, 1001}, false},
      {"frames under, message one over", {1000, 1000, 501}, false},
      {"an empty message", {0}, true},
      {"default frame limit: 16 MiB + 1",
       {16 * kMiB + 1},
       false,
       defaults.max_frame_size,
       defaults.max_message_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(FakeBroker::Transport::Plain);
    Client client;
    ws::Settings settings;
    settings.max_frame_size = c.max_frame;
    settings.max_message_size = c.max_message;
    ASSERT_TRUE(client.open(broker.base_url() + "/topic", settings));
    ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
    std::vector<std::string> frames;
    std::string whole;
    for (const auto size : c.frames) {
      frames.emplace_back(size, static_cast<char>('a' + frames.size()));
      whole += frames.back();
    }
    // Refused frames end the connection while the broker may still be writing, so its outcome is moot.
    (void)broker.send_fragmented(frames);
    const auto event = client.next_data();
    if (c.accepted) {
      EXPECT_EQ(event.kind, ws::EventKind::Text) << event.data;
      EXPECT_EQ(event.data, whole);
    } else {
      EXPECT_EQ(event.kind, ws::EventKind::Error);
      EXPECT_THAT(event.data, HasSubstr("limit"));
    }
  }
}

TEST(WsClientEvents, APingFloodNeverGrowsTheQueuePastItsBound) {
  FakeBroker broker;
  Client client;
  ws::Settings settings;
  settings.max_queued_events = 4;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic", settings));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
  constexpr std::size_t kPings = 500;
  ASSERT_TRUE(broker.send_pings(kPings));
  ASSERT_TRUE(broker.send_text("after"));
  // Every Ping was read and answered although nobody took an event.
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.pongs_received() == kPings; }));
  std::vector<ws::Event> queued;
  while (auto event = client.next(0ms)) queued.push_back(*event);
  // The bound, plus the message read while there was still room.
  EXPECT_LE(queued.size(), settings.max_queued_events + 1);
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back().kind, ws::EventKind::Text);
  EXPECT_EQ(queued.back().data, "after");
}

TEST(WsClientEvents, PongsAreCountedOnArrivalAheadOfTheirEvents) {
  FakeBroker broker;
  Client client;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic"));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(broker.send_text("queued " + std::to_string(i)));
  ASSERT_TRUE(client.run([](ws::Connection& c) { return c.ping(); }));
  ASSERT_TRUE(client.run([](ws::Connection& c) { return c.ping(); }));
  // The Pongs wait behind three unread messages, yet they count already.
  std::uint64_t pongs = 0;
  ASSERT_TRUE(FakeBroker::wait_until([&] {
    pongs += client.connection_.take_pong_count();
    return pongs >= 2;
  }));
  EXPECT_EQ(pongs, 2u);
  EXPECT_EQ(client.connection_.take_pong_count(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.next()->data, "queued " + std::to_string(i));
  EXPECT_EQ(client.next()->kind, ws::EventKind::Pong);
}

TEST(WsClientEvents, AResetIsAnError) {
  FakeBroker broker;
  Client client;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic"));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
  ASSERT_TRUE(broker.reset_newest());
  EXPECT_EQ(client.next_data().kind, ws::EventKind::Error);
}

// The Pong to a Ping is written inside the read; when it cannot leave, the read ends with an Error that
// says so, and a plain read failure never does.
TEST(WsClientEvents, AFailedPongIsToldApartFromAFailedRead) {
  for (auto transport : {FakeBroker::Transport::Tls, FakeBroker::Transport::Plain}) {
    SCOPED_TRACE(transport == FakeBroker::Transport::Tls ? "tls" : "plain");
    FakeBroker broker(transport);
    Client client;
    ws::Settings settings;
    settings.max_queued_events = 1;
    ASSERT_TRUE(client.open(broker.base_url() + "/topic", settings));
    ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
    // A full queue holds the reader back, so the Ping is read only after the peer has reset the
    // connection, and its Pong meets the reset.
    ASSERT_TRUE(broker.send_text("fills the queue"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(broker.send_pings(1));
    ASSERT_TRUE(broker.reset_newest());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.next()->data, "fills the queue");
    const ws::Event last = client.next_data();
    EXPECT_EQ(last.kind, ws::EventKind::Error);
    EXPECT_TRUE(last.pong_failed) << last.data;
  }
  FakeBroker broker;
  Client client;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic"));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
  ASSERT_TRUE(broker.reset_newest());
  const ws::Event reset = client.next_data();
  EXPECT_EQ(reset.kind, ws::EventKind::Error);
  EXPECT_FALSE(reset.pong_failed);
}

TEST(WsClientWrites, WritesOnNoConnectionFailWithTheirCode) {
  Client client;  // never opened
  for (auto send : {+[](ws::Connection& c) { return c.send_text("x"); },
                    +[](ws::Connection& c) { return c.send_texts({"x"}); },
                    +[](ws::Connection& c) { return c.ping(); }}) {
    const Status sent = client.run(send);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, ws::WsError::NotConnected);
    EXPECT_FALSE(sent.error().is_timeout());
    EXPECT_EQ(sent.error_message(), "not connected");
  }
}

// Connections to one host resume its cached session at the same time, each on its own thread, and read
// the tickets the server sends them: each resumes from a session of its own (ThreadSanitizer watches).
TEST(WsClientOpen, ConnectionsToOneHostResumeItsSessionAtOnce) {
  FakeBroker broker;
  {
    Client first;
    ASSERT_TRUE(first.open(broker.base_url() + "/seed"));
    ASSERT_TRUE(broker.send_text("ticket"));
    EXPECT_EQ(first.next_data().data, "ticket");
  }
  constexpr std::size_t kConnections = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>());
  std::vector<std::thread> openers;
  for (auto& client : clients) {
    openers.emplace_back([&broker, &client] { EXPECT_TRUE(client->open(broker.base_url() + "/again")); });
  }
  for (auto& opener : openers) opener.join();
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.connection_count() == kConnections + 1; }));
  for (std::size_t i = 1; i <= kConnections; ++i) ASSERT_TRUE(broker.send_text_to(i, "hello"));
  for (auto& client : clients) EXPECT_EQ(client->next_data().data, "hello");
}

TEST(WsClientWrites, ConcurrentWritesAreSerialisedWhole) {
  FakeBroker broker;
  Client client;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic"));
  constexpr int kWriters = 20;
  const std::string big(300 * 1024, 'x');  // larger than the write buffer: several socket writes each
  client.run([&](ws::Connection& c) -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<Status>> pending;
    for (int i = 0; i < kWriters; ++i) {
      pending.push_back(asio::co_spawn(executor, c.send_text(std::to_string(i) + big), asio::use_future));
      pending.push_back(asio::co_spawn(executor, c.ping(), asio::use_future));
    }
    co_return 0;
  });
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.received().size() == kWriters; }));
  std::set<std::string> seen;
  for (const auto& frame : broker.received()) {
    ASSERT_EQ(frame.text.size() - frame.text.find('x'), big.size());
    seen.insert(frame.text.substr(0, frame.text.find('x')));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
}

TEST(WsClientWrites, ABatchTellsHowManyFramesWereWritten) {
  FakeBroker broker;
  Client client;
  ASSERT_TRUE(client.open(broker.base_url() + "/topic"));
  auto sent = client.run([](ws::Connection& c) { return c.send_texts_counted({"one", "two", "three"}); });
  EXPECT_TRUE(sent.status);
  EXPECT_EQ(sent.written, 3u);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.received().size() == 3; }));
  EXPECT_EQ(broker.received().at(2).text, "three");

  client.run([](ws::Connection& c) -> asio::awaitable<int> {
    c.close();
    co_return 0;
  });
  auto failed = client.run([](ws::Connection& c) { return c.send_texts_counted({"four"}); });
  EXPECT_FALSE(failed.status);
  EXPECT_EQ(failed.written, 0u);
}

// A batch bigger than what a connection gathers leaves in several writes. The Pongs that the stream
// writes by itself for Pings arriving meanwhile go between those writes, never into one: every frame
// arrives once and in order, and every Ping is answered.
TEST(WsClientWrites, LargeBatchesArriveWholeAndInOrderWhilePingsAreAnswered) {
  FakeBroker broker;
  Client client;
  ws::Settings settings;
  settings.max_queued_events = 1'000'000;  // nobody takes the Ping events here
  ASSERT_TRUE(client.open(broker.base_url() + "/topic", settings));
  constexpr std::size_t kBatches = 6;
  constexpr std::size_t kFrames = 1500;  // about 1.5 MiB a batch: more than the socket buffers take at once
  constexpr std::size_t kPings = 300;
  const std::string filler(1000, 'p');
  std::thread pinger([&] {
    for (std::size_t i = 0; i < kPings / 15; ++i) {
      broker.send_pings(15);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::size_t written = 0;
  for (std::size_t b = 0; b < kBatches; ++b) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kFrames; ++i) texts.push_back(fmt::format("{}-{:05}-{}", b, i, filler));
    auto sent = client.run([&](ws::Connection& c) { return c.send_texts_counted(std::move(texts)); });
    ASSERT_TRUE(sent.status) << sent.status.error_message();
    written += sent.written;
  }
  pinger.join();
  EXPECT_EQ(written, kBatches * kFrames);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.received().size() >= kBatches * kFrames; }));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker.pongs_received() >= kPings; }));
  const auto frames = broker.received();
  ASSERT_EQ(frames.size(), kBatches * kFrames);
  for (std::size_t n = 0; n < frames.size(); ++n) {
    ASSERT_EQ(frames[n].text, fmt::format("{}-{:05}-{}", n / kFrames, n % kFrames, filler));
  }
  EXPECT_EQ(broker.pongs_received(), kPings);
}

// The write bound is a bound on progress: a peer that takes the bytes slowly but steadily gets a frame
// that needs several bounds' time; only one that takes nothing for a whole bound loses the connection.
TEST(WsClientWrites, TheWriteBoundEndsOnlyAConnectionThatMakesNoProgress) {
  struct Case {
    const char* name;
    FakeBroker::Transport transport;
    bool batch;  // two 8 MiB text frames in one batch, else one 16 MiB binary frame
    bool dead;   // the peer reads nothing at all, else 64 KiB every 10 ms
  };
  using enum FakeBroker::Transport;
  const Case cases[] = {
      {"dead peer, one frame", Plain, false, true},         {"dead peer, a batch", Plain, true, true},
      {"slow peer, one frame", Plain, false, false},        {"slow peer, a batch", Plain, true, false},
      {"slow peer, one frame over TLS", Tls, false, false},
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(c.transport);
    if (c.dead) {
      broker.set_stalled(true);
    } else {
      broker.set_read_pace(64 * 1024, 10ms);
    }
    Client client;
    ws::Settings settings;
    settings.write_timeout = c.dead ? 300ms : 500ms;
    ASSERT_TRUE(client.open(broker.base_url() + "/topic", settings));
    const auto started = std::chrono::steady_clock::now();
    const Status sent =
        c.batch
            ? client.run([&](ws::Connection& conn) {
                return conn.send_texts(std::vector<std::string>(2, std::string(8 * kMiB, 'z')));
              })
            : client.run([](ws::Connection& conn) { return conn.send_binary(std::string(16 * kMiB, 'z')); });
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.dead) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error_message(), ws::kTimedOut);
      EXPECT_EQ(client.next_data().kind, ws::EventKind::Error);
      EXPECT_FALSE(client.run([](ws::Connection& conn) { return conn.ping(); }));
    } else {
      EXPECT_TRUE(sent) << sent.error_message();
      if (!sent) continue;
      // Otherwise the peer was not slow enough for the case to show anything.
      EXPECT_GT(took, 2 * settings.write_timeout);
      EXPECT_TRUE(
          FakeBroker::wait_until([&] { return broker.connections().at(0).silent_bytes >= 16 * kMiB; }));
    }
  }
}

// A weak cellular uplink: the peer takes a steady 26 KB/s, so the kernel reports the socket writable
// only after many bounds (it waits for a good part of a full send buffer to drain), while the bytes it
// holds fall all the time. The write goes on for as long as that lasts; the same write to a peer that
// takes nothing is cut within the bound.
TEST(WsClientWrites, AWriteToAPeerThatReadsSteadilyButSlowlyIsNeverCut) {
  using enum FakeBroker::Transport;
  constexpr std::size_t kPace = 2'600;  // every 100 ms
  constexpr auto kBound = 1s;
  constexpr std::size_t kBoundsWatched = 4;
  for (const auto transport : {Plain, Tls}) {
    SCOPED_TRACE(transport == Plain ? "plain" : "TLS");
    FakeBroker broker(transport);
    broker.set_read_pace(kPace, 100ms);
    Client client;
    ws::Settings settings;
    settings.write_timeout = kBound;
    ASSERT_TRUE(client.open(broker.base_url() + "/topic", settings));
    // Megabytes queued: far more than the socket buffers hold, so the write is pending all along.
    auto sending =
        asio::co_spawn(client.context_, client.connection_.send_binary(std::string(16 * 1024 * 1024, 'z')),
                       asio::use_future);
    // The peer has read for several bounds, at its pace, past what the buffers took at the start.
    const auto read = [&] { return broker.connections().at(0).silent_bytes; };
    ASSERT_TRUE(FakeBroker::wait_until([&] { return read() > 0; }));
    const std::size_t first = read();
    const std::size_t watched = kBoundsWatched * 10 * kPace;
    EXPECT_TRUE(FakeBroker::wait_until(
        [&] { return read() >= first + watched || sending.wait_for(0s) == std::future_status::ready; }, 60s));
    ASSERT_EQ(sending.wait_for(0s), std::future_status::timeout)
        << "the write ended after the peer read " << read() - first
        << " bytes: " << sending.get().error_message();
    EXPECT_TRUE(broker.connections().at(0).open);
    client.run([](ws::Connection& conn) -> asio::awaitable<int> {
      conn.close();
      co_return 0;
    });
    const Status sent = sending.get();
    EXPECT_FALSE(sent);
    EXPECT_NE(sent.error_message(), ws::kTimedOut);
  }
}

}  // namespace
}  // namespace tarquen
