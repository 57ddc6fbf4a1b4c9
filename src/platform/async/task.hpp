#pragma once
// Starting tasks: detached ones (the forever-loops of the agent) and joinable ones (a task whose end
// another task waits for, and which it may abort).
//
// Every task runs on a strand of its own, made from the given executor. On the worker pool that keeps
// one task on one thread at a time, and it is what makes cancellation safe: the branches of a select
// inside the task, the task's own waits and an abort() request are all serialised on that strand. On a
// runtime of one worker everything is serialised already, and tasks run on its executor directly: a
// strand there would only add a lock and a queue to every step.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/wait_list.hpp"
#include "platform/result.hpp"

namespace tarquen::platform {

// The log target of failures of detached tasks.
inline constexpr std::string_view kTaskLogTarget = "halvern";

// The text of an exception: what() for standard exceptions.
std::string describe_exception(std::exception_ptr error);

// The executor a new task runs on: a strand of `executor`, or, on a runtime of one worker (where
// handlers already run one at a time), that runtime's own executor, which costs no locking.
boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& executor);

// Starts `task` and forgets it. An exception that escapes it is logged at error level ("Task <name>
// ended with an error: <text>") and goes no further: a failed task must not take the process with it.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::string_view name);

// Makes one run of a forever-task's loop; called again for every restart, so each run starts afresh.
using LoopFactory = std::function<boost::asio::awaitable<void>()>;

inline constexpr std::chrono::steady_clock::duration kRestartDelay = std::chrono::seconds(1);

// What a run of a forever-task that returns means: a loop that must never end has failed (RunAgain),
// while a task that ends by design when there is nothing for it to do is done (End).
enum class WhenLoopReturns { RunAgain, End };

// Runs `make_loop()` for ever: whenever a run ends by an exception, or by returning where that is not
// allowed (`on_return`), the end is logged at error level with the task's name and a new run starts
// after `restart_delay`. A run that returns under WhenLoopReturns::End ends it quietly, and so does
// cancellation of the calling coroutine (tests abort it that way; the agent never does).
boost::asio::awaitable<void> run_forever(LoopFactory make_loop, std::string name,
                                         std::chrono::steady_clock::duration restart_delay = kRestartDelay,
                                         WhenLoopReturns on_return = WhenLoopReturns::RunAgain);

// Starts run_forever detached: the way the agent starts every long-running task.
void spawn_forever(const boost::asio::any_io_executor& executor, LoopFactory make_loop, std::string_view name,
                   std::chrono::steady_clock::duration restart_delay = kRestartDelay,
                   WhenLoopReturns on_return = WhenLoopReturns::RunAgain);

// Why a joined task produced no value.
struct JoinError {
  enum class Kind { Cancelled, Panic };

  Kind kind = Kind::Cancelled;
  std::string message;  // the exception's text, for Panic

  static JoinError cancelled() { return JoinError{Kind::Cancelled, {}}; }
  static JoinError panic(std::string text) { return JoinError{Kind::Panic, std::move(text)}; }

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panic; }

  // "JoinError::Cancelled" or "JoinError::Panic(<text>)"; also what fmt prints for "{}".
  std::string debug_string() const;
};

// The outcome of a joined task: its value (std::monostate for a void task) or why there is none. A
// default-made one (co_spawn needs them) reads as Cancelled.
template <class T>
using JoinResult = Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError>;

namespace detail {

template <class T>
struct JoinState final : WaitList {
  explicit JoinState(boost::asio::any_io_executor task_strand) : strand(std::move(task_strand)) {}

  void finish(JoinResult<T> outcome) {
    std::lock_guard lock(mutex);
    if (result) return;
    result.emplace(std::move(outcome));
    wake_all();
  }

  const boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // emitted only on `strand`
  // Guarded by `mutex`.
  std::optional<JoinResult<T>> result;
  bool abort_requested = false;
};

template <class T>
boost::asio::awaitable<void> run_joinable(std::shared_ptr<JoinState<T>> state,
                                          boost::asio::awaitable<T> task) {
  {
    // An abort() issued before the first step: its cancellation request is queued behind this start
    // on the strand, so it would only reach the task at its first wait.
    std::lock_guard lock(state->mutex);
    if (state->abort_requested) {
      throw boost::system::system_error(boost::asio::error::operation_aborted, "aborted before start");
    }
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->finish(JoinResult<T>(std::monostate{}));
  } else {
    state->finish(JoinResult<T>(co_await std::move(task)));
  }
}

}  // namespace detail

// The handle of a task started with spawn_joinable. Dropping it detaches the task, which keeps
// running.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return state_ != nullptr; }

  // Asks the task to stop: its current or next cancellable wait fails with operation_aborted. join()
  // then reports Cancelled, unless the task finished before the request reached it. No effect on a
  // finished task.
  void abort() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->result) return;
      state_->abort_requested = true;
    }
    // Cancellation signals are not thread-safe; the task's strand is where it may be emitted.
    boost::asio::post(state_->strand, [state = state_] {
      {
        std::lock_guard lock(state->mutex);
        if (state->result) return;
      }
      state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  // Waits for the end of the task: its value, or why there is none. The outcome is moved out, so
  // join once. Cancelling the join does not touch the task.
  boost::asio::awaitable<JoinResult<T>> join() {
    auto state = state_;
    co_await state->async_wait(boost::asio::use_awaitable, [&] { return state->result.has_value(); });
    std::optional<JoinResult<T>> outcome;
    {
      std::lock_guard lock(state->mutex);
      outcome.emplace(std::move(*state->result));
    }
    co_return std::move(*outcome);
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn_joinable(const boost::asio::any_io_executor& executor,
                                      boost::asio::awaitable<U> task);

  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on a strand of `executor`. An exception that ends it is reported by join() as Panic,
// or as Cancelled once abort() was called.
template <class T>
JoinHandle<T> spawn_joinable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto strand = task_executor(executor);
  auto state = std::make_shared<detail::JoinState<T>>(strand);
  auto on_exit = [state](std::exception_ptr error) noexcept {
    if (!error) return;  // the value is already recorded
    bool aborted = false;
    {
      std::lock_guard lock(state->mutex);
      aborted = state->abort_requested;
    }
    // After abort() an exception is how the task ends: whatever it became on the way out, it was
    // caused by the cancellation.
    state->finish(aborted ? JoinError::cancelled() : JoinError::panic(describe_exception(error)));
  };
  boost::asio::co_spawn(strand, detail::run_joinable<T>(state, std::move(task)),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(on_exit)));
  return JoinHandle<T>(std::move(state));
}

}  // namespace tarquen::platform

template <>
struct fmt::formatter<tarquen::platform::JoinError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const tarquen::platform::JoinError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.debug_string(), ctx);
  }
};
