// Log streaming against the real engine of scripts/docker-harness (TARQUEN_HARNESS_ENV names its env
// file): containers that print numbered lines on standard output and standard error, the channel manager
// on the fake log-channel endpoint, and the fake cloud for the grants and the device programs.
#include "parts/cc/program_logs.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_manager/channel_world.hpp"
#include "docker/streaming_fixture.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/log_sending.hpp"
#include "platform/async/task.hpp"
#include "platform/rfc3339.hpp"
#include "support/run_async.hpp"

namespace tarquen::parts::cc::program_logs {
namespace {

using parts::program_logs::LogPositionData;
using parts::program_logs::LogPositions;
using platform::docker::DockerClient;
using namespace std::chrono_literals;

// One line as Docker keeps it, or as it reached the channel.
struct Line {
  std::string body;
  std::optional<std::int64_t> created_at;  // nanoseconds since the epoch

  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Line& line) {
    // A long line shows its start and its length.
    if (line.body.size() > 64) {
      out << line.body.substr(0, 16) << "... (" << line.body.size() << " bytes)";
    } else {
      out << line.body;
    }
    return out << " @" << line.created_at.value_or(-1);
  }
};

constexpr const char* kProgramsPath = "/agent/authenticated/programs";

class LogStreamingOnEngine : public test::StreamingFixture {
 protected:
  void SetUp() override {
    StreamingFixture::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_shared<DockerClient>(socket_);
  }

  void TearDown() override {
    StreamingFixture::TearDown();
    for (const auto& name : created_) {
      (void)test::run_async(client_->remove_container(name, {.force = true, .v = true, .link = false}));
    }
  }

  std::string unique_name(std::string_view what) {
    std::string name = fmt::format("tarquen-logs-{}-{}", ::getpid(), what);
    created_.push_back(name);
    return name;
  }

  // A container of the harness image running `script` under sh; started unless told otherwise.
  std::string make_container(std::string_view what, std::string script, bool start = true,
                             nlohmann::json host_config = nlohmann::json::object()) {
    const std::string name = unique_name(what);
    host_config["NetworkMode"] = "none";
    const nlohmann::json config = {{"Image", env_.at("TARQUEN_TEST_IMAGE")},
                                   {"Cmd", {"sh", "-c", std::move(script)}},
                                   {"StopTimeout", 1},
                                   {"HostConfig", host_config}};
    auto id = test::run_async(client_->create_container(name, config));
    EXPECT_TRUE(id) << id.error().debug();
    if (start) {
      auto started = test::run_async(client_->start_container(name));
      EXPECT_TRUE(started) << started.error().debug();
    }
    return name;
  }

  // Prints "out <i>" on standard output and "err <i>" on standard error for i = 1..count, then sleeps.
  std::string make_numbered_container(std::string_view what, int count) {
    return make_container(
        what,
        fmt::format("i=1; while [ $i -le {} ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done; "
                    "exec sleep 300",
                    count));
  }

  // Docker's own record of the container's log, with the times as it wrote them.
  using TimedLines = std::vector<std::pair<std::string, Line>>;
  TimedLines docker_log(const std::string& name) {
    return test::run_async([](std::shared_ptr<DockerClient> client,
                              std::string container) -> boost::asio::awaitable<TimedLines> {
      platform::docker::LogsOptions options;
      options.timestamps = true;
      TimedLines out;
      auto stream = co_await client->logs(container, options);
      EXPECT_TRUE(stream) << stream.error().debug();
      if (!stream) co_return out;
      for (;;) {
        auto frame = co_await stream->next();
        EXPECT_TRUE(frame) << frame.error().debug();
        if (!frame || !*frame) break;
        const std::string text = (*frame)->bytes;
        const auto space = text.find(' ');
        const std::string time = text.substr(0, space);
        const auto instant = platform::parse_rfc3339(time);
        EXPECT_TRUE(instant) << time;
        out.emplace_back(time, Line{text.substr(space + 1), platform::to_unix_nanos(*instant)});
      }
      co_return out;
    }(client_, name));
  }

