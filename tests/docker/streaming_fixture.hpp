#pragma once
// What the Docker suites that stream container logs share: settings that make the tailer and the
// supervisor quick enough for a test, and the end of the tasks a test started.
#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channel_manager/channel_world.hpp"
#include "parts/cc/program_logs.hpp"
#include "platform/async/task.hpp"
#include "support/run_async.hpp"

namespace tarquen::test {

// Streaming against `world`'s cloud and position directory, with every pause a test can shorten shortened.
inline parts::cc::program_logs::ProgramLogsSettings quick_streaming_settings(
    const channel_manager::testing::ChannelWorld& world) {
  using namespace std::chrono_literals;
  parts::cc::program_logs::ProgramLogsSettings settings;
  settings.api.base_url = world.cloud.base_url();
  settings.config_path = world.config_path;
  settings.log_positions_dir = world.settings.log_positions_dir;
  settings.supervisor_period = 5ms;
  settings.backtrack_pause = 50ms;
  settings.send_pause = 20ms;
  settings.reopen_backoff_first = 20ms;
  settings.reopen_backoff_most = 100ms;
  return settings;
}

// Aborts every task and waits until each has ended.
inline void abort_and_join(std::vector<platform::JoinHandle<void>>& tasks) {
  for (auto& task : tasks) {
    task.abort();
    run_async([](platform::JoinHandle<void>& handle) -> boost::asio::awaitable<void> {
      (void)co_await handle.join();
    }(task));
  }
}

}  // namespace tarquen::test
