#include "parts/vantrel/link.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/mutex.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/raw_service.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::vantrel {
namespace {

using namespace std::chrono_literals;
using test::FakeBroker;
using test::RawService;
namespace base64 = platform::base64;

std::string login_reply() {
  return nlohmann::json{{"commandAndControlChannel", {{"channel", "c2c"}, {"token", "t"}}},
                        {"vantrelTunnel", {{"consumerToken", "ct-1"}, {"producerToken", "pt-1"}}}}
      .dump();
}

std::string request_json(const std::string& id, const std::string& url, const std::string& path = "/") {
  return nlohmann::json{{"type", "request"},
                        {"request_id", id},
                        {"guid", "g"},
                        {"forward_url", url},
                        {"method", "GET"},
                        {"path", path},
                        {"headers", nlohmann::json::object()}}
      .dump();
}

std::string request_frame(const std::string& message_id, const std::string& tunnel_json) {
  return test::broker_envelope(message_id, base64::encode(tunnel_json));
}

// A configured agent, a cloud that logs it in, a broker with both endpoints, and the tunnel task on a
// runtime of `workers` workers. The connection loop's waits are recorded and last a millisecond.
class TunnelWorld {
 public:
  explicit TunnelWorld(std::string agent_id = "agent-7", cc::ConnectionMode mode = cc::ConnectionMode::Online,
                       std::size_t workers = 4)
      : connection_mode(platform::make_shared_mutex<cc::ConnectionMode>(mode)), runtime(workers) {
    cloud.route("POST", "/agent/authenticate", test::ScriptedReply::json(200, login_reply()));
    broker.set_producer_path("/vantrel-upstream");
    settings.config_path =
        dir.write("config/default.yml", "agent_id: \"" + agent_id + "\"\nagent_secret: s\n");
    settings.api.base_url = cloud.base_url();
    settings.consumer_base_url = broker.base_url();
    settings.producer_base_url = broker.base_url();
    settings.wait = [this](std::chrono::steady_clock::duration duration) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        waits.push_back(duration);
      }
      co_await platform::sleep_for(1ms);
    };
  }

  void start() {
    platform::spawn_detached(runtime.executor(), vantrel_tunnel_task(connection_mode, settings), "tunnel");
  }

  std::vector<std::chrono::steady_clock::duration> recorded_waits() {
    std::lock_guard lock(mutex);
    return waits;
  }

  std::size_t logins() const { return cloud.requests().size(); }

  // The indexes of the newest consumer and producer connections once `pairs` pairs were opened.
  std::pair<std::size_t, std::size_t> connected(std::size_t pairs = 1) {
    EXPECT_TRUE(FakeBroker::wait_until([&] { return log.count("Vantrel tunnel connected") >= pairs; }));
    // The broker records a connection once its own side of the handshake is done, which may come after
    // the agent's.
    EXPECT_TRUE(FakeBroker::wait_until(
        [&] { return opened("/vantrel-requests-") >= pairs && opened("/vantrel-upstream") >= pairs; }));
    return {broker.newest_with_path("/vantrel-requests-").value_or(0),
            broker.newest_with_path("/vantrel-upstream").value_or(0)};
  }

  std::size_t opened(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& record : broker.connections()) count += record.target.rfind(path, 0) == 0;
    return count;
  }

  std::vector<std::string> texts_on(std::size_t connection) const {
    std::vector<std::string> out;
    for (const auto& frame : broker.received()) {
      if (frame.connection == connection) out.push_back(frame.text);
    }
    return out;
  }

  test::LogCapture log;
  test::TempDir dir;
  test::FakeCloud cloud;
  FakeBroker broker;
  cc::SharedConnectionMode connection_mode;
  TunnelSettings settings;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> waits;
  platform::Runtime runtime;  // last: it stops before the rest goes
};

std::vector<ConsumerFrame> frames_of(std::vector<std::string> texts) {
  std::vector<ConsumerFrame> frames;
  for (std::string& text : texts) frames.push_back(ConsumerFrame{std::move(text), std::nullopt});
  return frames;
}

