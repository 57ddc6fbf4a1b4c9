/*
 * Tests AsyncMutex<T>, which guards a value and hands out AsyncMutexGuard objects, either at once
 * through try_lock (an empty optional while held) or through co_await lock(), which queues.
 * Release grants the lock to the oldest waiter before that waiter runs, so no later caller can
 * overtake it. A waiter resumes on its own executor, and holders exclude each other across pool
 * threads. A cancelled waiter never keeps or loses the lock, whether it was removed from the queue
 * or cancelled after being granted. waiting() reports the queue length, and the tests use it to
 * order events across threads.
 */
#include "platform/async/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/select.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarquen::platform::AsyncMutex;
using tarquen::platform::AsyncMutexGuard;
using tarquen::platform::make_shared_mutex;

// Spins (briefly) until `predicate` holds; false after a generous limit.
template <class Predicate>
bool eventually(Predicate predicate) {
  // The limit only bounds a hang, so a broken mutex fails the test instead of stalling it.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// OtherError covers any error code other than operation_aborted; the race test counts it as a
// failure.
enum class LockOutcome { Locked, Aborted, OtherError };

// Exceptions stay inside the task: an exception object handed to another thread through a future is
// freed by uninstrumented library code, which ThreadSanitizer reports as a race.
asio::awaitable<LockOutcome> lock_once(std::shared_ptr<AsyncMutex<int>> mutex) {
  try {
    // The guard is destroyed as the coroutine returns, so the lock passes straight on to the next
    // waiter.
    auto guard = co_await mutex->lock();
    co_return LockOutcome::Locked;
  } catch (const boost::system::system_error& e) {
    co_return e.code() == asio::error::operation_aborted ? LockOutcome::Aborted : LockOutcome::OtherError;
  }
}

TEST(AsyncMutex, ReleaseHandsOwnershipToTheOldestWaiterWithoutBarging) {
  asio::io_context ctx;
  AsyncMutex<int> mutex(0);
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
  };
  asio::co_spawn(ctx, waiter(1), asio::detached);
  // poll runs only ready handlers, so waiter 1 reaches lock() and suspends in the queue without
  // blocking the test.
  ctx.poll();  // waiter 1 queues
  ASSERT_EQ(mutex.waiting(), 1u);

  holder->unlock();
  // Waiter 1 has not run yet, but it owns the lock already: neither try_lock nor a later lock() may
  // overtake it.
  EXPECT_FALSE(mutex.try_lock());
  asio::co_spawn(ctx, waiter(2), asio::detached);
  // Waiter 1 records 1 and its guard's release grants waiter 2, which records 2, giving {1, 2}.
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(mutex.try_lock());
}

// Each waiter is spawned on its own strand, and the loop waits until it is queued before spawning
// the next, fixing arrival order as 0 to 31. After the release the vector must read 0 to 31, so
// hand-off follows the queue even when waiters resume on different pool threads.
TEST(AsyncMutex, ServesWaitersFromManyThreadsInArrivalOrder) {
  asio::thread_pool pool(4);
  auto mutex = make_shared_mutex<std::vector<int>>();
  auto holder = mutex->try_lock();
  ASSERT_TRUE(holder);

  constexpr int kWaiters = 32;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [mutex, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex->lock();
          (*guard).push_back(i);
        },
        asio::use_future));
    ASSERT_TRUE(eventually([&] { return mutex->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  holder->unlock();
  // get rethrows if any waiter failed.
  for (auto& d : done) d.get();

  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, expected);
}

TEST(AsyncMutex, WaiterResumesOnItsOwnExecutorNotOnTheReleasingThread) {
  asio::io_context home;
  auto work = asio::make_work_guard(home);
  std::thread home_thread([&] { home.run(); });
  asio::thread_pool pool(1);

  auto mutex = make_shared_mutex<int>(0);
  // The guard sits in a shared optional so the pool thread can destroy it; reset() there releases
  // the lock from a thread other than home's.
  auto holder = std::make_shared<std::optional<AsyncMutexGuard<int>>>(mutex->try_lock());
  auto resumed_on = asio::co_spawn(
      home,
      [mutex]() -> asio::awaitable<std::thread::id> {
        auto guard = co_await mutex->lock();
        co_return std::this_thread::get_id();
      },
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return mutex->waiting() == 1; }));
  asio::post(pool, [holder] { holder->reset(); });

  EXPECT_EQ(resumed_on.get(), home_thread.get_id());
  // Dropping the work guard lets home.run() return once the waiter is done, so the thread can be
  // joined.
  work.reset();
  home_thread.join();
}

// Eight tasks each do 500 read, yield, write steps on four threads. The post between the read and
// the write lets other coroutines run, so a failure of exclusion would show as overlap or as a
// total short of 8 × 500 = 4000.
TEST(AsyncMutex, ExcludesConcurrentHoldersOnAThreadPool) {
  asio::thread_pool pool(4);
  auto mutex = make_shared_mutex<long>(0L);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kTasks = 8;
  constexpr int kRounds = 500;

  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        pool,
        [&, mutex]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex->lock();
            if (inside.fetch_add(1) != 0) overlapped = true;
            long seen = *guard;
            // Give other threads a chance to run inside the critical section if exclusion failed.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            *guard = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& d : done) d.get();

  EXPECT_FALSE(overlapped);
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, long{kTasks} * kRounds);
}

