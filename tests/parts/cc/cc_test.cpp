/*
 * Exercises the command-and-control part against a fake cloud, a fake broker and a fake engine
 * socket: the cloud login, the periodic online check that flips a shared ConnectionMode,
 * initialize starting both, and the ping, connect and reader tasks of the broker link. Those tasks
 * share the mode, the socket slot and the lost-ping counter through async mutexes. The BrokerLink
 * fixture spawns them on a four-thread runtime and stops them before reading captured logs.
 * Because every task runs on pool threads, assertions poll with FakeBroker::wait_until instead of
 * sleeping a fixed time.
 */
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "parts/cc/broker_link.hpp"
#include "parts/cc/cc.hpp"
#include "parts/cc/cc_handler.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/tasks.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc {
namespace {

// A configuration file, a fake cloud that answers the login, a fake broker, and settings that point at
// them with short clocks.
std::string login_reply(const std::string& channel, const std::string& token) {
  // Only the command-and-control channel and token vary between tests; the tunnel tokens are fixed
  // and go unchecked here.
  return nlohmann::json{{"commandAndControlChannel", {{"channel", channel}, {"token", token}}},
                        {"vantrelTunnel", {{"consumerToken", "ct"}, {"producerToken", "pt"}}}}
      .dump();
}

// By default every login succeeds with channel persistent/k/c2c/dev-1 and token tok; a test
// reroutes the same path to change that, for example to fail logins.
struct CcWorld {
  explicit CcWorld(test::FakeBroker::Transport transport = test::FakeBroker::Transport::Tls)
      : broker(transport) {
    cloud.route("POST", "/agent/authenticate",
                test::ScriptedReply::json(200, login_reply("persistent/k/c2c/dev-1", "tok")));
    // The config file holds the agent id and secret the login sends; dir.write returns its path.
    settings.config_path = dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
    settings.api.base_url = cloud.base_url();
    settings.broker_consumer_url = broker.base_url();
    settings.docker_socket = engine.path().string();
    using namespace std::chrono_literals;
    // With 20 ms periods, checks, pings and reconnects repeat many times within a single
    // wait_until, so counts like "three more logins" arrive quickly.
    settings.online_check_period = 20ms;
    settings.connect_pause = 20ms;
    settings.ping_interval = 20ms;
    settings.reader_pause = 2ms;
    settings.read_timeout = 5ms;
  }

  // Counts every login attempt the cloud recorded, answered or failed; adding the comparison adds
  // 1 per match and 0 otherwise.
  std::size_t logins() const {
    std::size_t count = 0;
    for (const auto& request : cloud.requests()) count += request.path() == "/agent/authenticate";
    return count;
  }

  test::TempDir dir;
  test::FakeCloud cloud;
  test::FakeBroker broker;
  // Declared after dir because members are built in declaration order and the socket path lies
  // inside dir.
  test::FakeUnixSocket engine{dir / "docker.sock", test::FakeUnixSocket::empty_engine};
  CcSettings settings;
};

// Counts non-overlapping matches by resuming the search just past each hit: "aaaa" searched for
// "aa" matches at 0 and 2, giving 2.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

constexpr std::string_view kToOnline = "Transitioning from autonomous mode to online mode.";
constexpr std::string_view kToAutonomous = "Transitioning from online mode to autonomous mode.";

// A 200 reply yields the channel and token exactly as sent, "t&k" still unencoded at this stage; a
// 401 yields an empty result.
TEST(AuthenticateToCloud, YieldsTheBrokerCredentialsOrNothing) {
  CcWorld world;
  world.cloud.route("POST", "/agent/authenticate",
                    test::ScriptedReply::json(200, login_reply("ch/1", "t&k")));
  auto creds = test::run_async(authenticate_to_cloud(world.settings));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->channel, "ch/1");
  EXPECT_EQ(creds->token, "t&k");

  world.cloud.route("POST", "/agent/authenticate", test::ScriptedReply::json(401, R"({"message":"no"})"));
  EXPECT_FALSE(test::run_async(authenticate_to_cloud(world.settings)));
}

