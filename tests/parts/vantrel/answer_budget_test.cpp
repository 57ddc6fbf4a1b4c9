#include "parts/vantrel/answer_budget.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarquen::parts::vantrel {
namespace {

namespace asio = boost::asio;

// Shares of one budget, each growing on a one-thread context as the test says; `poll` runs everything
// that can run now, so each step's outcome is known without waiting on the clock.
class Budget {
 public:
  explicit Budget(std::size_t limit, std::size_t shares) : budget(limit) {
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
  };
  constexpr std::size_t kLimit = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
      EXPECT_LE(total, kLimit + *std::max_element(held.begin(), held.end()));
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

}  // namespace
}  // namespace tarquen::parts::vantrel
