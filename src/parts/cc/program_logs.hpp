#pragma once
// Log streaming: one tailer per program follows its container's log through the Docker Engine and
// forwards the lines, in batches, to the program's log channel; the streaming task starts the tailers of
// the device's programs and stops them when told.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/config.hpp"
#include "parts/log_positions.hpp"
#include "platform/async/watch.hpp"
#include "platform/docker_client.hpp"
#include "platform/rfc3339.hpp"

namespace tarquen::parts::cc::program_logs {

using parts::program_logs::kLogTarget;

// Where log streaming finds the engine, the cloud and the position files, and its clocks. The defaults
// are production's; tests shorten the waits.
struct ProgramLogsSettings {
  // Not an aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  ProgramLogsSettings() = default;

  api::AgentApiSettings api;
  // Empty: "config/default.yml" relative to the working directory.
  std::filesystem::path config_path;
  std::string docker_socket = std::string(platform::docker::kDefaultSocketPath);
  std::filesystem::path log_positions_dir =
      std::filesystem::path(parts::program_logs::kDefaultLogPositionsDir);

  // The supervisor's tick.
  std::chrono::steady_clock::duration supervisor_period = std::chrono::milliseconds(5);
  // A Docker request (version, inspection, list, opening the log) that is not answered within this fails.
  std::chrono::steady_clock::duration docker_request_timeout = std::chrono::seconds(120);
  // The pause before a tailer with a stored position opens the log again.
  std::chrono::steady_clock::duration backtrack_pause = std::chrono::seconds(6);
  // A batch leaves when it holds `batch_limit` lines or after this long, and the log is polled this often.
  std::chrono::steady_clock::duration flush_interval = std::chrono::seconds(1);
  std::size_t batch_limit = 100;
  // The pause after each batch sent or failed: the rate limit of one program's stream.
  std::chrono::steady_clock::duration send_pause = std::chrono::milliseconds(500);
  // After a failed log request or stream, or a batch that did not go out, the tailer waits before it asks
  // again: first this long, then twice as long each time up to the most, and from the first again once a
  // batch has gone out.
  std::chrono::steady_clock::duration reopen_backoff_first = std::chrono::seconds(1);
  std::chrono::steady_clock::duration reopen_backoff_most = std::chrono::seconds(30);
  // How often a tailer whose container has stopped asks whether the engine has started it again.
  std::chrono::steady_clock::duration container_recheck_interval = std::chrono::seconds(2);
  // After a failed device-programs call (or container list) the streaming task asks again: first after
  // this long, then twice as long each time up to the most.
  std::chrono::steady_clock::duration device_programs_retry_first = std::chrono::seconds(1);
  std::chrono::steady_clock::duration device_programs_retry_most = std::chrono::seconds(30);

  // A fresh read of the configuration file (a missing or malformed file ends the process).
  config::AgentConfig load_config() const;
};

// Follows the program's container log and forwards every line of standard output and standard error to
// the program's log channel. Returns only when it cannot start: the engine does not answer, or the
// container named `program_id` is not running. Otherwise it streams until it is cancelled, which is safe
// at every wait. Runs on a strand, as every spawned task does.
boost::asio::awaitable<void> tail_logs(std::string program_id,
                                       channel_manager::SharedChannelManager channel_manager,
                                       ProgramLogsSettings settings = {});

// The streaming task: starts a tailer task for each device program that has a container, then waits for
// `shutdown` to become true (or its sender to go). The tailer tasks run on `workers` and each stops
// itself on the same signal.
boost::asio::awaitable<void> start_program_logs(boost::asio::any_io_executor workers,
                                                channel_manager::SharedChannelManager channel_manager,
                                                platform::WatchReceiver<bool> shutdown,
                                                ProgramLogsSettings settings = {});

// One program's task: tail_logs raced against a change of `shutdown`, which cancels the tailer.
boost::asio::awaitable<void> follow_program_logs(std::string program_id,
                                                 channel_manager::SharedChannelManager channel_manager,
                                                 platform::WatchReceiver<bool> shutdown,
                                                 ProgramLogsSettings settings = {});

// ---- pieces of the tailer ----

// A stored position's text as a signed decimal count (an optional sign, digits, nothing else).
std::optional<std::int64_t> parse_position_micros(std::string_view text);

// The position as an instant; nullopt when the text is no number or names an instant outside the years
// -262144 to 262143.
std::optional<platform::Timestamp> position_instant(std::string_view text);

// The log request's `since` for a position of `seconds`: one minute earlier, saturating, then clamped to
// a signed 32-bit value.
std::int64_t backtrack_since(std::int64_t seconds);

// The waits between attempts to open a log that keeps failing.
class ReopenBackoff {
 public:
  ReopenBackoff(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration most)
      : first_(first), most_(most), next_(first) {}

  // The wait before the next attempt; each call doubles the following one, up to the most.
  std::chrono::steady_clock::duration next();
  void reset() { next_ = first_; }

 private:
  std::chrono::steady_clock::duration first_;
  std::chrono::steady_clock::duration most_;
  std::chrono::steady_clock::duration next_;
};

}  // namespace tarquen::parts::cc::program_logs
