#pragma once
// The queue of suspended operations behind every asynchronous primitive of the agent (lock, watch
// channel, join handle). Each primitive keeps its own state under `mutex` and decides when a waiter
// may go; this class only owns the waiters, completes them on their own executors and handles
// per-operation cancellation.
//
// Why not complete inline: the thread that releases a lock or sends a value may be any worker, and
// running the waiter there would run foreign code on its stack (possibly on the wrong strand, possibly
// recursing through a chain of hand-offs). Completions are therefore always posted to the executor
// associated with the waiter's handler, and only once the primitive's mutex is released: a post
// reaches into the executor's own locks and moves the handler, and neither belongs under our lock.
#include <cassert>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tarquen::platform::detail {

class WaitList;
class WaitListMutex;

class Waiter {
 public:
  virtual ~Waiter() = default;

 private:
  friend class WaitList;
  friend class WaitListMutex;
  // Posts the handler with `ec`. Called at most once, never with the owning list's mutex held.
  virtual void complete(const boost::system::error_code& ec) = 0;

  bool queued_ = false;  // guarded by the owning list's mutex
  std::list<std::shared_ptr<Waiter>>::iterator position_;
  boost::system::error_code result_;  // set when it leaves the queue
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)), work_(boost::asio::make_work_guard(*handler_)) {}

 private:
  void complete(const boost::system::error_code& ec) override {
    assert(handler_.has_value());
    auto executor = work_->get_executor();
    boost::asio::post(executor, [handler = std::move(*handler_), ec]() mutable { std::move(handler)(ec); });
    // The post itself now keeps the executor busy; the handler must also leave this object so that
    // a cancellation handler that outlives the wait holds nothing of the suspended operation.
    handler_.reset();
    work_.reset();
  }

  std::optional<Handler> handler_;
  std::optional<decltype(boost::asio::make_work_guard(std::declval<Handler&>()))> work_;
};

// The lock of a wait list. Waiters woken while it is held are only collected; `unlock` completes them
// after releasing the underlying mutex. Satisfies BasicLockable, so owners use std::lock_guard.
class WaitListMutex {
 public:
  void lock() { mutex_.lock(); }
  void unlock() {
    if (woken_.empty()) {
      mutex_.unlock();
      return;
    }
    std::list<std::shared_ptr<Waiter>> woken;
    woken.splice(woken.end(), woken_);
    mutex_.unlock();
    for (auto& waiter : woken) waiter->complete(waiter->result_);
  }

 private:
  friend class WaitList;
  // With the mutex held: `waiter`'s node moves here from `from` without an allocation.
  void defer(std::list<std::shared_ptr<Waiter>>& from, std::list<std::shared_ptr<Waiter>>::iterator waiter,
             const boost::system::error_code& ec) {
    (*waiter)->queued_ = false;
    (*waiter)->result_ = ec;
    woken_.splice(woken_.end(), from, waiter);
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> woken_;  // guarded by mutex_
};

// Must be owned by a std::shared_ptr: cancellation handlers refer to it weakly, so a late cancellation
// request (after the primitive is gone) is harmless.
class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Nobody can wake the remaining waiters any more; fail them rather than leak their coroutines.
  virtual ~WaitList() {
    for (auto& waiter : waiters_) {
      waiter->queued_ = false;
      waiter->complete(boost::asio::error::operation_aborted);
    }
  }

  // Guards the waiters and whatever state the owning primitive keeps beside them.
  mutable WaitListMutex mutex;

  // Completes with success once `ready()` held when checked at the start or after a wake_one, wake_all
  // or wake picked this waiter; with operation_aborted when cancelled through the handler's cancellation
  // slot. `ready` runs with `mutex` held, only during initiation, and may change the owner's state (a lock
  // takes ownership there).
  template <class CompletionToken, class Ready>
  auto async_wait(CompletionToken&& token, Ready ready) {
    return async_wait(std::forward<CompletionToken>(token), std::move(ready),
                      [](const std::shared_ptr<Waiter>&) {});
  }

  // The same, and when `ready` did not hold, hands the queued waiter to `queued` (with `mutex` still
  // held), so that the owner can complete that waiter alone with wake().
  template <class CompletionToken, class Ready, class Queued>
  auto async_wait(CompletionToken&& token, Ready ready, Queued queued) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler, Ready ready_now, Queued on_queued) {
          using HandlerType = std::decay_t<decltype(handler)>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::shared_ptr<Waiter> waiter = std::make_shared<HandlerWaiter<HandlerType>>(std::move(handler));
          std::lock_guard lock(mutex);
          if (ready_now()) {
            // Through the list like any wake-up, so the post happens after the lock is released.
            waiter->position_ = waiters_.insert(waiters_.end(), waiter);
            mutex.defer(waiters_, waiter->position_, {});
            return;
          }
          // The cancellation handler goes in before the waiter becomes visible to wakers, so there is
          // no moment where the waiter can be granted but not cancelled or the other way round.
          if (slot.is_connected()) slot.template emplace<CancelHandler>(weak_from_this(), waiter);
          waiter->position_ = waiters_.insert(waiters_.end(), waiter);
          waiter->queued_ = true;
          on_queued(waiter);
        },
        token, std::move(ready), std::move(queued));
  }

  // With `mutex` held. Completes the oldest waiter (once `mutex` is released); false when there is none.
  bool wake_one(const boost::system::error_code& ec = {}) {
    if (waiters_.empty()) return false;
    mutex.defer(waiters_, waiters_.begin(), ec);
    return true;
  }

  // With `mutex` held. Completes `waiter` (once `mutex` is released) if it still waits; false when it has
  // left already (woken, or cancelled).
  bool wake(Waiter& waiter, const boost::system::error_code& ec = {}) {
    if (!waiter.queued_) return false;
    mutex.defer(waiters_, waiter.position_, ec);
    return true;
  }

  // With `mutex` held.
  void wake_all(const boost::system::error_code& ec = {}) {
    while (wake_one(ec)) {
    }
  }

  // With `mutex` held.
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct CancelHandler {
    std::weak_ptr<WaitList> list;
    std::shared_ptr<Waiter> waiter;

    void operator()(boost::asio::cancellation_type_t type) const {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto owner = list.lock()) owner->cancel(*waiter);
    }
  };

  void cancel(Waiter& waiter) {
    std::lock_guard lock(mutex);
    // Already woken (granted, or the value it waited for arrived): the wake wins and the wait
    // completes normally; the primitive's own awaitable decides what a cancellation that arrived
    // meanwhile means for its caller.
    if (!waiter.queued_) return;
    mutex.defer(waiters_, waiter.position_, boost::asio::error::operation_aborted);
  }

  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tarquen::platform::detail
