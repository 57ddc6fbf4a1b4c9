#pragma once
// Blocking the calling thread until an operation has run elsewhere, for the few steps that must hold
// their thread (the channel keep-alive's synchronous pings). The operation runs on `executor`, never on
// the caller's stack, so a stream keeps all its work on its own strand while the caller waits.
//
// The caller must not be the only thread that runs `executor`: the wait would never end.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarquen::platform {

// Whether `executor` belongs to an io_context that has stopped running its work.
// Other executors are taken to run for ever.
inline bool executor_stopped(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return io->context().stopped();
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor().context().stopped();
  }
  return false;
}

// The value of `task`, run to its end on `executor` while this thread waits; an exception it throws is
// rethrown here. Nothing when the runtime stops before the task ends (its work would never run).
template <class T>
std::optional<T> block_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      executor,
      [](boost::asio::awaitable<T> work,
         std::shared_ptr<std::promise<T>> out) -> boost::asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          out->set_value(co_await std::move(work));
          co_return;
        } catch (...) {
          failure = std::current_exception();
        }
        out->set_exception(failure);
      }(std::move(task), promise),
      boost::asio::detached);
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (executor_stopped(executor)) return std::nullopt;
  }
  return future.get();
}

}  // namespace tarquen::platform
