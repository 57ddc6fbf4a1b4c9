/*
 * Runs the two loops built on the device login. The online check logs in each period and is the
 * writer of `connection_mode` shown here. The supervisor reads that mode and
 * `program_logs_current` each tick and starts, replaces or stops a single streaming task to match.
 * Each login builds a fresh HTTP client and a fresh configuration read, so changes to the file
 * take effect at the next check. The supervisor sets `program_logs_current` to true each time it
 * starts a task; a false value seen at a later tick makes it replace the running task.
 */
#include "parts/cc/cc_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/async/interval.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc {

config::AgentConfig CcSettings::load_config() const {
  // An empty path picks the default constructor, which reads the default configuration file.
  return config_path.empty() ? config::AgentConfig() : config::AgentConfig(config_path);
}

boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(const CcSettings& settings) {
  // A new client and configuration for every login: nothing is cached between checks.
  const api::AgentApi api(http::HttpClient(), settings.load_config(), settings.api);
  auto reply = co_await api.authorize();
  // Any login failure becomes an empty result; the error itself is discarded here and not logged.
  if (!reply) co_return std::nullopt;
  co_return ApiSocketCreds{std::move(reply->command_and_control_channel.channel),
                           std::move(reply->command_and_control_channel.token)};
}

boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode,
                                                             CcSettings settings) {
  platform::Interval every(co_await boost::asio::this_coro::executor, settings.online_check_period);
  for (;;) {
    co_await every.tick();
    // The login runs with no lock held, so a slow cloud does not hold up the reader or the
    // supervisor, which lock `connection_mode` too.
    const bool logged_in = (co_await authenticate_to_cloud(settings)).has_value();
    // The transition line is logged only when leaving Online; a run of failed checks writes
    // Autonomous each time without logging again.
    if (!logged_in) {
      auto mode = co_await connection_mode->lock();
      if (*mode == ConnectionMode::Online) {
        log::info(kHandlerTarget, "Transitioning from online mode to autonomous mode.");
      }
      *mode = ConnectionMode::Autonomous;
      continue;
    }
    // Two separate takings: another holder may get the lock between the read and the write.
    ConnectionMode seen = ConnectionMode::Autonomous;
    {
      auto mode = co_await connection_mode->lock();
      seen = *mode;
    }
    // Because the read and the write take the lock separately, a mode changed in between is
    // overwritten with Online all the same.
    if (seen == ConnectionMode::Autonomous) {
      log::info(kHandlerTarget, "Transitioning from autonomous mode to online mode.");
    }
    auto mode = co_await connection_mode->lock();
    *mode = ConnectionMode::Online;
  }
}

namespace {

// The running streaming task and the sending side of its shutdown signal.
struct StreamingTask {
  platform::JoinHandle<void> task;
  platform::WatchSender<bool> shutdown;
};

struct StopTexts {
  std::string_view signalled;
  std::string_view stopped;
};

constexpr StopTexts kStopForAutonomous{"Sent shutdown signal to program logs task.",
                                       "Program logs task stopped gracefully."};
constexpr StopTexts kStopForRefresh{
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting "
    "of "
    "programs",
    "Program logs task stopped gracefully and will be restarted."};

// Signals the task (when anything still listens) and waits for its end; the signal goes last. The line
// saying so comes first: once the signal is out, the task's own lines may be written on another thread.
boost::asio::awaitable<void> stop_streaming(StreamingTask running, const StopTexts& texts) {
  // A count of zero means the task has already dropped its receiver, so no signal is sent, but the
  // join below still runs so the handle is consumed.
  if (running.shutdown.receiver_count() > 0) {
    log::debug(kHandlerTarget, "{}", texts.signalled);
    running.shutdown.send(true);
  }
  // A join error is logged and then forgotten; the supervisor goes on as if the task had stopped.
  auto ended = co_await running.task.join();
  if (ended) {
    log::debug(kHandlerTarget, "{}", texts.stopped);
  } else {
    log::error(kHandlerTarget, "Program logs task failed to finish gracefully: {}", ended.error());
  }
}

}  // namespace

boost::asio::awaitable<void> send_program_logs(boost::asio::any_io_executor workers,
                                               SharedConnectionMode connection_mode,
                                               channel_manager::SharedChannelManager channel_manager,
                                               SharedProgramLogsCurrent program_logs_current,
                                               program_logs::ProgramLogsSettings settings) {
  platform::Interval every(co_await boost::asio::this_coro::executor, settings.supervisor_period);
  // Empty means no streaming task is running; it is the supervisor's only state between ticks.
  std::optional<StreamingTask> running;
  for (;;) {
    co_await every.tick();
    // A free lock is taken without suspending, which spares each tick a coroutine frame; try_lock never
    // overtakes a queued waiter.
    ConnectionMode mode = ConnectionMode::Autonomous;
    if (auto guard = connection_mode->try_lock()) {
      mode = **guard;
    } else {
      auto waited = co_await connection_mode->lock();
      mode = *waited;
    }
    if (mode == ConnectionMode::Autonomous) {
      if (running) {
        // The handle is moved out and `running` is cleared before awaiting, because stop_streaming
        // takes it by value and the slot must read as empty afterwards.
        StreamingTask stopping = std::move(*running);
        running.reset();
        co_await stop_streaming(std::move(stopping), kStopForAutonomous);
      }
      continue;
    }

    // Starts at true, so the value read below decides; true leaves a running task alone.
    bool current = true;
    if (auto guard = program_logs_current->try_lock()) {
      current = **guard;
    } else {
      auto waited = co_await program_logs_current->lock();
      current = *waited;
    }
    // With the flag false and task A running, A is stopped here, and the block below starts task B
    // in the same tick, so the gap lasts only as long as A takes to end.
    if (!current && running) {
      StreamingTask stopping = std::move(*running);
      running.reset();
      co_await stop_streaming(std::move(stopping), kStopForRefresh);
    }
    if (!running) {
      // Each task gets its own watch starting at false; the old sender went away with the stopped
      // task's handle.
      auto [shutdown, receiver] = platform::make_watch<bool>(false);
      {
        // The flag is set before the task is spawned, so a false written after this point is seen
        // at the next tick and triggers a replacement.
        auto guard = co_await program_logs_current->lock();
        *guard = true;
      }
      // The handle is kept so a later stop can wait for the task to end.
      auto task = platform::spawn_joinable(
          workers, program_logs::start_program_logs(workers, channel_manager, std::move(receiver), settings));
      running.emplace(StreamingTask{std::move(task), std::move(shutdown)});
    }
  }
}

}  // namespace tarquen::parts::cc
