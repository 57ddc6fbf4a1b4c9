// The channel upkeep tasks: refresh (new grants become channels), keep-alive (pings, and removal of
// channels that stop answering) and the message poll (what the cloud sends on each channel).
#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel_manager/manager.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/interval.hpp"
#include "platform/log.hpp"

namespace tarquen::channel_manager {
namespace {

namespace asio = boost::asio;
namespace program_logs = parts::program_logs;

// A channel whose count has reached this at the start of a cycle is removed.
constexpr std::uint16_t kMaxPingsInFlight = 3;

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void set_refresh_tailing(const std::string& program_id, bool value, const std::filesystem::path& dir) {
  const Status saved = program_logs::modify_log_positions(
      program_id, [value](program_logs::LogPositions& positions) { positions.refresh_tailing = value; }, dir);
  if (!saved) {
    log::debug(program_logs::kLogTarget, "Error saving log positions for program {}: {}", program_id,
               saved.error_message());
  }
}

}  // namespace

std::string pings_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  std::vector<std::pair<std::string, std::string>> cells{{"Channel", "Pings in flight"}};
  for (const auto& [name, pings] : rows) cells.emplace_back(name, std::to_string(pings));
  std::size_t left = 0;
  std::size_t right = 0;
  for (const auto& [a, b] : cells) {
    left = std::max(left, a.size());
    right = std::max(right, b.size());
  }
  const std::string rule = "+" + std::string(left + 2, '-') + "+" + std::string(right + 2, '-') + "+";
  std::string out = rule + "\n";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += fmt::format("| {:<{}} | {:<{}} |\n", cells[i].first, left, cells[i].second, right);
    if (i == 0) out += rule + "\n";
  }
  out += rule;
  return out;
}

asio::awaitable<void> run_channel_refresh(SharedChannelManager manager,
                                          SharedProgramLogsCurrent program_logs_current,
                                          UpkeepSettings settings) {
  platform::Interval every(co_await asio::this_coro::executor, settings.refresh_period);
  for (;;) {
    co_await every.tick();
    auto own = co_await manager->lock();
    if (auto updated = co_await own->update_managed_channels(program_logs_current); !updated) {
      log::debug(kManagerTarget, "Failed to update managed channels: {}", updated.error().display());
    }
  }
}

asio::awaitable<void> run_keep_alive(SharedChannels channels, asio::any_io_executor workers,
                                     ManagerSettings settings) {
  for (;;) {
    log::debug(kManagerTarget, "Pinging program channels.");
    co_await pause(settings.upkeep.keep_alive_pause);
    auto map = co_await channels->lock();

    if (log::enabled(log::Level::Debug, kManagerTarget)) {
      std::vector<std::pair<std::string, std::uint16_t>> rows;
      for (auto& entry : *map) {
        auto guard = co_await entry.second->lock();
        rows.emplace_back(entry.first, guard->pings_in_flight);
      }
      log::debug(kManagerTarget, "\n{}", pings_table(rows));
    }

    // This pass holds its thread on purpose, the map locked throughout: a channel that stopped answering
    // keeps senders and the poll waiting while its log position is marked for re-reading.
    for (auto entry = map->begin(); entry != map->end();) {
      const std::string& name = entry->first;
      const SharedSocket socket = entry->second;
      bool remove = false;
      {
        auto guard = platform::block_on(workers, socket->lock());
        if (!guard) co_return;  // the runtime is stopping
        Socket& channel = **guard;
        if (channel.pings_in_flight >= kMaxPingsInFlight) {
          log::debug(kManagerTarget, "Channel '{}' failed to respond after {} pings. Removing it.", name,
                     channel.pings_in_flight);
          remove = true;
        } else {
          // ping() runs on the stream's strand; this thread only waits for it.
          auto pinged = platform::block_on(workers, channel.stream.ping());
          if (!pinged) co_return;
          if (!*pinged) {
            remove = true;
          } else if (channel.pings_in_flight == 0) {
            channel.pings_in_flight = 1;
          } else {
            set_refresh_tailing(channel.program_id, true, settings.log_positions_dir);
            log::debug(kManagerTarget, "Instructed to re-position the logs for program_id {}",
                       channel.program_id);
            std::this_thread::sleep_for(settings.upkeep.unanswered_ping_block);
            ++channel.pings_in_flight;
          }
        }
      }
      entry = remove ? map->erase(entry) : std::next(entry);
    }
  }
}

asio::awaitable<void> run_message_poll(SharedChannels channels, ManagerSettings settings) {
  std::vector<std::pair<std::string, SharedSocket>> pass;
  for (;;) {
    co_await pause(settings.upkeep.poll_pause);
    {
      // The map is held only to list the channels; each wait below holds just its own socket, so a
      // sender finds its channel while the poll waits on a silent stream.
      auto map = co_await channels->lock();
      pass.assign(map->begin(), map->end());
    }
    for (const auto& [name, socket] : pass) {
      auto channel = co_await socket->lock();
      // The wait is the connection's own time-out on its event queue: the stream's one pending read is
      // never cancelled.
      const auto event = co_await channel->stream.next_event(settings.upkeep.poll_read_timeout);
      if (!event) continue;
      switch (event->kind) {
        case ws::EventKind::Text:
          channel->pings_in_flight = 0;
          set_refresh_tailing(channel->program_id, false, settings.log_positions_dir);
          break;
        case ws::EventKind::Pong:
          channel->pings_in_flight = 0;
          break;
        case ws::EventKind::Binary:
        case ws::EventKind::Ping:
        case ws::EventKind::Close:
          channel->pings_in_flight = 0;
          log::debug(kManagerTarget, "Unsupported message type received on channel {}.", name);
          break;
        case ws::EventKind::End:
        case ws::EventKind::Error:
          break;
      }
    }
    // A channel the keep-alive removed meanwhile closes once nothing here holds it.
    pass.clear();
  }
}

}  // namespace tarquen::channel_manager