  std::vector<std::pair<std::string, Line>> docker_log_of(const std::string& name, std::size_t lines) {
    std::vector<std::pair<std::string, Line>> log;
    EXPECT_TRUE(test::FakeLogChannel::wait_until([&] {
      log = docker_log(name);
      return log.size() >= lines;
    })) << name;
    return log;
  }

  // The lines that reached the program's channel, in arrival order.
  std::vector<Line> received(const std::string& program_id) const {
    std::vector<Line> out;
    for (const auto& entry : channel_entries(program_id)) {
      const auto& created = entry.at("createdAt");
      out.push_back(
          {entry.at("body").get<std::string>(),
           created.is_null() ? std::nullopt : std::optional<std::int64_t>(created.get<std::int64_t>())});
    }
    return out;
  }

  // The position a sent line leaves: its time minus 60 seconds, in whole microseconds.
  static std::string position_after(std::int64_t created_at_nanos) {
    const std::int64_t micros = created_at_nanos / 1000 - (created_at_nanos % 1000 < 0 ? 1 : 0);
    return std::to_string(micros - 60'000'000);
  }

  // Holds the shared manager lock, so that a tailer's next flush waits for it with its batch in hand.
  platform::AsyncMutexGuard<channel_manager::ChannelManager> hold_manager() {
    return world_.run(manager_->lock());
  }
  bool a_flush_waits() {
    return test::FakeLogChannel::wait_until([&] { return manager_->waiting() >= 1; });
  }

  std::shared_ptr<DockerClient> client_;
  std::vector<std::string> created_;
};

TEST_F(LogStreamingOnEngine, EveryLineReachesTheChannelOnceInOrderInBatchesOfAtMostAHundred) {
  const std::string app = make_numbered_container("burst", 125);
  const auto expected = docker_log_of(app, 250);
  add_channel(app);
  start_tailer(app);

  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return received(app).size() >= 250; }));
  std::vector<Line> want;
  for (const auto& entry : expected) want.push_back(entry.second);
  EXPECT_EQ(received(app), want);
  EXPECT_THAT(want.front().body, ::testing::AnyOf("out 1\n", "err 1\n"));

  // The last lines left with the timer, since no further line came; each batch stored its newest line.
  const std::string last = position_after(*want.back().created_at);
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] { return position(app) == last; }))
      << position(app).value_or("-");
  std::size_t total = 0;
  std::size_t batches = 0;
  for (const auto& line : world_.log.lines()) {
    const auto at = line.find("Sent ");
    if (at == std::string::npos || line.find(" logs for batching.") == std::string::npos) continue;
    const std::size_t size = std::stoul(line.substr(at + 5));
    EXPECT_LE(size, 100u) << line;
    total += size;
    ++batches;
  }
  EXPECT_EQ(total, 250u);
  EXPECT_GE(batches, 3u);
  EXPECT_FALSE(world_.log.contains("Backtracking logs"));
}

TEST_F(LogStreamingOnEngine, ARestartSendsOnlyTheLinesStrictlyAfterTheStoredPosition) {
  const std::string app = make_numbered_container("resume", 30);
  const auto log = docker_log_of(app, 60);
  // A position at a line's own time truncated to the microsecond: that line goes again only when its
  // nanoseconds put it after the position.
  const auto& pivot = log.at(24).second;
  const std::int64_t pivot_micros = *pivot.created_at / 1000;
  LogPositions positions;
  positions.set_position(app, LogPositionData{std::to_string(pivot_micros)});
  ASSERT_TRUE(positions.save(app, settings_.log_positions_dir));
  std::vector<Line> want;
  for (const auto& entry : log) {
    if (*entry.second.created_at > pivot_micros * 1000) want.push_back(entry.second);
  }
  ASSERT_GE(want.size(), 35u);

  add_channel(app);
  start_tailer(app);
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return received(app).size() >= want.size(); }));
  ASSERT_TRUE(test::FakeLogChannel::wait_until(
      [&] { return position(app) == position_after(*want.back().created_at); }));
  EXPECT_EQ(received(app), want);
  const std::string backtracking =
      fmt::format("DEBUG: Backtracking logs for program_id: {} with the position timestamp: {}\n", app,
                  pivot_micros / 1'000'000);
  EXPECT_EQ(world_.log.count(backtracking), 1u);
}