// The online check must log a transition only when the mode changes, not on every check.
TEST(OnlineCheck, LogsEachTransitionOnce) {
  CcWorld world;
  // Empty broker credentials still make a successful login.
  world.cloud.route("POST", "/agent/authenticate", test::ScriptedReply::json(200, login_reply("", "")));
  // Four worker threads, so the check task runs while the test thread polls.
  platform::Runtime runtime(4);
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);

  test::LogCapture capture(log::Level::Info);
  auto task =
      platform::spawn_joinable(runtime.executor(), periodically_check_online_state(mode, world.settings));
  const bool went_online =
      test::FakeBroker::wait_until([&] { return test::peek(mode) == ConnectionMode::Online; });
  // Three further logins after going online prove that repeated successful checks add no second
  // "to online" line.
  const std::size_t seen = world.logins();
  const bool more_checks = test::FakeBroker::wait_until([&] { return world.logins() >= seen + 3; });

  // Rerouting the login to a 500 makes each later check fail, which must move the mode back to
  // Autonomous.
  world.cloud.route("POST", "/agent/authenticate", test::ScriptedReply::json(500, "{}"));
  const bool went_autonomous =
      test::FakeBroker::wait_until([&] { return test::peek(mode) == ConnectionMode::Autonomous; });
  const std::size_t failed = world.logins();
  // Three further failed logins likewise prove that the autonomous line is written only once.
  const bool more_failures = test::FakeBroker::wait_until([&] { return world.logins() >= failed + 3; });
  test::stop(task);
  const std::string log = capture.text();

  ASSERT_TRUE(went_online && more_checks && went_autonomous && more_failures) << log;
  EXPECT_EQ(count_of(log, std::string(kToOnline)), 1u) << log;
  EXPECT_EQ(count_of(log, std::string(kToAutonomous)), 1u) << log;
  // The online transition precedes the autonomous one in the log.
  EXPECT_LT(log.find(kToOnline), log.find(kToAutonomous));
  EXPECT_THAT(log, ::testing::HasSubstr("INFO: Transitioning"));
}

// initialize must start the online check (which logs the move to online) and the broker link
// (which connects), and report success.
TEST(CommandControl, InitializeStartsTheOnlineCheckAndTheBrokerLink) {
  CcWorld world;
  platform::Runtime runtime(4);
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  auto program_logs_current = platform::make_shared_mutex<bool>(true);

  test::LogCapture capture(log::Level::Info);
  CommandControl command_control(runtime.executor(), world.settings);
  const Status started = test::run_async(command_control.initialize(mode, program_logs_current));
  const bool connected = test::FakeBroker::wait_until([&] { return world.broker.connection_count() >= 1; });
  const std::string log = capture.text();

  EXPECT_TRUE(started.ok());
  ASSERT_TRUE(connected) << log;
  // The line with 4 seconds must appear exactly once per initialize.
  EXPECT_EQ(count_of(log, "INFO: Parameter 'c2c_reconnect_time' set to 4 seconds\n"), 1u) << log;
  EXPECT_EQ(count_of(log, std::string(kToOnline)), 1u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("INFO: Reconnecting\n"));
  EXPECT_THAT(
      log, ::testing::HasSubstr("INFO: Connecting to command and control channel persistent/k/c2c/dev-1 at " +
                                world.broker.base_url() + "\n"));
  // The login token tok must never reach the log.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("tok")));
}

