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

  // Stops the workers and waits for them; the tasks stay where they are. Idempotent.
  void stop();
  // Stops the workers, then destroys every task whose next step waits here (a handler, a timer, a
  // socket). The executors stay valid until the runtime is destroyed, and work handed to a strand of it
  // from then on is dropped. Runtimes whose tasks wait on each other's locks are shut down one after the
  // other and destroyed only then: a task that ends then never hands a lock to a runtime already gone.
  void shut_down();

  // Whether `executor` runs on a runtime of one worker: there every handler already runs one at a time,
  // so a task needs no strand of its own.
  static bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

 private:
  // An io_context whose services can be shut down before it is destroyed.
  struct Context : boost::asio::io_context {
    using execution_context::shutdown;
    using io_context::io_context;
  };

  Context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace tarquen::platform
