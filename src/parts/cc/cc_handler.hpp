#pragma once
// The online check and the device login as the broker link needs it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/constants.hpp"
#include "platform/ws_client.hpp"

namespace tarquen::parts::cc {

inline constexpr std::string_view kHandlerTarget = "halvern::parts::cc::cc_handler";

// The broker channel and its token, taken from one login reply.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// Where command and control reaches the cloud and the broker, and its clocks. The defaults are the
// compiled-in addresses and the production periods; tests point the addresses at loopback fakes and
// shorten the waits.
struct CcSettings {
  // Not an aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  CcSettings() = default;

  api::AgentApiSettings api;  // cloud base address, login bound, host files of the fingerprint
  // "wss://host" without a path or trailing slash.
  std::string broker_consumer_url = std::string(constants::BROKER_CONSUMER_URL);
  // The configuration file; empty for "config/default.yml" relative to the working directory.
  std::filesystem::path config_path;

  std::chrono::steady_clock::duration online_check_period = std::chrono::seconds(4);
  std::chrono::steady_clock::duration connect_pause = std::chrono::seconds(2);
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(2);
  std::chrono::steady_clock::duration reader_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration read_timeout = std::chrono::milliseconds(50);
  // Message and frame limits, buffers, and the 30-second bounds on opening and on each write.
  ws::Settings websocket;
  // The program log channels: their connections, log-position directory and upkeep clocks. The grants
  // come from api.base_url.
  channel_manager::ManagerSettings channels;
  // The Docker Engine that log streaming and the program-state report ask.
  std::string docker_socket = std::string(platform::docker::kDefaultSocketPath);
  // Log streaming's clocks; its cloud address, configuration file, position directory and engine are
  // taken from `api`, `config_path`, `channels` and `docker_socket` above.
  program_logs::ProgramLogsSettings program_logs;

  // A fresh read of the configuration file (a missing or malformed file ends the process).
  config::AgentConfig load_config() const;
};

// A fresh login with a freshly read configuration; the broker credentials of the reply, or nothing.
// Logs nothing of its own.
boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(const CcSettings& settings = {});

// Every `online_check_period` (first check at once, overdue checks back to back) logs in and stores the
// outcome in `connection_mode`, logging each transition once. Never holds the lock across the login.
// Runs for ever.
boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode,
                                                             CcSettings settings = {});

// The program-logs supervisor. Every `settings.supervisor_period` (first tick at once, overdue ticks back
// to back) it reads `connection_mode`: while online it keeps one streaming task (start_program_logs)
// running on `workers` and replaces it when `program_logs_current` is false; while autonomous it stops
// it. Each stop sets the task's shutdown signal and waits for the task's end. Runs for ever; a tick with
// nothing to do takes two uncontended locks and allocates nothing.
boost::asio::awaitable<void> send_program_logs(boost::asio::any_io_executor workers,
                                               SharedConnectionMode connection_mode,
                                               channel_manager::SharedChannelManager channel_manager,
                                               SharedProgramLogsCurrent program_logs_current,
                                               program_logs::ProgramLogsSettings settings = {});

}  // namespace tarquen::parts::cc