// Passes every line on to the capture, and fails the first one that contains `needle` (a log write that
// throws, as a full disk or a closed standard error may make it).
class FailingLogSink final : public log::Sink {
 public:
  explicit FailingLogSink(std::string needle) : log::Sink(log::Level::Debug), needle_(std::move(needle)) {
    previous_ = log::set_sink(this);
  }
  ~FailingLogSink() override { log::set_sink(previous_); }
  FailingLogSink(const FailingLogSink&) = delete;
  FailingLogSink& operator=(const FailingLogSink&) = delete;

  void line(std::string_view text) override {
    if (previous_) previous_->line(text);
    if (!failed_ && text.find(needle_) != std::string_view::npos) {
      failed_ = true;
      throw std::runtime_error("log write failed");
    }
  }

 private:
  std::string needle_;
  bool failed_ = false;  // under the log's own lock
  log::Sink* previous_ = nullptr;
};

TunnelResponse decode_producer_frame(const std::string& frame, std::string* context = nullptr) {
  const auto parsed = nlohmann::json::parse(frame);
  if (context) *context = parsed.at("context").get<std::string>();
  auto message = read_tunnel_message(*base64::decode(parsed.at("payload").get<std::string>()));
  EXPECT_TRUE(message) << message.error_message();
  return *message->response();
}

TEST(TunnelLink, RoundTripAcknowledgesBeforeForwardingAndAnswersOnTheProducer) {
  TunnelWorld world;
  std::atomic<bool> acked_first{false};
  RawService service([&](RawService::tcp::socket& socket, const std::string&) {
    // The agent has finished writing the acknowledgement before it forwards; the broker's thread may
    // still be reading it, hence the short wait.
    const auto consumer = world.broker.newest_with_path("/vantrel-requests-");
    acked_first = FakeBroker::wait_until(
        [&] {
          const auto texts = world.texts_on(*consumer);
          return std::find(texts.begin(), texts.end(), R"({"messageId":"m-1"})") != texts.end();
        },
        std::chrono::seconds(2));
    RawService::write(socket, RawService::reply(201, "Set-Cookie: a\r\nSet-Cookie: b\r\n", "made"));
  });
  world.start();
  const auto [consumer, producer] = world.connected();
  const auto records = world.broker.connections();
  EXPECT_EQ(records[consumer].target,
            "/vantrel-requests-agent-7/agent-agent-7?token=ct-1&subscriptionType=Failover");
  EXPECT_EQ(records[producer].target, "/vantrel-upstream?token=pt-1");

  ASSERT_TRUE(
      world.broker.send_text_to(consumer, request_frame("m-1", request_json("r-1", service.url(), "/new"))));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return !world.texts_on(producer).empty(); }));
  EXPECT_TRUE(acked_first);
  std::string context;
  const TunnelResponse response = decode_producer_frame(world.texts_on(producer).at(0), &context);
  EXPECT_EQ(context, "r-1");
  EXPECT_EQ(response.request_id, "r-1");
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.headers.at("set-cookie"), "b");
  EXPECT_EQ(response.body, base64::encode("made"));
  ASSERT_TRUE(response.header_pairs.has_value());
  EXPECT_EQ(response.header_pairs->at(0), (HeaderPair{"set-cookie", "a"}));
  EXPECT_TRUE(FakeBroker::wait_until(
      [&] { return world.log.contains("Vantrel tunnel: producer ack receipt: {\"result\":\"ok\""); }));
  EXPECT_TRUE(world.log.contains(
      "INFO: Vantrel tunnel connecting consumer=vantrel-requests-agent-7 producer=vantrel-upstream"));
}

