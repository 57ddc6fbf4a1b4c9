#include "parts/vantrel/answer_budget.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/wait_list.hpp"

namespace tarquen::parts::vantrel {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// A grow waiting for room, in its coroutine's frame for as long as it waits.
struct AnswerBudget::Ticket {
  Share* share = nullptr;
  std::size_t bytes = 0;  // asked for
  std::size_t held = 0;   // what the share holds under the limit meanwhile
  std::size_t ask = 0;    // what it asks of the limit: all of it, for a share that moves out of the reserve
  std::uint64_t turn = 0;
  Clock::time_point since;
  std::shared_ptr<platform::detail::Waiter> waiter;

  std::size_t total() const { return share->bytes_ + bytes; }
};

struct AnswerBudget::State final : platform::detail::WaitList {
  State(std::size_t limit_in, std::optional<Clock::duration> stall_in)
      : limit(limit_in), reserve(limit_in / kReserveShare), small(limit_in / kSmallShare), stall(stall_in) {}

  // Older first among equals.
  struct MostHeldFirst {
    bool operator()(const Ticket* a, const Ticket* b) const {
      return a->held != b->held ? a->held > b->held : a->turn < b->turn;
    }
  };
  struct LeastAskedFirst {
    bool operator()(const Ticket* a, const Ticket* b) const {
      return a->ask != b->ask ? a->ask < b->ask : a->turn < b->turn;
    }
  };
  struct SmallestFirst {
    bool operator()(const Ticket* a, const Ticket* b) const {
      return a->total() != b->total() ? a->total() < b->total() : a->turn < b->turn;
    }
  };
  enum class Room { None, Limit, Reserve };

  // All guarded by `mutex`.
  const std::size_t limit;
  const std::size_t reserve;
  const std::size_t small;  // the most a share in the reserve holds
  const std::optional<Clock::duration> stall;
  std::size_t in_use = 0;  // under the limit
  std::size_t in_reserve = 0;
  std::size_t peak = 0;
  std::size_t cuts = 0;
  std::multiset<std::size_t> held;  // what each share under the limit that holds bytes holds
  std::uint64_t next_turn = 0;
  std::set<Ticket*, MostHeldFirst> by_held;
  std::set<Ticket*, LeastAskedFirst> by_asked;
  std::set<Ticket*, SmallestFirst> by_size;  // those that would stay small
  std::map<Share*, std::function<void()>> readers;
  Clock::time_point last_cut;

  std::size_t largest() const { return held.empty() ? 0 : *held.rbegin(); }

  // Whether a share holding `has` under the limit may take `bytes` more there: whether all but the
  // largest share still fit in the limit afterwards. They do now, so `rest` is at most the limit.
  // Afterwards the rest is the smaller of `rest + bytes` (this share is not the largest then) and
  // `in_use - has` (it is).
  bool may_take(std::size_t has, std::size_t bytes) const {
    const std::size_t rest = in_use - largest();
    return bytes <= limit - rest || in_use - has <= limit;
  }

  // Where `share` may take `bytes` more, if anywhere. A share in the reserve stays there while it is
  // small; one under the limit goes to the reserve only when the limit has no room.
  Room room_for(const Share& share, std::size_t bytes) const {
    const std::size_t total = share.bytes_ + bytes;
    const bool reserve_fits =
        total <= small && in_reserve - (share.in_reserve_ ? share.bytes_ : 0) + total <= reserve;
    if (share.in_reserve_ && reserve_fits) return Room::Reserve;
    if (share.in_reserve_ ? may_take(0, total) : may_take(share.bytes_, bytes)) return Room::Limit;
    return reserve_fits ? Room::Reserve : Room::None;
  }

  // The share now holds `to` bytes, where `room` says.
  void place(Share& share, std::size_t to, Room room) {
    if (share.in_reserve_) {
      in_reserve -= share.bytes_;
    } else if (share.bytes_ > 0) {
      held.erase(held.find(share.bytes_));
      in_use -= share.bytes_;
    }
    share.in_reserve_ = room == Room::Reserve && to > 0;
    if (share.in_reserve_) {
      in_reserve += to;
    } else if (to > 0) {
      held.insert(to);
      in_use += to;
    }
    share.bytes_ = to;
    peak = std::max(peak, in_use + in_reserve);
  }

