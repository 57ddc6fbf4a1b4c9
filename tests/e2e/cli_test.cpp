// The agent binary as a user runs it: command line, version output, start-up and its log lines.
#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::test {
namespace {

// Matches "YYYY-MM-DDTHH:MM:SSZ [Tarquen Agent] ". Without a multiline flag, ^ anchors only at the
// start of the searched text. The timestamp is 20 characters long, which is why the start-up error
// test compares stderr from offset 20 on.
const std::regex kLinePrefix(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \[Tarquen Agent\] )");

TEST(AgentCommandLine, VersionPrintsThreeExactLinesWithoutConfiguration) {
  TempDir empty;
  // The first word picks the command; whatever follows it does not matter.
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"v"}, {"version", "start"}, {"v", "--foo"}};
  for (const auto& args : commands) {
    const AgentRun run = run_agent(args, empty.path());
    EXPECT_EQ(run.exit_status, 0) << args[0];
    // The capabilities line ends in a space before its newline, because the capability list is
    // empty.
    EXPECT_EQ(run.out, "1.0.24\nvariant: base\ncapabilities: \n") << args[0];
    EXPECT_EQ(run.err, "") << args[0];
  }
}

TEST(AgentCommandLine, HelpWithoutACommandPrintsHelpAndDoesNotStart) {
  TempDir empty;
  // The first element is typed explicitly so that the braced list deduces a list of string
  // vectors; each args is a copy.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"run", "--help"}, {"run", "x", "-h"}}) {
    const AgentRun run = run_agent(args, empty.path());
    EXPECT_EQ(run.exit_status, 0) << args[0];
    EXPECT_NE(run.out.find("Remote management agent for the Tarquen service"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Starts the agent"), std::string::npos);
    EXPECT_NE(run.out.find("Returns the current version"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
}

TEST(AgentCommandLine, EveryWayOfStartingNeedsTheConfigurationFile) {
  TempDir empty;
  // Only the first word can name a command: a command word further on starts the agent all the same.
  const std::vector<std::vector<std::string>> starts = {{},
                                                        {"start"},
                                                        {"s"},
                                                        {"run"},
                                                        {"run", "version"},
                                                        {"-x"},
                                                        {"s", "version"},
                                                        {"start", "v"},
                                                        {"--foo", "version"},
                                                        {"-x", "v"},
                                                        {"--", "version"}};
  for (const auto& args : starts) {
    // The configuration error must show at both levels, so it is not filtered out by "error".
    for (const char* level : {"info", "error"}) {
      const AgentRun run = run_agent(args, empty.path(), {{"LOG_FILTER_LEVEL", level}});
      // Builds a readable label for failure messages, "(none)" for an empty command line.
      std::string shown = args.empty() ? "(none)" : "";
      for (const auto& arg : args) shown += arg + " ";
      EXPECT_EQ(run.exit_status, 1) << shown;
      EXPECT_EQ(run.out, "") << shown;
      // Checks only the start of stderr; ASSERT ends the test at the first run whose output has no
      // line prefix.
      ASSERT_TRUE(std::regex_search(run.err, kLinePrefix)) << run.err;
      // Offset 20 skips the timestamp, so the expected text begins with the space before "[Tarquen
      // Agent]".
      EXPECT_EQ(run.err.substr(20),
                " [Tarquen Agent] ERROR: Error: KVL-E10007 - The configuration YAML file is malformed or "
                "missing.\n")
          << shown;
    }
  }
}

TEST(AgentCommandLine, ConfigurationInAnotherDirectoryIsNotFound) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\n");
  std::filesystem::create_directories(dir / "elsewhere");
  // The file lives under dir/config, but the agent is given dir/elsewhere, where no config
  // directory exists.
  const AgentRun run = run_agent({"start"}, dir / "elsewhere");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("KVL-E10007"), std::string::npos);
}

// The port of a compiled-in "https://127.0.0.1:<port>" address; nothing for any other address, so a
// binary built for the real cloud is never started against it from a test.
std::optional<std::uint16_t> loopback_port(std::string_view url) {
  const std::string_view prefix = "https://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(std::string(url.substr(prefix.size()))));
}

class AgentStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto port = loopback_port(TARQUEN_E2E_API_BASE_URL);
    // Both the API and the broker addresses compiled into the binary must be on loopback, or the
    // suite is skipped.
    if (!port || !std::string_view(TARQUEN_E2E_BROKER_CONSUMER_URL).starts_with("wss://127.0.0.1:")) {
      GTEST_SKIP() << "the agent was built for non-loopback cloud addresses";
    }
    // The fake cloud takes the agent's compiled-in API port, and its authenticate route hands out
    // a command channel and tunnel tokens.
    cloud_.emplace(FakeCloud::Transport::Https, *port);
    cloud_->route("POST", "/agent/authenticate",
                  ScriptedReply::json(
                      200, R"({"commandAndControlChannel":{"channel":"persistent/t/c2c/dev","token":"tok"},)"
                           R"("vantrelTunnel":{"consumerToken":"c","producerToken":"p"}})"));
    dir_.write("config/default.yml", "agent_id: a\nagent_secret: b\nhttp_port: 0\n");
  }
  std::optional<FakeCloud> cloud_;
  TempDir dir_;
};