// The count goes on across runs in the container's own file system; the first two runs of 20 lines exit
// with a failure, and the engine starts the container again each time.
TEST_F(LogStreamingOnEngine, AContainerThatTheEngineRestartsIsStreamedOnWithoutALineLostOrRepeated) {
  const std::string app = make_container(
      "crashing",
      "n=0; [ -f /count ] && read n < /count; end=$((n+20)); "
      "while [ $n -lt $end ]; do n=$((n+1)); echo \"line $n\"; echo $n > /count; sleep 0.02; done; "
      "[ $n -ge 60 ] && exec sleep 300; exit 1",
      true, {{"RestartPolicy", {{"Name", "always"}}}});
  add_channel(app);
  settings_.container_recheck_interval = 50ms;
  start_tailer(app);

  const auto log = docker_log_of(app, 60);
  std::vector<Line> want;
  for (const auto& entry : log) want.push_back(entry.second);
  ASSERT_EQ(want.size(), 60u);
  EXPECT_EQ(want.back().body, "line 60\n");
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] { return received(app).size() >= 60; }))
      << received(app).size();
  // Anything sent twice would arrive by now, with the first run's lines going out again after the others.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received(app), want);
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] {
    return position(app) == position_after(*want.back().created_at);
  })) << position(app).value_or("-");
}

// A batch the channel took stores its newest line's time minus 60 seconds, unless the keep-alive has
// frozen the position; lines are streamed either way.
TEST_F(LogStreamingOnEngine, ASentBatchMovesThePositionUnlessItIsFrozen) {
  struct Case {
    const char* what;
    bool frozen;
  };
  for (const Case& c : {Case{"thawed", false}, Case{"frozen", true}}) {
    const std::string app = make_numbered_container(c.what, 5);
    const auto log = docker_log_of(app, 10);
    LogPositions before;
    before.set_position(app, LogPositionData{"60000000"});
    before.refresh_tailing = c.frozen;
    ASSERT_TRUE(before.save(app, settings_.log_positions_dir));
    add_channel(app);
    start_tailer(app);

    ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return received(app).size() >= 10; })) << c.what;
    const std::string newest = position_after(*log.back().second.created_at);
    const std::string last_sent =
        "DEBUG: Sent Docker log to cloud for program_id " + app + ": " + log.back().second.body;
    ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return world_.log.contains(last_sent); })) << c.what;
    // The position is stored right after that line; give the tailer the time of a few stores.
    std::this_thread::sleep_for(200ms);
    const auto after = world_.positions(app);
    EXPECT_EQ(after.last_position.at(app).timestamp, c.frozen ? "60000000" : newest) << c.what;
    EXPECT_EQ(after.refresh_tailing, c.frozen) << c.what;
  }
}

TEST_F(LogStreamingOnEngine, AContainerThatIsNotRunningIsNotTailed) {
  const std::string created = make_container("created", "echo never", /*start=*/false);
  const std::string missing = fmt::format("tarquen-logs-{}-missing", ::getpid());
  for (const auto& name : {created, missing}) {
    world_.log.clear();
    auto task = platform::spawn_joinable(world_.runtime.executor(), tail_logs(name, manager_, settings_));
    const auto ended = test::run_async(task.join());
    EXPECT_TRUE(ended) << name;
    EXPECT_EQ(world_.log.messages(), "") << name;
    EXPECT_FALSE(
        std::filesystem::exists(parts::program_logs::log_position_path(name, settings_.log_positions_dir)));
  }
}

