/*
 * Table-driven checks of three pure broker decisions: whether to open a connection for a mode, how
 * each ping event moves the lost-ping count and what verdict it gives, and what the reader does
 * with each WebSocket event kind. The functions hold no state of their own, and the ping count is
 * passed in and updated in place.
 */
#include "parts/cc/broker_decisions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarquen::parts::cc {
namespace {

// Only the Online mode without an open connection needs a connect.
TEST(BrokerDecisions, OnlyAnOnlineDeviceWithoutAConnectionConnects) {
  struct Case {
    ConnectionMode mode;
    bool connected;
    bool connects;
  };
  const std::vector<Case> cases = {
      {ConnectionMode::Online, false, true},
      {ConnectionMode::Online, true, false},
      // An open connection is left idle while autonomous, and none is opened.
      {ConnectionMode::Autonomous, false, false},
      {ConnectionMode::Autonomous, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_needed(c.mode, c.connected), c.connects)
        << (c.mode == ConnectionMode::Online ? "online" : "autonomous") << " connected=" << c.connected;
  }
}

// The count of unanswered pings through a sequence of events, and when the connection is dropped.
TEST(BrokerDecisions, TheFourthUnansweredPingDropsTheConnection) {
  using E = PingEvent;
  using V = PingVerdict;
  // start is the lost-ping count before the events and end is the count after them, with one
  // verdict expected for each event.
  struct Case {
    std::string name;
    std::uint16_t start;
    std::vector<PingEvent> events;
    std::vector<PingVerdict> verdicts;
    std::uint16_t end;
  };
  // From 0, four PingSent events raise the count to 1, 2, 3 and 4, and the fourth returns
  // DropLostPings. A PongRead resets the count to 0, so three more pings end at 3. A failed ping
  // leaves the count as it is, and Connected resets it to 0.
  const std::vector<Case> cases = {
      {"a broker that never answers",
       0,
       {E::PingSent, E::PingSent, E::PingSent, E::PingSent},
       {V::Keep, V::Keep, V::Keep, V::DropLostPings},
       4},
      {"a Pong starts the count again",
       0,
       {E::PingSent, E::PingSent, E::PingSent, E::PongRead, E::PingSent, E::PingSent, E::PingSent},
       {V::Keep, V::Keep, V::Keep, V::Keep, V::Keep, V::Keep, V::Keep},
       3},
      {"a broker that answers every ping",
       0,
       {E::PingSent, E::PongRead, E::PingSent, E::PongRead, E::PingSent, E::PongRead, E::PingSent,
        E::PongRead, E::PingSent},
       {V::Keep, V::Keep, V::Keep, V::Keep, V::Keep, V::Keep, V::Keep, V::Keep, V::Keep},
       1},
      {"a ping that cannot be sent drops the connection and leaves the count",
       2,
       {E::PingFailed},
       {V::DropUnsent},
       2},
      {"a dropped connection keeps its count until the next connect",
       4,
       {E::Connected, E::PingSent},
       {V::Keep, V::Keep},
       1},
      {"a new connection starts from nothing", 7, {E::Connected}, {V::Keep}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t lost = c.start;
    std::vector<PingVerdict> verdicts;
    // count_ping_event changes lost through its reference and returns the verdict for that one
    // event.
    for (const PingEvent event : c.events) verdicts.push_back(count_ping_event(lost, event));
    EXPECT_EQ(verdicts, c.verdicts);
    EXPECT_EQ(lost, c.end);
  }
}

TEST(BrokerDecisions, TheReaderHandlesTextCountsPongsAndIgnoresTheRest) {
  struct Case {
    ws::EventKind kind;
    ReaderAction action;
  };
  const std::vector<Case> cases = {
      {ws::EventKind::Text, ReaderAction::HandleText},
      {ws::EventKind::Pong, ReaderAction::CountPong},
      // Answered by the WebSocket layer, or left to the ping task to find.
      {ws::EventKind::Binary, ReaderAction::Ignore},
      {ws::EventKind::Ping, ReaderAction::Ignore},
      {ws::EventKind::Close, ReaderAction::Ignore},
      {ws::EventKind::End, ReaderAction::Ignore},
      {ws::EventKind::Error, ReaderAction::Ignore},
  };
  // Only Text and Pong frames lead to an action; every other kind, including errors and the end of
  // the stream, is ignored.
  for (const auto& c : cases) EXPECT_EQ(reader_action(c.kind), c.action) << ws::to_string(c.kind);
}

}  // namespace
}  // namespace tarquen::parts::cc
