#include "platform/async/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "platform/log.hpp"

namespace tarquen::platform {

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

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::string_view name) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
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

std::string JoinError::debug_string() const {
  if (kind == Kind::Cancelled) return "JoinError::Cancelled";
  return fmt::format("JoinError::Panic({})", message);
}

}  // namespace tarquen::platform
