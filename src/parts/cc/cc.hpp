#pragma once
// Command and control: the object the main task makes and whose initialize starts every long-running
// task of the link to the cloud.
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/config.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::cc {

// Logged at start; also the period of the online check.
inline constexpr int kC2cReconnectTimeSeconds = 4;

class CommandControl {
 public:
  // Reads the configuration file twice (its own copy, then the cloud client's), making a default HTTP
  // client in between; a missing or malformed file ends the process. The tasks started by initialize run
  // on `workers`, the multi-threaded runtime.
  explicit CommandControl(boost::asio::any_io_executor workers, CcSettings settings = {});

  // Starts the online check, builds the channel manager, and starts the broker link, the program-logs
  // supervisor and the state report, then returns. Always succeeds: failures inside are logged and passed
  // over.
  boost::asio::awaitable<Status> initialize(SharedConnectionMode connection_mode,
                                            SharedProgramLogsCurrent program_logs_current);

 private:
  boost::asio::awaitable<SharedChannelManager> start_channel_manager(
      SharedProgramLogsCurrent program_logs_current);

  boost::asio::any_io_executor workers_;
  CcSettings settings_;
  // Unused once made: reading them is how a missing or malformed configuration file ends the process at
  // start rather than in the first task that needs it.
  config::AgentConfig config_;
  api::AgentApi api_;
};

}  // namespace tarquen::parts::cc