TEST_F(AgentStartup, GoesOnlineAndLogsItsVersionAfterCommandAndControlStarts) {
  // With no value given for LOG_FILTER_LEVEL, info lines must still appear.
  AgentProcess agent({"start"}, dir_.path(), {{"LOG_FILTER_LEVEL", std::nullopt}});
  ASSERT_TRUE(agent.wait_for_stderr("INFO: Transitioning from autonomous mode to online mode.\n"))
      << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("INFO: Agent version 1.0.24\n")) << agent.err();
  EXPECT_TRUE(agent.running());
  const std::string err = agent.err();
  // The reconnect-time parameter line must come before the version line.
  EXPECT_LT(err.find("Parameter 'c2c_reconnect_time' set to 4 seconds"), err.find("Agent version 1.0.24"));
  std::istringstream lines(err);
  // Every line of stderr, not just the first, must carry the timestamped prefix.
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_search(line, kLinePrefix)) << line;
  // The online check's login and the channel manager's grants request start together; either may arrive
  // first.
  std::vector<std::string> paths;
  for (const auto& request : cloud_->requests()) paths.push_back(request.path());
  EXPECT_THAT(paths, ::testing::Contains("/agent/authenticate"));
  EXPECT_THAT(paths, ::testing::Contains("/agent/authenticated/web-socket-channels"));
}

TEST_F(AgentStartup, FilterLevelComesFromTheEnvironmentExactly) {
  // The version line is info: "error" hides it; an unknown spelling falls back to info.
  AgentProcess quiet({}, dir_.path(), {{"LOG_FILTER_LEVEL", "error"}});
  AgentProcess loud({}, dir_.path(), {{"LOG_FILTER_LEVEL", "ERROR"}});
  ASSERT_TRUE(loud.wait_for_stderr("Agent version 1.0.24")) << loud.err();
  // The absence of the version line is checked only within a 1.5-second window.
  EXPECT_FALSE(quiet.wait_for_stderr("Agent version", std::chrono::milliseconds(1500)));
  EXPECT_TRUE(quiet.running());
}

TEST_F(AgentStartup, CloudUnreachableStaysAutonomousAndKeepsRunning) {
  // Destroying the fake cloud leaves the compiled-in port with no listener.
  cloud_.reset();  // nothing listens on the compiled-in port
  AgentProcess agent({"s"}, dir_.path());
  ASSERT_TRUE(agent.wait_for_stderr("Agent version 1.0.24")) << agent.err();
  // Staying autonomous is checked for 1.5 seconds after the version line appears.
  EXPECT_FALSE(agent.wait_for_stderr("online mode", std::chrono::milliseconds(1500)));
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace tarquen::test