// The agent's own layout: the link on one thread, the forwarders on another. Many requests at once
// cross between the two in both directions; each is answered once, on the producer.
TEST(TunnelLink, ForwardersOnARuntimeOfTheirOwnAnswerEveryRequestOnce) {
  platform::Runtime forwarding(1);  // first: it outlives the link's runtime
  TunnelWorld world("agent-7", cc::ConnectionMode::Online, 1);
  world.settings.forwarding = forwarding.executor();
  RawService service(RawService::reply(200, "", "x"));
  world.start();
  const auto [consumer, producer] = world.connected();
  constexpr int kRequests = 40;
  std::set<std::string> wanted;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "r-" + std::to_string(i);
    wanted.insert(id);
    ASSERT_TRUE(world.broker.send_text_to(
        consumer, request_frame("m-" + std::to_string(i), request_json(id, service.url()))));
  }
  ASSERT_TRUE(FakeBroker::wait_until([&] { return world.texts_on(producer).size() >= kRequests; }));
  std::set<std::string> answered;
  for (const std::string& frame : world.texts_on(producer)) {
    std::string context;
    const TunnelResponse response = decode_producer_frame(frame, &context);
    EXPECT_EQ(response.request_id, context);
    EXPECT_EQ(response.status, 200) << context;
    EXPECT_TRUE(answered.insert(context).second) << context << " answered twice";
  }
  EXPECT_EQ(answered, wanted);
  // Every acknowledgement was written before its request went out; the broker may still be reading one.
  EXPECT_TRUE(FakeBroker::wait_until([&] { return world.texts_on(consumer).size() == kRequests; }));
}

TEST(TunnelLink, FramesThatAreNotRequestsAreNotForwarded) {
  TunnelWorld world;
  RawService service(RawService::reply(200, "", "x"));
  world.start();
  const auto [consumer, producer] = world.connected();
  ASSERT_TRUE(world.broker.send_text_to(consumer, "not json"));
  const std::string response =
      R"({"type":"response","request_id":"x","status":200,"headers":{},"body":null})";
  ASSERT_TRUE(world.broker.send_text_to(consumer, request_frame("m-2", response)));
  ASSERT_TRUE(world.broker.send_text_to(consumer, request_frame("m-3", request_json("r-3", service.url()))));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return world.texts_on(producer).size() == 1; }));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return world.texts_on(consumer).size() == 2; }));
  EXPECT_EQ(world.texts_on(consumer),
            (std::vector<std::string>{R"({"messageId":"m-2"})", R"({"messageId":"m-3"})"}));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(world.log.count("WARN: Vantrel tunnel: failed to unwrap message: "), 1u);
  EXPECT_EQ(world.log.count("Vantrel tunnel connected"), 1u) << "the connection stays up";
}

// Frames read together: each one that unwraps is acknowledged, in arrival order, and every request
// among them reaches the service, each only after its acknowledgement was written.
TEST(TunnelLink, FramesThatArriveTogetherAreAcknowledgedInOrderAndAllForwarded) {
  test::LogCapture log;
  FakeBroker broker;
  auto acks = [&] {
    std::vector<std::string> out;
    for (const auto& frame : broker.received()) out.push_back(frame.text);
    return out;
  };
  std::atomic<bool> forwarded_before_ack{false};
  RawService service([&](RawService::tcp::socket& socket, const std::string& request) {
    // The acknowledgement has been written; the broker's thread may still be reading it.
    const std::string wanted = request.find("/one") != std::string::npos ? "m-1" : "m-3";
    const bool acked = FakeBroker::wait_until(
        [&] {
          const auto seen = acks();
          return std::find(seen.begin(), seen.end(), R"({"messageId":")" + wanted + R"("})") != seen.end();
        },
        std::chrono::seconds(2));
    if (!acked) forwarded_before_ack = true;
    RawService::write(socket, RawService::reply(200, "", "x"));
  });
  auto [responses, receiver] = make_queue<OutgoingMessage>(kResponseQueueCapacity);
  auto client = std::make_shared<const ForwardingClient>();
  platform::Runtime runtime(2);
  auto consumer = test::run_async(ws::Connection::open(runtime.executor(), broker.base_url() + "/c"));
  ASSERT_TRUE(consumer) << consumer.error_message();
  const std::string response =
      R"({"type":"response","request_id":"x","status":200,"headers":{},"body":null})";
  const FrameOutcome outcome = test::run_async(
      handle_consumer_texts(frames_of({request_frame("m-1", request_json("r-1", service.url(), "/one")),
                                       "not json", request_frame("m-2", response),
                                       request_frame("m-3", request_json("r-3", service.url(), "/three"))}),
                            *consumer, responses, client, runtime.executor()));
  EXPECT_EQ(outcome, FrameOutcome::Continue);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return service.requests().size() == 2; }));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return acks().size() == 3; }));
  EXPECT_EQ(acks(), (std::vector<std::string>{R"({"messageId":"m-1"})", R"({"messageId":"m-2"})",
                                              R"({"messageId":"m-3"})"}));
  EXPECT_FALSE(forwarded_before_ack);
  EXPECT_EQ(log.count("WARN: Vantrel tunnel: failed to unwrap message: "), 1u);
  EXPECT_EQ(log.count("DEBUG: Vantrel tunnel: raw frame: "), 4u);
}

