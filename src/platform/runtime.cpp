/*
 * Runs one io_context on a fixed pool of threads, each calling run(). The work guard keeps run()
 * from returning while nothing is queued, until stop() releases it and joins the threads.
 * shut_down() then also destroys the handlers still queued. A one-worker runtime registers
 * OneWorker as a marker that runs_on_one_thread finds from any executor of its context.
 */
#include "platform/runtime.hpp"

namespace tarquen::platform {
namespace {

// Marks the context of a runtime of one worker.
class OneWorker final : public boost::asio::execution_context::service {
 public:
  using key_type = OneWorker;
  static inline boost::asio::execution_context::id id;
  explicit OneWorker(boost::asio::execution_context& owner) : service(owner) {}

 private:
  void shutdown() override {}
};

}  // namespace

Runtime::Runtime(std::size_t workers) : context_(static_cast<int>(workers)), guard_(context_.get_executor()) {
  if (workers == 1) boost::asio::make_service<OneWorker>(context_);
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_) {
    // joinable() turns a second stop, such as the destructor's after shut_down, into a no-op.
    if (t.joinable()) t.join();
  }
}

void Runtime::shut_down() {
  stop();
  context_.shutdown();
}

bool Runtime::runs_on_one_thread(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::has_service<OneWorker>(context);
}

}  // namespace tarquen::platform
