#pragma once
// Interval: the periodic timer of the agent's upkeep tasks.
//
// The first tick completes at once. Each later deadline is the previous deadline plus the period,
// never "now plus the period": when the task was busy past one or more deadlines, the missed ticks
// complete back to back, none is skipped, and the schedule stays on its original grid.
//
//   Interval every_5ms(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
//   for (;;) { co_await every_5ms.tick(); ... }
//
// One task uses an Interval at a time.
#include <chrono>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarquen::platform {

class Interval {
 public:
  using clock = std::chrono::steady_clock;

  Interval(const boost::asio::any_io_executor& executor, clock::duration period)
      : timer_(executor), period_(period), next_(clock::now()) {
    if (period <= clock::duration::zero()) throw std::invalid_argument("Interval period must be positive");
  }

  // Completes at the next deadline (at once when it has passed) and yields that deadline. A cancelled
  // tick throws system_error(operation_aborted) and leaves the schedule untouched.
  boost::asio::awaitable<clock::time_point> tick() {
    const auto deadline = next_;
    if (deadline > clock::now()) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::use_awaitable);
    }
    next_ = deadline + period_;
    co_return deadline;
  }

  clock::duration period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace tarquen::platform
