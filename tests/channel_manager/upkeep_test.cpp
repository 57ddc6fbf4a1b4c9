#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "channel_manager/channel_world.hpp"
#include "channel_manager/manager.hpp"

namespace tarquen::channel_manager {
namespace {

using testing::ChannelWorld;
using namespace std::chrono_literals;
namespace opcode = test::opcode;

constexpr const char* kRemoved =
    "Channel 'program-log-channel-p1' failed to respond after 3 pings. Removing it.";
constexpr const char* kReposition = "DEBUG: Instructed to re-position the logs for program_id p1\n";
constexpr const char* kReadded =
    "INFO: New channel with name program-log-channel-p1 discovered. Adding to managed list.";
constexpr const char* kUnsupported =
    "DEBUG: Unsupported message type received on channel program-log-channel-p1.\n";

// Each case runs twice: everything on the pool, and the agent's layout (see stream_on_one_thread), where
// the keep-alive blocks a pool thread while the pings it waits for run on the channels' own thread.
class Upkeep : public ::testing::TestWithParam<bool> {
 protected:
  void start(const std::vector<testing::Grant>& grants) {
    if (GetParam()) world_.stream_on_one_thread();
    world_.grant(grants);
    manager_ = world_.make_manager();
    auto result = world_.locked(
        manager_, [](ChannelManager& m, SharedProgramLogsCurrent flag) { return m.initialize(flag); });
    ASSERT_TRUE(result.ok()) << result.error().display();
  }

  std::size_t pings_on(std::size_t connection) const {
    std::size_t count = 0;
    for (const auto& frame : world_.channel.frames(opcode::kPing)) count += frame.connection == connection;
    return count;
  }

  static bool eventually(const std::function<bool()>& condition) {
    return test::FakeLogChannel::wait_until(condition);
  }

