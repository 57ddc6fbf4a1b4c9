// Tasks (detached and joinable), select and its helpers, and Interval.
#include "platform/async/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/interval.hpp"
#include "platform/async/select.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarquen::platform::Interval;
using tarquen::platform::run_forever;
using tarquen::platform::select;
using tarquen::platform::sleep_for;
using tarquen::platform::spawn_detached;
using tarquen::platform::spawn_forever;
using tarquen::platform::spawn_joinable;
using tarquen::platform::with_timeout;
using Clock = std::chrono::steady_clock;

// Runs one awaitable on a fresh io_context on the calling thread; an exception from the task is
// rethrown by result.get().
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return result.get();
}

// Sleeps for `duration` and records whether it was cut short by cancellation.
asio::awaitable<int> sleep_then(std::chrono::milliseconds duration, int value, bool* cancelled) {
  try {
    co_await sleep_for(duration);
  } catch (const boost::system::system_error& e) {
    // Only operation_aborted counts as cancellation; the exception is rethrown either way, so
    // callers see the same failure.
    if (e.code() == asio::error::operation_aborted) *cancelled = true;
    throw;
  }
  co_return value;
}

// spawn_detached catches what the task throws and logs it under the task's name, using what() for
// std::exception and "unknown exception" otherwise. ctx.run() must not throw, and the second task,
// due 9 ms after the failure, must still run.
TEST(AsyncSpawnDetached, LogsAnEscapingExceptionAndKeepsTheProcessRunning) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* expected_line;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("disk on fire"); },
       "ERROR: Task upkeep ended with an error: disk on fire"},
      {"anything else", [] { throw 42; }, "ERROR: Task upkeep ended with an error: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    bool other_task_ran = false;
    tarquen::test::LogCapture log;
    // The lambda is called at once; its parameter is copied into the coroutine frame, so the task
    // holds its own copy of c.fail.
    spawn_detached(
        ctx.get_executor(),
        [](std::function<void()> fail) -> asio::awaitable<void> {
          co_await sleep_for(1ms);
          fail();
        }(c.fail),
        "upkeep");
    spawn_detached(
        ctx.get_executor(),
        [](bool& ran) -> asio::awaitable<void> {
          co_await sleep_for(10ms);
          ran = true;
        }(other_task_ran),
        "other");
    EXPECT_NO_THROW(ctx.run());
    EXPECT_TRUE(log.contains(c.expected_line)) << log.text();
    EXPECT_TRUE(other_task_ran);
  }
}

// One run of a forever-task per entry of `script`: throw a standard exception, throw something else,
// return, or (the last entry) stay until cancelled.
enum class RunEnd { ThrowStd, ThrowOther, Return, Stay };

// runs counts started runs and selects the script entry, and past the end the last entry repeats;
// with four entries, run 6 uses entry 3.
asio::awaitable<void> scripted_run(const std::vector<RunEnd>& script, std::size_t& runs) {
  const RunEnd what = script.at(std::min(runs, script.size() - 1));
  ++runs;
  co_await sleep_for(1ms);
  switch (what) {
    case RunEnd::ThrowStd:
      throw std::runtime_error("broker went away");
    case RunEnd::ThrowOther:
      throw 42;
    case RunEnd::Return:
      co_return;
    case RunEnd::Stay:
      // An hour outlasts anything the test waits for, so a Stay run is still going when the test
      // checks.
      co_await sleep_for(std::chrono::hours(1));
  }
}

// A throw always restarts the loop after the delay. With RunAgain a plain return restarts it too,
// logged as ended without an error. With End a return finishes the task.
TEST(AsyncSpawnForever, RunsTheLoopAgainWheneverARunEndsAsItMayNot) {
  using tarquen::platform::WhenLoopReturns;
  struct Case {
    const char* name;
    WhenLoopReturns on_return;
    std::vector<RunEnd> script;
    std::vector<std::string> lines;  // one per restart
    bool ends;                       // the task is over after the script
  };
  const std::vector<Case> cases = {
      {"a loop that must not end",
       WhenLoopReturns::RunAgain,
       {RunEnd::ThrowStd, RunEnd::Return, RunEnd::ThrowOther, RunEnd::Stay},
       {"ERROR: Task broker reader ended with an error: broker went away. Running it again in 2ms.\n",
        "ERROR: Task broker reader ended. Running it again in 2ms.\n",
        "ERROR: Task broker reader ended with an error: unknown exception."},
       false},
      {"a task that ends by returning",
       WhenLoopReturns::End,
       {RunEnd::ThrowStd, RunEnd::ThrowOther, RunEnd::Return, RunEnd::Stay},
       {"ERROR: Task broker reader ended with an error: broker went away. Running it again in 2ms.\n",
        "ERROR: Task broker reader ended with an error: unknown exception."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t runs = 0;
    tarquen::test::LogCapture log;
    asio::io_context ctx;  // last: its end destroys the task, which refers to the two above
    spawn_forever(
        ctx.get_executor(), [&] { return scripted_run(c.script, runs); }, "broker reader", 2ms, c.on_return);
    // The End case finishes at its Return, the third entry, after 3 runs; the RunAgain case
    // reaches Stay, after all 4.
    const std::size_t last_run = c.ends ? c.script.size() - 1 : c.script.size();
    while (runs < last_run) ASSERT_EQ(ctx.run_one(), 1u) << "the task ended after run " << runs;
    // The last run is still going, or it has ended the task: nothing is left to run.
    ctx.run_for(50ms);
    // stopped() is true only once the context has run out of work, that is, once the task has
    // ended.
    EXPECT_EQ(ctx.stopped(), c.ends);
    EXPECT_EQ(runs, last_run);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << log.text();
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], testing::HasSubstr(c.lines[i]));
  }
}

