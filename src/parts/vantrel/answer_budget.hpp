#pragma once
// The bytes of answers in flight across all forwarders: each answer takes its share as its body is about
// to arrive and gives it back when its frame has been written (or dropped), so many large answers at once
// wait for one another instead of each holding its whole body and frame at the same time.
//
// Order: a forward that already holds a share and needs more (a body without a length, counted as it
// is read) goes before any that holds none, oldest first; those that hold none go in the order they
// asked. Nobody is refused:
// - an answer larger than the whole budget goes once nothing else is held, alone;
// - when every forward that holds a share is waiting for more, none of them would ever give any back, so
//   the oldest of them gets its bytes beyond the budget.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarquen::parts::vantrel {

// What a board can spare for answers in flight: about 2.8 times this is held at the peak (the bodies
// and their frames).
inline constexpr std::size_t kAnswerBudget = 16 * 1024 * 1024;

class AnswerBudget {
  struct State;

 public:
  // One answer's bytes, given back when it is dropped (from any thread).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

    // Waits until `bytes` more fit, as the rules above say, and adds them to this share.
    boost::asio::awaitable<void> grow(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    friend class AnswerBudget;
    explicit Share(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    // With the state's mutex held.
    void take(State& state, std::size_t bytes);

    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
    std::uint64_t age_ = 0;  // when it first held bytes: lower is older
  };

  explicit AnswerBudget(std::size_t limit = kAnswerBudget);

  // An empty share of this budget.
  Share share() const { return Share(state_); }

  std::size_t limit() const;
  std::size_t in_use() const;
  // The most ever in use at once.
  std::size_t peak() const;
  // Shares waiting for room.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarquen::parts::vantrel
