/*
 * Tests ChannelProviderErr's text forms, and ChannelManager's opening, refreshing and sending of
 * program log channels against the ChannelWorld of fakes. Each manager call goes through a Manager
 * fixture helper that runs it on a pool strand with the shared manager lock held and blocks until
 * it returns. The FakeLogChannel records every connection and frame, and the LogCapture records
 * every log line. Positions are read back from the world's positions directory. Each test checks
 * some of the following: the result, the frames, the log text, the program-logs-current flag and
 * the stored positions.
 */
#include "channel_manager/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "channel_manager/channel_world.hpp"
#include "parts/cc/log_message.hpp"
#include "parts/cc/log_sending.hpp"
#include "platform/base64.hpp"

namespace tarquen::channel_manager {
namespace {

using testing::ChannelWorld;
using testing::Grant;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace opcode = test::opcode;
using Kind = ChannelProviderErr::Kind;

TEST(ChannelProviderErr, DisplayAndDebugForms) {
  struct Case {
    Kind kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {Kind::WebSocketConnErr, "WebSocket connection failed: t", R"(WebSocketConnErr("t"))"},
      {Kind::UnknownWebSocketTypeReturned, "Unknown type of web socket returned: t",
       R"(UnknownWebSocketTypeReturned("t"))"},
      {Kind::CannotSendMsgErr, "Cannot send message: t", R"(CannotSendMsgErr("t"))"},
      {Kind::NoChannelFound, "No channel found for the given parameter: t", R"(NoChannelFound("t"))"},
      {Kind::NoGrants, "No channel grants: t", R"(NoGrants("t"))"},
      {Kind::TimeoutErr, "Timeout error: t", R"(TimeoutErr("t"))"},
      {Kind::NoAcknowledgmentErr, "No ack received error: t", R"(NoAcknowledgmentErr("t"))"},
      {Kind::SocketErr, "Socket error: t", R"(SocketErr("t"))"},
  };
  // Every kind is built with the same text, so only the prefix of display() and the name in
  // debug() differ between cases.
  for (const auto& c : cases) {
    const ChannelProviderErr error(c.kind, "t");
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", error), c.display);
    EXPECT_EQ(error.debug(), c.debug);
    // The kind is the code of the module's category; only a TimeoutErr is a time-out.
    EXPECT_EQ(error.code(), c.kind);
    EXPECT_STREQ(error.code().category().name(), "channel_manager");
    EXPECT_EQ(error.is_timeout(), c.kind == Kind::TimeoutErr) << c.debug;
    // The comparison with std::errc::timed_out goes through the category's equivalence, which the
    // test expects to hold for TimeoutErr alone.
    EXPECT_EQ(error.code() == std::errc::timed_out, c.kind == Kind::TimeoutErr) << c.debug;
  }
  // The debug form quotes and escapes its text.
  EXPECT_EQ(ChannelProviderErr(Kind::CannotSendMsgErr, "say \"no\"\\\n").debug(),
            R"(CannotSendMsgErr("say \"no\"\\\n"))");
}

// Each helper wraps one ChannelManager method in world_.locked. That call spawns the method on a
// pool strand with the manager lock held and blocks on its future, so references captured by the
// lambdas outlive the call.
class Manager : public ::testing::Test {
 protected:
  ProviderResult<> initialize(const SharedChannelManager& manager) {
    return world_.locked(manager,
                         [](ChannelManager& m, SharedProgramLogsCurrent flag) { return m.initialize(flag); });
  }
  ProviderResult<> update(const SharedChannelManager& manager) {
    return world_.locked(manager, [](ChannelManager& m, SharedProgramLogsCurrent flag) {
      return m.update_managed_channels(flag);
    });
  }
  ProviderResult<> add(const SharedChannelManager& manager, const Grant& g) {
    // The test Grant is turned into the ChannelGrant the cloud would return, and copied into the
    // step so it lives as long as the coroutine.
    const ChannelGrant grant{g.url, g.name, ChannelType{g.type, g.program_id}};
    return world_.locked(manager, [grant](ChannelManager& m, SharedProgramLogsCurrent flag) {
      return m.add_managed_channel(grant, std::move(flag));
    });
  }
  ProviderResult<> send_batch(const SharedChannelManager& manager, std::string program_id,
                              std::vector<std::string> messages, std::string timestamp) {
    return world_.locked(manager, [&](ChannelManager& m, SharedProgramLogsCurrent) {
      return m.send_program_batch_logs(program_id, messages, timestamp);
    });
  }
  ProviderResult<> send_one(const SharedChannelManager& manager, std::string program_id, std::string log,
                            std::string timestamp) {
    return world_.locked(manager, [&](ChannelManager& m, SharedProgramLogsCurrent) {
      return m.send_program_log(program_id, log, timestamp);
    });
  }

