/*
 * CommandControl ties the cloud link together: the constructor only stores the runtime and
 * settings and reads the configuration, and initialize starts every long-running task, passing
 * each the same `connection_mode` and `program_logs_current` handles. The online check starts
 * first and keeps writing the mode while the rest is being set up. The channel manager is built
 * and awaited next, because the broker link and the program-logs supervisor both take it. The
 * supervisor and the state report get settings assembled from the shared `settings_`, so every
 * task reads the same cloud address, configuration file and engine socket.
 */
#include "parts/cc/cc.hpp"

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"

#include "parts/cc/broker_link.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/program_state.hpp"
#include "platform/async/task.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc {

// `settings_` is declared before `config_` and `api_`, so it is set up before their initializers
// call `settings_.load_config()`; reordering the members would make them read an unset path.
CommandControl::CommandControl(boost::asio::any_io_executor workers, CcSettings settings)
    : workers_(std::move(workers)),
      settings_(std::move(settings)),
      config_(settings_.load_config()),
      api_(http::HttpClient(), settings_.load_config(), settings_.api) {}

// Builds the shared channel manager and opens the granted channels. A failure is logged and passed over:
// the manager keeps what it opened, without its upkeep tasks.
boost::asio::awaitable<SharedChannelManager> CommandControl::start_channel_manager(
    SharedProgramLogsCurrent program_logs_current) {
  // Only the base address is taken from the cloud settings; every other grant setting keeps its
  // default.
  channel_manager::api::ChannelApiSettings grants_settings;
  grants_settings.base_url = settings_.api.base_url;
  auto provider =
      std::make_shared<channel_manager::ChannelApiClient>(settings_.load_config(), grants_settings);
  // The provider is handed over as its base-type pointer, so the manager sees only the
  // ChannelApiProvider interface.
  auto manager = platform::make_shared_mutex<channel_manager::ChannelManager>(
      std::shared_ptr<channel_manager::ChannelApiProvider>(std::move(provider)), workers_,
      settings_.channels);
  {
    // The lock is held across initialization, so any task that already holds the manager handle
    // waits until the channels are open.
    auto locked = co_await manager->lock();
    if (auto initialized = co_await locked->initialize(program_logs_current); initialized) {
      log::info(kCcTarget, "Channel manager initialized successfully.");
    } else {
      log::error(kCcTarget, "Failed to initialize channel manager: {}", initialized.error().debug());
    }
  }
  // The manager is returned even after a failed initialization, so the tasks started afterwards
  // still get a usable, if partial, manager.
  co_return manager;
}

boost::asio::awaitable<Status> CommandControl::initialize(SharedConnectionMode connection_mode,
                                                          SharedProgramLogsCurrent program_logs_current) {
  log::info(kCcTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", kC2cReconnectTimeSeconds);

  // The lambda captures a copy of the settings and the shared handle, not `this`, so the task does
  // not depend on this object's lifetime.
  platform::spawn_forever(
      workers_,
      [connection_mode, settings = settings_] {
        return periodically_check_online_state(connection_mode, settings);
      },
      "online check");

  SharedChannelManager channel_manager = co_await start_channel_manager(program_logs_current);

  platform::spawn_detached(
      workers_,
      cc::start_qorv_worker_loop(workers_, connection_mode, channel_manager, program_logs_current, settings_),
      "broker link");
  // Log streaming gets the shared address, configuration file, position directory and engine
  // socket copied over its own, so it cannot disagree with the channel manager or the login.
  program_logs::ProgramLogsSettings logs_settings = settings_.program_logs;
  logs_settings.api = settings_.api;
  logs_settings.config_path = settings_.config_path;
  logs_settings.log_positions_dir = settings_.channels.log_positions_dir;
  logs_settings.docker_socket = settings_.docker_socket;
  // The supervisor and the tailers it starts run where the channels' streams run.
  const boost::asio::any_io_executor streaming = settings_.channels.streaming.value_or(workers_);
  // `workers` is bound to the streaming executor, so the tailers the supervisor spawns also run
  // there rather than on the main runtime.
  platform::spawn_forever(
      streaming,
      [workers = streaming, connection_mode, channel_manager, program_logs_current, logs_settings] {
        return send_program_logs(workers, connection_mode, channel_manager, program_logs_current,
                                 logs_settings);
      },
      "program-logs supervisor");

  ProgramStateSettings state_settings;
  state_settings.api = settings_.api;
  state_settings.config_path = settings_.config_path;
  state_settings.docker_socket = settings_.docker_socket;
  platform::spawn_forever(
      workers_,
      [connection_mode, state_settings] {
        return send_program_state_to_cloud(connection_mode, state_settings);
      },
      "program-state report");
  // Nothing above can fail this call: a failed channel initialization is only logged.
  co_return Status{};
}

}  // namespace tarquen::parts::cc
