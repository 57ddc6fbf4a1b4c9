#include "platform/async/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/select.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarquen::platform::make_watch;
using tarquen::platform::WatchReceiver;
using tarquen::platform::with_timeout;

// Runs `task` to completion on a fresh one-thread context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return result.get();
}

// What changed() yields within a short wait: nullopt when it is still waiting.
asio::awaitable<std::optional<bool>> changed_soon(WatchReceiver<std::string>& rx) {
  co_return co_await with_timeout(rx.changed(), 20ms);
}

TEST(AsyncWatch, ChangedReportsEachNewVersionOnceAndBorrowSeesTheLatest) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<std::string>("initial");
    EXPECT_EQ(rx.borrow(), "initial");
    EXPECT_EQ(co_await changed_soon(rx), std::nullopt);  // the initial value counts as seen

    EXPECT_TRUE(tx.send("one"));
    EXPECT_TRUE(tx.send("two"));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(co_await changed_soon(rx), std::optional<bool>(true));
    EXPECT_EQ(rx.borrow(), "two");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(co_await changed_soon(rx), std::nullopt);  // two sends, one change to observe
  }());
}

TEST(AsyncWatch, PendingChangedWakesOnSendFromAnotherTask) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<std::string>("");
    auto sender = [](tarquen::platform::WatchSender<std::string>& tx) -> asio::awaitable<void> {
      co_await tarquen::platform::sleep_for(10ms);
      tx.send("stop");
    };
    asio::co_spawn(co_await asio::this_coro::executor, sender(tx), asio::detached);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "stop");
  }());
}

TEST(AsyncWatch, CopyKeepsTheOriginalsSeenVersion) {
  struct Case {
    const char* name;
    bool original_saw_change_before_copy;
    std::optional<bool> copy_changed;
  };
  const Case cases[] = {
      {"change unseen by the original is unseen by the copy", false, true},
      {"change seen by the original is seen by the copy", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto [tx, rx] = make_watch<std::string>("running");
      tx.send("shutdown");
      if (c.original_saw_change_before_copy) {
        EXPECT_TRUE(co_await rx.changed());
      }
      WatchReceiver<std::string> copy = rx;
      EXPECT_EQ(co_await changed_soon(copy), c.copy_changed);
      EXPECT_EQ(copy.borrow(), "shutdown");
    }());
  }
}

TEST(AsyncWatch, DroppedSenderEndsWaitsAfterTheLastUnseenChange) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<std::string>("a");
    auto tx_holder = std::make_unique<tarquen::platform::WatchSender<std::string>>(std::move(tx));
    tx_holder->send("b");
    tx_holder.reset();
    EXPECT_TRUE(co_await rx.changed());  // "b" is still delivered
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "b");

    // A wait that is already pending when the sender goes away ends as well.
    auto [tx2, rx2] = make_watch<std::string>("x");
    auto tx2_holder = std::make_unique<tarquen::platform::WatchSender<std::string>>(std::move(tx2));
    auto dropper =
        [](std::unique_ptr<tarquen::platform::WatchSender<std::string>>& h) -> asio::awaitable<void> {
      co_await tarquen::platform::sleep_for(10ms);
      h.reset();
    };
    asio::co_spawn(co_await asio::this_coro::executor, dropper(tx2_holder), asio::detached);
    EXPECT_FALSE(co_await rx2.changed());
  }());
}

TEST(AsyncWatch, SendWithoutReceiversFailsAndStoresNothing) {
  auto [tx, rx] = make_watch<std::string>("old");
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    WatchReceiver<std::string> copy = rx;
    auto third = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("new"));
  EXPECT_EQ(tx.borrow(), "old");
}

TEST(AsyncWatch, TimedOutChangedConsumesNothing) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<std::string>("");
    EXPECT_EQ(co_await changed_soon(rx), std::nullopt);
    tx.send("later");
    EXPECT_EQ(co_await changed_soon(rx), std::optional<bool>(true));
  }());
}

// A cancellation that meets a send at the same moment: changed() either reports the change (and
// marks it seen) or fails with operation_aborted and leaves it unseen; the change is never lost.
TEST(AsyncWatch, CancellationRacingWithSendNeverLosesTheChange) {
  asio::thread_pool pool(4);
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = make_watch<int>(0);
    auto strand = asio::make_strand(pool);
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Reports "aborted" as nullopt: no exception leaves the task (one freed on another thread after
    // crossing a future is reported by ThreadSanitizer, through uninstrumented library code).
    auto waiting = asio::co_spawn(
        strand,
        [&rx]() -> asio::awaitable<std::optional<bool>> {
          try {
            co_return co_await rx.changed();
          } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
            co_return std::nullopt;
          }
        },
        asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    // Let the wait start (most of the time) before racing.
    if (i % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    tx.send(i + 1);

    const auto outcome = waiting.get();
    const bool reported = outcome.has_value();
    if (reported) {
      EXPECT_TRUE(*outcome);
    }
    ASSERT_EQ(rx.has_changed(), !reported) << "iteration " << i;
  }
}

TEST(AsyncWatch, OneSendWakesEveryReceiverAcrossThreads) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_watch<bool>(false);
  std::vector<std::future<bool>> stopped;
  for (int i = 0; i < 8; ++i) {
    // Each task holds a copy, as the tasks of a streaming group do with their shutdown signal.
    stopped.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [copy = rx]() mutable -> asio::awaitable<bool> {
          while (co_await copy.changed()) {
            if (copy.borrow()) co_return true;
          }
          co_return false;
        },
        asio::use_future));
  }
  tx.send(false);  // not the value they stop on
  tx.send(true);
  for (auto& s : stopped) {
    ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(s.get());
  }
}

}  // namespace
