#include "parts/vantrel/answer_budget.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "platform/async/wait_list.hpp"

namespace tarquen::parts::vantrel {

struct AnswerBudget::State final : platform::detail::WaitList {
  explicit State(std::size_t limit_in) : limit(limit_in) {}

  // All guarded by `mutex`.
  const std::size_t limit;
  std::size_t in_use = 0;
  std::size_t peak = 0;
  std::size_t holders = 0;     // shares holding bytes
  std::uint64_t next_age = 0;  // handed to a share when it first holds bytes
  std::uint64_t next_turn = 0;
  std::set<std::uint64_t> growing;  // ages of holders waiting for more, oldest first
  std::set<std::uint64_t> fresh;    // turns of shares holding nothing that wait, in the order they asked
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
  return state_->growing.size() + state_->fresh.size();
}

AnswerBudget::Share::Share(Share&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)), age_(other.age_) {}

AnswerBudget::Share& AnswerBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
    age_ = other.age_;
  }
  return *this;
}

AnswerBudget::Share::~Share() { release(); }

void AnswerBudget::Share::release() {
  if (!state_) return;
  if (bytes_ > 0) {
    std::lock_guard lock(state_->mutex);
    state_->in_use -= bytes_;
    --state_->holders;
    state_->wake_all();
  }
  bytes_ = 0;
  state_.reset();
}

void AnswerBudget::Share::take(State& state, std::size_t bytes) {
  if (bytes_ == 0) {
    ++state.holders;
    age_ = state.next_age++;
  }
  bytes_ += bytes;
  state.in_use += bytes;
  state.peak = std::max(state.peak, state.in_use);
}

boost::asio::awaitable<void> AnswerBudget::Share::grow(std::size_t bytes) {
  if (bytes == 0 || !state_) co_return;
  const std::shared_ptr<State> state = state_;
  const bool holder = bytes_ > 0;
  std::uint64_t turn = 0;
  {
    std::lock_guard lock(state->mutex);
    // Nobody waits ahead and the bytes fit: taken at once, without a trip through the executor.
    const bool fits = state->in_use + bytes <= state->limit || (!holder && state->in_use == 0);
    if (fits && state->growing.empty() && (holder || state->fresh.empty())) {
      take(*state, bytes);
      co_return;
    }
    if (holder) {
      state->growing.insert(age_);
      // The last holder to wait may make the oldest one go: let it look again.
      state->wake_all();
    } else {
      turn = state->next_turn++;
      state->fresh.insert(turn);
    }
  }
  // Leaves the line however the wait ends (granted or cancelled), and lets the next in line look again.
  struct Leave {
    State& state;
    bool holder;
    std::uint64_t key;
    ~Leave() {
      std::lock_guard lock(state.mutex);
      if (holder) {
        state.growing.erase(key);
      } else {
        state.fresh.erase(key);
      }
      state.wake_all();
    }
  } leave{*state, holder, holder ? age_ : turn};

  // With the mutex held.
  const auto may_go = [&] {
    const bool fits = state->in_use + bytes <= state->limit;
    if (holder) {
      if (*state->growing.begin() != age_) return false;
      return fits || state->growing.size() == state->holders;
    }
    if (!state->growing.empty() || *state->fresh.begin() != turn) return false;
    return fits || state->in_use == 0;
  };
  for (bool granted = false; !granted;) {
    co_await state->async_wait(boost::asio::use_awaitable, [&] {
      if (!may_go()) return false;
      take(*state, bytes);
      granted = true;
      return true;
    });
  }
}

}  // namespace tarquen::parts::vantrel