  void join(Ticket& ticket) {
    Share& share = *ticket.share;
    ticket.held = share.in_reserve_ ? 0 : share.bytes_;
    ticket.ask = share.in_reserve_ ? ticket.total() : ticket.bytes;
    ticket.turn = next_turn++;
    by_held.insert(&ticket);
    by_asked.insert(&ticket);
    if (ticket.total() <= small) by_size.insert(&ticket);
    share.waiting_ = true;
  }

  void leave(Ticket& ticket) {
    if (by_held.erase(&ticket) == 0) return;
    by_asked.erase(&ticket);
    by_size.erase(&ticket);
    ticket.share->waiting_ = false;
  }

  // After bytes went back. Taking bytes never lets anyone else go, giving back never stops anyone. If any
  // waiter may go under the limit, the one that holds the most may or the one that asks the least may
  // (the two halves of may_take); into the reserve, the one whose share would be smallest. So those
  // three alone are looked at, again after each that goes.
  void let_waiters_go() {
    for (;;) {
      Ticket* next = nullptr;
      Room room = Room::None;
      for (Ticket* first :
           {by_held.empty() ? nullptr : *by_held.begin(), by_asked.empty() ? nullptr : *by_asked.begin(),
            by_size.empty() ? nullptr : *by_size.begin()}) {
        if (first && (room = room_for(*first->share, first->bytes)) != Room::None) {
          next = first;
          break;
        }
      }
      if (!next) return;
      leave(*next);
      // A wait that was cancelled meanwhile takes nothing.
      if (wake(*next->waiter)) place(*next->share, next->total(), room);
    }
  }

  // Whether giving back all that `blocker` (under the limit) holds would let `ticket` go: while frames
  // waiting for the uplink fill the limit, cutting an answer that holds little fails it and frees nothing.
  bool cut_makes_room(Share& blocker, const Ticket& ticket) {
    const std::size_t had = blocker.bytes_;
    place(blocker, 0, Room::Limit);
    const bool helps = room_for(*ticket.share, ticket.bytes) != Room::None;
    place(blocker, had, Room::Limit);
    return helps;
  }

  // A waiter's stall check, at `now`: once it has waited the stall bound since it began or since the
  // last cut, the largest share still reading (and not waiting itself) is cut. Yields when to look
  // again, if the ticket still waits, and the cut to carry out once the mutex is let go.
  std::pair<std::optional<Clock::time_point>, std::function<void()>> check_stall(Ticket& ticket,
                                                                                 Clock::time_point now) {
    if (!stall || !by_held.contains(&ticket)) return {};
    const Clock::time_point since = std::max(ticket.since, last_cut);
    if (now - since < *stall) return {since + *stall, nullptr};
    auto blocker = readers.end();
    for (auto it = readers.begin(); it != readers.end(); ++it) {
      // A share in the reserve is small and gives nothing back to the limit that the waiters wait for:
      // cutting it would only fail a healthy answer.
      if (it->first->waiting_ || it->first->bytes_ == 0 || it->first->in_reserve_) continue;
      if (blocker == readers.end() || it->first->bytes_ > blocker->first->bytes_) blocker = it;
    }
    if (blocker == readers.end() || !cut_makes_room(*blocker->first, ticket)) return {now + *stall, nullptr};
    std::function<void()> cut = std::move(blocker->second);
    // Its reading stops at its next read at the latest; it must not wait for room meanwhile.
    blocker->first->cut_ = true;
    readers.erase(blocker);
    ++cuts;
    last_cut = now;
    return {now + *stall, std::move(cut)};
  }
};

AnswerBudget::AnswerBudget(std::size_t limit, std::optional<std::chrono::steady_clock::duration> stall_bound)
    : state_(std::make_shared<State>(limit, stall_bound)) {}

std::size_t AnswerBudget::limit() const { return state_->limit; }

std::size_t AnswerBudget::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use + state_->in_reserve;
}

std::size_t AnswerBudget::peak() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

std::size_t AnswerBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->by_held.size();
}

