#pragma once
// Watch<T>: one value broadcast from one sender to any number of receivers, each of which can wait
// for a newer value than the last one it has seen. Used for shutdown signals: the supervisor sends,
// every task of a group holds a receiver.
//
//   auto [tx, rx] = make_watch<bool>(false);
//   tx.send(true);                      // false when no receiver is left (the value is then dropped)
//   if (co_await rx.changed()) ...      // false once the sender is gone and nothing new is unseen
//
// Every value carries a version. A receiver remembers the version it has seen; a copy inherits it,
// so a change the original had not yet seen is unseen by the copy as well, however late the copy
// is made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/wait_list.hpp"

namespace tarquen::platform {

namespace detail {

template <class T>
struct WatchState final : WaitList {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // All guarded by `mutex`.
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool closed = false;  // the sender is gone
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value and wakes every waiting receiver. With no receiver left nobody could ever read
  // the value, so it is not stored and the call returns false: the caller learns that the other
  // side is gone.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
    return true;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A new receiver that has already seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // Waits until a version newer than the last seen one exists, marks it seen and yields true. Yields
  // false when the sender is gone and nothing unseen is left. Throws system_error(operation_aborted)
  // when cancelled; a cancelled call leaves the newest version unseen, even when the change arrived
  // at the same moment as the cancellation. The receiver must outlive the call.
  boost::asio::awaitable<bool> changed() {
    auto state = state_;
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    const bool cancelled_before = cancellation.cancelled() != boost::asio::cancellation_type::none;
    for (;;) {
      std::uint64_t seen = seen_;
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen) {
          seen_ = state->version;
          co_return true;
        }
        if (state->closed) co_return false;
      }
      co_await state->async_wait(boost::asio::use_awaitable,
                                 [&] { return state->version != seen || state->closed; });
      if (!cancelled_before && cancellation.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted, "WatchReceiver::changed");
      }
    }
  }

  // Whether a version newer than the last seen one exists.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  // With the state's mutex held.
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    ++state_->receivers;
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;  // touched only by the receiver's owner
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  std::lock_guard lock(state->mutex);
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(state), std::move(receiver)};
}

}  // namespace tarquen::platform
