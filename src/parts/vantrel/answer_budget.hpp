#pragma once
// The bytes of answers in flight across all forwarders. A forward is charged for what it holds: its
// body's bytes as they arrive (never a length the answer only announces), then its frame from just before
// it is built until it is written or dropped. A slow answer costs what it has sent, no more.
//
// The rule: all shares but the largest together stay within the limit. So
// - a grow goes at once, whoever else waits, when afterwards all but the largest share still fit;
// - the share that holds the most always goes, read by read, however far past the limit: its forward
//   never waits for room, so it finishes and gives its bytes back whatever the others do. Letting any
//   other share pass as well would not stay bounded: while it read, the next would wait and pass too;
// - a waiter waits only while the shares beside the largest fill the limit, until one of them or the
//   largest gives bytes back. A service that trickles holds nobody back while it holds little; as the
//   largest, beside others that fill the limit, it holds them until it ends or falls silent for the
//   stall bound.
// At worst the limit plus the largest share is held: for the tunnel, 16 MiB plus the largest body that
// can still make a frame (17,694,720 bytes) with that frame (31,457,280 bytes), about 66 MB. Beside that,
// each forward may have read one buffer (at most 68 KiB) that it is not charged for yet.
//
// A share that waits is woken only once it may go. If any waiter may go, the one that holds the most may
// or the one that asks the least may, so a change looks at those two alone: what a grow costs does not
// depend on how many wait.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarquen::parts::vantrel {

// What a board can spare for answers in flight, beside the largest one (see above).
inline constexpr std::size_t kAnswerBudget = 16 * 1024 * 1024;

class AnswerBudget {
  struct State;
  struct Ticket;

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

    // Waits until `bytes` more may be held, as the rule above says, and adds them to this share.
    boost::asio::awaitable<void> grow(std::size_t bytes);
    // Gives back `bytes` of this share (at most what it holds) and lets waiters go that now may.
    void give_back(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    friend class AnswerBudget;
    friend struct State;
    explicit Share(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;  // changed under the state's mutex, also by whoever lets this share go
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
