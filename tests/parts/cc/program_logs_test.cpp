// The log tailer: where a restarted stream resumes and how long it waits after failures, and a tailer on
// a scripted engine whose batches the test lets through or makes fail one by one.
#include "parts/cc/program_logs.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_manager/channel_world.hpp"
#include "parts/cc/log_sending.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/tasks.hpp"

namespace tarquen::parts::cc::program_logs {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(ProgramLogsResume, SinceIsOneMinuteEarlierSaturatedAndClampedTo32Bits) {
  struct Case {
    std::int64_t seconds;
    std::int64_t since;
  };
  const Case cases[] = {
      {1718000000, 1717999940},
      {0, -60},
      {60, 0},
      {2147483707, 2147483647},
      {2147483708, 2147483647},
      {kI64Max, 2147483647},
      {-2147483588, -2147483648},
      {-2147483589, -2147483648},
      {kI64Min, -2147483648},
      {kI64Min + 59, -2147483648},
  };
  for (const auto& c : cases) EXPECT_EQ(backtrack_since(c.seconds), c.since) << c.seconds;
}

TEST(ProgramLogsResume, PositionTextsAsNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  const Case cases[] = {
      {"1718000000000000", 1718000000000000},
      {"-30000000", -30000000},
      {"+5", 5},
      {"9223372036854775807", kI64Max},
      {"-9223372036854775808", kI64Min},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_position_micros(c.text), c.micros) << c.text;
}

// A line goes on only when it is strictly later than the position, compared to the nanosecond.
TEST(ProgramLogsResume, OnlyLinesStrictlyAfterThePositionGoOn) {
  struct Case {
    const char* line_time;
    bool after;
  };
  const Case cases[] = {
      {"2024-06-10T06:13:20Z", false},          {"2024-06-10T06:13:20.000000000Z", false},
      {"2024-06-10T08:13:20+02:00", false},     {"2024-06-10T06:13:19.999999999Z", false},
      {"2024-06-10T06:13:20.000000001Z", true}, {"2024-06-10T06:13:20.000001Z", true},
  };
  const auto position = position_instant("1718000000000000");
  ASSERT_TRUE(position);
  for (const auto& c : cases) {
    const auto line = platform::parse_rfc3339(c.line_time);
    ASSERT_TRUE(line) << c.line_time;
    EXPECT_EQ(*line > *position, c.after) << c.line_time;
  }
  // No instant for a text that is no number or lies beyond the years a position may name.
  EXPECT_FALSE(position_instant("soon"));
  EXPECT_FALSE(position_instant("9223372036854775807"));
  EXPECT_FALSE(position_instant("-9223372036854775808"));
  EXPECT_TRUE(position_instant("8210298412799999999"));
}

TEST(ProgramLogsReopen, WaitsDoubleUpToTheMostAndStartOverAfterALine) {
  ReopenBackoff backoff(1s, 30s);
  for (const auto expected : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) EXPECT_EQ(backoff.next(), expected);
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1s);
  EXPECT_EQ(backoff.next(), 2s);
}

// ---- a tailer on a scripted engine ----

// One line of a container's log: its stream (1 standard output, 2 standard error), time and text.
struct ScriptedLine {
  char kind;
  const char* time;
  const char* text;
};

// Each scripted container runs, and every request for its log gets all of its lines, whatever its
// `since`; the stream then ends as for a container that stopped, and asked again, the engine says the
// container runs, so the tailer reads the log again.
class TailerOnScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = world_.make_manager();
    settings_.docker_socket = (world_.dir / "engine.sock").string();
    settings_.log_positions_dir = world_.settings.log_positions_dir;
    settings_.batch_limit = 2;
    // Batches leave only when full: where each one ends is the script's.
    settings_.flush_interval = std::chrono::hours(1);
    settings_.send_pause = 1ms;
    settings_.backtrack_pause = 1ms;
    settings_.reopen_backoff_first = 1ms;
    settings_.reopen_backoff_most = 10ms;
    settings_.container_recheck_interval = 20ms;
    engine_.emplace(settings_.docker_socket, [this](const std::string& request) { return answer(request); });
  }

  void TearDown() override {
    for (auto& task : tasks_) test::stop(task);
  }

  // Gives the container its log; call before its tailer starts.
  void script(const std::string& container, const std::vector<ScriptedLine>& lines) {
    std::string frames;
    for (const auto& line : lines) {
      frames += test::FakeUnixSocket::log_frame(line.kind, std::string(line.time) + " " + line.text);
    }
    std::lock_guard lock(mutex_);
    logs_[container] = std::move(frames);
  }

  std::string answer(const std::string& request) {
    if (request.starts_with("GET /version ")) {
      return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
    }
    std::lock_guard lock(mutex_);
    for (const auto& [container, frames] : logs_) {
      if (request.find("/containers/" + container + "/json ") != std::string::npos) {
        return test::FakeUnixSocket::reply(200, R"({"State":{"Running":true}})");
      }
      if (request.find("/containers/" + container + "/logs?") != std::string::npos) {
        return test::FakeUnixSocket::chunked({frames}, "application/vnd.docker.multiplexed-stream");
      }
    }
    return test::FakeUnixSocket::reply(404, R"({"message":"no such container"})");
  }

  void start_tailer(const std::string& program_id) {
    tasks_.push_back(
        platform::spawn_joinable(world_.runtime.executor(), tail_logs(program_id, manager_, settings_)));
  }

  // Holds the shared manager lock, so that a tailer's next flush waits for it with its batch in hand.
  platform::AsyncMutexGuard<channel_manager::ChannelManager> hold_manager() {
    return world_.run(manager_->lock());
  }
  bool a_flush_waits() {
    return test::FakeLogChannel::wait_until([&] { return manager_->waiting() >= 1; });
  }

  // Gives the program its log channel, or takes it away; the caller holds the manager.
  void set_channel(channel_manager::ChannelManager& manager, const std::string& program_id, bool present) {
    if (present) {
      const auto g = world_.log_grant(program_id);
      const channel_manager::ChannelGrant grant{g.url, g.name, {g.type, g.program_id}};
      const auto added = world_.run(manager.add_managed_channel(grant, world_.program_logs_current));
      ASSERT_TRUE(added.ok()) << added.error().display();
      return;
    }
    ASSERT_TRUE(world_.remove_channel(manager, channel_key(program_id)));
  }

  // The texts of the lines that reached the program's channel, in arrival order.
  std::vector<std::string> received(const std::string& program_id) const {
    const auto connections = world_.channel.connections();
    std::vector<std::string> out;
    for (const auto& frame : world_.channel.frames(test::opcode::kText)) {
      if (connections.at(frame.connection).target != "/logs/" + program_id) continue;
      const auto payload = nlohmann::json::parse(frame.payload).at("payload").get<std::string>();
      out.push_back(
          nlohmann::json::parse(platform::base64::decode(payload).value()).at("body").get<std::string>());
    }
    return out;
  }

  channel_manager::testing::ChannelWorld world_;
  channel_manager::SharedChannelManager manager_;
  ProgramLogsSettings settings_;
  std::mutex mutex_;
  std::map<std::string, std::string> logs_;
  std::optional<test::FakeUnixSocket> engine_;
  std::vector<platform::JoinHandle<void>> tasks_;
};

