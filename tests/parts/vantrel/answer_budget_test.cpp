#include "parts/vantrel/answer_budget.hpp"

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
  void release(std::size_t i) {
    shares[i] = AnswerBudget::Share();
    poll();
  }
  void poll() {
    context.restart();
    context.poll();
  }

  asio::io_context context;
  AnswerBudget budget;
  std::vector<AnswerBudget::Share> shares;
  std::vector<std::size_t> asked;
};

TEST(AnswerBudget, SharesThatFitGoAtOnceAndTheRestWaitInTheOrderTheyAsked) {
  Budget b(10, 3);
  EXPECT_TRUE(b.grow(0, 6));
  EXPECT_FALSE(b.grow(1, 6));  // does not fit
  EXPECT_FALSE(b.grow(2, 1));  // fits, but one asked before it
  EXPECT_EQ(b.budget.waiting(), 2u);
  EXPECT_EQ(b.budget.in_use(), 6u);

  b.release(0);
  EXPECT_EQ(b.shares[1].bytes(), 6u);
  EXPECT_EQ(b.shares[2].bytes(), 1u);
  EXPECT_EQ(b.budget.in_use(), 7u);
  EXPECT_EQ(b.budget.waiting(), 0u);
  EXPECT_LE(b.budget.peak(), 10u);

  b.release(1);
  b.release(2);
  EXPECT_EQ(b.budget.in_use(), 0u);
}

TEST(AnswerBudget, AnAnswerLargerThanTheBudgetGoesAloneAndThoseBehindItWait) {
  Budget b(10, 3);
  EXPECT_TRUE(b.grow(0, 3));
  EXPECT_FALSE(b.grow(1, 25));
  EXPECT_FALSE(b.grow(2, 1));
  b.release(0);
  EXPECT_EQ(b.shares[1].bytes(), 25u);  // nothing else held: it goes
  EXPECT_EQ(b.shares[2].bytes(), 0u);   // and nothing goes beside it
  b.release(1);
  EXPECT_EQ(b.shares[2].bytes(), 1u);
  EXPECT_EQ(b.budget.peak(), 25u);
}

// Bodies without a length grow as they are read: holders that all wait for more would wait for ever.
TEST(AnswerBudget, HoldersGrowingBeforeNewcomersAndNeverAllStuck) {
  Budget b(10, 4);
  EXPECT_TRUE(b.grow(0, 4));
  EXPECT_TRUE(b.grow(1, 4));
  EXPECT_FALSE(b.grow(2, 2 + 1));  // a newcomer that does not fit
  EXPECT_TRUE(b.grow(0, 2));       // a holder that fits goes ahead of it
  EXPECT_EQ(b.budget.in_use(), 10u);

  EXPECT_FALSE(b.grow(1, 3));  // share 0 still reads: it will give its bytes back
  EXPECT_TRUE(b.grow(0, 5));   // now every holder would wait: the oldest goes beyond the budget
  EXPECT_EQ(b.shares[0].bytes(), 11u);
  EXPECT_EQ(b.shares[1].bytes(), 4u);
  EXPECT_EQ(b.budget.in_use(), 15u);

  // The same when the younger holder is the last to wait: the oldest, waiting already, goes.
  Budget c(10, 2);
  EXPECT_TRUE(c.grow(0, 5));
  EXPECT_TRUE(c.grow(1, 5));
  EXPECT_FALSE(c.grow(0, 1));
  EXPECT_FALSE(c.grow(1, 1));
  EXPECT_EQ(c.shares[0].bytes(), 6u);
  EXPECT_EQ(c.shares[1].bytes(), 5u);

  b.release(0);  // the holder before the newcomer
  EXPECT_EQ(b.shares[1].bytes(), 7u);
  EXPECT_EQ(b.shares[2].bytes(), 3u);
  EXPECT_EQ(b.budget.in_use(), 10u);
  b.release(1);
  b.release(2);
  EXPECT_EQ(b.budget.in_use(), 0u);
  EXPECT_EQ(b.budget.waiting(), 0u);
}

TEST(AnswerBudget, AWaitThatIsCancelledLeavesTheLine) {
  Budget b(10, 2);
  EXPECT_TRUE(b.grow(0, 8));
  AnswerBudget::Share abandoned = b.budget.share();
  asio::cancellation_signal cancel;
  asio::co_spawn(b.context, abandoned.grow(5), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  b.poll();
  EXPECT_EQ(b.budget.waiting(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  b.poll();
  EXPECT_EQ(b.budget.waiting(), 0u);
  EXPECT_EQ(abandoned.bytes(), 0u);
  EXPECT_TRUE(b.grow(1, 2));  // nobody ahead any more
  EXPECT_EQ(b.budget.in_use(), 10u);
}

}  // namespace
}  // namespace tarquen::parts::vantrel