// The three broker-link tasks on a worker pool with the mode already online, and a dispatcher that
// records what it is given and answers as `decide_` says.
class BrokerLink : public ::testing::Test {
 protected:
  // Every handle goes into tasks_, so stop_tasks and TearDown can stop each task the test started.
  void start() {
    start_ping();
    start_connect();
    start_reader();
  }
  void start_ping() {
    tasks_.push_back(
        platform::spawn_joinable(runtime_.executor(), run_ping_task(mode_, socket_, lost_, world_.settings)));
  }
  void start_connect() {
    tasks_.push_back(platform::spawn_joinable(runtime_.executor(),
                                              run_connect_task(mode_, socket_, lost_, world_.settings)));
  }
  void start_reader() {
    // Runs the hook before taking mutex_, so a hook that probes other locks never holds the
    // fixture mutex; it then records the advisory and returns whatever decide_ says for it.
    auto dispatcher = [this](std::string advisory, SharedChannelManager,
                             SharedProgramLogsCurrent) -> boost::asio::awaitable<AckDecision> {
      if (during_dispatch_) during_dispatch_();
      std::lock_guard lock(mutex_);
      const AckDecision decision = decide_(advisory);
      dispatched_.push_back(std::move(advisory));
      co_return decision;
    };
    // The channel manager is passed as nullptr; the fake dispatcher ignores it.
    tasks_.push_back(platform::spawn_joinable(
        runtime_.executor(), cc::run_reader_task(mode_, socket_, lost_, nullptr, program_logs_current_,
                                                 world_.settings, dispatcher)));
  }

  // Log lines follow the effects the broker sees; stopping the tasks first makes the log complete.
  void stop_tasks() {
    for (auto& task : tasks_) test::stop(task);
    tasks_.clear();
  }

  // Tasks are stopped first so none is using the socket; then any connection still stored is
  // destroyed.
  void TearDown() override {
    stop_tasks();
    if (auto socket = socket_->try_lock()) (*socket)->reset();
  }

  // The mode is an async mutex that a task may hold, and the test thread cannot co_await, so this
  // spins on try_lock and yields between attempts.
  void set_mode(ConnectionMode value) {
    for (;;) {
      if (auto guard = mode_->try_lock()) {
        **guard = value;
        return;
      }
      std::this_thread::yield();
    }
  }

  std::vector<std::string> dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

  // Every text frame the broker received from the agent, in arrival order across all connections.
  std::vector<std::string> acknowledgements() {
    std::vector<std::string> out;
    for (const auto& frame : world_.broker.received()) out.push_back(frame.text);
    return out;
  }

  CcWorld world_;
  platform::Runtime runtime_{4};
  // Starting Online lets the connect task log in and connect at once, without the online check.
  SharedConnectionMode mode_ = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Online);
  SharedProgramLogsCurrent program_logs_current_ = platform::make_shared_mutex<bool>(true);
  BrokerSocket socket_ = platform::make_shared_mutex<std::optional<ws::Connection>>();
  LostPings lost_ = platform::make_shared_mutex<std::uint16_t>(std::uint16_t{0});
  std::vector<platform::JoinHandle<void>> tasks_;
  std::mutex mutex_;
  std::vector<std::string> dispatched_;
  // Acknowledges every advisory unless a test replaces it.
  std::function<AckDecision(const std::string&)> decide_ = [](const std::string&) {
    return AckDecision::Acknowledge;
  };
  std::function<void()> during_dispatch_;  // runs inside the reader, before the dispatcher returns
};

// Extracts the path segment before the query: for "/a/b/xyz?q=1", end is the index of '?', begin
// is the last '/' before it, and "xyz" is returned.
std::string subscription_of(const std::string& target) {
  const auto end = target.find('?');
  const auto begin = target.rfind('/', end);
  return target.substr(begin + 1, end - begin - 1);
}