TEST(AsyncSpawnForever, CancellationEndsItWithoutARestart) {
  asio::thread_pool pool(2);
  const std::vector<RunEnd> script = {RunEnd::ThrowStd, RunEnd::Stay};
  // Atomic because the test thread polls it while pool threads increment it.
  std::atomic<std::size_t> started{0};
  std::size_t runs = 0;  // touched only by the task's strand
  tarquen::test::LogCapture log;
  auto handle = spawn_joinable(pool.get_executor(), run_forever(
                                                        [&] {
                                                          ++started;
                                                          return scripted_run(script, runs);
                                                        },
                                                        "upkeep", 1ms));
  while (started < 2) std::this_thread::sleep_for(1ms);
  // The first run threw and restarted after 1 ms; the second is in its Stay sleep. Abort must end
  // it without a third start, leaving one "ended" line, from the first run's error.
  handle.abort();
  auto result = run(handle.join());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(log.count("Task upkeep ended"), 1u) << log.text();
}

// A thrown exception becomes Panic with the exception's message, and abort becomes Cancelled;
// debug_string and fmt formatting must give the same text. The 5 s bound shows that abort cuts the
// 10 s sleep short.
TEST(AsyncJoinHandle, JoinTellsValueFromPanicFromCancellation) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>()> task;
    bool abort;
    std::optional<int> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"finished",
       []() -> asio::awaitable<int> {
         co_await sleep_for(1ms);
         co_return 7;
       },
       false, 7, ""},
      {"threw",
       []() -> asio::awaitable<int> {
         co_await sleep_for(1ms);
         throw std::runtime_error("bad payload");
       },
       false, std::nullopt, "JoinError::Panic(bad payload)"},
      {"aborted while waiting",
       []() -> asio::awaitable<int> {
         co_await sleep_for(10s);
         co_return 1;
       },
       true, std::nullopt, "JoinError::Cancelled"},
  };
  asio::thread_pool pool(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = spawn_joinable(pool.get_executor(), c.task());
    if (c.abort) {
      std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(handle.is_finished());
      handle.abort();
    }
    const auto started = Clock::now();
    auto result = run(handle.join());
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(handle.is_finished());
    if (c.value) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().debug_string(), c.error);
      EXPECT_EQ(fmt::format("{}", result.error()), c.error);
    }
  }
}

TEST(AsyncJoinHandle, AbortBeforeTheTaskRunsCancelsItWithoutRunningIt) {
  asio::io_context ctx;
  bool body_ran = false;
  auto handle = spawn_joinable(ctx.get_executor(), [](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(body_ran));
  // Aborting before ctx.run() means the body never starts, yet join still completes, with
  // Cancelled.
  handle.abort();
  auto joined = asio::co_spawn(ctx, handle.join(), asio::use_future);
  ctx.run();
  auto result = joined.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_FALSE(body_ran);
}

// A runtime of one worker runs tasks on its own executor; any other keeps a strand per task. Either way
// a running task can be aborted from another thread.
TEST(AsyncTaskExecutor, StrandOnlyWhereWorkersCanRunHandlersAtOnce) {
  using Strand = asio::strand<asio::any_io_executor>;
  struct Case {
    std::size_t workers;
    bool strand;
  };
  // With one worker the task executor is not a strand, even when a strand is passed in; with four
  // workers it is a strand either way.
  for (const Case c : {Case{1, false}, Case{4, true}}) {
    SCOPED_TRACE(c.workers);
    tarquen::platform::Runtime runtime(c.workers);
    const auto executor = tarquen::platform::task_executor(runtime.executor());
    EXPECT_EQ(executor.target<Strand>() != nullptr, c.strand);
    const auto of_strand = tarquen::platform::task_executor(asio::make_strand(runtime.executor()));
    EXPECT_EQ(of_strand.target<Strand>() != nullptr, c.strand);

    bool cancelled = false;
    // The 30 s sleep, aborted from this thread after 20 ms, must end by cancellation, which
    // sleep_then records.
    auto handle = spawn_joinable(runtime.executor(), sleep_then(30s, 1, &cancelled));
    std::this_thread::sleep_for(20ms);
    handle.abort();
    auto result = asio::co_spawn(runtime.executor(), handle.join(), asio::use_future).get();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_TRUE(cancelled);
  }
}

TEST(AsyncJoinHandle, AbortAfterTheEndKeepsTheValue) {
  asio::io_context ctx;
  auto handle =
      spawn_joinable(ctx.get_executor(), []() -> asio::awaitable<std::string> { co_return "done"; }());
  ctx.run();
  ASSERT_TRUE(handle.is_finished());
  // An abort after completion leaves the stored value in place. restart() is needed because the
  // earlier run() left the context stopped.
  handle.abort();
  ctx.restart();
  auto joined = asio::co_spawn(ctx, handle.join(), asio::use_future);
  ctx.run();
  auto result = joined.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "done");
}