TEST(TunnelLink, EveryLossReconnectsAfterTheFirstDelay) {
  enum class Loss { Close, Reset, WriterDies };
  struct Case {
    std::string name;
    bool producer;  // which connection is lost
    Loss loss;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"producer closes",
       true,
       Loss::Close,
       {"WARN: Vantrel tunnel: producer received Close frame: code 1000",
        "ERROR: Vantrel tunnel: producer connection lost, reconnecting"}},
      {"producer resets",
       true,
       Loss::Reset,
       {"ERROR: Vantrel tunnel: producer read error: ",
        "ERROR: Vantrel tunnel: producer connection lost, reconnecting"}},
      // The writer fails on the receipt of the first answer it wrote.
      {"producer writer dies",
       true,
       Loss::WriterDies,
       {"ERROR: Task vantrel producer writer ended with an error: log write failed",
        "ERROR: Vantrel tunnel: producer connection lost, reconnecting"}},
      {"consumer closes", false, Loss::Close, {"INFO: Vantrel tunnel: consumer closed"}},
      {"consumer resets", false, Loss::Reset, {"ERROR: Vantrel tunnel: consumer error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelWorld world;
    RawService service(RawService::reply(200, "", "x"));
    world.start();
    const auto [consumer, producer] = world.connected();
    const std::size_t target = c.producer ? producer : consumer;
    std::optional<FailingLogSink> failing;
    switch (c.loss) {
      // The closing handshake may report the agent's own Close racing it; the lines below show the effect.
      case Loss::Close:
        (void)world.broker.close_connection(target);
        break;
      case Loss::Reset:
        (void)world.broker.reset_connection(target);
        break;
      case Loss::WriterDies:
        failing.emplace("Vantrel tunnel: producer ack receipt: ");
        ASSERT_TRUE(
            world.broker.send_text_to(consumer, request_frame("m-1", request_json("r-1", service.url()))));
        break;
    }
    const auto again = world.connected(2);
    EXPECT_GT(again.first, producer);
    for (const auto& line : c.lines)
      EXPECT_TRUE(world.log.contains(line)) << line << "\n" << world.log.text();
    EXPECT_EQ(world.log.count("INFO: Vantrel tunnel disconnected, reconnecting in 1s..."), 1u)
        << world.log.text();
  }
}

TEST(TunnelLink, FailedLoginsBackOffAndAConnectionResetsTheDelay) {
  TunnelWorld world;
  std::atomic<int> attempts{0};
  world.cloud.route("POST", "/agent/authenticate", [&](const test::RecordedRequest&) {
    return ++attempts <= 3 ? test::ScriptedReply::json(500, "{}")
                           : test::ScriptedReply::json(200, login_reply());
  });
  world.start();
  const auto [consumer, producer] = world.connected();
  EXPECT_EQ(world.recorded_waits(), (std::vector<std::chrono::steady_clock::duration>{1s, 2s, 4s}));
  EXPECT_EQ(world.log.count("ERROR: Vantrel tunnel: auth failed, retrying..."), 3u);
  (void)world.broker.close_connection(consumer);
  EXPECT_TRUE(FakeBroker::wait_until([&] { return world.log.contains("reconnecting in 1s..."); }))
      << world.log.text();
}

TEST(TunnelLink, ProducerThatCannotConnectDropsTheConsumerAndBacksOff) {
  TunnelWorld world;
  world.settings.producer_base_url = "wss://127.0.0.1:1";
  world.start();
  // Each failure is logged before its wait is recorded: wait for the waits themselves.
  ASSERT_TRUE(FakeBroker::wait_until([&] { return world.recorded_waits().size() >= 2; }));
  EXPECT_GE(world.log.count("Vantrel tunnel: producer connect failed: "), 2u);
  const auto waits = world.recorded_waits();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 1s);
  EXPECT_EQ(waits[1], 2s);
  EXPECT_TRUE(FakeBroker::wait_until([&] {
    const auto records = world.broker.connections();
    return !records.empty() && !records[0].open;
  }));
}

