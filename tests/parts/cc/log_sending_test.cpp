/*
 * Drives send_log and send_batch_logs against a ChannelWorld harness that holds a fake log
 * channel, a captured log and the stored log positions. Each test checks what reached the channel,
 * what was logged, which position was saved and how long the call took. The fixture builds a
 * channel manager in SetUp and registers the log channel of "p1"; tests register more grants
 * through add. send_one and send_many time the coroutine that world_.run drives to its end, so the
 * pause argument shows up as a lower bound after a send and as missing on an early return. bodies
 * turns each received text frame back into its log body.
 */
#include "parts/cc/log_sending.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "channel_manager/channel_world.hpp"
#include "parts/cc/log_message.hpp"
#include "platform/base64.hpp"

namespace tarquen::parts::cc::program_logs {
namespace {

using channel_manager::ChannelProviderErr;
using channel_manager::ProviderResult;
using channel_manager::SharedChannelManager;
using channel_manager::testing::ChannelWorld;
using namespace std::chrono_literals;
namespace opcode = test::opcode;
using Clock = std::chrono::steady_clock;

// Long enough that a test seeing a call return sooner knows it did not pause.
constexpr auto kNoPauseBound = 5s;

class LogSending : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager has to exist before add, because add runs its change through world_.locked on
    // manager_.
    manager_ = world_.make_manager();
    // Only p1 gets a channel here, so tests use p2 as the program that has none.
    add("p1");
  }

  void add(const std::string& program_id) { add(grant_of(program_id)); }
  // world_.locked hands the callback the manager and a SharedProgramLogsCurrent flag, which
  // add_managed_channel takes over; on failure the error's display text goes into the assertion
  // message.
  void add(channel_manager::ChannelGrant grant) {
    auto result = world_.locked(manager_, [grant](channel_manager::ChannelManager& m,
                                                  channel_manager::SharedProgramLogsCurrent flag) {
      return m.add_managed_channel(grant, std::move(flag));
    });
    ASSERT_TRUE(result.ok()) << result.error().display();
  }

  // Rebuilds the grant the world issues for a program's log channel, so a test can change a field
  // (the key test renames channel_name) before adding it.
  channel_manager::ChannelGrant grant_of(const std::string& program_id) const {
    const auto g = world_.log_grant(program_id);
    return {g.url, g.name, {g.type, g.program_id}};
  }

  // The outcome and how long the call took.
  std::pair<ProviderResult<>, Clock::duration> send_one(std::string program_id, std::string line,
                                                        Clock::duration pause) {
    // The clock wraps the whole world_.run, so the measured time includes any pause send_log takes
    // after a send.
    const auto start = Clock::now();
    auto result = world_.run(send_log(manager_, std::move(program_id), std::move(line), pause));
    return {result, Clock::now() - start};
  }

  Clock::duration send_many(std::string program_id, std::vector<BatchEntry> batch, Clock::duration pause) {
    const auto start = Clock::now();
    // The coroutine returns awaitable<bool> only so that world_.run has a value to give back; the
    // batch outcome is not returned, so tests judge it by frames, log lines and stored positions.
    world_.run([](SharedChannelManager m, std::string id, std::vector<BatchEntry> entries,
                  Clock::duration wait) -> boost::asio::awaitable<bool> {
      co_await send_batch_logs(std::move(id), entries, std::move(m), wait);
      co_return true;
    }(manager_, std::move(program_id), std::move(batch), pause));
    return Clock::now() - start;
  }

  // Each text frame is {"payload": <Base64>}; decoding the payload gives the inner JSON, whose
  // "body" is the log text, so bodies()[i] is the i-th line that was sent.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& frame : world_.channel.frames(opcode::kText)) {
      const auto payload = nlohmann::json::parse(frame.payload).at("payload").get<std::string>();
      out.push_back(
          nlohmann::json::parse(platform::base64::decode(payload).value()).at("body").get<std::string>());
    }
    return out;
  }

  // A BatchEntry carries the dumped create_payload message, the raw text and its time;
  // dereferencing the result relies on the time being RFC 3339.
  static BatchEntry entry(const std::string& text, const std::string& time) {
    return {create_payload(text, time)->dump(), text, time};
  }

  ChannelWorld world_;
  SharedChannelManager manager_;
};