// The token "a&b=c d" must appear form-encoded in the connection target, and each connection must
// get a new ten-character subscription name.
TEST_F(BrokerLink, ConnectsWithAFreshSubscriptionAndTheFormEncodedToken) {
  world_.cloud.route("POST", "/agent/authenticate",
                     test::ScriptedReply::json(200, login_reply("persistent/k/c2c/dev-1", "a&b=c d")));
  test::LogCapture capture(log::Level::Info);
  start();
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 1; }));
  // A broker that answers every ping keeps the connection.
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.pings_received() >= 6; }));
  // Still one connection after six answered pings: the ping task alone does not reconnect.
  EXPECT_EQ(world_.broker.connection_count(), 1u);

  // Breaking the connection abruptly makes the agent's next ping fail, logged as "Could not send a
  // ping", and the connect task opens a second one.
  ASSERT_TRUE(world_.broker.reset_newest());
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 2; }));
  stop_tasks();
  const std::string log = capture.text();

  // Reserved characters of the token are percent-escaped and the space becomes '+'.
  const std::regex target_shape(
      R"(/persistent/k/c2c/dev-1/[A-Za-z0-9]{10}\?subscriptionType=Key_Shared&receiverQueueSize=50&token=a%26b%3Dc\+d)");
  const auto connections = world_.broker.connections();
  for (const auto& connection : connections) {
    EXPECT_TRUE(std::regex_match(connection.target, target_shape)) << connection.target;
  }
  // Subscription names differ between the two connections.
  EXPECT_NE(subscription_of(connections[0].target), subscription_of(connections[1].target));
  EXPECT_THAT(log, ::testing::HasSubstr("INFO: Websocket connection created successfully\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("INFO: Could not send a ping: "));
  // Neither the raw nor the encoded token may be logged.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("a%26b")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("a&b")));
}

// Each row is one frame; dispatched says whether the reader passes a decoded advisory to the
// dispatcher, and acknowledged is the dispatcher's answer, so only rows with both set produce an
// ack.
TEST_F(BrokerLink, DispatchesDecodedAdvisoriesAndAcknowledgesAsTheDispatcherSays) {
  struct Case {
    std::string id;
    std::string frame;
    bool dispatched;
    bool acknowledged;  // the dispatcher's answer, for a dispatched advisory
    std::string log;    // expected line, if any
  };
  auto envelope = [](const std::string& id, const std::string& advisory) {
    return test::broker_envelope(id, platform::base64::encode(advisory));
  };
  const std::string stop = R"({"type":"request:stop-program","data":{"programId":"p1"}})";
  const std::vector<Case> cases = {
      {"stop", envelope("stop", stop), true, true, "INFO: Sent ACK for message\n"},
      {"unknown", envelope("unknown", R"({"type":"deploy:ADVISE"})"), true, true, ""},
      {"remove", envelope("remove", R"({"type":"request:remove-program","data":{"programId":"p1"}})"), true,
       false, ""},
      {"padded", test::broker_envelope("padded", "eyJ0eXBlIjoieCJ9"), true, true, ""},
      {"padless", test::broker_envelope("padless", "eyJ0eXBlIjoieCJ"), false, false,
       "INFO: Error: Message envelope base64 decode error: "},
      {"badutf8", test::broker_envelope("badutf8", "//4="), false, false,
       "INFO: Error: Could not convert decoded bytes to utf8: "},
      {"notjson", envelope("notjson", "not json"), true, false, ""},
      {"numeric", envelope("numeric", R"({"type":42})"), true, false, ""},
      {"garbage", "garbage", false, false, "INFO: Unable to decode JSON\n"},
      {"nopayload", R"({"messageId":"nopayload"})", false, false, "INFO: Unable to decode JSON\n"},
      {"last", envelope("last", R"({"type":"request:program-overview"})"), true, true, ""},
  };
  // Maps an advisory back to its row by finding the advisory's base64 encoding inside that row's
  // frame; anything unmatched is acknowledged.
  decide_ = [&cases](const std::string& advisory) {
    for (const auto& c : cases) {
      if (c.frame.find(platform::base64::encode(advisory)) != std::string::npos) {
        return c.acknowledged ? AckDecision::Acknowledge : AckDecision::Withhold;
      }
    }
    return AckDecision::Acknowledge;
  };
  test::LogCapture capture(log::Level::Info);
  start();
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 1; }));
  // All frames go over the single connection; send_text failing aborts with the row's id.
  for (const auto& c : cases) ASSERT_TRUE(world_.broker.send_text(c.frame)) << c.id;
  // Frames are handled in order, so the last acknowledgement means every frame has been handled.
  const std::string last_ack = R"({"ack":true,"messageId":"last"})";
  const bool done = test::FakeBroker::wait_until([&] {
    const auto acks = acknowledgements();
    return !acks.empty() && acks.back() == last_ack;
  });
  stop_tasks();
  const std::string log = capture.text();
  ASSERT_TRUE(done) << log;

  std::vector<std::string> expected_acks;
  std::size_t expected_dispatches = 0;
  for (const auto& c : cases) {
    // Expected acks follow row order because frames are handled in the order sent.
    if (c.acknowledged) expected_acks.push_back(R"({"ack":true,"messageId":")" + c.id + R"("})");
    expected_dispatches += c.dispatched;
    if (!c.log.empty()) {
      EXPECT_THAT(log, ::testing::HasSubstr(c.log)) << c.id;
    }
  }
  EXPECT_EQ(acknowledgements(), expected_acks);
  const auto advisories = dispatched();
  ASSERT_EQ(advisories.size(), expected_dispatches);
  // The first and last dispatched advisories confirm that order and that decoding returned the
  // exact text.
  EXPECT_EQ(advisories.front(), stop);
  EXPECT_EQ(advisories.back(), R"({"type":"request:program-overview"})");
  // Exactly the rows "garbage" and "nopayload" log this line.
  EXPECT_EQ(count_of(log, "Unable to decode JSON"), 2u);
  EXPECT_EQ(count_of(log, "Sent ACK for message"), expected_acks.size());
}