  ChannelWorld world_;
  SharedChannelManager manager_;
};

TEST_P(Upkeep, ASilentChannelIsMarkedTwiceRemovedInTheFourthCycleAndAddedAgain) {
  world_.channel.set_answer_pings(false);
  start({world_.log_grant("p1")});
  world_.set_flag(true);

  ASSERT_TRUE(eventually([&] { return world_.log.contains(kRemoved); })) << world_.log.text();
  const std::string before_removal = world_.log.text().substr(0, world_.log.text().find(kRemoved));
  EXPECT_EQ(world_.log.count(kRemoved), 1u);
  // Cycle 1 only pings; cycles 2 and 3 mark the position; cycle 4 sends nothing and removes.
  std::size_t marks = 0;
  for (auto at = before_removal.find(kReposition); at != std::string::npos;
       at = before_removal.find(kReposition, at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 2u) << before_removal;
  EXPECT_EQ(pings_on(0), 3u);
  EXPECT_TRUE(world_.positions("p1").refresh_tailing);
  EXPECT_NE(before_removal.find("| program-log-channel-p1 | 2               |"), std::string::npos)
      << before_removal;
  ASSERT_TRUE(eventually([&] { return !world_.channel.connections()[0].open; }));
  EXPECT_TRUE(world_.channel.frames(opcode::kClose).empty());  // dropped, no closing handshake

  // Still granted: the refresh opens it again, as a new connection, and marks the streaming stale.
  ASSERT_TRUE(
      eventually([&] { return world_.log.contains(kReadded) && world_.channel.connection_count() == 2; }));
  EXPECT_TRUE(eventually([&] { return !world_.flag_value(); }));
  EXPECT_TRUE(world_.channel.connections()[1].open);
}

TEST_P(Upkeep, AnAnsweringChannelStaysAndItsPositionsAreLeftAlone) {
  start({world_.log_grant("p1")});
  ASSERT_TRUE(eventually([&] { return pings_on(0) >= 6; }));
  EXPECT_FALSE(world_.log.contains("Instructed to re-position"));
  EXPECT_FALSE(world_.log.contains("failed to respond"));
  EXPECT_FALSE(std::filesystem::exists(world_.settings.log_positions_dir / "p1.json"));
  EXPECT_EQ(world_.channel.connection_count(), 1u);
}

TEST_P(Upkeep, ATextFromThePeerClearsRefreshTailingAndTheCount) {
  world_.channel.set_answer_pings(false);
  start({world_.log_grant("p1")});
  ASSERT_TRUE(eventually([&] { return world_.positions("p1").refresh_tailing; }));

  ASSERT_TRUE(world_.channel.send_text("anything"));
  ASSERT_TRUE(eventually([&] { return !world_.positions("p1").refresh_tailing; }));
  world_.log.clear();
  EXPECT_TRUE(eventually([&] { return world_.log.contains("| program-log-channel-p1 | 0               |"); }))
      << world_.log.text();
  EXPECT_FALSE(world_.log.contains("Unsupported message type"));
}

TEST_P(Upkeep, BinaryAndCloseAreUnsupportedAndLeaveThePositionsAlone) {
  // The first ping after the Close fails and removes the channel, and the Close it was answering goes
  // with it: the poll must read the Close before that ping. With the agent's own pause between pings,
  // and the Close sent right after a ping, the poll has that whole pause.
  world_.settings.upkeep.keep_alive_pause = ManagerSettings{}.upkeep.keep_alive_pause;
  start({world_.log_grant("p1")});
  ASSERT_TRUE(world_.channel.send_binary(std::string("\x00\x01", 2)));
  ASSERT_TRUE(eventually([&] { return world_.log.count(kUnsupported) == 1; }));

  // After a Close the channel stays until a ping cannot be written, which removes it without a line;
  // the refresh then opens it again.
  const std::size_t pings = pings_on(0);
  ASSERT_TRUE(eventually([&] { return pings_on(0) > pings; }));
  ASSERT_TRUE(world_.channel.send_close());
  ASSERT_TRUE(eventually([&] { return world_.log.count(kUnsupported) == 2; }));
  ASSERT_TRUE(eventually([&] { return world_.channel.connection_count() == 2; }));
  EXPECT_FALSE(world_.log.contains("failed to respond"));
  EXPECT_EQ(world_.log.count(kReadded), 1u);
  EXPECT_FALSE(std::filesystem::exists(world_.settings.log_positions_dir / "p1.json"));
}

TEST_P(Upkeep, RefreshLogsFailedUpdates) {
  start({});
  world_.refuse_grants();
  EXPECT_TRUE(eventually([&] {
    return world_.log.count(
               "DEBUG: Failed to update managed channels: No channel grants: No channel grants found.\n") >=
           2;
  }));
}

TEST_P(Upkeep, ThePollLeavesTheMapFreeWhileItWaitsOnASilentStream) {
  // The poll's wait outlasts the test, and no keep-alive cycle comes to take the map.
  world_.settings.upkeep.poll_read_timeout = std::chrono::hours(1);
  world_.settings.upkeep.keep_alive_pause = std::chrono::hours(1);
  std::vector<testing::Grant> grants;
  for (int i = 0; i < 10; ++i) grants.push_back(world_.log_grant(fmt::format("p{}", i)));
  start(grants);
  const SharedChannels map = (*manager_->try_lock())->channels();

  // Once the poll has listed the channels it waits on the first one, holding that socket (nothing else
  // takes a socket here); the map is free meanwhile.
  ASSERT_TRUE(eventually([&] {
    auto guard = map->try_lock();
    return guard && !(*guard)->at("program-log-channel-p0")->try_lock();
  })) << "the map stayed locked while the poll waited";
  // A batch for another channel goes out at once.
  ASSERT_TRUE(world_
                  .locked(manager_,
                          [](ChannelManager& m, SharedProgramLogsCurrent) {
                            return m.send_program_batch_logs("p9", {"line"}, "2024-05-01T10:00:00Z");
                          })
                  .ok());
  EXPECT_TRUE(eventually([&] { return world_.channel.frames(opcode::kText).size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Upkeep, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("ChannelsOnOneThread") : std::string("AllOnThePool");
});

// Timed waits on live streams: each wait ends by the connection's own timer while frames arrive and
// sends go out on the same stream, thousands of times across several connections. Nothing is ever
// cancelled, so nothing of a finished wait may run later; a use-after-free here shows under the
// sanitizer build.
TEST(TimedWaits, ThousandsOfTimedOutWaitsAgainstLiveStreams) {
  test::FakeLogChannel channel;
  platform::Runtime runtime(4);
  constexpr int kConnections = 6;
  constexpr int kWaits = 1500;

  std::vector<ws::Connection> connections;
  for (int i = 0; i < kConnections; ++i) {
    auto opened =
        boost::asio::co_spawn(runtime.executor(), ws::Connection::open(runtime.executor(), channel.url("/s")),
                              boost::asio::use_future)
            .get();
    ASSERT_TRUE(opened.ok()) << opened.error_message();
    connections.push_back(std::move(opened).value());
  }

  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done) {
      (void)channel.send_text("tick");
      std::this_thread::sleep_for(300us);
    }
  });

  std::vector<std::future<std::pair<int, int>>> runs;
  for (auto& connection : connections) {
    runs.push_back(boost::asio::co_spawn(
        runtime.executor(),
        [](ws::Connection& c) -> boost::asio::awaitable<std::pair<int, int>> {
          int timed_out = 0;
          int events = 0;
          for (int i = 0; i < kWaits; ++i) {
            auto event = co_await c.next_event(std::chrono::microseconds(50 + (i % 7) * 40));
            if (event) {
              ++events;
            } else {
              ++timed_out;
            }
            if (i % 5 == 0) (void)co_await c.ping();
            if (i % 11 == 0) (void)co_await c.send_text("x");
          }
          co_return std::pair{timed_out, events};
        }(connection),
        boost::asio::use_future));
  }
  int timed_out = 0;
  int events = 0;
  for (auto& run : runs) {
    const auto [t, e] = run.get();
    timed_out += t;
    events += e;
  }
  done = true;
  feeder.join();

  EXPECT_GE(timed_out, 1000);
  EXPECT_GT(events, 0);
  // Every stream still works.
  for (auto& connection : connections) {
    auto sent =
        boost::asio::co_spawn(runtime.executor(), connection.send_text("end"), boost::asio::use_future);
    EXPECT_TRUE(sent.get().ok());
  }
  connections.clear();
}

}  // namespace
}  // namespace tarquen::channel_manager
