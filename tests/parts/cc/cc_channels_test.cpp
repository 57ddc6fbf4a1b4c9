// Command-and-control start-up builds the channel manager and logs its outcome.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc.hpp"
#include "platform/runtime.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_log_channel.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc {
namespace {

using namespace std::chrono_literals;

// One channel grant as the cloud lists it: a URL on the fake log channel for each program, a
// channel name, and a type record naming the program.
nlohmann::json grant(const test::FakeLogChannel& channel, const std::string& program_id,
                     const std::string& type) {
  return {{"url", channel.url("/logs/" + program_id)},
          {"channelName", "program-log-channel-" + program_id},
          {"channelType", {{"type", type}, {"programId", program_id}}}};
}

// second_type is the type of the second grant; succeeds is false when that type is unknown to the
// channel manager.
struct Case {
  std::string name;
  std::string second_type;
  bool succeeds;
};

class CommandControlChannels : public ::testing::TestWithParam<Case> {};

TEST_P(CommandControlChannels, InitializeOpensTheGrantedChannelsAndLogsTheOutcome) {
  const Case& c = GetParam();
  test::TempDir dir;
  test::FakeCloud cloud;
  test::FakeBroker broker;
  test::FakeLogChannel channel;
  // Log streaming and the state report must not reach the machine's own engine.
  test::FakeUnixSocket engine(dir / "docker.sock", test::FakeUnixSocket::empty_engine);
  const nlohmann::json login{{"commandAndControlChannel", {{"channel", "c"}, {"token", "t"}}},
                             {"vantrelTunnel", {{"consumerToken", "a"}, {"producerToken", "b"}}}};
  cloud.route("POST", "/agent/authenticate", test::ScriptedReply::json(200, login.dump()));
  // The first grant is always a log channel, and the second one varies with the case.
  const auto grants = nlohmann::json::array(
      {grant(channel, "p1", "program-log-channel"), grant(channel, "p2", c.second_type)});
  cloud.route("GET", "/agent/authenticated/web-socket-channels",
              test::ScriptedReply::json(200, grants.dump()));
  CcSettings settings;
  settings.config_path = dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
  settings.api.base_url = cloud.base_url();
  settings.broker_consumer_url = broker.base_url();
  settings.channels.log_positions_dir = dir / "positions";
  // A short keep-alive pause so that the upkeep's pings show up quickly.
  settings.channels.upkeep.keep_alive_pause = 50ms;
  settings.docker_socket = engine.path().string();

  test::LogCapture log;
  platform::Runtime runtime(4);
  // Starts in Autonomous mode, with the log-streaming flag true, which the test expects to become
  // true again after the channels mark it stale.
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  auto program_logs_current = platform::make_shared_mutex<bool>(true);
  CommandControl command_control(runtime.executor(), settings);
  // initialize reports ok even when the channel manager fails; that outcome only shows in the log.
  ASSERT_TRUE(test::run_async(command_control.initialize(mode, program_logs_current)).ok());

  const std::string text = log.text();
  if (c.succeeds) {
    EXPECT_EQ(log.count("INFO: Channel manager initialized successfully.\n"), 1u) << text;
    // Each log-channel grant opens its own connection.
    EXPECT_EQ(channel.connection_count(), 2u);
    // The upkeep runs.
    EXPECT_TRUE(
        test::FakeLogChannel::wait_until([&] { return !channel.frames(test::opcode::kPing).empty(); }));
  } else {
    // The error names the unknown type, and only the log-channel grant's connection was opened.
    EXPECT_EQ(log.count("ERROR: Failed to initialize channel manager: UnknownWebSocketTypeReturned(\"" +
                        c.second_type + "\")\n"),
              1u)
        << text;
    EXPECT_EQ(channel.connection_count(), 1u);
  }
  // The start-up line comes first, and the rest of start-up goes on either way.
  EXPECT_LT(text.find("Parameter 'c2c_reconnect_time' set to 4 seconds"), text.find("Channel manager"));
  // The broker connection is made whether or not the channel manager started.
  EXPECT_TRUE(test::FakeBroker::wait_until([&] { return broker.connection_count() >= 1; }));
  // The channels marked log streaming stale; the supervisor, started after them, streams with them once
  // online and marks the streaming current again.
  const std::string starting =
      "INFO: Starting fetching and sending program logs for any active program channels.\n";
  EXPECT_TRUE(test::FakeBroker::wait_until([&] { return log.contains(starting); }));
  // "hannel manager" matches both the success line and the failure line.
  EXPECT_LT(log.text().find("hannel manager"), log.text().find(starting));
  EXPECT_TRUE(test::FakeBroker::wait_until([&] {
    // try_lock keeps the wait from blocking; while the flag is held, the check just reports false.
    auto flag = program_logs_current->try_lock();
    return flag && **flag;
  }));
  // The state report lists containers from the fake engine instead of the machine's own.
  EXPECT_TRUE(test::FakeBroker::wait_until([&] {
    const auto requests = engine.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const std::string& r) { return r.find("/containers/json") != std::string::npos; });
  }));
}

// The test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Grants, CommandControlChannels,
                         ::testing::Values(Case{"TwoLogChannels", "program-log-channel", true},
                                           Case{"OneOfAnotherKind", "tunnel", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarquen::parts::cc
