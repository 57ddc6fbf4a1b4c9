#pragma once
// AsyncMutex<T>: the asynchronous lock around shared agent state.
//
// Fairness is strict FIFO: a release hands ownership straight to the oldest waiter, and a new locker
// (lock() or try_lock()) never overtakes a queued one. The broker link depends on this: its tasks take
// turns on `connection_mode`, and with barging one of them could starve the others.
//
// Usage:
//   auto mode = make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
//   { auto guard = co_await mode->lock(); *guard = ConnectionMode::Online; }
//
// A wait in lock() is cancellable per operation (a cancellation slot, `||`, select, with_timeout). A
// waiter cancelled before the hand-off is removed from the queue; one whose hand-off raced with the
// cancellation gives the lock on to the next waiter and still fails with operation_aborted. Either
// way a cancelled lock() never returns a guard.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/wait_list.hpp"

namespace tarquen::platform {

template <class T>
class AsyncMutex;

namespace detail {

class LockState final : public WaitList {
 public:
  bool try_acquire() {
    std::lock_guard lock(mutex);
    // While the lock is held nobody else may take it, and while it is free nobody waits (a release
    // with waiters hands over instead of freeing), so `locked_` alone decides.
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void release() {
    std::lock_guard lock(mutex);
    if (!wake_one()) locked_ = false;
  }

  // Completes once the caller owns the lock.
  template <class CompletionToken>
  auto async_acquire(CompletionToken&& token) {
    return async_wait(std::forward<CompletionToken>(token), [this] {
      if (locked_) return false;
      locked_ = true;
      return true;
    });
  }

  std::size_t waiting_count() const {
    std::lock_guard lock(mutex);
    return waiting();
  }

 private:
  bool locked_ = false;  // guarded by `mutex`
};

}  // namespace detail

// Ownership of an AsyncMutex; releases it on destruction. The mutex must outlive its guards.
template <class T>
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  bool owns_lock() const { return mutex_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

  // Releases early; the guard is empty afterwards.
  void unlock() {
    if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->state_->release();
  }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexGuard(AsyncMutex<T>* mutex) : mutex_(mutex) {}

  AsyncMutex<T>* mutex_ = nullptr;
};

template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value = T()) : value_(std::move(value)) {}
  template <class... Args>
  explicit AsyncMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waiters hold pointers to it.
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for its turn. Throws boost::system::system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<AsyncMutexGuard<T>> lock() {
    if (state_->try_acquire()) co_return acquired();

    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    // A coroutine that goes on after an earlier cancellation (throw_if_cancelled(false)) may still
    // lock; only a request that arrives during this wait counts against it.
    const bool cancelled_before = cancellation.cancelled() != boost::asio::cancellation_type::none;
    co_await state_->async_acquire(boost::asio::use_awaitable);
    AsyncMutexGuard<T> guard = acquired();
    if (!cancelled_before && cancellation.cancelled() != boost::asio::cancellation_type::none) {
      // The hand-off won the race against the cancellation; pass the lock on to the next waiter so
      // a cancelled caller never holds it.
      guard.unlock();
      throw boost::system::system_error(boost::asio::error::operation_aborted, "AsyncMutex::lock");
    }
    co_return guard;
  }

  // Succeeds only when the lock is free, which also means that nobody is queued for it.
  std::optional<AsyncMutexGuard<T>> try_lock() {
    if (!state_->try_acquire()) return std::nullopt;
    return acquired();
  }

  // Number of queued lock() calls; for diagnostics and tests.
  std::size_t waiting() const { return state_->waiting_count(); }
  // How many times the lock was taken so far; for diagnostics and tests.
  std::size_t acquisitions() const { return acquisitions_.load(std::memory_order_relaxed); }

  // A const member of the value, read without the lock: it never changes after construction, so the
  // read races with nothing.
  template <class Class, class Member>
  requires std::is_same_v<Class, T> && std::is_const_v<Member>
  const Member& constant(Member Class::*member) const { return value_.*member; }

 private:
  friend class AsyncMutexGuard<T>;

  AsyncMutexGuard<T> acquired() {
    acquisitions_.fetch_add(1, std::memory_order_relaxed);
    return AsyncMutexGuard<T>(this);
  }

  std::shared_ptr<detail::LockState> state_ = std::make_shared<detail::LockState>();
  std::atomic<std::size_t> acquisitions_{0};
  T value_;
};

// The usual way to create shared state: one lock, reference-counted by every holder.
template <class T, class... Args>
std::shared_ptr<AsyncMutex<T>> make_shared_mutex(Args&&... args) {
  return std::make_shared<AsyncMutex<T>>(std::in_place, std::forward<Args>(args)...);
}

}  // namespace tarquen::platform
