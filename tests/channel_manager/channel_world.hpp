#pragma once
// The world of the channel-manager tests: a fake cloud that grants channels, a fake log-channel
// endpoint, a worker pool, a positions directory, the log, and a manager with short clocks.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "parts/log_positions.hpp"
#include "platform/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_log_channel.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::channel_manager::testing {

using namespace std::chrono_literals;

inline constexpr const char* kGrantsPath = "/agent/authenticated/web-socket-channels";

struct Grant {
  std::string url;
  std::string name;
  std::string type;
  std::string program_id;
};

class ChannelWorld {
 public:
  // The tasks of the two runtimes hand locks to each other, so both end their tasks before either is
  // destroyed. The pool's workers stop first, as its keep-alive may be waiting on a stream of the
  // channels' thread. The channels' runtime is destroyed first: what the pool's last tasks hand it waits
  // in its queue until then (its tasks are on no strand), while the pool, whose tasks are on strands,
  // drops whatever is handed to it once it is shut down.
  ~ChannelWorld() {
    runtime.stop();
    if (streaming_runtime) streaming_runtime->shut_down();
    runtime.shut_down();
    streaming_runtime.reset();
  }
  ChannelWorld(const ChannelWorld&) = delete;
  ChannelWorld& operator=(const ChannelWorld&) = delete;

  ChannelWorld() {
    config_path = dir.write("default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
    cloud.route("GET", kGrantsPath, [this](const test::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return reply_;
    });
    settings.log_positions_dir = dir / "positions";
    settings.upkeep.refresh_period = 100ms;
    settings.upkeep.keep_alive_pause = 100ms;
    settings.upkeep.unanswered_ping_block = 20ms;
    settings.upkeep.poll_pause = 5ms;
    settings.upkeep.poll_read_timeout = 20ms;
  }

  // A program log channel of `program_id` on the fake endpoint, named as the senders expect.
  Grant log_grant(const std::string& program_id) const {
    return {channel.url("/logs/" + program_id), "program-log-channel-" + program_id, "program-log-channel",
            program_id};
  }

  void grant(const std::vector<Grant>& grants) {
    nlohmann::json body = nlohmann::json::array();
    for (const auto& g : grants) {
      body.push_back({{"url", g.url},
                      {"channelName", g.name},
                      {"channelType", {{"type", g.type}, {"programId", g.program_id}}}});
    }
    std::lock_guard lock(mutex_);
    reply_ = test::ScriptedReply::json(200, body.dump());
  }
  void refuse_grants() {
    std::lock_guard lock(mutex_);
    reply_ = test::ScriptedReply::text(500, "down");
  }

  std::shared_ptr<ChannelApiProvider> provider() const {
    api::ChannelApiSettings api_settings;
    api_settings.base_url = cloud.base_url();
    api_settings.deadline = 5s;
    return std::make_shared<ChannelApiClient>(parts::config::AgentConfig(config_path), api_settings);
  }

  // The agent's layout: the streams, the refresh and the poll on a thread of their own, the keep-alive
  // on the pool. Call before make_manager.
  void stream_on_one_thread() {
    streaming_runtime.emplace(1);
    settings.streaming = streaming_runtime->executor();
  }

  SharedChannelManager make_manager() {
    return platform::make_shared_mutex<ChannelManager>(provider(), runtime.executor(), settings);
  }

  // Runs `task` on a strand of the worker pool, as the agent runs its tasks, and waits for its value: a
  // cloud call's stream must not complete its timer and its read on two threads at once.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task),
                                 boost::asio::use_future)
        .get();
  }

  // Awaits `step(manager, program_logs_current)` with the shared manager lock held, on the worker pool.
  template <class Step>
  ProviderResult<> locked(const SharedChannelManager& manager, Step step) {
    using Out = boost::asio::awaitable<ProviderResult<>>;
    return run([](SharedChannelManager m, SharedProgramLogsCurrent flag, Step s) -> Out {
      auto guard = co_await m->lock();
      co_return co_await s(*guard, std::move(flag));
    }(manager, program_logs_current, std::move(step)));
  }

  // The map's names and program ids, read under its lock.
  std::vector<std::pair<std::string, std::string>> channels(const SharedChannelManager& manager) {
    return run([](SharedChannelManager m)
                   -> boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> {
      auto locked = co_await m->lock();
      auto map = co_await locked->channels()->lock();
      std::vector<std::pair<std::string, std::string>> out;
      for (auto& entry : *map) {
        auto socket = co_await entry.second->lock();
        out.emplace_back(entry.first, socket->program_id);
      }
      co_return out;
    }(manager));
  }

  // Takes the channel called `name` out of the manager's map, as the upkeep does with one that stopped
  // answering; false when there was none. The caller holds the manager, or nobody else uses it.
  bool remove_channel(const ChannelManager& manager, std::string name) {
    return run([](SharedChannels channels, std::string key) -> boost::asio::awaitable<bool> {
      auto map = co_await channels->lock();
      co_return map->erase(key) == 1;
    }(manager.channels(), std::move(name)));
  }

  bool flag_value() {
    return run([](SharedProgramLogsCurrent f) -> boost::asio::awaitable<bool> {
      auto v = co_await f->lock();
      co_return *v;
    }(program_logs_current));
  }
  void set_flag(bool value) {
    run([](SharedProgramLogsCurrent f, bool v) -> boost::asio::awaitable<bool> {
      auto g = co_await f->lock();
      *g = v;
      co_return true;
    }(program_logs_current, value));
  }

  parts::program_logs::LogPositions positions(const std::string& program_id) {
    auto loaded = parts::program_logs::LogPositions::load(program_id, settings.log_positions_dir);
    return loaded ? loaded.value() : parts::program_logs::LogPositions{};
  }

  // Destroyed last to first: the manager's streams and the tasks go with the runtime, before the fakes
  // and while the log is still read; the cloud's grants reply outlives the cloud that serves it.
 private:
  std::mutex mutex_;
  test::ScriptedReply reply_ = test::ScriptedReply::json(200, "[]");

 public:
  test::TempDir dir;
  std::filesystem::path config_path;
  test::FakeCloud cloud;
  test::FakeLogChannel channel;
  test::LogCapture log;
  ManagerSettings settings;
  SharedProgramLogsCurrent program_logs_current = platform::make_shared_mutex<bool>(true);
  // Goes after the pool, whose keep-alive may be waiting on a stream of it.
  std::optional<platform::Runtime> streaming_runtime;
  platform::Runtime runtime{4};
};

}  // namespace tarquen::channel_manager::testing
