/*
 * Runs coroutines as detached tasks whose errors are logged, and keeps long-running loops going by
 * restarting them. task_executor picks the executor a task runs on: a new strand when several
 * threads run the executor, or the plain executor with strands removed when one thread does.
 * spawn_detached starts a task with a completion handler that logs any error. spawn_forever wraps
 * a loop factory in run_forever, which reruns the loop after a delay until it is cancelled or,
 * when on_return says so, until it returns normally.
 */
#include "platform/async/task.hpp"

#include <fmt/chrono.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tarquen::platform {

// A null pointer gives "no error"; otherwise the exception is rethrown to read what(), and
// anything not derived from std::exception gives fixed text.
std::string describe_exception(std::exception_ptr error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& executor) {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // Several threads need a strand so that the task's steps never overlap; on one thread any strand
  // only adds indirection.
  if (!Runtime::runs_on_one_thread(executor)) return boost::asio::make_strand(executor);
  boost::asio::any_io_executor plain = executor;
  while (const auto* strand = plain.target<Strand>()) plain = strand->get_inner_executor();
  return plain;
}

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::string_view name) {
  boost::asio::co_spawn(task_executor(executor), std::move(task),
                        [name = std::string(name)](std::exception_ptr error) noexcept {
                          if (!error) return;
                          // The handler runs inside the executor's run(); anything thrown here would
                          // stop a worker thread, so even a failed log write stays here.
                          try {
                            log::error(kTaskLogTarget, "Task {} ended with an error: {}", name,
                                       describe_exception(error));
                          } catch (...) {
                          }
                        });
}

boost::asio::awaitable<void> run_forever(LoopFactory make_loop, std::string name,
                                         std::chrono::steady_clock::duration restart_delay,
                                         WhenLoopReturns on_return) {
  namespace asio = boost::asio;
  for (;;) {
    std::exception_ptr error;
    try {
      // make_loop is called each round because an awaitable can be awaited only once.
      co_await make_loop();
    } catch (...) {
      error = std::current_exception();
    }
    // A cancelled task is being stopped on purpose: no restart, and the cancellation goes on up.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // The check comes after the loop has ended, so a loop that failed because it was cancelled
    // rethrows instead of being restarted.
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      if (error) std::rethrow_exception(error);
      co_return;
    }
    // A normal return ends the task only when on_return is End; any other value restarts it like
    // an error.
    if (!error && on_return == WhenLoopReturns::End) co_return;
    // Milliseconds only for the log text; the timer waits the exact restart_delay.
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(restart_delay);
    try {
      if (error) {
        log::error(kTaskLogTarget, "Task {} ended with an error: {}. Running it again in {}.", name,
                   describe_exception(error), delay);
      } else {
        log::error(kTaskLogTarget, "Task {} ended. Running it again in {}.", name, delay);
      }
    } catch (...) {
      // A log line that cannot be written must not end the task it reports on.
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, restart_delay);
    // A cancellation during this wait throws out of run_forever, which ends the task.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void spawn_forever(const boost::asio::any_io_executor& executor, LoopFactory make_loop, std::string_view name,
                   std::chrono::steady_clock::duration restart_delay, WhenLoopReturns on_return) {
  // The name is copied into an owned string because the coroutine outlives the caller's
  // string_view.
  spawn_detached(executor, run_forever(std::move(make_loop), std::string(name), restart_delay, on_return),
                 name);
}

std::string JoinError::debug_string() const {
  if (kind == Kind::Cancelled) return "JoinError::Cancelled";
  return fmt::format("JoinError::Panic({})", message);
}

}  // namespace tarquen::platform
