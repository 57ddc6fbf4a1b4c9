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
  // Four workers whatever the number of cores: the agent spends its time waiting, and every worker more
  // is one more thread that the runtime wakes and puts back to sleep. Four and not fewer, because some
  // tasks block their worker on purpose (synchronous pings, child processes).
  static constexpr std::size_t kDefaultWorkers = 4;

  explicit Runtime(std::size_t workers = kDefaultWorkers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Whether `executor` runs on a runtime of one worker: there every handler already runs one at a time,
  // so a task needs no strand of its own.
  static bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace tarquen::platform