// With pings unanswered, the agent must drop the connection itself once three are lost and open a
// new one.
TEST_F(BrokerLink, DropsAConnectionWhosePingsGoUnanswered) {
  world_.broker.set_answer_pings(false);
  test::LogCapture capture(log::Level::Info);
  start();
  const bool renewed = test::FakeBroker::wait_until([&] { return world_.broker.connection_count() >= 2; });
  stop_tasks();
  const std::string log = capture.text();
  ASSERT_TRUE(renewed) << log;
  const auto first_drop = log.find("INFO: Maximum pings of 3 lost\n");
  ASSERT_NE(first_drop, std::string::npos) << log;
  // Dropped at the fourth ping, not before.
  EXPECT_EQ(log.find("Could not send a ping"), std::string::npos) << log;
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return !world_.broker.connections()[0].open; }));
  // Twenty-four bytes, four frames of six, matching a drop at the fourth ping.
  EXPECT_EQ(world_.broker.connections()[0].silent_bytes, 4u * 6u);
  // Only the first connection was created before the first drop.
  EXPECT_EQ(count_of(log.substr(0, first_drop), "Websocket connection created successfully"), 1u) << log;
}

// A close sent by the broker must also be followed by a new connection.
TEST_F(BrokerLink, ACloseFromTheBrokerLeadsToANewConnection) {
  start();
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 1; }));
  ASSERT_TRUE(world_.broker.close_newest());
  EXPECT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 2; }));
}

// While Autonomous the connect task neither logs in nor connects; switching to Online starts a
// connection logged as "Reconnecting".
TEST_F(BrokerLink, StaysIdleWhileAutonomous) {
  set_mode(ConnectionMode::Autonomous);
  start();
  // Only absence can be checked here; ten connect pauses give a wrong attempt every chance to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(world_.logins(), 0u);
  EXPECT_EQ(world_.broker.connection_count(), 0u);

  // The capture starts before the switch, so it records the reconnect.
  test::LogCapture capture(log::Level::Info);
  set_mode(ConnectionMode::Online);
  const bool connected = test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 1; });
  stop_tasks();
  const std::string log = capture.text();
  EXPECT_TRUE(connected);
  EXPECT_THAT(log, ::testing::HasSubstr("INFO: Reconnecting\n"));
}

