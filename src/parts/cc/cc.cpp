#include "parts/cc/cc.hpp"

#include "parts/cc/broker_link.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/program_state.hpp"
#include "platform/async/task.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc {

CommandControl::CommandControl(boost::asio::any_io_executor workers, CcSettings settings)
    : workers_(std::move(workers)),
      settings_(std::move(settings)),
      config_(settings_.load_config()),
      api_(http::HttpClient(), settings_.load_config(), settings_.api) {}

boost::asio::awaitable<Status> CommandControl::initialize(SharedConnectionMode connection_mode,
                                                          SharedProgramLogsCurrent program_logs_current) {
  log::info(kCcTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", kC2cReconnectTimeSeconds);

  platform::spawn_forever(
      workers_,
      [connection_mode, settings = settings_] { return periodically_check_online_state(connection_mode, settings); },
      "online check");

  // The channel manager joins here with its issue: a fresh AgentConfig, a ChannelApiClient behind a
  // shared ChannelApiProvider, ChannelManager::new, put behind a new shared lock; then, holding that
  // lock, ChannelManager::initialize(program_logs_current) and its result line ("Channel manager
  // initialized successfully." or "Failed to initialize channel manager: {}"), lock released before the
  // tasks below start. Until then the broker link runs with no manager.
  SharedChannelManager channel_manager;

  platform::spawn_detached(workers_,
                           cc::start_qorv_worker_loop(workers_, connection_mode, channel_manager, program_logs_current,
                                                  settings_),
                           "broker link");
  // The program-logs supervisor joins here with its issue, between the broker link and the state report:
  //   spawn_detached(workers_, send_program_logs(connection_mode, channel_manager, program_logs_current), ...);

  ProgramStateSettings state_settings;
  state_settings.api = settings_.api;
  state_settings.config_path = settings_.config_path;
  platform::spawn_forever(
      workers_,
      [connection_mode, state_settings] { return send_program_state_to_cloud(connection_mode, state_settings); },
      "program-state report");
  co_return Status{};
}

}  // namespace tarquen::parts::cc
