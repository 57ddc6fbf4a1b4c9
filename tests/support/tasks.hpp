#pragma once
// The agent's tasks and the state they share, seen from a test: ending a task the test started, and
// reading a shared value while the tasks run.
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "support/run_async.hpp"

namespace tarquen::test {

// Aborts `task` (a forever-task, or one that has already ended) and waits until it has ended.
inline void stop(platform::JoinHandle<void>& task) {
  task.abort();
  run_async([](platform::JoinHandle<void>& handle) -> boost::asio::awaitable<void> {
    (void)co_await handle.join();
  }(task));
}

// The value behind `mutex`, taken with try_lock so that the test never queues behind the tasks: it
// yields until the mutex is free.
template <class T>
T peek(const std::shared_ptr<platform::AsyncMutex<T>>& mutex) {
  for (;;) {
    if (auto guard = mutex->try_lock()) return **guard;
    std::this_thread::yield();
  }
}

}  // namespace tarquen::test