// The position moves only once the channel has taken a batch: never for a batch that waits, that is
// dropped with its tailer, or whose program has no channel.
TEST_F(LogStreamingOnEngine, ThePositionMovesOnlyAfterTheChannelHasTakenTheBatch) {
  const std::string script = "i=1; while true; do echo \"tick $i\"; i=$((i+1)); sleep 0.05; done";
  const std::string app = make_container("ticks", script);
  const std::string silent = make_container("no-channel", script);
  add_channel(app);
  settings_.flush_interval = 200ms;

  auto held = hold_manager();
  start_tailer(app);
  ASSERT_TRUE(a_flush_waits());
  EXPECT_EQ(position(app), std::nullopt);

  // Cancelled while its batch waits: the batch is lost with it, and so must be its position.
  tasks_.back().abort();
  EXPECT_FALSE(test::run_async(tasks_.back().join()));
  EXPECT_EQ(position(app), std::nullopt);
  EXPECT_TRUE(received(app).empty());

  // A new tailer sends its first batch while the test waits for the lock, then queues again.
  start_tailer(app);
  ASSERT_TRUE(a_flush_waits());
  held.unlock();
  held = hold_manager();
  ASSERT_TRUE(a_flush_waits());
  // The channel's reader may still be taking in the batch's last frames.
  std::vector<Line> sent;
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] {
    sent = received(app);
    return !sent.empty() && position(app) == position_after(*sent.back().created_at);
  })) << position(app).value_or("-");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().body, "tick 1\n");

  // Without a channel a batch is dropped, and the position stays where it was: nowhere.
  start_tailer(silent);
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return manager_->waiting() >= 2; }));
  EXPECT_EQ(position(silent), std::nullopt);
  held.unlock();
  held = hold_manager();
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return manager_->waiting() >= 2; }));
  EXPECT_EQ(position(silent), std::nullopt);
  EXPECT_TRUE(
      std::filesystem::exists(parts::program_logs::log_position_path(silent, settings_.log_positions_dir)));
}

// A batch that does not go out, because its send fails or because the program has no channel just then,
// comes again before any later line: once the channel is back, every line has reached it, in order.
TEST_F(LogStreamingOnEngine, ABatchThatIsNotSentComesAgainBeforeAnyLaterLine) {
  struct Case {
    const char* what;
    // Breaks the program's channel while the test holds the manager and a flush waits for it.
    std::function<void(const channel_manager::ChannelManager&, const std::string& app)> cut;
    // What the tailer's next flush logs, if anything.
    const char* logged;
  };
  const Case cases[] = {
      {"failed-send",
       [&](const channel_manager::ChannelManager&, const std::string&) {
         ASSERT_TRUE(world_.channel.abort());
       },
       "Failed to send batch logs for program_id: "},
      {"no-channel",
       [&](const channel_manager::ChannelManager& manager, const std::string& app) {
         ASSERT_TRUE(world_.remove_channel(manager, channel_key(app)));
       },
       nullptr},
  };
  constexpr int kTicks = 120;
  settings_.flush_interval = 200ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = make_container(
        c.what, fmt::format("i=1; while [ $i -le {} ]; do echo \"tick $i\"; i=$((i+1)); sleep 0.02; done; "
                            "exec sleep 300",
                            kTicks));
    add_channel(app);
    start_tailer(app);
    ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return received(app).size() >= 10; }));

    auto held = hold_manager();
    ASSERT_TRUE(a_flush_waits());
    // The fake has read every line the agent counts as sent: cutting the connection loses none of them.
    const std::string sent = "Sent Docker log to cloud for program_id " + app + ": ";
    ASSERT_TRUE(
        test::FakeLogChannel::wait_until([&] { return received(app).size() == world_.log.count(sent); }));
    ASSERT_NO_FATAL_FAILURE(c.cut(*held, app));
    held.unlock();
    // The waiting batch has been tried once the tailer waits again, with the lines that come after it.
    held = hold_manager();
    ASSERT_TRUE(a_flush_waits());
    if (c.logged) {
      EXPECT_TRUE(world_.log.contains(std::string(c.logged) + app));
    }
    held.unlock();
    add_channel(app);

    // Each tick first arrives in order, none is missing, and none comes twice: nothing of the batch that
    // did not go out had reached the channel.
    const auto ticks = [&] {
      std::vector<int> out;
      for (const auto& line : received(app)) out.push_back(std::stoi(line.body.substr(5)));
      return out;
    };
    EXPECT_TRUE(test::FakeLogChannel::wait_until(
        [&] {
          const auto seen = ticks();
          return std::find(seen.begin(), seen.end(), kTicks) != seen.end();
        },
        60s));
    std::vector<int> want(kTicks);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(ticks(), want);
  }
}

