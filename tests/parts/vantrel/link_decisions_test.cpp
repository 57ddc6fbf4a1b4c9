/*
 * Tests the pure decisions behind the tunnel link, each against a table of cases. The decisions
 * covered are the doubling backoff, the wait the reconnect schedule returns after each kind of
 * pass ending, and the main-loop action for each link event along with which actions ask for a
 * reconnect. They also cover the acknowledge-then-forward steps for a frame and how many frames
 * the consumer may read given the free permits. Whole vectors are compared, so one mismatch shows
 * the full sequence, and SCOPED_TRACE names the failing case.
 */
#include "parts/vantrel/link_decisions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parts/vantrel/bounded_queue.hpp"
#include "parts/vantrel/forwarding.hpp"

namespace tarquen::parts::vantrel {
namespace {

using namespace std::chrono_literals;
using Wait = std::optional<std::chrono::steady_clock::duration>;

TEST(TunnelDecisions, TheBackoffDoublesUpToItsLongestAndStartsAgainOnReset) {
  Backoff backoff(1s, 60s);
  std::vector<long> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(backoff.take().count());
  // Delays double from 1s through 32s; doubling again would give 64s, past the 60s cap, so the
  // seventh take and every later one yield 60s.
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // After the cap is reached peek still reports 60s, and reset brings the next take back to the
  // first delay.
  EXPECT_EQ(backoff.peek(), 60s);
  backoff.reset();
  EXPECT_EQ(backoff.take(), 1s);
}

// The connection loop's waits through a sequence of pass endings.
TEST(TunnelDecisions, EveryFailureWaitsTheBackoffAndAConnectionStartsItAgain) {
  using P = PassEnd;
  struct Case {
    std::string name;
    std::vector<PassEnd> ends;
    std::vector<Wait> waits;
  };
  const std::vector<Case> cases = {
      {"failed logins, a connection, its loss",
       {P::LoginFailed, P::LoginFailed, P::LoginFailed, P::Connected, P::ConnectionLost},
       {1s, 2s, 4s, std::nullopt, 1s}},
      {"every kind of failure counts; from the seventh on the wait is the longest",
       {P::LoginFailed, P::ConsumerConnectFailed, P::ProducerConnectFailed, P::LoginFailed,
        P::ConsumerConnectFailed, P::ProducerConnectFailed, P::LoginFailed, P::LoginFailed},
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {"the autonomous wait neither uses nor changes the delay",
       {P::Autonomous, P::LoginFailed, P::Autonomous, P::Autonomous, P::LoginFailed},
       {5s, 1s, 5s, 5s, 2s}},
      {"losses of connections that were up each wait the first delay",
       {P::ProducerConnectFailed, P::ProducerConnectFailed, P::Connected, P::ConnectionLost, P::Connected,
        P::ConnectionLost, P::LoginFailed},
       {1s, 2s, std::nullopt, 1s, std::nullopt, 1s, 2s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh schedule per case (first delay 1s, cap 60s, autonomous wait 5s) keeps backoff state
    // from leaking between cases.
    ReconnectWaits schedule(1s, 60s, 5s);
    std::vector<Wait> waits;
    // Connected yields nullopt, meaning no wait, and restarts the backoff, so the ConnectionLost
    // after it waits 1s. Autonomous yields 5s without touching the delay.
    for (const PassEnd end : c.ends) waits.push_back(schedule.after(end));
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(TunnelDecisions, OnlyALostConnectionAsksTheMainLoopForAReconnect) {
  using K = LinkEventKind;
  using A = MainLoopAction;
  struct Case {
    LinkEventKind kind;
    ws::EventKind event;  // for K::Connection
    bool pong_failed;
    MainLoopAction action;
    bool reconnect;
  };
  const std::vector<Case> cases = {
      {K::PingDue, ws::EventKind::End, false, A::Ping, false},
      {K::ProducerLost, ws::EventKind::End, false, A::ProducerLost, true},
      {K::Connection, ws::EventKind::Text, false, A::HandleText, false},
      {K::Connection, ws::EventKind::Close, false, A::ConsumerClosed, true},
      {K::Connection, ws::EventKind::Error, false, A::ConsumerError, true},
      // A Pong the consumer could not send ends its stream, but is no error of the consumer's.
      {K::Connection, ws::EventKind::Error, true, A::ConsumerEnded, true},
      {K::Connection, ws::EventKind::End, false, A::ConsumerEnded, true},
      {K::Connection, ws::EventKind::Ping, false, A::Ignore, false},
      {K::Connection, ws::EventKind::Pong, false, A::Ignore, false},
      {K::Connection, ws::EventKind::Binary, false, A::Ignore, false},
  };
  for (const auto& c : cases) {
    // The kind prints as its integer value; the event name and the Pong flag are added so that
    // each row is told apart.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::string(ws::to_string(c.event)) +
                 (c.pong_failed ? " (Pong failed)" : ""));
    // Only kind and pong_failed are set on the event; rows whose kind is not Connection carry End,
    // which the expected actions show is not looked at.
    ws::Event event;
    event.kind = c.event;
    event.pong_failed = c.pong_failed;
    const MainLoopAction action = main_loop_action(c.kind, event);
    EXPECT_EQ(action, c.action);
    // In this table a reconnect is asked for by exactly ProducerLost, ConsumerClosed,
    // ConsumerError and ConsumerEnded.
    EXPECT_EQ(asks_for_reconnect(action), c.reconnect);
  }
}

// A frame is acknowledged once it unwraps, and its request forwarded once the acknowledgement was written.
TEST(TunnelDecisions, AFrameIsForwardedOnlyAfterItsAcknowledgementWasWritten) {
  struct Case {
    std::string name;
    bool unwrapped;
    bool written;  // the acknowledgement
    bool request;
    std::vector<FrameStep> steps;
  };
  const std::vector<Case> cases = {
      {"not a broker frame", false, false, false, {FrameStep::Skip}},
      {"a request", true, true, true, {FrameStep::Acknowledge, FrameStep::Forward}},
      {"a response on the consumer", true, true, false, {FrameStep::Acknowledge, FrameStep::Drop}},
      {"a request whose acknowledgement failed",
       true,
       false,
       true,
       {FrameStep::Acknowledge, FrameStep::Reconnect}},
      {"a response whose acknowledgement failed",
       true,
       false,
       false,
       {FrameStep::Acknowledge, FrameStep::Reconnect}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // after_unwrap gives the first step; only Acknowledge leads on to a second step, so a frame
    // that is not a broker frame has just Skip.
    std::vector<FrameStep> steps{after_unwrap(c.unwrapped)};
    // A failed acknowledgement gives Reconnect whether or not the frame is a request; a written
    // one gives Forward for a request and Drop for a response.
    if (steps.back() == FrameStep::Acknowledge) steps.push_back(after_acknowledgement(c.written, c.request));
    EXPECT_EQ(steps, c.steps);
  }
}

// At most 64 forwarders at once: the consumer's reader takes no more frames than there are free permits.
TEST(TunnelDecisions, TheConsumerReadsNoMoreFramesThanThereArePermits) {
  // events_to_read returns the smaller of the reader's limit and the free permits, or the limit
  // alone when no permit count is given: 100 gives 64, 3 gives 3.
  EXPECT_EQ(events_to_read(64, std::nullopt), 64u) << "the producer takes no permits";
  EXPECT_EQ(events_to_read(64, 100), 64u);
  EXPECT_EQ(events_to_read(64, 3), 3u);
  EXPECT_EQ(events_to_read(64, 0), 0u);

  // A pool sized by kResponseQueueCapacity gives out exactly 64 permits before try_take comes back
  // empty.
  Permits in_flight(kResponseQueueCapacity);
  std::vector<Permits::Permit> running;
  while (auto permit = in_flight.try_take()) running.push_back(std::move(*permit));
  EXPECT_EQ(running.size(), 64u);
  EXPECT_EQ(events_to_read(64, in_flight.available()), 0u);
  // Dropping one held permit returns it to the pool, so one more frame may be read and try_take
  // succeeds again.
  running.pop_back();
  EXPECT_EQ(events_to_read(64, in_flight.available()), 1u);
  EXPECT_TRUE(in_flight.try_take().has_value());
}

}  // namespace
}  // namespace tarquen::parts::vantrel