  // Returns the payloads of all text frames the endpoint has received so far, in arrival order.
  // Tests use it both to check content and to poll for delivery.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& frame : world_.channel.frames(opcode::kText)) out.push_back(frame.payload);
    return out;
  }

  ChannelWorld world_;
};

TEST_F(Manager, InitializeOpensEveryGrantedChannelAndStartsTheUpkeep) {
  world_.grant({world_.log_grant("p1"), world_.log_grant("p2")});
  auto manager = world_.make_manager();

  ASSERT_TRUE(initialize(manager).ok()) << world_.log.text();

  const std::vector<std::pair<std::string, std::string>> expected{{"program-log-channel-p1", "p1"},
                                                                  {"program-log-channel-p2", "p2"}};
  // Each map entry pairs a channel name with its program id, and there is one connection per
  // grant, opened in grant order.
  EXPECT_EQ(world_.channels(manager), expected);
  const auto connections = world_.channel.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].target, "/logs/p1");
  EXPECT_EQ(connections[1].target, "/logs/p2");
  // Opening at least one channel clears the program-logs-current flag.
  EXPECT_FALSE(world_.flag_value());
  // The keep-alive runs: both channels get pings, which the endpoint answers.
  EXPECT_TRUE(test::FakeLogChannel::wait_until([&] {
    std::set<std::size_t> pinged;
    for (const auto& frame : world_.channel.frames(opcode::kPing)) pinged.insert(frame.connection);
    return pinged.size() == 2;
  }));
  // Opening logs nothing of its own.
  EXPECT_FALSE(world_.log.contains("New channel"));
}

TEST_F(Manager, AGrantOfAnotherKindFailsInitializeAndKeepsWhatWasOpened) {
  Grant other = world_.log_grant("p2");
  // Only the letter case differs from the known type, and that alone is enough for the grant to be
  // rejected.
  other.type = "Program-Log-Channel";
  world_.grant({world_.log_grant("p1"), other, world_.log_grant("p3")});
  auto manager = world_.make_manager();

  // Initialize opens grants in order and stops at the first one it can't handle: p1 is open, p2
  // fails and p3 is never reached.
  const auto result = initialize(manager);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ChannelProviderErr(Kind::UnknownWebSocketTypeReturned, "Program-Log-Channel"));
  const std::vector<std::pair<std::string, std::string>> expected{{"program-log-channel-p1", "p1"}};
  EXPECT_EQ(world_.channels(manager), expected);
  EXPECT_EQ(world_.channel.connection_count(), 1u);  // p3 was never tried
  // The flag was already cleared by p1's opening before p2 failed.
  EXPECT_FALSE(world_.flag_value());
  // No upkeep: many keep-alive pauses later, nothing has pinged or logged a cycle.
  std::this_thread::sleep_for(world_.settings.upkeep.keep_alive_pause * 5);
  EXPECT_TRUE(world_.channel.frames(opcode::kPing).empty());
  EXPECT_FALSE(world_.log.contains("Pinging program channels."));
  // The failure does not close the channels that were already opened.
  EXPECT_TRUE(world_.channel.connections()[0].open);
}

