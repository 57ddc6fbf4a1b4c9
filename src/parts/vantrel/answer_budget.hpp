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
//   largest gives bytes back.
// Beside the limit lies a reserve (a quarter of it) for small answers: a share that stays small, frame
// included (at most 1/256 of the limit), takes from the reserve what the limit cannot give, so a small
// answer never waits for a large one to end. A small share that grows past that size moves back under
// the limit as a whole.
// A bound on the blocker, never on the waiters: once a forward has waited for room longer than the stall
// bound, the share under the limit that holds the most among those still reading from their services
// (and not waiting for room themselves) is cut, if what it holds would let that forward go: its reading
// is stopped, its forward answers as any failed one does and gives its bytes back. A frame waiting for the
// uplink is never cut; the uplink's own bound frees it. Nor is a share in the reserve: it gives nothing back
// to the limit. A cut that comes as its body ends stops nothing, and the answer's frame is charged as any
// other. At most one share is cut per stall bound while forwards keep waiting.
//
// At worst the limit, the reserve and the largest share are held: for the tunnel, 16 MiB plus 4 MiB plus
// the largest body that can still make a frame (17,694,720 bytes) with that frame (31,457,280 bytes),
// about 70 MB. Beside that, each forward may have read one buffer (at most 68 KiB) that it is not charged
// for yet.
//
// How one answer can hold the budget, and what frees it (the tests that show each, in
// tests/parts/vantrel):
// - it trickles while it holds little: it is charged what it sent, and nobody waits for it
//   (TunnelForwarding.AnAnswerThatTricklesHoldsBackNoOtherService);
// - it slows down as the largest while others fill the limit: small answers go from the reserve at once
//   (…SmallAnswersBesideASlowingLargestAnswerAndAFullBudgetNeverWait, AnswerBudget's table), larger ones
//   wait until it ends or, past the stall bound (60 s), until it is cut;
// - it trickles as the largest for ever: the first forward that waited the stall bound cuts it, and the
//   others go (…TheLargestAnswerHoldingOthersBackPastTheStallBoundIsCut,
//   AnswerBudget.AWaiterPastTheStallBoundCutsTheLargestShareStillReading);
// - it is large and fast, or larger than the limit, or beside an endless stream: it goes as the largest
//   and gives its bytes back once written (…LargeAnswersAtOnceAllArriveWithinTheBudget,
//   …AnAnswerLargerThanTheBudgetGoesThrough, …AStreamBesideAnAnswerLargerThanTheBudgetHoldsBackNeither);
// - its frame waits for a slow uplink: never cut here, nor a small answer read beside such frames
//   (…WaitingForRoomIsNotTheServiceFallingSilent, …FramesWaitingForTheUplinkGetNoHealthySmallAnswerCut,
//   the "only frames" row of the stall test); the WebSocket write bound frees it within 30 s of no
//   progress on the socket, and a slow but working uplink keeps it (ws_client.hpp);
// - it is cut just as its body ends: it goes on whole, and its frame is charged or waits
//   (AnswerBudget.AShareCutAsItsLastGrowIsLetGoIsStillChargedForItsFrame);
// - its service sends nothing at all: the forwarding client's stall bound (60 s of silence) ends it
//   (…ServicesWithoutAWholeAnswerGet502);
// - it is one of many small answers: each holds at most 1/256 of the limit in the reserve, never cut, so
//   one that trickles there ends or falls silent for the stall bound; one that finds the reserve full
//   waits like any other, for room under the limit, which the cut above bounds.
//
// A share that waits is woken only once it may go. If any waiter may go under the limit, the one that
// holds the most may or the one that asks the least may; if any may go into the reserve, the one whose
// share would be smallest may (nearly always: the reserve holds many small shares), so a change looks at
// those three alone: what a grow costs does not depend on how many wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tarquen::parts::vantrel {

// What a board can spare for answers in flight, beside the largest one and the reserve (see above).
inline constexpr std::size_t kAnswerBudget = 16 * 1024 * 1024;
// The reserve for small answers, and the most a small answer holds, as parts of the limit.
inline constexpr std::size_t kReserveShare = 4;
inline constexpr std::size_t kSmallShare = 256;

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

    // Waits until `bytes` more may be held, as the rule above says, and adds them to this share; a share
    // that was cut (see reading) takes nothing and never waits.
    boost::asio::awaitable<void> grow(std::size_t bytes);
    // Gives back `bytes` of this share (at most what it holds) and lets waiters go that now may.
    void give_back(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    // While set, this share's answer is being read from its service and `cut` stops that reading (from
    // any thread, at most once); unset it when the reading ends. Only such a share is ever cut.
    void reading(std::function<void()> cut);

   private:
    friend class AnswerBudget;
    friend struct State;
    explicit Share(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void take(Share& other);
    void let_go();

    std::shared_ptr<State> state_;
    // Changed under the state's mutex, also by whoever lets this share go.
    std::size_t bytes_ = 0;
    bool in_reserve_ = false;
    bool waiting_ = false;
    bool cut_ = false;
  };

  // Without a stall bound nobody is ever cut.
  explicit AnswerBudget(std::size_t limit = kAnswerBudget,
                        std::optional<std::chrono::steady_clock::duration> stall_bound = std::nullopt);

  // An empty share of this budget.
  Share share() const { return Share(state_); }

  std::size_t limit() const;
  // Under the limit and in the reserve together.
  std::size_t in_use() const;
  // The most ever in use at once.
  std::size_t peak() const;
  // Shares waiting for room.
  std::size_t waiting() const;
  // Shares cut so far, because others waited for room past the stall bound.
  std::size_t cuts() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarquen::parts::vantrel