// Giving up through with_timeout or through || against a timer must both take the first waiter out
// of the queue. The first queues at 0 ms and gives up at 20 ms, and the second queues at 5 ms. At
// 50 ms the releaser finds one waiter left and unlocks, so only the second locks.
TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheNextWaiterIsServed) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>(AsyncMutex<int>&)> lock_or_give_up;  // true when locked
  };
  const std::vector<Case> cases = {
      {"with_timeout",
       [](AsyncMutex<int>& m) -> asio::awaitable<bool> {
         co_return (co_await tarquen::platform::with_timeout(m.lock(), 20ms)).has_value();
       }},
      {"operator||",
       [](AsyncMutex<int>& m) -> asio::awaitable<bool> {
         asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
         auto r = co_await (m.lock() || timer.async_wait(asio::use_awaitable));
         // Index 0 means lock() won; the guard inside the variant is destroyed when r goes out of
         // scope.
         co_return r.index() == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    AsyncMutex<int> mutex(0);
    auto holder = mutex.try_lock();
    std::optional<bool> first_locked;
    bool second_locked = false;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { first_locked = co_await c.lock_or_give_up(mutex); },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await tarquen::platform::sleep_for(5ms);  // queue behind the first
          auto guard = co_await mutex.lock();
          second_locked = true;
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await tarquen::platform::sleep_for(50ms);
          EXPECT_EQ(mutex.waiting(), 1u);  // only the second is left
          holder->unlock();
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(first_locked, std::optional<bool>(false));
    EXPECT_TRUE(second_locked);
    EXPECT_TRUE(mutex.try_lock());
  }
}

// The release and the cancellation of the oldest waiter happen at the same moment, on different
// threads. Whoever wins, the lock must end up with the next waiter and never stay with (or be lost
// by) the cancelled one.
TEST(AsyncMutex, HandOffRacingWithCancellationNeverLeaksTheLock) {
  asio::thread_pool pool(4);
  auto mutex = make_shared_mutex<int>(0);
  int cancelled = 0;
  int acquired = 0;
  for (int i = 0; i < 3000; ++i) {
    auto holder = mutex->try_lock();
    ASSERT_TRUE(holder) << "iteration " << i;

    // The first waiter and the posted emit both run on this strand, so the cancellation never runs
    // at the same time as the waiter's own handlers.
    auto strand = asio::make_strand(pool);
    // Shared with the posted emit, which may run after the waiter has already finished.
    auto signal = std::make_shared<asio::cancellation_signal>();
    // bind_cancellation_slot connects the signal to the spawned coroutine, whose pending lock()
    // then sees terminal cancellation.
    auto first = asio::co_spawn(strand, lock_once(mutex),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    ASSERT_TRUE(eventually([&] { return mutex->waiting() == 1; }));
    auto second = asio::co_spawn(asio::make_strand(pool), lock_once(mutex), asio::use_future);
    ASSERT_TRUE(eventually([&] { return mutex->waiting() == 2; }));

    // Alternate which side starts first so that both the "removed from the queue" and the
    // "granted, then cancelled" paths are taken.
    auto cancel = [&] { asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); }); };
    // The cancel is posted, so even in the cancel-first order it may still run after the unlock;
    // either outcome for the first waiter is allowed, but the second must always lock.
    if (i % 2 == 0) {
      cancel();
      holder->unlock();
    } else {
      holder->unlock();
      cancel();
    }

    switch (first.get()) {
      case LockOutcome::Locked:
        ++acquired;
        break;
      case LockOutcome::Aborted:
        ++cancelled;
        break;
      case LockOutcome::OtherError:
        ADD_FAILURE() << "iteration " << i;
        break;
    }
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "iteration " << i;
    ASSERT_EQ(second.get(), LockOutcome::Locked);
  }
  // Every iteration ended Locked or Aborted, and the free mutex at the end shows no iteration left
  // it held.
  EXPECT_EQ(cancelled + acquired, 3000);
  EXPECT_TRUE(mutex->try_lock());
}

// Move construction empties the source, so destroying it releases nothing. Move assignment
// releases the target's old lock before taking over the source's. unlock() releases early, and the
// guard then owns nothing.
TEST(AsyncMutex, GuardMovesOwnershipAndReleasesOnlyOnce) {
  AsyncMutex<int> a(1);
  AsyncMutex<int> b(2);

  auto first = a.try_lock();
  ASSERT_TRUE(first);
  AsyncMutexGuard<int> moved(std::move(*first));
  EXPECT_FALSE(first->owns_lock());
  EXPECT_EQ(*moved, 1);
  first.reset();  // a moved-from guard releases nothing
  EXPECT_FALSE(a.try_lock());

  auto other = b.try_lock();
  ASSERT_TRUE(other);
  moved = std::move(*other);  // releases a, takes over b
  EXPECT_EQ(*moved, 2);
  EXPECT_TRUE(a.try_lock());
  other.reset();
  EXPECT_FALSE(b.try_lock());

  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  EXPECT_TRUE(b.try_lock());
}

}  // namespace
