#pragma once
// What the Docker suites that stream container logs share: the harness's engine, the channel manager on
// the fake log channel, settings that make the tailer and the supervisor quick enough for a test, the
// tasks a test started (ended at TearDown), and what reached the channel.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_manager/channel_world.hpp"
#include "parts/cc/program_logs.hpp"
#include "platform/async/task.hpp"

namespace tarquen::test {

class StreamingFixture : public ::testing::Test {
 protected:
  // Reads the harness's env file, makes the manager from world_.settings as they are then (a fixture
  // changes them before calling this), and gives settings_ every pause a test can shorten shortened.
  void SetUp() override;
  // Aborts every task in tasks_ and waits until each has ended.
  void TearDown() override;

  // Adds the program's log channel on the fake endpoint to the manager.
  void add_channel(const std::string& program_id);
  // Starts a tailer of the program with settings_ as they are now, reading from socket_'s engine.
  void start_tailer(const std::string& program_id);
  // The program's stored position, if there is one.
  std::optional<std::string> position(const std::string& program_id);
  // The log entries that reached the program's channel, decoded, in arrival order (repeats included).
  std::vector<nlohmann::json> channel_entries(const std::string& program_id) const;

  std::map<std::string, std::string> env_;
  // The engine the test's containers run on: the harness's, unless a test points it at one of its own.
  std::string socket_;
  channel_manager::testing::ChannelWorld world_;
  channel_manager::SharedChannelManager manager_;
  parts::cc::program_logs::ProgramLogsSettings settings_;
  std::vector<platform::JoinHandle<void>> tasks_;
};

}  // namespace tarquen::test
