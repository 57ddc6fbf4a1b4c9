#include "platform/runtime.hpp"

namespace tarquen::platform {

Runtime::Runtime(std::size_t workers) : context_(static_cast<int>(workers)), guard_(context_.get_executor()) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace tarquen::platform