// The batch that leaves when the container stops is the last the stream gives: when it does not go out,
// the log is read again until it does.
TEST_F(LogStreamingOnEngine, TheLastBatchOfAStoppedContainerComesAgainWhenItDidNotGoOut) {
  constexpr int kTicks = 40;
  const std::string app = make_container(
      "stopped",
      fmt::format("i=1; while [ $i -le {} ]; do echo \"tick $i\"; i=$((i+1)); done; exec sleep 300", kTicks));
  docker_log_of(app, kTicks);
  // Nothing leaves before the stream ends: no timer flush, and the batch holds every line.
  settings_.flush_interval = std::chrono::hours(1);
  auto held = hold_manager();
  start_tailer(app);
  // The tailer has got past its inspection once it has read the position file (and so made it).
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] {
    return std::filesystem::exists(parts::program_logs::log_position_path(app, settings_.log_positions_dir));
  }));
  auto stopped = test::run_async(client_->stop_container(app));
  ASSERT_TRUE(stopped) << stopped.error().debug();
  // The stream's end makes the batch leave, and the program has no channel to take it.
  ASSERT_TRUE(a_flush_waits());
  held.unlock();
  held = hold_manager();
  EXPECT_TRUE(a_flush_waits()) << "the log was not read again";
  held.unlock();
  add_channel(app);

  std::vector<std::string> want;
  for (int i = 1; i <= kTicks; ++i) want.push_back(fmt::format("tick {}\n", i));
  std::vector<std::string> bodies;
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] {
    bodies.clear();
    for (const auto& line : received(app)) bodies.push_back(line.body);
    return bodies.size() >= want.size();
  })) << bodies.size();
  EXPECT_EQ(bodies, want);
}

// The engine cuts a line longer than 16 KiB into pieces that all bear the time of the first. When a batch
// that went out ends inside such a line and the next one does not go out, the rest of the line still
// comes, once and in order.
TEST_F(LogStreamingOnEngine, ALongLineCutByABatchThatDidNotGoOutArrivesWhole) {
  const std::string app =
      make_container("long-line",
                     "echo 'line 1'; echo 'line 2'; "
                     "head -c 16384 /dev/zero | tr '\\0' a; head -c 16384 /dev/zero | tr '\\0' b; "
                     "head -c 7000 /dev/zero | tr '\\0' c; echo; "
                     "echo 'line 4'; echo 'line 5'; echo 'line 6'; echo 'line 7'; exec sleep 300");
  const auto log = docker_log_of(app, 9);
  std::vector<Line> want;
  for (const auto& entry : log) want.push_back(entry.second);
  // Three batches of three: the first ends after the line's first piece, the second holds the rest.
  ASSERT_EQ(want.size(), 9u);
  ASSERT_EQ(want[2].body, std::string(16384, 'a'));
  ASSERT_EQ(want[3].body, std::string(16384, 'b'));
  ASSERT_EQ(want[4].body, std::string(7000, 'c') + "\n");
  ASSERT_EQ(want[2].created_at, want[3].created_at);
  ASSERT_EQ(want[2].created_at, want[4].created_at);
  EXPECT_EQ(want[8].body, "line 7\n");
  settings_.batch_limit = 3;
  settings_.flush_interval = std::chrono::hours(1);
  add_channel(app);

  auto held = hold_manager();
  start_tailer(app);
  // The lines 1 and 2 and the first piece go out.
  ASSERT_TRUE(a_flush_waits());
  held.unlock();
  held = hold_manager();
  // The other two pieces and line 4 find no channel, and the log is read again.
  ASSERT_TRUE(a_flush_waits());
  ASSERT_TRUE(world_.remove_channel(*held, channel_key(app)));
  held.unlock();
  held = hold_manager();
  ASSERT_TRUE(a_flush_waits());
  held.unlock();
  add_channel(app);

  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] {
    const auto lines = received(app);
    return !lines.empty() && lines.back() == want.back();
  })) << received(app).size();
  EXPECT_EQ(received(app), want);
}