TEST(TunnelLink, AutonomousModeWaitsWithoutLoggingIn) {
  TunnelWorld world("agent-7", cc::ConnectionMode::Autonomous);
  world.start();
  ASSERT_TRUE(FakeBroker::wait_until([&] { return world.recorded_waits().size() >= 3; }));
  EXPECT_EQ(world.logins(), 0u);
  EXPECT_EQ(world.recorded_waits()[0], 5s);
  EXPECT_GE(world.log.count("DEBUG: Vantrel tunnel: autonomous mode, waiting..."), 3u);
}

// The way the agent runs it: the task that returns is not run again.
TEST(TunnelLink, EmptyAgentIdNeverStarts) {
  TunnelWorld world("");
  const bool ended = test::run_async(
      platform::with_timeout(run_vantrel_tunnel(world.connection_mode, world.settings, 1ms), 2s));
  EXPECT_TRUE(ended) << "run again:\n" << world.log.text();
  EXPECT_EQ(world.log.count("ERROR: Vantrel tunnel: no agent_id configured, not starting"), 1u);
  EXPECT_EQ(world.log.count("ERROR"), 1u) << world.log.text();
  EXPECT_EQ(world.logins(), 0u);
}

TEST(TunnelLink, PingsGoOutOnBothConnections) {
  TunnelWorld world;
  world.settings.ping_interval = 20ms;
  world.start();
  world.connected();
  EXPECT_TRUE(FakeBroker::wait_until([&] { return world.broker.pings_received() >= 4; }));
  EXPECT_EQ(world.log.count("Vantrel tunnel connected"), 1u);
}

// A service that answers only when told to, one request per permit.
class HeldService {
 public:
  HeldService()
      : service_([this](RawService::tcp::socket& socket, const std::string&) {
          std::unique_lock lock(mutex_);
          released_.wait(lock, [&] { return permits_ > 0; });
          --permits_;
          lock.unlock();
          RawService::write(socket, RawService::reply(200, "", "late"));
        }) {}
  ~HeldService() { release(1'000'000); }