TEST(AsyncJoinHandle, DroppingTheHandleDetachesTheTask) {
  asio::thread_pool pool(4);
  std::promise<void> finished;
  {
    // The handle is destroyed at the end of the block, yet the task keeps running and fulfils the
    // promise.
    auto handle = spawn_joinable(pool.get_executor(), [](std::promise<void>& done) -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      done.set_value();
    }(finished));
  }
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

TEST(AsyncSelect, FirstToFinishWinsAndTheLoserIsCancelledBeforeSelectReturns) {
  struct Case {
    std::chrono::milliseconds a;
    std::chrono::milliseconds b;
    std::size_t winner;
  };
  // The result's index names the winner, and both orders are tried; the 5 s bound shows the 10 s
  // loser does not delay the result.
  for (const auto& c : {Case{1ms, 10s, 0}, Case{10s, 1ms, 1}}) {
    SCOPED_TRACE(c.winner);
    bool a_cancelled = false;
    bool b_cancelled = false;
    const auto started = Clock::now();
    auto result = run(select(sleep_then(c.a, 10, &a_cancelled), sleep_then(c.b, 20, &b_cancelled)));
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_EQ(result.index(), c.winner);
    EXPECT_EQ(c.winner == 0 ? std::get<0>(result) : std::get<1>(result), c.winner == 0 ? 10 : 20);
    // The loser's cancellation has been observed by the time select returns.
    EXPECT_EQ(a_cancelled, c.winner == 1);
    EXPECT_EQ(b_cancelled, c.winner == 0);
  }
}

TEST(AsyncSelect, WinnersExceptionPropagatesWithoutWaitingForTheOther) {
  bool slow_cancelled = false;
  const auto started = Clock::now();
  auto failing = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("lost connection");
  };
  try {
    (void)run(select(failing(), sleep_then(10s, 0, &slow_cancelled)));
    ADD_FAILURE() << "select returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "lost connection");
  }
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(slow_cancelled);
}

TEST(AsyncSelect, WithTimeoutYieldsTheValueOrNothing) {
  bool cancelled = false;
  EXPECT_EQ(run(with_timeout(sleep_then(1ms, 5, &cancelled), 5s)), std::optional<int>(5));
  // On timeout the value task yields nullopt and its sleep is cancelled; for void tasks
  // with_timeout yields true on completion and false on timeout.
  EXPECT_EQ(run(with_timeout(sleep_then(10s, 5, &cancelled), 10ms)), std::nullopt);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(run(with_timeout(sleep_for(1ms), 5s)));
  EXPECT_FALSE(run(with_timeout(sleep_for(10s), 10ms)));
}

TEST(AsyncInterval, FirstTickIsImmediateAndMissedTicksComeBackToBack) {
  constexpr auto kPeriod = 40ms;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const auto before = Clock::now();
    // The first tick completes without suspending, so the handler posted before it has not run
    // yet. Deadlines are first + k × 40 ms.
    Interval interval(executor, kPeriod);
    bool other_task_ran = false;
    asio::post(executor, [&] { other_task_ran = true; });
    const auto first = co_await interval.tick();
    EXPECT_FALSE(other_task_ran) << "the first tick waited";
    EXPECT_GE(first, before);

    // Busy past five deadlines; the sixth falls half a period after the busy spell.
    co_await sleep_for(5 * kPeriod + kPeriod / 2);
    const auto caught_up_from = Clock::now();
    for (int k = 1; k <= 5; ++k) {
      EXPECT_EQ(co_await interval.tick(), first + k * kPeriod) << "tick " << k;
    }
    // Spaced one period apart they would take five periods.
    EXPECT_LT(Clock::now() - caught_up_from, 2 * kPeriod);

    EXPECT_EQ(co_await interval.tick(), first + 6 * kPeriod);
    EXPECT_GE(Clock::now(), first + 6 * kPeriod);
  }());
}

}  // namespace