// Ten advisories sent back to back must all be dispatched and acknowledged on the first connection
// without ping losses causing a drop.
TEST_F(BrokerLink, ABurstOfAdvisoriesKeepsALiveConnection) {
  // One frame per reader pass and one pass per connect pause, as in production but a hundred times
  // faster: the Pongs arrive behind the burst, yet the broker answers every ping.
  constexpr int kBurst = 10;
  test::LogCapture capture(log::Level::Info);
  start();
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 1; }));
  std::vector<std::string> expected_acks;
  for (int i = 0; i < kBurst; ++i) {
    const std::string id = "overview-" + std::to_string(i);
    ASSERT_TRUE(world_.broker.send_envelope(id, R"({"type":"request:program-overview"})"));
    expected_acks.push_back(R"({"ack":true,"messageId":")" + id + R"("})");
  }
  // A dropped connection loses what it still held: no point waiting then.
  const bool done = test::FakeBroker::wait_until(
      [&] { return acknowledgements().size() >= kBurst || world_.broker.connection_count() > 1; });
  stop_tasks();
  const std::string log = capture.text();
  ASSERT_TRUE(done) << log;
  EXPECT_EQ(dispatched().size(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(acknowledgements(), expected_acks);
  // Connection 0 is the first connection, so every ack travelled on it.
  for (const auto& frame : world_.broker.received()) EXPECT_EQ(frame.connection, 0u);
  EXPECT_EQ(world_.broker.connection_count(), 1u);
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Maximum pings")));
  // At least four pings during the burst, or the test shows nothing about pings under load.
  EXPECT_GE(world_.broker.pings_received(), 4u) << "the burst outlasted too few pings to show anything";
}

// Whether the lock is free at this moment; a free one is released again at once.
template <class T>
bool is_free(const std::shared_ptr<platform::AsyncMutex<T>>& mutex) {
  // The guard try_lock returns dies at the end of the expression, so the probe releases the lock
  // at once.
  return mutex->try_lock().has_value();
}

// Only the reader runs, so a held lock seen from inside dispatch can only be the reader's.
TEST_F(BrokerLink, TheReaderHoldsTheModeAndTheSocketThroughDispatch) {
  // The reader alone, on a connection opened beforehand: whoever holds a lock during dispatch is the reader.
  auto opened = test::run_async(ws::Connection::open(runtime_.executor(), world_.broker.base_url() + "/c2c"));
  ASSERT_TRUE(opened) << opened.error_message();
  {
    auto socket = socket_->try_lock();
    ASSERT_TRUE(socket);
    **socket = std::move(opened).value();
  }
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 1; }));
  // Atomic because the hook writes them from a runtime thread while the test thread reads them.
  std::atomic<bool> mode_free{true};
  std::atomic<bool> socket_free{true};
  during_dispatch_ = [&] {
    mode_free = is_free(mode_);
    socket_free = is_free(socket_);
  };
  start_reader();
  ASSERT_TRUE(world_.broker.send_envelope("m1", R"({"type":"request:program-overview"})"));
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return acknowledgements().size() == 1; }));
  EXPECT_FALSE(mode_free);
  EXPECT_FALSE(socket_free);
}

TEST_F(BrokerLink, TheConnectTaskHoldsTheModeAndTheSocketThroughItsPause) {
  // A one-hour pause keeps the connect task inside its pause for the rest of the test.
  world_.settings.connect_pause = std::chrono::hours(1);
  {
    // Seeding the lost-ping count with 7 makes its reset to 0 a visible sign that the new
    // connection was stored.
    auto lost = lost_->try_lock();
    ASSERT_TRUE(lost);
    **lost = 7;
  }
  start_connect();
  // The count is reset once the new connection is stored; the pause follows at once.
  ASSERT_TRUE(test::FakeBroker::wait_until([&] {
    auto lost = lost_->try_lock();
    return lost && **lost == 0;
  }));
  // The agent has the connection once the upgrade is answered; the broker counts it after that.
  EXPECT_TRUE(test::FakeBroker::wait_until([&] { return world_.broker.connection_count() == 1; }));
  // Only absence can be checked here: a release would show within a few of these polls.
  EXPECT_FALSE(test::FakeBroker::wait_until([&] { return is_free(mode_) || is_free(socket_); },
                                            std::chrono::milliseconds(100)));
  stop_tasks();
  auto socket = socket_->try_lock();
  ASSERT_TRUE(socket);
  // After stopping, the connection the task stored is still in the slot.
  EXPECT_TRUE((*socket)->has_value());
}

}  // namespace
}  // namespace tarquen::parts::cc