  void release(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      permits_ += count;
    }
    released_.notify_all();
  }
  std::string url() const { return service_.url(); }
  std::size_t requests() const { return service_.requests().size(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::size_t permits_ = 0;
  RawService service_;  // last: it serves at once
};

// A request that is still running when its connection is replaced answers over the producer current
// when it is done; the old producer does not wait for it.
TEST(TunnelLink, SlowRequestAnswersOverTheProducerCurrentWhenItIsDone) {
  struct Case {
    std::string name;
    bool producer;  // which connection the broker closes
  };
  for (const Case& c : {Case{"consumer replaced", false}, Case{"producer lost", true}}) {
    SCOPED_TRACE(c.name);
    TunnelWorld world;
    HeldService service;
    world.start();
    const auto [consumer, producer] = world.connected();
    ASSERT_TRUE(
        world.broker.send_text_to(consumer, request_frame("m-1", request_json("slow", service.url()))));
    ASSERT_TRUE(FakeBroker::wait_until([&] { return service.requests() == 1; }));
    (void)world.broker.close_connection(c.producer ? producer : consumer);
    const auto [new_consumer, new_producer] = world.connected(2);
    EXPECT_NE(new_producer, producer);
    EXPECT_TRUE(FakeBroker::wait_until([&] { return !world.broker.connections()[producer].open; }))
        << "the old producer waits for the request";

    service.release(1);
    ASSERT_TRUE(FakeBroker::wait_until([&] { return !world.texts_on(new_producer).empty(); }));
    EXPECT_EQ(decode_producer_frame(world.texts_on(new_producer).at(0)).request_id, "slow");
    EXPECT_TRUE(world.texts_on(producer).empty());
    EXPECT_TRUE(world.log.contains("DEBUG: Vantrel tunnel: writer task exiting"));
  }
}

// At most 64 requests are out at once: the next frame is neither read nor acknowledged until one of them
// has ended.
TEST(TunnelLink, SixtyFourRequestsInFlightStopTheReadingUntilOneEnds) {
  TunnelWorld world;
  HeldService service;
  world.start();
  const auto [consumer, producer] = world.connected();
  constexpr std::size_t kBound = 64;
  for (std::size_t i = 0; i <= kBound; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE(world.broker.send_text_to(consumer,
                                          request_frame("m-" + id, request_json("r-" + id, service.url()))));
  }
  ASSERT_TRUE(FakeBroker::wait_until([&] { return world.texts_on(consumer).size() >= kBound; }));
  EXPECT_FALSE(FakeBroker::wait_until([&] { return world.texts_on(consumer).size() > kBound; }, 300ms));
  EXPECT_EQ(world.texts_on(consumer).size(), kBound);

  service.release(1);
  EXPECT_TRUE(FakeBroker::wait_until([&] { return world.texts_on(consumer).size() == kBound + 1; }));
  EXPECT_EQ(world.texts_on(consumer).back(), R"({"messageId":"m-64"})");
  service.release(kBound);
  EXPECT_TRUE(FakeBroker::wait_until([&] { return world.texts_on(producer).size() == kBound + 1; }));
  EXPECT_EQ(world.log.count("Vantrel tunnel connected"), 1u);
}

// An acknowledgement that was written may have reached the broker, which then never delivers its request
// again, so that request is forwarded; the one whose acknowledgement failed, and those after it, are
// not. The broker cannot be made to fail one write deterministically, so the failing frames meet a
// connection that is not open, or an acknowledgement too large for a broker that reads nothing.
TEST(TunnelLink, FailedAcknowledgementReconnectsForwardingOnlyWhatWasAcknowledged) {
  struct Case {
    std::string name;
    bool open;                        // a connection to a broker that reads nothing; else none at all
    std::vector<std::string> frames;  // request ids; "huge" gets a message id of 8 MiB
    std::vector<std::string> forwarded;
  };
  const std::vector<Case> cases = {
      {"connection not open", false, {"r-1"}, {}},
      {"third acknowledgement stalls", true, {"r-1", "r-2", "huge", "r-4"}, {"/r-1", "/r-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    FakeBroker broker;
    broker.set_stalled(true);
    RawService service(RawService::reply(200, "", "x"));
    auto [responses, receiver] = make_queue<OutgoingMessage>(kResponseQueueCapacity);
    auto client = std::make_shared<const ForwardingClient>();
    platform::Runtime runtime(2);
    ws::Connection consumer;
    if (c.open) {
      ws::Settings settings;
      settings.write_timeout = 300ms;
      auto opened =
          test::run_async(ws::Connection::open(runtime.executor(), broker.base_url() + "/c", settings));
      ASSERT_TRUE(opened) << opened.error_message();
      consumer = std::move(*opened);
    }
    std::vector<std::string> texts;
    for (const std::string& id : c.frames) {
      const std::string message_id = id == "huge" ? std::string(8 * 1024 * 1024, 'm') : "m-" + id;
      texts.push_back(request_frame(message_id, request_json(id, service.url(), "/" + id)));
    }
    const FrameOutcome outcome = test::run_async(
        handle_consumer_texts(frames_of(std::move(texts)), consumer, responses, client, runtime.executor()));
    EXPECT_EQ(outcome, FrameOutcome::Reconnect);
    EXPECT_EQ(log.count("ERROR: Vantrel tunnel: failed to ack, reconnecting"), 1u);
    ASSERT_TRUE(FakeBroker::wait_until([&] { return service.requests().size() >= c.forwarded.size(); }));
    std::vector<std::string> paths;
    for (const std::string& request : service.requests())
      paths.push_back(request.substr(4, request.find(' ', 4) - 4));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.forwarded);
    EXPECT_FALSE(
        FakeBroker::wait_until([&] { return service.requests().size() > c.forwarded.size(); }, 200ms));
    consumer.close();
  }
}

}  // namespace
}  // namespace tarquen::parts::vantrel