std::size_t AnswerBudget::cuts() const {
  std::lock_guard lock(state_->mutex);
  return state_->cuts;
}

AnswerBudget::Share::Share(Share&& other) noexcept { take(other); }

AnswerBudget::Share& AnswerBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    let_go();
    take(other);
  }
  return *this;
}

AnswerBudget::Share::~Share() { let_go(); }

void AnswerBudget::Share::take(Share& other) {
  state_ = std::move(other.state_);
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  bytes_ = std::exchange(other.bytes_, 0);
  in_reserve_ = std::exchange(other.in_reserve_, false);
  cut_ = std::exchange(other.cut_, false);
  // A cut reaches the share wherever it moved.
  if (auto reader = state_->readers.extract(&other)) {
    reader.key() = this;
    state_->readers.insert(std::move(reader));
  }
}

void AnswerBudget::Share::let_go() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->readers.erase(this);
    if (bytes_ > 0) {
      state_->place(*this, 0, State::Room::Limit);
      state_->let_waiters_go();
    }
  }
  state_.reset();
}

void AnswerBudget::Share::reading(std::function<void()> cut) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (cut) {
    state_->readers.insert_or_assign(this, std::move(cut));
  } else {
    state_->readers.erase(this);
    // A cut that came as the body ended stopped nothing: the answer goes on whole, and what it takes from
    // now on (its frame) is charged and waits for room like any other.
    cut_ = false;
  }
}

void AnswerBudget::Share::give_back(std::size_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (!state_ || bytes == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->place(*this, bytes_ - bytes, in_reserve_ ? State::Room::Reserve : State::Room::Limit);
  state_->let_waiters_go();
}

boost::asio::awaitable<void> AnswerBudget::Share::grow(std::size_t bytes) {
  if (bytes == 0 || !state_) co_return;
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    // A share that was cut reads no more: what it asks for now is never used.
    if (cut_) co_return;
    // Taken at once, without a trip through the executor.
    if (const State::Room room = state->room_for(*this, bytes); room != State::Room::None) {
      state->place(*this, bytes_ + bytes, room);
      co_return;
    }
  }
  Ticket ticket{this, bytes, 0, 0, 0, Clock::now(), nullptr};
  // Looks at the stall bound while the ticket waits; ends when the wait does.
  struct StallCheck {
    std::shared_ptr<State> state;
    Ticket* ticket;
    std::shared_ptr<bool> over;
    std::shared_ptr<boost::asio::steady_timer> timer;
    void operator()(const boost::system::error_code& ec) {
      if (ec || *over) return;
      std::pair<std::optional<Clock::time_point>, std::function<void()>> next;
      {
        std::lock_guard lock(state->mutex);
        next = state->check_stall(*ticket, Clock::now());
      }
      if (next.second) next.second();
      if (!next.first) return;
      timer->expires_at(*next.first);
      timer->async_wait(std::move(*this));
    }
  };
  auto over = std::make_shared<bool>(false);
  std::shared_ptr<boost::asio::steady_timer> timer;
  // However the wait ends (let go, cancelled, or never resumed), the ticket leaves every line and the
  // stall check ends with it.
  struct Leave {
    State& state;
    Ticket& ticket;
    std::shared_ptr<bool> over;
    std::shared_ptr<boost::asio::steady_timer>& timer;
    ~Leave() {
      *over = true;
      if (timer) timer->cancel();
      std::lock_guard lock(state.mutex);
      state.leave(ticket);
    }
  } leave{*state, ticket, over, timer};
  if (state->stall) {
    timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                        ticket.since + *state->stall);
    timer->async_wait(StallCheck{state, &ticket, over, timer});
  }
  co_await state->async_wait(
      boost::asio::use_awaitable,
      [&] {
        if (cut_) return true;
        // Room may have come since the lock above was let go.
        if (const State::Room room = state->room_for(*this, bytes); room != State::Room::None) {
          state->place(*this, bytes_ + bytes, room);
          return true;
        }
        state->join(ticket);
        return false;
      },
      [&](std::shared_ptr<platform::detail::Waiter> waiter) { ticket.waiter = std::move(waiter); });
}

}  // namespace tarquen::parts::vantrel