TEST_F(LogStreamingOnEngine, ALogThatCannotBeReadIsAskedForAgainOnlyAfterAPause) {
  const std::string app =
      make_container("unreadable", "exec sleep 300", true, {{"LogConfig", {{"Type", "none"}}}});
  add_channel(app);
  settings_.reopen_backoff_first = std::chrono::hours(1);
  start_tailer(app);

  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return world_.log.contains("Error fetching logs: "); }));
  // Without the pause the failing request would be repeated hundreds of times meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(world_.log.count("DEBUG: Error fetching logs: Docker responded with status code"), 1u)
      << world_.log.messages();
}

// ---- the supervisor ----

class SupervisorOnEngine : public LogStreamingOnEngine {
 protected:
  void start_supervisor() {
    tasks_.push_back(platform::spawn_joinable(world_.runtime.executor(),
                                              send_program_logs(world_.runtime.executor(), mode_, manager_,
                                                                world_.program_logs_current, settings_)));
  }

  void set_mode(ConnectionMode mode) {
    world_.run([](SharedConnectionMode shared, ConnectionMode value) -> boost::asio::awaitable<bool> {
      auto guard = co_await shared->lock();
      *guard = value;
      co_return true;
    }(mode_, mode));
  }

  void serve_programs(const std::vector<std::string>& ids) {
    nlohmann::json programs = nlohmann::json::array();
    for (const auto& id : ids) programs.push_back({{"id", id}, {"name", "Program " + id}});
    world_.cloud.route("GET", kProgramsPath,
                       test::ScriptedReply::json(200, nlohmann::json{{"programs", programs}}.dump()));
  }

  // The captured lines of the streaming machinery that tell its task's start and stop, in order.
  std::vector<std::string> sequence() const;
  // Sets program_logs_current false and checks that the running task is stopped and replaced.
  void refresh_and_expect_replacement();

  std::vector<std::string> sequence(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const auto& line : world_.log.lines()) {
      for (const auto& text : texts) {
        if (line.find(text) != std::string::npos) out.push_back(text);
      }
    }
    return out;
  }

  // Position files only: a save in progress also holds a temporary file for a moment.
  std::size_t position_files() const {
    if (!std::filesystem::exists(settings_.log_positions_dir)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.log_positions_dir)) {
      if (entry.path().extension() == ".json") ++count;
    }
    return count;
  }

  SharedConnectionMode mode_ = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
};

constexpr const char* kStarting =
    "Starting fetching and sending program logs for any active program channels.";
constexpr const char* kStopped = "Stopped fetching and sending program logs.";
constexpr const char* kShutdownReceived = "Shutdown signal received for program logs, exiting.";
constexpr const char* kCancelled = "Cancellation signal received for program logs.";
constexpr const char* kSentShutdown = "Sent shutdown signal to program logs task.";
constexpr const char* kStoppedGracefully = "Program logs task stopped gracefully.";
constexpr const char* kSentRefresh =
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting "
    "of "
    "programs";
constexpr const char* kRestarting = "Program logs task stopped gracefully and will be restarted.";