TEST_F(Manager, InitializeWithoutGrantsOrWithNone) {
  world_.refuse_grants();
  auto failing = world_.make_manager();
  const auto result = initialize(failing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "No channel grants: Failed to retrieve channel grants during initialisation. The API returned no "
            "data.");
  // When the grants can't be fetched, the flag is left as it was.
  EXPECT_TRUE(world_.flag_value());

  // An empty list: nothing to open, and the upkeep still starts (an empty table, header only).
  world_.grant({});
  auto empty = world_.make_manager();
  ASSERT_TRUE(initialize(empty).ok());
  EXPECT_TRUE(world_.channels(empty).empty());
  // An empty list opens nothing, so the flag stays set.
  EXPECT_TRUE(world_.flag_value());
  ASSERT_TRUE(
      test::FakeLogChannel::wait_until([&] { return world_.log.contains("Pinging program channels."); }));
  ASSERT_TRUE(
      test::FakeLogChannel::wait_until([&] { return world_.log.contains("| Channel | Pings in flight |"); }));
  const std::string text = world_.log.text();
  // The expected table has a top border, the header and a closing border, with no rows in between.
  const auto table = text.find(
      "+---------+-----------------+\n| Channel | Pings in flight |\n"
      "+---------+-----------------+\n+---------+-----------------+\n");
  EXPECT_NE(table, std::string::npos) << text;
}

TEST_F(Manager, TheLaterOfTwoGrantsWithOneNameWinsInInitializeAndIsSkippedInUpdate) {
  Grant first = world_.log_grant("p1");
  Grant second = world_.log_grant("p1");
  second.url = world_.channel.url("/logs/second");
  second.program_id = "p9";
  // Both grants carry the name program-log-channel-p1; only the url and the program id differ.
  world_.grant({first, second});
  auto manager = world_.make_manager();
  ASSERT_TRUE(initialize(manager).ok());

  // During initialize, the second grant replaces the first under the shared name.
  const std::vector<std::pair<std::string, std::string>> expected{{"program-log-channel-p1", "p9"}};
  EXPECT_EQ(world_.channels(manager), expected);
  // The replaced socket is dropped without a closing handshake.
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return !world_.channel.connections()[0].open; }));
  EXPECT_TRUE(world_.channel.frames(opcode::kClose).empty());

  // A fresh manager's update keeps the first grant and skips the second, because that name is
  // already in the map by then. Only the first grant logs the discovery line.
  auto fresh = world_.make_manager();
  ASSERT_TRUE(update(fresh).ok());
  const std::vector<std::pair<std::string, std::string>> first_only{{"program-log-channel-p1", "p1"}};
  EXPECT_EQ(world_.channels(fresh), first_only);
  EXPECT_EQ(
      world_.log.count("New channel with name program-log-channel-p1 discovered. Adding to managed list."),
      1u);
}

TEST_F(Manager, UpdateAddsOnlyNewChannels) {
  // Without initialize, so that no refresh task updates at the same time.
  auto manager = world_.make_manager();
  ASSERT_TRUE(add(manager, world_.log_grant("p1")).ok());
  // The flag and the log are reset, so the checks below see only what update does.
  world_.set_flag(true);
  world_.log.clear();

  world_.grant({world_.log_grant("p1"), world_.log_grant("p2")});
  // p1 is already in the map, so it is neither reopened nor logged; only p2 is new.
  ASSERT_TRUE(update(manager).ok());

  EXPECT_EQ(world_.log.count(
                "INFO: New channel with name program-log-channel-p2 discovered. Adding to managed list."),
            1u);
  EXPECT_EQ(world_.log.count("New channel"), 1u);
  EXPECT_FALSE(world_.flag_value());
  // There are two connections in total: p1's original, still open, and p2's.
  EXPECT_EQ(world_.channel.connection_count(), 2u);
  EXPECT_TRUE(world_.channel.connections()[0].open);

  world_.refuse_grants();
  const auto result = update(manager);
  ASSERT_FALSE(result.ok());
  // Update's NoGrants text differs from the one initialize returns.
  EXPECT_EQ(result.error(), ChannelProviderErr(Kind::NoGrants, "No channel grants found."));
}

