#include "parts/vantrel/answer_budget.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tarquen::parts::vantrel {
namespace {

namespace asio = boost::asio;

// Shares of one budget, each growing on a one-thread context as the test says; `poll` runs everything
// that can run now, so each step's outcome is known without waiting on the clock.
class Budget {
 public:
  explicit Budget(std::size_t limit, std::size_t shares,
                  std::optional<std::chrono::steady_clock::duration> stall = std::nullopt)
      : budget(limit, stall) {
    for (std::size_t i = 0; i < shares; ++i) this->shares.push_back(budget.share());
    asked.resize(shares, 0);
  }

  // Starts share `i` growing by `bytes`; true when that went through at once.
  bool grow(std::size_t i, std::size_t bytes) {
    asked[i] += bytes;
    asio::co_spawn(context, shares[i].grow(bytes), asio::detached);
    poll();
    return shares[i].bytes() == asked[i];
  }
  void give_back(std::size_t i, std::size_t bytes) {
    asked[i] -= bytes;
    shares[i].give_back(bytes);
    poll();
  }
  void release(std::size_t i) {
    asked[i] = 0;
    shares[i] = AnswerBudget::Share();
    poll();
  }
  void poll() {
    context.restart();
    handlers += context.poll();
  }

  asio::io_context context;
  AnswerBudget budget;
  std::vector<AnswerBudget::Share> shares;
  std::vector<std::size_t> asked;
  std::size_t handlers = 0;  // run by poll() so far
};

// Every share but the largest together stays within the limit: a grow that keeps it so goes at once,
// whoever waits; the largest share goes whatever it takes; what is given back lets go the waiters that
// now fit.
TEST(AnswerBudget, AllButTheLargestShareStayWithinTheLimit) {
  enum class Kind { Grow, GiveBack, Drop };
  struct Step {
    Kind kind;
    std::size_t share;
    std::size_t bytes;
    std::vector<std::size_t> held;  // what every share holds afterwards
    std::string why;
  };
  struct Case {
    std::string name;
    std::size_t shares;
    std::vector<Step> steps;
    std::size_t limit = 10;
  };
  const std::vector<Case> cases = {
      {"beside the largest",
       4,
       {
           {Kind::Grow, 0, 6, {6, 0, 0, 0}, "fits"},
           {Kind::Grow, 1, 6, {6, 6, 0, 0}, "all but the largest still fit"},
           {Kind::Grow, 2, 5, {6, 6, 0, 0}, "6 and 5 beside the largest would not: waits"},
           {Kind::Grow, 3, 4, {6, 6, 0, 4}, "fits, whoever waits"},
           {Kind::Grow, 0, 3, {9, 6, 0, 4}, "the largest goes past the limit"},
           {Kind::Grow, 1, 1, {9, 6, 0, 4}, "not the largest, and the rest is full: waits"},
           {Kind::GiveBack, 0, 5, {4, 7, 0, 4}, "given back in part: the waiter that now fits goes"},
           {Kind::Drop, 3, 0, {4, 7, 5, 0}, "dropped: the other waiter fits now"},
       }},
      {"larger than the limit",
       3,
       {
           {Kind::Grow, 0, 3, {3, 0, 0}, "fits"},
           {Kind::Grow, 1, 25, {3, 25, 0}, "larger than the limit, and the rest still fits: goes"},
           {Kind::Grow, 2, 8, {3, 25, 0}, "3 and 8 beside it would not: waits"},
           {Kind::Grow, 0, 7, {10, 25, 0}, "fits beside it, whoever waits"},
           {Kind::Drop, 1, 0, {10, 0, 8}, "the largest gone: the waiter goes"},
       }},
      // A reserve of a quarter of the limit, 256 bytes; a small share holds at most 1/256 of it, 4 bytes.
      {"small shares beside a full limit",
       4,
       {
           {Kind::Grow, 0, 2000, {2000, 0, 0, 0}, "the largest"},
           {Kind::Grow, 1, 1024, {2000, 1024, 0, 0}, "the rest fills the limit"},
           {Kind::Grow, 2, 3, {2000, 1024, 3, 0}, "small: from the reserve"},
           {Kind::Grow, 2, 1, {2000, 1024, 4, 0}, "still small: the reserve again"},
           {Kind::Grow, 2, 1, {2000, 1024, 4, 0}, "no longer small, and the limit is full: waits"},
           {Kind::Grow, 3, 4, {2000, 1024, 4, 4}, "small, whoever waits"},
           {Kind::GiveBack, 1, 1000, {2000, 24, 5, 4}, "room under the limit: the waiter moves there whole"},
           {Kind::Grow, 3, 990, {2000, 24, 5, 994}, "grows out of the reserve into the limit"},
       },
       1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t kLimit = c.limit;
    Budget b(kLimit, c.shares);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.why);
      switch (step.kind) {
        case Kind::Grow:
          b.grow(step.share, step.bytes);
          break;
        case Kind::GiveBack:
          b.give_back(step.share, step.bytes);
          break;
        case Kind::Drop:
          b.release(step.share);
          break;
      }
      std::vector<std::size_t> held;
      for (const auto& share : b.shares) held.push_back(share.bytes());
      EXPECT_EQ(held, step.held);
      std::size_t total = 0;
      for (std::size_t bytes : held) total += bytes;
      EXPECT_EQ(b.budget.in_use(), total);
      EXPECT_LE(total, kLimit + kLimit / kReserveShare + *std::max_element(held.begin(), held.end()));
    }
  }
}

