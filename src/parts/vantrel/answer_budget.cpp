#include "parts/vantrel/answer_budget.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "platform/async/wait_list.hpp"

namespace tarquen::parts::vantrel {

// A grow waiting for room, in its coroutine's frame for as long as it waits.
struct AnswerBudget::Ticket {
  Share* share = nullptr;
  std::size_t bytes = 0;  // asked for
  std::size_t held = 0;   // what the share holds meanwhile
  std::uint64_t turn = 0;
  std::shared_ptr<platform::detail::Waiter> waiter;
};

struct AnswerBudget::State final : platform::detail::WaitList {
  explicit State(std::size_t limit_in) : limit(limit_in) {}

  // Older first among equals.
  struct MostHeldFirst {
    bool operator()(const Ticket* a, const Ticket* b) const {
      return a->held != b->held ? a->held > b->held : a->turn < b->turn;
    }
  };
  struct LeastAskedFirst {
    bool operator()(const Ticket* a, const Ticket* b) const {
      return a->bytes != b->bytes ? a->bytes < b->bytes : a->turn < b->turn;
    }
  };

  // All guarded by `mutex`.
  const std::size_t limit;
  std::size_t in_use = 0;
  std::size_t peak = 0;
  std::multiset<std::size_t> held;  // what each share that holds bytes holds
  std::uint64_t next_turn = 0;
  std::set<Ticket*, MostHeldFirst> by_held;
  std::set<Ticket*, LeastAskedFirst> by_asked;

  std::size_t largest() const { return held.empty() ? 0 : *held.rbegin(); }

  // Whether a share holding `has` may take `bytes` more: whether all but the largest share still fit in
  // the limit afterwards. They do now, so `rest` is at most the limit. Afterwards the rest is the smaller
  // of `rest + bytes` (this share is not the largest then) and `in_use - has` (it is).
  bool may_take(std::size_t has, std::size_t bytes) const {
    const std::size_t rest = in_use - largest();
    return bytes <= limit - rest || in_use - has <= limit;
  }

  void resize(Share& share, std::size_t to) {
    if (share.bytes_ > 0) held.erase(held.find(share.bytes_));
    if (to > 0) held.insert(to);
    in_use = in_use - share.bytes_ + to;
    share.bytes_ = to;
    peak = std::max(peak, in_use);
  }

  void leave(Ticket& ticket) {
    by_held.erase(&ticket);
    by_asked.erase(&ticket);
  }

  // After bytes went back. Taking bytes never lets anyone else go, giving back never stops anyone. If any
  // waiter may go, the one that holds the most may or the one that asks the least may (the two halves of
  // may_take), so those two alone are looked at, again after each that goes.
  void let_waiters_go() {
    for (;;) {
      Ticket* next = nullptr;
      if (!by_held.empty() && may_take((*by_held.begin())->held, (*by_held.begin())->bytes)) {
        next = *by_held.begin();
      } else if (!by_asked.empty() && may_take((*by_asked.begin())->held, (*by_asked.begin())->bytes)) {
        next = *by_asked.begin();
      }
      if (!next) return;
      leave(*next);
      // A wait that was cancelled meanwhile takes nothing.
      if (wake(*next->waiter)) resize(*next->share, next->held + next->bytes);
    }
  }
};

AnswerBudget::AnswerBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

std::size_t AnswerBudget::limit() const { return state_->limit; }

std::size_t AnswerBudget::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

std::size_t AnswerBudget::peak() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

std::size_t AnswerBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->by_held.size();
}

AnswerBudget::Share::Share(Share&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

AnswerBudget::Share& AnswerBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    give_back(bytes_);
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

AnswerBudget::Share::~Share() { give_back(bytes_); }

void AnswerBudget::Share::give_back(std::size_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (!state_ || bytes == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->resize(*this, bytes_ - bytes);
  state_->let_waiters_go();
}

boost::asio::awaitable<void> AnswerBudget::Share::grow(std::size_t bytes) {
  if (bytes == 0 || !state_) co_return;
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    // Taken at once, without a trip through the executor.
    if (state->may_take(bytes_, bytes)) {
      state->resize(*this, bytes_ + bytes);
      co_return;
    }
  }
  Ticket ticket{this, bytes, 0, 0, nullptr};
  // However the wait ends (let go, cancelled, or never resumed), the ticket leaves both lines.
  struct Leave {
    State& state;
    Ticket& ticket;
    ~Leave() {
      std::lock_guard lock(state.mutex);
      state.leave(ticket);
    }
  } leave{*state, ticket};
  co_await state->async_wait(
      boost::asio::use_awaitable,
      [&] {
        // Room may have come since the lock above was let go.
        if (state->may_take(bytes_, bytes)) {
          state->resize(*this, bytes_ + bytes);
          return true;
        }
        ticket.held = bytes_;
        ticket.turn = state->next_turn++;
        state->by_held.insert(&ticket);
        state->by_asked.insert(&ticket);
        return false;
      },
      [&](std::shared_ptr<platform::detail::Waiter> waiter) { ticket.waiter = std::move(waiter); });
}

}  // namespace tarquen::parts::vantrel