TEST_F(Manager, OpeningIsBoundedAndEndsAsAConnectionError) {
  world_.settings.websocket.open_timeout = 300ms;
  auto manager = world_.make_manager();

  // An endpoint that accepts the TCP connection and then says nothing.
  world_.channel.set_stall_openings(true);
  auto stalled = add(manager, world_.log_grant("p1"));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind(), Kind::WebSocketConnErr);
  EXPECT_THAT(stalled.error().text(), HasSubstr("timed out"));
  // A single TCP accept shows that the time-out hit during the WebSocket handshake, not during the
  // connect.
  EXPECT_EQ(world_.channel.accepted_count(), 1u);

  // A port where nobody listens.
  std::uint16_t closed_port = 0;
  {
    // Binding to port 0 lets the system pick a free port. Once the acceptor closes at the end of
    // the block nothing listens there, so the connect is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  Grant refused = world_.log_grant("p2");
  refused.url = "ws://127.0.0.1:" + std::to_string(closed_port) + "/logs";
  auto failed = add(manager, refused);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Kind::WebSocketConnErr);
  EXPECT_THAT(failed.error().display(), HasSubstr("WebSocket connection failed: "));

  // The map was released both times; the flag was never touched.
  EXPECT_TRUE(world_.channels(manager).empty());
  EXPECT_TRUE(world_.flag_value());
}

TEST_F(Manager, ABatchGoesOutAsSingleFrameTextsInChunksOfAHundred) {
  // A long pause after each chunk makes the chunk boundaries visible at the endpoint.
  world_.settings.batch_chunk_pause = 700ms;
  world_.grant({world_.log_grant("p1")});
  auto manager = world_.make_manager();
  {
    auto added = add(manager, world_.log_grant("p1"));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }

  std::vector<std::string> messages;
  for (int i = 0; i < 250; ++i) messages.push_back(fmt::format(R"({{"payload":"m{}"}})", i));
  std::vector<std::size_t> seen_after_chunk;
  // The watcher waits for each chunk boundary and records how many texts it saw at that moment.
  // With 700ms between chunks the count has not moved on yet, which gives 100, 200 and 250 for 250
  // messages.
  std::thread watcher([&] {
    for (std::size_t expected : {100u, 200u, 250u}) {
      test::FakeLogChannel::wait_until([&] { return texts().size() >= expected; });
      seen_after_chunk.push_back(texts().size());
    }
  });
  const auto result = send_batch(manager, "p1", messages, "2024-05-01T10:00:00Z");
  watcher.join();

  ASSERT_TRUE(result.ok());
  EXPECT_EQ(seen_after_chunk, (std::vector<std::size_t>{100, 200, 250}));
  const auto frames = world_.channel.frames(opcode::kText);
  ASSERT_EQ(frames.size(), 250u);
  // Every message arrives in order as one final, masked text frame. Masking is what the WebSocket
  // protocol requires of client frames, and no message is split into continuation frames.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].payload, messages[i]);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].masked);
  }
  EXPECT_TRUE(world_.channel.frames(opcode::kContinuation).empty());
  EXPECT_EQ(world_.log.count("DEBUG: Sent 250 logs for batching.\n"), 1u);
}