std::vector<std::string> SupervisorOnEngine::sequence() const {
  return sequence(
      {kStarting, kStopped, kShutdownReceived, kSentShutdown, kStoppedGracefully, kSentRefresh, kRestarting});
}

void SupervisorOnEngine::refresh_and_expect_replacement() {
  world_.log.clear();
  world_.set_flag(false);
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return world_.log.count(kStarting) == 1; }));
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{kSentRefresh, kShutdownReceived, kStopped, kRestarting, kStarting}));
}

TEST_F(SupervisorOnEngine, StreamsTheDeviceProgramsWhileOnlineAndReplacesOrStopsTheTask) {
  const std::string a = make_numbered_container("a", 3);
  const std::string b = make_numbered_container("b", 3);
  const std::string stray = make_numbered_container("stray", 3);
  const std::string undeployed = fmt::format("tarquen-logs-{}-undeployed", ::getpid());
  for (const auto& name : {a, b, stray}) {
    docker_log_of(name, 6);
    add_channel(name);
  }
  serve_programs({a, undeployed, b});
  world_.set_flag(true);
  start_supervisor();

  // Autonomous: nothing starts. (The first tick is immediate; give it a few.)
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(world_.log.contains(kStarting));

  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(
      test::FakeLogChannel::wait_until([&] { return received(a).size() == 6 && received(b).size() == 6; }));
  EXPECT_TRUE(world_.flag_value());
  // Exactly the two device programs with containers have tailers: only they loaded a position file.
  EXPECT_TRUE(received(stray).empty());
  EXPECT_EQ(position_files(), 2u);
  EXPECT_EQ(world_.log.count(kStarting), 1u);

  ASSERT_NO_FATAL_FAILURE(refresh_and_expect_replacement());
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] { return world_.log.count(kCancelled) == 2; }));
  EXPECT_TRUE(world_.flag_value());

  // The new tailers go back to the stored positions and send the last minute again.
  ASSERT_TRUE(
      test::FakeLogChannel::wait_until([&] { return received(a).size() == 12 && received(b).size() == 12; }));

  world_.log.clear();
  set_mode(ConnectionMode::Autonomous);
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return world_.log.contains(kStoppedGracefully); }));
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{kSentShutdown, kShutdownReceived, kStopped, kStoppedGracefully}));
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] { return world_.log.count(kCancelled) == 2; }));
  EXPECT_FALSE(world_.log.contains("ERROR"));
}

// A failed device-programs call is tried again on a back-off by the same task, which still stops when
// told; the programs are streamed as soon as the cloud answers.
TEST_F(SupervisorOnEngine, AFailedDeviceProgramsCallIsTriedAgainUntilTheCloudAnswers) {
  const std::string a = make_numbered_container("unasked", 3);
  docker_log_of(a, 6);
  add_channel(a);
  world_.cloud.route("GET", kProgramsPath, test::ScriptedReply::text(500, "down"));
  settings_.device_programs_retry_first = 20ms;
  settings_.device_programs_retry_most = 50ms;
  world_.set_flag(true);
  set_mode(ConnectionMode::Online);
  start_supervisor();

  const std::string failed = "ERROR: Could not get remote state, so didn't start program logging.\n";
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return world_.log.count(failed) >= 3; }));
  EXPECT_EQ(world_.log.count(kStarting), 1u);
  EXPECT_FALSE(world_.log.contains(kStopped));
  EXPECT_TRUE(received(a).empty());
  EXPECT_EQ(position_files(), 0u);

  // A refresh while the task is still asking stops it as any other.
  ASSERT_NO_FATAL_FAILURE(refresh_and_expect_replacement());

  serve_programs({a});
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return received(a).size() == 6; }));
  EXPECT_EQ(world_.log.count(kStarting), 1u);
  EXPECT_TRUE(world_.flag_value());
}

}  // namespace
}  // namespace tarquen::parts::cc::program_logs
