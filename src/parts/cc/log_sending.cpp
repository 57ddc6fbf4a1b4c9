/*
 * Hands program log messages to the channel manager under its lock, either a tailer's prepared
 * batch or a single "<time> <text>" line, then paces the stream with a timer pause. Each send
 * takes the manager lock, looks up the program's channel by its key, and gives up quietly when no
 * channel is named. A failed batch rewinds the stored log position to the batch's oldest line, so
 * the tailer streams it again. The pause is skipped when no channel exists, so a program without
 * one never waits.
 */
#include "parts/cc/log_sending.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/log_positions.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using parts::program_logs::kLogTarget;

// Suspends only this coroutine on its executor's timer; other work on the executor keeps running
// meanwhile.
asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether the program has a channel, and its socket, in one take of the channel map.
asio::awaitable<channel_manager::ProgramChannel> find_channel(const channel_manager::ChannelManager& manager,
                                                              const std::string& program_id) {
  // Key and id go to a single lookup made while the caller holds the lock, so the named flag and
  // the socket agree.
  co_return co_await manager.find_program_channel(channel_key(program_id), program_id);
}

}  // namespace

std::string channel_key(std::string_view program_id) {
  // For program id "abc" the key is "program-log-channel-abc".
  return fmt::format("program-log-channel-{}", program_id);
}

asio::awaitable<BatchOutcome> hand_over_batch(std::string program_id, const std::vector<BatchEntry>& batch,
                                              channel_manager::SharedChannelManager channel_manager) {
  // Declared outside the block so the result and directory outlive the lock guard.
  channel_manager::ProviderResult<> sent;
  std::filesystem::path positions_dir;
  {
    // The guard lives only to the end of this block, so the lock is released before the position
    // file is written and the outcome logged.
    auto manager = co_await channel_manager->lock();
    auto channel = co_await find_channel(*manager, program_id);
    // Nothing is sent and no position is stored; send_batch_logs skips its pause for this outcome.
    if (!channel.named) co_return BatchOutcome::NoChannel;
    std::vector<std::string> messages;
    messages.reserve(batch.size());
    // Copied rather than moved because the batch is a const reference the caller still owns.
    for (const BatchEntry& entry : batch) messages.push_back(entry.message);
    // Read while the manager is locked, for the position store after the block.
    positions_dir = manager->settings().log_positions_dir;
    // No time for the manager: it would store it over a position the keep-alive has frozen, and thaw it.
    // The failed batch's position is stored below, where a frozen one is kept.
    sent = co_await manager->send_program_batch_logs(std::move(channel.socket), program_id,
                                                     std::move(messages), std::string());
  }
  // A failed batch goes back to its oldest line, so that nothing of it is skipped.
  if (!sent && !batch.empty()) {
    parts::program_logs::store_log_position_unless_frozen(program_id, batch.front().timestamp, positions_dir);
  }
  if (sent) {
    for (const BatchEntry& entry : batch) {
      log::debug(kLogTarget, "Sent Docker log to cloud for program_id {}: {}", program_id, entry.log);
    }
  } else {
    log::debug(kLogTarget, "Failed to send batch logs for program_id: {}, Error: {}", program_id,
               sent.error().debug());
  }
  co_return sent ? BatchOutcome::Sent : BatchOutcome::Failed;
}

asio::awaitable<BatchOutcome> send_batch_logs(std::string program_id, const std::vector<BatchEntry>& batch,
                                              channel_manager::SharedChannelManager channel_manager,
                                              std::chrono::steady_clock::duration pause) {
  const BatchOutcome outcome =
      co_await hand_over_batch(std::move(program_id), batch, std::move(channel_manager));
  // Sent and Failed both wait, so a failing channel is retried no faster than the normal pace.
  if (outcome != BatchOutcome::NoChannel) co_await pause_for(pause);
  co_return outcome;
}

asio::awaitable<channel_manager::ProviderResult<>> send_log(
    channel_manager::SharedChannelManager channel_manager, std::string program_id, std::string line,
    std::chrono::steady_clock::duration pause) {
  auto manager = co_await channel_manager->lock();
  auto channel = co_await find_channel(*manager, program_id);
  // A missing channel is reported as success, so the caller cannot tell an unsent line from a sent
  // one.
  if (!channel.named) co_return channel_manager::ProviderResult<>{};
  const auto space = line.find(' ');
  // Only the first space splits: "T1 a b" gives the time "T1" and the text "a b".
  if (space == std::string::npos) co_return channel_manager::ProviderResult<>{};
  std::string timestamp = line.substr(0, space);
  std::string text = line.substr(space + 1);

  auto sent =
      co_await manager->send_program_log(std::move(channel.socket), program_id, text, std::move(timestamp));
  if (!sent) {
    log::debug(kLogTarget, "Failed to send log: {} to channel: {}, Error: {}", line, program_id,
               sent.error().debug());
    // Returns without pausing; the lock is released only when the guard is destroyed on return.
    co_return sent;
  }
  // Released before the pause so other senders can use the manager while this line's pace runs
  // out.
  manager.unlock();
  log::debug(kLogTarget, "Sent Docker log to cloud for program_id {}: {}", program_id, text);
  co_await pause_for(pause);
  co_return sent;
}

}  // namespace tarquen::parts::cc::program_logs
