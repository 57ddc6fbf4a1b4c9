#pragma once
// The tunnel's queues: any number of senders, one receiver, a fixed capacity.
//
// The receiver sees the queue end only once every sender is gone and it has taken every message left,
// and a receiver that goes away fails every waiting and later send with "channel closed". Asio's
// experimental channel does neither: its close() drops the buffered messages at once, and in Boost 1.81
// it leaves a sender that waits on a full channel suspended for ever.
//
// Waits are cancellable (the receiver's ready() may lose a select); a cancelled wait takes nothing.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/wait_list.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::vantrel {

// The failure text of a send whose receiver is gone.
inline constexpr std::string_view kChannelClosed = "channel closed";

namespace detail {

template <class T>
struct QueueState final : platform::detail::WaitList {
  explicit QueueState(std::size_t capacity_in) : capacity(capacity_in) {}

  const std::size_t capacity;
  // Guarded by `mutex`. Senders waiting for room and the receiver waiting for a message share the
  // wait list; every change wakes them all and each checks its own condition again.
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver = true;
};

// The queue whose waiters this thread is waking. Waking a waiter posts its handler, and a post to a
// strand that has already shut down destroys the handler on the spot, lock held; the coroutine frames
// destroyed that way may drop their own ends of this very queue, which must then not lock it again.
inline thread_local const void* waking_queue = nullptr;

// With the state's mutex held.
template <class T>
void wake_all(QueueState<T>& state) {
  const void* outer = std::exchange(waking_queue, &state);
  state.wake_all();
  waking_queue = outer;
}

// Runs `change` on the state under its lock, or without it when this thread already holds it.
template <class T, class Change>
void locked(QueueState<T>& state, Change change) {
  if (waking_queue == &state) {
    change(false);
    return;
  }
  std::lock_guard lock(state.mutex);
  change(true);
}

}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity);

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) { attach(); }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Waits while the queue is full.
  boost::asio::awaitable<Status> send(T value) {
    auto state = state_;
    if (!state) co_return make_error(std::string(kChannelClosed));
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver) co_return make_error(std::string(kChannelClosed));
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          detail::wake_all(*state);
          co_return Status{};
        }
      }
      co_await state->async_wait(boost::asio::use_awaitable,
                                 [&] { return !state->receiver || state->items.size() < state->capacity; });
    }
  }

  // Never waits: for notices that must not be held up behind a full queue.
  Status send_now(T value) {
    if (!state_) return make_error(std::string(kChannelClosed));
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) return make_error(std::string(kChannelClosed));
    state_->items.push_back(std::move(value));
    detail::wake_all(*state_);
    return {};
  }

  // Drops this sending end early.
  void reset() {
    if (!state_) return;
    detail::locked(*state_, [&](bool may_wake) {
      if (--state_->senders == 0 && may_wake) detail::wake_all(*state_);
    });
    state_.reset();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t capacity);

  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    detail::wake_all(*state_);
    return value;
  }

  // Every sender is gone and nothing is left to take.
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  // Completes when a message can be taken or the queue has finished; takes nothing.
  boost::asio::awaitable<void> ready() {
    auto state = state_;
    if (!state) co_return;
    co_await state->async_wait(boost::asio::use_awaitable,
                               [&] { return !state->items.empty() || state->senders == 0; });
  }

  // The next message, or nothing once the queue has finished.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_receive()) co_return value;
      if (finished()) co_return std::nullopt;
      co_await ready();
    }
  }

  // Drops the receiving end: messages still queued are dropped, senders fail from now on.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    detail::locked(*state_, [&](bool may_wake) {
      state_->receiver = false;
      dropped.swap(state_->items);
      if (may_wake) detail::wake_all(*state_);
    });
    state_.reset();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t capacity);

  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace tarquen::parts::vantrel