TEST_F(LogSending, SendLogSplitsAtTheFirstSpaceAndPaces) {
  // The line splits at its first space into time and body, so the body keeps its double space;
  // took of at least 300ms shows a successful send is followed by the pause.
  const auto [sent, took] = send_one("p1", "2024-05-01T10:00:00Z hello  big world", 300ms);
  ASSERT_TRUE(sent.ok());
  EXPECT_GE(took, 300ms);
  // Frames reach the fake channel asynchronously, so the test waits for the count before reading
  // the bodies.
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return bodies().size() == 1; }));
  EXPECT_EQ(bodies()[0], "hello  big world");
  EXPECT_EQ(world_.log.count("DEBUG: Sent Docker log to cloud for program_id p1: hello  big world\n"), 1u);

  // A time and one space: an empty body is still sent.
  ASSERT_TRUE(send_one("p1", "2024-05-01T10:00:00Z ", 1ms).first.ok());
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return bodies().size() == 2; }));
  EXPECT_EQ(bodies()[1], "");
}

// Both early exits return ok, skip the 60s pause, write no frame and log neither a sent line nor a
// PROGRAM_LOG line.
TEST_F(LogSending, SendLogSendsNothingWithoutASpaceOrAChannel) {
  world_.log.clear();
  struct Case {
    std::string program_id;
    std::string line;
  };
  const Case cases[] = {
      {"p1", "2024-05-01T10:00:00Z"},
      {"p2", "2024-05-01T10:00:00Z hello"},  // no channel under "program-log-channel-p2"
  };
  for (const auto& c : cases) {
    const auto [sent, took] = send_one(c.program_id, c.line, 60s);
    EXPECT_TRUE(sent.ok());
    // kNoPauseBound is far below the 60s pause, so a shorter call proves the pause was skipped.
    EXPECT_LT(took, kNoPauseBound);
  }
  EXPECT_TRUE(world_.channel.frames(opcode::kText).empty());
  EXPECT_FALSE(world_.log.contains("Sent Docker log"));
  EXPECT_FALSE(world_.log.contains("sent PROGRAM_LOG"));
}

TEST_F(LogSending, SendLogLooksForTheChannelByItsKey) {
  // A channel of program p3 under another name is not p3's log channel.
  auto g = grant_of("p3");
  // The grant still names program p3, but the lookup goes by channel name, so a renamed channel is
  // not found and nothing is sent.
  g.channel_name = "other-p3";
  add(g);
  EXPECT_TRUE(send_one("p3", "2024-05-01T10:00:00Z hello", 1ms).first.ok());
  EXPECT_TRUE(world_.channel.frames(opcode::kText).empty());
}

TEST_F(LogSending, AFailedSendLogIsLoggedAndReturnedWithoutAPause) {
  // The reset reaches the peer asynchronously, so the loop keeps sending until one send fails, and
  // only then checks a clean failure.
  ASSERT_TRUE(world_.channel.reset());
  // Writes to a reset peer fail once the reset has arrived.
  ProviderResult<> sent;
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] {
    sent = send_one("p1", "1970-01-01T00:01:05Z gone", 1ms).first;
    return !sent.ok();
  }));
  world_.log.clear();
  // A 60s pause on a failed send still returns under the bound: a failed send_log returns its
  // error without pausing.
  const auto [failed, took] = send_one("p1", "1970-01-01T00:01:05Z gone", 60s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ChannelProviderErr::Kind::CannotSendMsgErr);
  EXPECT_LT(took, kNoPauseBound);
  // The debug line holds the raw line (time included), the program id and the error's debug text,
  // and it appears exactly once.
  EXPECT_EQ(world_.log.count("DEBUG: Failed to send log: 1970-01-01T00:01:05Z gone to channel: p1, Error: " +
                             failed.error().debug() + "\n"),
            1u)
      << world_.log.text();
  // A failed single send also stores a position for the program, derived from the line's time.
  EXPECT_EQ(world_.positions("p1").last_position.at("p1").timestamp, "5000000");
}