TEST_F(Manager, BatchEdgeCases) {
  auto manager = world_.make_manager();
  {
    auto added = add(manager, world_.log_grant("p1"));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }

  // An empty batch on an existing channel.
  ASSERT_TRUE(send_batch(manager, "p1", {}, "2024-05-01T10:00:00Z").ok());
  EXPECT_EQ(world_.log.count("Sent 0 logs for batching."), 1u);
  EXPECT_TRUE(world_.channel.frames(opcode::kText).empty());

  // A program without a socket: the batch's time, less 60 seconds, becomes its position.
  const auto missing = send_batch(manager, "p7", {"x"}, "2024-05-01T10:00:30.123456789Z");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ChannelProviderErr(Kind::NoChannelFound, "p7"));
  // The position is stored as a string of microseconds since the epoch. The fraction is cut to six
  // digits, so .123456789 becomes the trailing 123456.
  EXPECT_EQ(world_.positions("p7").last_position.at("p7").timestamp, "1714557570123456");
}

TEST_F(Manager, ABatchThatCannotBeWrittenInTimeFailsAndStoresThePosition) {
  world_.settings.websocket.write_timeout = 300ms;
  // The endpoint stops reading, so once the socket buffers fill, each write blocks until
  // write_timeout runs out.
  world_.channel.set_stall_reading(true);
  auto manager = world_.make_manager();
  {
    auto added = add(manager, world_.log_grant("p1"));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }

  // Far more than the socket buffers hold while the endpoint reads nothing.
  const std::vector<std::string> messages(64, std::string(512 * 1024, 'x'));
  const auto result = send_batch(manager, "p1", messages, "1970-01-01T00:01:30Z");

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ChannelProviderErr(Kind::CannotSendMsgErr, "timed out"));
  // The batch time is 90 s past the epoch; less 60 s that is 30 s, stored as 30000000
  // microseconds.
  EXPECT_EQ(world_.positions("p1").last_position.at("p1").timestamp, "30000000");
  // The socket stays in the map; only the keep-alive removes channels.
  EXPECT_EQ(world_.channels(manager).size(), 1u);
}

TEST_F(Manager, SendProgramLogWritesOneCreatedPayload) {
  auto manager = world_.make_manager();
  {
    auto added = add(manager, world_.log_grant("p1"));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }

  // The text contains quotes and a newline, so the frame has to match create_payload's JSON dump
  // byte for byte.
  ASSERT_TRUE(send_one(manager, "p1", "hello \"there\"\n", "1970-01-01T00:00:01.5+00:00").ok());

  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return texts().size() == 1; }));
  const auto frame = world_.channel.frames(opcode::kText).at(0);
  EXPECT_TRUE(frame.fin);
  const auto expected =
      parts::cc::program_logs::create_payload("hello \"there\"\n", "1970-01-01T00:00:01.5+00:00");
  EXPECT_EQ(frame.payload, expected->dump());
  EXPECT_EQ(world_.log.count(
                "DEBUG: sent PROGRAM_LOG: hello \"there\"\n with the timestamp: 1970-01-01T00:00:01.5+00:00"),
            1u);
  // Success stores no position.
  EXPECT_TRUE(world_.positions("p1").last_position.empty());
}

TEST_F(Manager, SendProgramLogFailuresStoreThePosition) {
  auto manager = world_.make_manager();
  {
    auto added = add(manager, world_.log_grant("p1"));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }

  const auto missing = send_one(manager, "p2", "x", "1970-01-01T00:01:00Z");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ChannelProviderErr(Kind::NoChannelFound, "p2"));
  // 60 s less 60 s gives a position of 0.
  EXPECT_EQ(world_.positions("p2").last_position.at("p2").timestamp, "0");

  // A broken connection: the write fails, the position moves, the socket stays.
  ASSERT_TRUE(world_.channel.reset());
  ASSERT_TRUE(test::FakeLogChannel::wait_until(
      [&] { return !send_one(manager, "p1", "line", "1970-01-01T00:01:01Z").ok(); }));
  const auto broken = send_one(manager, "p1", "line", "1970-01-01T00:01:02Z");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), Kind::CannotSendMsgErr);
  // 62 s less 60 s is 2 s, stored as 2000000 microseconds.
  EXPECT_EQ(world_.positions("p1").last_position.at("p1").timestamp, "2000000");
  EXPECT_EQ(world_.channels(manager).size(), 1u);
  // The sent line is logged for failed attempts too, so the two failing sends above both count.
  EXPECT_GE(world_.log.count("sent PROGRAM_LOG: line with the timestamp: "), 2u);
}