// A change wakes only the waiters that may go now: what a grow costs does not rise with the number of
// shares waiting for room, nor does a release that lets one of them go.
TEST(AnswerBudget, AWaiterIsWokenOnlyWhenItMayGo) {
  constexpr std::size_t kGrows = 1000;
  struct Cost {
    std::size_t grows = 0;    // handlers run for kGrows grows of a byte by the share past the budget
    std::size_t release = 0;  // handlers run when that share is given back
    std::size_t granted = 0;  // waiters that went then
  };
  const auto measure = [](std::size_t waiters) {
    Budget b(10, 1 + waiters);
    EXPECT_TRUE(b.grow(0, 10));
    EXPECT_TRUE(b.grow(0, 5));  // alone: past the budget
    for (std::size_t w = 1; w <= waiters; ++w) EXPECT_FALSE(b.grow(w, 11));
    EXPECT_EQ(b.budget.waiting(), waiters);
    Cost cost;
    std::size_t before = b.handlers;
    for (std::size_t i = 0; i < kGrows; ++i) EXPECT_TRUE(b.grow(0, 1));
    cost.grows = b.handlers - before;
    before = b.handlers;
    b.release(0);
    cost.release = b.handlers - before;
    for (std::size_t w = 1; w <= waiters; ++w) cost.granted += b.shares[w].bytes() > 0 ? 1 : 0;
    return cost;
  };
  const Cost alone = measure(0);
  const Cost one = measure(1);
  const Cost many = measure(60);
  EXPECT_EQ(many.grows, alone.grows);
  EXPECT_EQ(one.granted, 1u);
  EXPECT_EQ(many.granted, 1u);  // the first goes alone: nothing else fits beside 11 bytes
  EXPECT_EQ(many.release, one.release);
}

