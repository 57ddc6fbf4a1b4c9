#pragma once
// The process's multi-threaded runtime: a pool of worker threads that runs every spawned task.
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarquen::platform {

class Runtime {
 public:
  // At least 4 workers: some tasks block their worker on purpose (synchronous pings, child processes).
  static constexpr std::size_t kMinWorkers = 4;

  explicit Runtime(std::size_t workers = default_worker_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // One thread of its own, for a task that wakes every few milliseconds to do next to nothing. On the
  // pool each of its timer expiries wakes two threads (the one waiting on the reactor hands the reactor
  // to another before running the handler); a context of one thread waits, runs and waits again.
  boost::asio::any_io_executor ticker() { return ticker_context_.get_executor(); }

  static std::size_t default_worker_count();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  boost::asio::io_context ticker_context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ticker_guard_{
      ticker_context_.get_executor()};
  std::thread ticker_thread_;
};

}  // namespace tarquen::platform