TEST_F(Manager, TwoChannelsOfOneProgramUseTheFirstInMapOrder) {
  auto manager = world_.make_manager();
  Grant a = world_.log_grant("p1");
  a.name = "a-channel";
  a.url = world_.channel.url("/a");
  Grant b = world_.log_grant("p1");
  b.name = "b-channel";
  b.url = world_.channel.url("/b");
  ASSERT_TRUE(add(manager, b).ok());
  // b is added before a, yet a receives both frames, so insertion order does not decide which
  // channel is used.
  ASSERT_TRUE(add(manager, a).ok());

  ASSERT_TRUE(send_batch(manager, "p1", {"one"}, "2024-05-01T10:00:00Z").ok());
  ASSERT_TRUE(send_one(manager, "p1", "two", "2024-05-01T10:00:00Z").ok());

  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return texts().size() == 2; }));
  const auto connections = world_.channel.connections();
  for (const auto& frame : world_.channel.frames(opcode::kText)) {
    // Both the batch and the single send must have gone out on /a.
    EXPECT_EQ(connections.at(frame.connection).target, "/a");
  }
}

// A sender finds its channel in one take of the map, wherever the program's channel is in the map's
// order: each take may have to wait for the message poll to let the map go.
TEST_F(Manager, EverySendTakesTheMapOnce) {
  namespace sending = parts::cc::program_logs;
  auto manager = world_.make_manager();
  for (int i = 0; i < 10; ++i) {
    auto added = add(manager, world_.log_grant(fmt::format("p{}", i)));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }
  // try_lock takes the manager without waiting, since nothing else holds it here. The map handle
  // kept from it counts its acquisitions.
  const SharedChannels map = (*manager->try_lock())->channels();
  const std::string last = "p9";  // the last channel in the map's order
  const std::string time = "2024-05-01T10:00:00Z";
  const std::vector<sending::BatchEntry> batch{{R"({"payload":"x"})", "x", time}};

  struct Case {
    const char* what;
    std::function<bool()> send;
  };
  // There are four ways into a send: the tailer's batch hand-over, the banner's send_log and the
  // two manager methods. Each must lock the map exactly once, even to reach the last channel.
  const Case cases[] = {
      {"the tailer's batch",
       [&] {
         return world_.run(sending::hand_over_batch(last, batch, manager)) == sending::BatchOutcome::Sent;
       }},
      {"the banner's line",
       [&] { return world_.run(sending::send_log(manager, last, time + " hello", 0ms)).ok(); }},
      {"send_program_batch_logs", [&] { return send_batch(manager, last, {"y"}, time).ok(); }},
      {"send_program_log", [&] { return send_one(manager, last, "z", time).ok(); }},
  };
  for (const auto& c : cases) {
    const std::size_t before = map->acquisitions();
    EXPECT_TRUE(c.send()) << c.what;
    // acquisitions is a running total, so the test checks the difference across a single send.
    EXPECT_EQ(map->acquisitions() - before, 1u) << c.what;
  }
  // Connections are read once here; all ten were opened before the sends began.
  const auto connections = world_.channel.connections();
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return texts().size() == 4; }));
  for (const auto& frame : world_.channel.frames(opcode::kText)) {
    // All four texts must land on p9's connection.
    EXPECT_EQ(connections.at(frame.connection).target, "/logs/p9");
  }
}

}  // namespace
}  // namespace tarquen::channel_manager