// Lines of one instant on both sides of a batch that did not go out: the stream the tailer opens again
// gives the channel those it has not taken yet, and none twice.
TEST_F(TailerOnScriptedEngine, LinesOfOneInstantAroundABatchThatDidNotGoOutAllArriveOnce) {
  constexpr const char* t1 = "2024-06-10T06:13:20.000000001Z";
  constexpr const char* t2 = "2024-06-10T06:13:20.000000002Z";
  constexpr const char* t3 = "2024-06-10T06:13:20.000000003Z";
  constexpr const char* t4 = "2024-06-10T06:13:20.000000004Z";
  constexpr const char* t5 = "2024-06-10T06:13:20.000000005Z";
  struct Case {
    const char* what;
    std::vector<ScriptedLine> lines;
    // Whether the program has its channel at each flush, in order (batches of two); it has it after.
    std::vector<bool> channel_at_flush;
  };
  const Case cases[] = {
      {"an instant across the boundary",
       {{1, t1, "L1\n"}, {1, t2, "L2\n"}, {1, t2, "L3\n"}, {1, t3, "L4\n"}, {1, t4, "L5\n"}, {1, t5, "L6\n"}},
       {true, false}},
      {"an instant that ends the batch that went out",
       {{1, t1, "L1\n"}, {1, t1, "L2\n"}, {1, t2, "L3\n"}, {1, t3, "L4\n"}, {1, t4, "L5\n"}, {1, t5, "L6\n"}},
       {true, false}},
      {"standard output and standard error at one instant",
       {{1, t1, "L1\n"}, {1, t2, "L2\n"}, {2, t2, "L3\n"}, {2, t3, "L4\n"}, {1, t4, "L5\n"}, {1, t5, "L6\n"}},
       {true, false}},
      // What went out of the instant adds up over the streams opened again.
      {"an instant over two batches that did not go out",
       {{1, t1, "L1\n"},
        {1, t2, "L2\n"},
        {1, t2, "L3\n"},
        {2, t2, "L4\n"},
        {1, t2, "L5\n"},
        {1, t2, "L6\n"},
        {1, t3, "L7\n"},
        {1, t4, "L8\n"}},
       {true, false, true, false}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = "app-" + std::to_string(++row);
    // The earlier rows' tailers must not queue for the manager with this row's.
    for (auto& task : tasks_) test::stop(task);
    script(app, c.lines);
    auto held = hold_manager();
    start_tailer(app);
    for (const bool present : c.channel_at_flush) {
      ASSERT_TRUE(a_flush_waits());
      ASSERT_NO_FATAL_FAILURE(set_channel(*held, app, present));
      held.unlock();
      held = hold_manager();
    }
    ASSERT_NO_FATAL_FAILURE(set_channel(*held, app, true));
    held.unlock();

    std::vector<std::string> want;
    for (const auto& line : c.lines) want.emplace_back(line.text);
    // The last line comes last, whatever went missing.
    EXPECT_TRUE(test::FakeLogChannel::wait_until([&] {
      const auto lines = received(app);
      return std::find(lines.begin(), lines.end(), want.back()) != lines.end();
    })) << ::testing::PrintToString(received(app));
    EXPECT_EQ(received(app), want);
  }
}

}  // namespace
}  // namespace tarquen::parts::cc::program_logs
