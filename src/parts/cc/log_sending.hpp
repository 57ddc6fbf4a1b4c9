#pragma once
// Sending program log messages through the channel manager, paced: the pause after each batch or line
// is the rate limit of a program's log stream.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channel_manager/manager.hpp"

namespace tarquen::parts::cc::program_logs {

inline constexpr std::chrono::milliseconds kLogSendPause{500};

// One line of a batch as the tailer prepared it.
struct BatchEntry {
  std::string message;    // the program log message's compact JSON text
  std::string log;        // the line's text, for the log only
  std::string timestamp;  // the line's RFC 3339 time
};

// The program's log channel key: "program-log-channel-{program_id}".
std::string channel_key(std::string_view program_id);

// What became of a batch.
enum class BatchOutcome {
  Sent,       // every message was written to the program's channel
  NoChannel,  // the program has no channel: nothing was sent
  Failed,     // the channel manager could not send it (it may have written some chunks)
};

// Sends the batch on the program's channel when it has one and logs the outcome, without pausing. A
// failed batch stores its first line's time minus 60 seconds as the program's log position, unless the
// position is frozen (refresh_tailing). `batch` is read, not consumed.
boost::asio::awaitable<BatchOutcome> hand_over_batch(std::string program_id,
                                                     const std::vector<BatchEntry>& batch,
                                                     channel_manager::SharedChannelManager channel_manager);

// hand_over_batch, then the pause that paces the program's log stream; a program without a channel
// returns at once.
boost::asio::awaitable<BatchOutcome> send_batch_logs(
    std::string program_id, const std::vector<BatchEntry>& batch,
    channel_manager::SharedChannelManager channel_manager,
    std::chrono::steady_clock::duration pause = kLogSendPause);

// Sends "<time> <text>" as one message on the program's channel when it has one; a line without a space
// or a program without a channel is success without sending. Pauses after a successful send only.
boost::asio::awaitable<channel_manager::ProviderResult<>> send_log(
    channel_manager::SharedChannelManager channel_manager, std::string program_id, std::string line,
    std::chrono::steady_clock::duration pause = kLogSendPause);

}  // namespace tarquen::parts::cc::program_logs