TEST(AnswerBudget, AWaitThatIsCancelledLeavesTheLineAndTakesNothing) {
  for (const bool room_before_it_resumes : {false, true}) {
    SCOPED_TRACE(room_before_it_resumes ? "room made before it resumes" : "cancelled alone");
    Budget b(10, 2);
    EXPECT_TRUE(b.grow(0, 8));
    EXPECT_TRUE(b.grow(1, 8));
    AnswerBudget::Share abandoned = b.budget.share();
    asio::cancellation_signal cancel;
    asio::co_spawn(b.context, abandoned.grow(5), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    b.poll();
    EXPECT_EQ(b.budget.waiting(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    if (room_before_it_resumes) {
      // The cancellation reaches the wait (through the coroutine's executor); its completion is queued.
      b.context.restart();
      EXPECT_EQ(b.context.poll_one(), 1u);
      b.shares[0] = AnswerBudget::Share();
    }
    b.poll();
    EXPECT_EQ(b.budget.waiting(), 0u);
    EXPECT_EQ(abandoned.bytes(), 0u);
    b.release(0);
    EXPECT_EQ(b.budget.in_use(), 8u);
    EXPECT_EQ(abandoned.bytes(), 0u);
  }
}

// A bound on the blocker: once a share has waited for room for the stall bound, the share that holds
// the most among those still reading from their services is cut, never a frame (a share not reading)
// and never one that waits itself. Dropping the cut share lets the waiter go.
TEST(AnswerBudget, AWaiterPastTheStallBoundCutsTheLargestShareStillReading) {
  struct Case {
    std::string name;
    std::vector<bool> reading;  // shares 0 (20 bytes, the largest), 1 (6), 2 (4); share 3 waits
    std::optional<std::size_t> cut;
  };
  const std::vector<Case> cases = {
      {"the largest reads", {true, true, false}, 0},
      {"the largest is a frame", {false, true, true}, 1},
      {"only frames", {false, false, false}, std::nullopt},
  };
  using namespace std::chrono_literals;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(10, 4, 20ms);
    EXPECT_TRUE(b.grow(0, 20));
    EXPECT_TRUE(b.grow(1, 6));
    EXPECT_TRUE(b.grow(2, 4));
    std::vector<int> cuts(3, 0);
    for (std::size_t i = 0; i < 3; ++i) {
      if (c.reading[i]) b.shares[i].reading([&cuts, i] { ++cuts[i]; });
    }
    EXPECT_FALSE(b.grow(3, 1));
    const auto cut_count = [&] { return cuts[0] + cuts[1] + cuts[2]; };
    // Several stall bounds pass: the waiter checks again after each.
    const auto until = std::chrono::steady_clock::now() + (c.cut ? 20s : 200ms);
    while (std::chrono::steady_clock::now() < until && (!c.cut || cut_count() == 0)) {
      b.context.restart();
      b.context.run_for(10ms);
    }
    if (!c.cut) {
      EXPECT_EQ(cut_count(), 0);
      EXPECT_EQ(b.budget.cuts(), 0u);
      EXPECT_EQ(b.budget.waiting(), 1u);
      continue;
    }
    ASSERT_EQ(cuts[*c.cut], 1);
    EXPECT_EQ(cut_count(), 1);
    EXPECT_EQ(b.budget.cuts(), 1u);
    b.release(*c.cut);  // the cut forward ends and gives its bytes back
    EXPECT_EQ(b.shares[3].bytes(), 1u);
    EXPECT_EQ(b.budget.waiting(), 0u);
  }
}

// A share whose last grow was let go, but whose coroutine has not resumed yet, is no longer waiting and
// still reading: a stall check queued before its resumption (the room came from the uplink's thread)
// cuts it. Its body is whole by then (the last grow of a read is the one after the body ended), so its
// forward goes on to build the frame; that frame must be charged like any other.
TEST(AnswerBudget, AShareCutAsItsLastGrowIsLetGoIsStillChargedForItsFrame) {
  using namespace std::chrono_literals;
  Budget b(10, 4, 20ms);
  EXPECT_TRUE(b.grow(0, 20));  // the largest: a frame
  int cuts = 0;
  b.shares[1].reading([&cuts] { ++cuts; });
  EXPECT_TRUE(b.grow(1, 6));
  EXPECT_TRUE(b.grow(2, 4));          // a frame; the limit is full
  EXPECT_FALSE(b.grow(1, 1));         // the bytes that ended share 1's body wait for room
  EXPECT_FALSE(b.grow(3, 1));         // another forward waits
  std::this_thread::sleep_for(30ms);  // past the stall bound: the waiters' stall checks are due
  // A frame is written on the uplink's thread and gives a byte back: share 1 may go, its resumption is
  // queued behind the stall checks the reactor collects first.
  asio::post(b.context, [&b] { b.shares[2].give_back(1); });
  b.poll();
  ASSERT_EQ(b.shares[1].bytes(), 7u);  // its last grow went through: the body is whole
  EXPECT_EQ(cuts, 1);                  // ...and yet it was cut
  // The forward ends its reading and builds its frame of 100 bytes.
  b.shares[1].reading(nullptr);
  // It is charged for it, or waits for room like any other; it never holds it for free.
  b.grow(1, 100);
  EXPECT_TRUE(b.shares[1].bytes() == 107u || b.budget.waiting() == 2u)
      << "the frame is held but never charged: share 1 holds " << b.shares[1].bytes() << " bytes, "
      << b.budget.waiting() << " waiting";
}

// While frames waiting for a slow uplink fill the limit, a forward that waits for the limit cannot be
// helped by cutting an answer that reads within the reserve: that only fails a healthy small answer.
TEST(AnswerBudget, FramesFillingTheLimitGetNoHealthySmallAnswerCut) {
  using namespace std::chrono_literals;
  Budget b(2560, 5, 20ms);  // reserve 640, small shares up to 10 bytes
  EXPECT_TRUE(b.grow(0, 3000));
  EXPECT_TRUE(b.grow(1, 1500));
  EXPECT_TRUE(b.grow(2, 1060));  // three frames; the limit is full
  int cuts = 0;
  b.shares[4].reading([&cuts] { ++cuts; });
  EXPECT_TRUE(b.grow(4, 5));     // a small answer reads from the reserve
  EXPECT_FALSE(b.grow(3, 100));  // a larger one waits for the limit
  const auto until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < until) {
    b.context.restart();
    b.context.run_for(10ms);
  }
  EXPECT_EQ(cuts, 0) << "a healthy answer in the reserve was cut, which frees nothing under the limit";
  EXPECT_EQ(b.budget.waiting(), 1u);
}

}  // namespace
}  // namespace tarquen::parts::vantrel