TEST_F(LogSending, ABatchIsLoggedLineByLineThenPaces) {
  // Three entries with rising times are sent in one batch call.
  const std::vector<BatchEntry> batch{entry("first", "2024-05-01T10:00:00Z"),
                                      entry("second", "2024-05-01T10:00:01Z"),
                                      entry("third", "2024-05-01T10:00:02Z")};
  const auto took = send_many("p1", batch, 300ms);
  EXPECT_GE(took, 300ms);
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return bodies().size() == 3; }));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "second", "third"}));
  // Each line is logged after its own send, so the three sent lines appear in batch order.
  const std::string text = world_.log.text();
  const auto a = text.find("DEBUG: Sent Docker log to cloud for program_id p1: first\n");
  const auto b = text.find("DEBUG: Sent Docker log to cloud for program_id p1: second\n");
  const auto c = text.find("DEBUG: Sent Docker log to cloud for program_id p1: third\n");
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// A failed batch goes back to its first line, unless the keep-alive has frozen the position: the lines
// after a frozen position may have gone into a silent channel, and a restarted tailer must send them again.
TEST_F(LogSending, AFailedBatchLogsOnceStoresItsFirstTimeUnlessFrozenAndPaces) {
  // file_before is the positions file written before the send (none for p1); position_after and
  // frozen_after are what must be stored afterwards.
  struct Case {
    std::string program_id;
    std::optional<std::string> file_before;
    std::string position_after;
    bool frozen_after;
  };
  // Builds a positions file with the program's last_position timestamp and the refresh_tailing
  // flag, which marks the position as frozen.
  const auto file = [](const std::string& id, const std::string& position, bool frozen) {
    return fmt::format(R"({{"last_position":{{"{}":{{"timestamp":"{}"}}}},"refresh_tailing":{}}})", id,
                       position, frozen);
  };
  const Case cases[] = {
      {"p1", std::nullopt, "3540000000", false},
      {"p2", file("p2", "60000000", false), "3540000000", false},
      {"p3", file("p3", "60000000", true), "60000000", true},
  };
  // With a 200ms write timeout and the peer not reading, forty half-mebibyte lines stall the
  // channel until a write times out, giving CannotSendMsgErr("timed out").
  world_.settings.websocket.write_timeout = 200ms;
  world_.channel.set_stall_reading(true);
  // The manager is rebuilt so the new timeout applies; this drops the p1 channel from SetUp, which
  // is why each case adds its own program.
  manager_ = world_.make_manager();
  for (const auto& c : cases) {
    add(c.program_id);
    if (c.file_before) {
      std::filesystem::create_directories(world_.settings.log_positions_dir);
      std::ofstream(parts::program_logs::log_position_path(c.program_id, world_.settings.log_positions_dir))
          << *c.file_before;
    }
    std::vector<BatchEntry> batch;
    for (int i = 0; i < 40; ++i)
      batch.push_back({std::string(512 * 1024, 'x'), "big", "1970-01-01T01:02:00Z"});
    // Only the first entry has the earlier time, so for p1 and p2 the stored position comes from
    // the batch's first line, not from the later ones.
    batch.front().timestamp = "1970-01-01T01:00:00Z";
    world_.log.clear();

    const auto took = send_many(c.program_id, batch, 300ms);

    // Unlike a failed send_log, a failed batch still pauses before returning.
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(world_.log.count("DEBUG: Failed to send batch logs for program_id: " + c.program_id +
                               ", Error: CannotSendMsgErr(\"timed out\")\n"),
              1u)
        << world_.log.text();
    EXPECT_FALSE(world_.log.contains("Sent Docker log"));
    const auto positions = world_.positions(c.program_id);
    EXPECT_EQ(positions.last_position.at(c.program_id).timestamp, c.position_after) << c.program_id;
    // A frozen file keeps its old position and refresh_tailing stays true, so a restarted tailer
    // resends from there.
    EXPECT_EQ(positions.refresh_tailing, c.frozen_after) << c.program_id;
  }
}

// Without a channel the batch returns at once, sends nothing and writes no log line at all, not
// even a failure.
TEST_F(LogSending, ABatchForAProgramWithoutAChannelReturnsAtOnce) {
  world_.log.clear();
  const auto took = send_many("p2", {entry("x", "2024-05-01T10:00:00Z")}, 60s);
  EXPECT_LT(took, kNoPauseBound);
  EXPECT_TRUE(world_.channel.frames(opcode::kText).empty());
  EXPECT_EQ(world_.log.text(), "");
}

}  // namespace
}  // namespace tarquen::parts::cc::program_logs
