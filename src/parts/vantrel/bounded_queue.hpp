#pragma once
// The tunnel's queues: any number of senders, one receiver, a fixed capacity.
//
// The receiver sees the queue end only once every sender is gone and it has taken every message left,
// and a receiver that goes away fails every waiting and later send with "channel closed". Asio's
// experimental channel does neither: its close() drops the buffered messages at once, and in Boost 1.81
// it leaves a sender that waits on a full channel suspended for ever.
//
// Waits are cancellable (the receiver's ready() may lose a select); a cancelled wait takes nothing.
//
// Beside them: routes, which let a sender that outlives one queue send to its successor without holding
// either, and permits, which bound how much work is in flight.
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
class QueueRoute;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity);

// A sending end is either bound to one queue, or routed: it sends to whichever queue its route names at
// the moment of sending, and holds none of them in between.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_), route_(other.route_) { attach(); }
  QueueSender(QueueSender&& other) noexcept
      : state_(std::move(other.state_)), route_(std::move(other.route_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    std::swap(route_, other.route_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // A sending end that follows `route`.
  static QueueSender routed(std::shared_ptr<const QueueRoute<T>> route) {
    QueueSender sender;
    sender.route_ = std::move(route);
    return sender;
  }

  // Waits while the queue is full.
  boost::asio::awaitable<Status> send(T value) {
    if (route_) {
      std::optional<QueueSender> target = route_->current();
      if (!target) co_return make_error(std::string(kChannelClosed));
      co_return co_await target->send(std::move(value));
    }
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
    if (route_) {
      std::optional<QueueSender> target = route_->current();
      if (!target) return make_error(std::string(kChannelClosed));
      return target->send_now(std::move(value));
    }
    if (!state_) return make_error(std::string(kChannelClosed));
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) return make_error(std::string(kChannelClosed));
    state_->items.push_back(std::move(value));
    detail::wake_all(*state_);
    return {};
  }

  // Drops this sending end early.
  void reset() {
    route_.reset();
    if (!state_) return;
    detail::locked(*state_, [&](bool may_wake) {
      if (--state_->senders == 0 && may_wake) detail::wake_all(*state_);
    });
    state_.reset();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t capacity);

  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
  std::shared_ptr<const QueueRoute<T>> route_;
};

// Names the queue that routed senders send to, or none (they then fail with "channel closed"). It holds
// a sending end of the queue it names, and only that one.
template <class T>
class QueueRoute {
 public:
  void set(QueueSender<T> sender) {
    std::optional<QueueSender<T>> previous(std::move(sender));
    {
      std::lock_guard lock(mutex_);
      std::swap(previous, current_);
    }
    // Dropped outside the lock: letting go of a sending end wakes that queue's receiver.
  }
  void clear() {
    std::optional<QueueSender<T>> previous;
    std::lock_guard lock(mutex_);
    std::swap(previous, current_);
  }
  std::optional<QueueSender<T>> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<QueueSender<T>> current_;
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

// At most `capacity` pieces of work at once: each holds a permit until it ends, and gives it back from any
// thread by dropping it.
class Permits {
  struct State final : platform::detail::WaitList {
    explicit State(std::size_t capacity_in) : capacity(capacity_in) {}
    const std::size_t capacity;
    std::size_t taken = 0;  // guarded by `mutex`
  };

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->taken;
        state_->wake_all();
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  explicit Permits(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  std::optional<Permit> try_take() const {
    std::lock_guard lock(state_->mutex);
    if (state_->taken >= state_->capacity) return std::nullopt;
    ++state_->taken;
    return Permit(state_);
  }

  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->capacity - state_->taken;
  }

  // Completes once a permit is free; takes none.
  boost::asio::awaitable<void> free() const {
    auto state = state_;
    co_await state->async_wait(boost::asio::use_awaitable, [&] { return state->taken < state->capacity; });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarquen::parts::vantrel
