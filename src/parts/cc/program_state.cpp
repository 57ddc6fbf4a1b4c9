/*
 * Builds the program-state report and posts it to the cloud. send_program_state_to_cloud ticks
 * every period and, only when the shared connection mode reads Online, calls
 * send_local_program_state_to_cloud; handle_request_program_overview_message makes the same call
 * once on demand. That call lists the containers first, then fetches the device programs, pairs
 * them with build_program_overviews, and hands a non-empty result to
 * push_local_programs_state_to_cloud, which posts it under a deadline. A failed step ends only
 * that round, and the periodic loop tries again on its next tick.
 */
#include "parts/cc/program_state.hpp"

#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "parts/errors.hpp"
#include "platform/async/interval.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc {

// An empty path falls back to the default constructor's compiled-in path, and the file is read
// afresh on each call, so every report uses the configuration as it is on disk at that moment.
config::AgentConfig ProgramStateSettings::load_config() const {
  return config_path.empty() ? config::AgentConfig() : config::AgentConfig(config_path);
}

boost::asio::awaitable<void> handle_request_program_overview_message(ProgramStateSettings settings) {
  co_await program_state::send_local_program_state_to_cloud(std::move(settings));
}

boost::asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode connection_mode,
                                                         ProgramStateSettings settings) {
  platform::Interval interval(co_await boost::asio::this_coro::executor, settings.period);
  for (;;) {
    co_await interval.tick();
    ConnectionMode mode = ConnectionMode::Autonomous;
    {
      // The guard lives only for this inner block, so the mode lock is released before any network
      // work; holding it through a report would block every other user of the mode for as long as
      // the cloud takes to answer.
      auto guard = co_await connection_mode->lock();
      mode = *guard;
    }
    if (mode == ConnectionMode::Online) co_await program_state::send_local_program_state_to_cloud(settings);
  }
}

namespace program_state {

std::vector<ProgramOverview> build_program_overviews(
    const std::vector<api::DeviceProgram>& programs,
    const std::map<std::string, deploy::docker::ProgramStatus>& containers) {
  std::vector<ProgramOverview> overviews;
  overviews.reserve(programs.size());
  // Example: with programs a and b and only a container named a, the result is [a with its state
  // and creation time, b as not-deployed with no time]; a container named c is never looked up, so
  // it leaves no trace.
  for (const auto& program : programs) {
    const auto container = containers.find(program.id);
    if (container == containers.end()) {
      overviews.push_back({program.id, program.name, std::string(kNotDeployed), std::nullopt});
    } else {
      overviews.push_back({program.id, program.name, container->second.state, container->second.created});
    }
  }
  return overviews;
}

std::string program_overview_body(const std::vector<ProgramOverview>& programs) {
  return platform::json::dump_compact(platform::json::to_ordered_json(ProgramOverviewResponse{programs}));
}

boost::asio::awaitable<void> send_local_program_state_to_cloud(ProgramStateSettings settings) {
  std::map<std::string, deploy::docker::ProgramStatus> containers;
  {
    // The Docker manager lives only in this block, so it is gone before the cloud call starts.
    deploy::docker::DockerManager docker(platform::docker::shared_client(settings.docker_socket));
    auto listed = co_await docker.list_containers();
    if (!listed) {
      // Nothing is sent from an unknown local state; the next tick tries again.
      log::debug(kTarget, "Could not list containers for the program-state report: {}",
                 listed.error().to_string());
      co_return;
    }
    containers = std::move(*listed);
  }

  const api::AgentApi api(http::HttpClient(), settings.load_config(), settings.api);
  auto remote = co_await api.get_device_programs();
  if (!remote) {
    log::error(kTarget, "Could not get remote state, so didn't check local program state.");
    co_return;
  }

  auto overviews = build_program_overviews(remote->programs, containers);
  // An empty list can only mean the cloud assigns no programs, so nothing is posted; otherwise the
  // push's status is ignored here.
  if (overviews.empty()) co_return;
  (void)co_await push_local_programs_state_to_cloud(std::move(overviews), std::move(settings));
}

boost::asio::awaitable<Status> push_local_programs_state_to_cloud(std::vector<ProgramOverview> programs,
                                                                  ProgramStateSettings settings) {
  std::string body = program_overview_body(programs);
  http::HttpRequest request =
      api::authenticated_request("POST", settings.api.base_url, kReportPath,
                                 api::credentials_of(settings.load_config()), std::move(body));
  http::HttpOptions options;
  options.deadline = settings.report_deadline;
  auto reply = co_await http::request(std::move(request), options);
  if (!reply) co_return reply.error();
  // Any other status, 201 or 204 included, falls through as a refusal.
  if (reply->status == 200) co_return Status{};

  // A refusal whose body cannot be read is still a refusal; it is shown with no body.
  log::error(kTarget, "{}. {}", errors::describe(errors::ErrorCode::StateNotificationFailed),
             reply->body_error ? std::string() : reply->text());
  co_return make_error(fmt::format("report refused with status {}", reply->status));
}

}  // namespace program_state
}  // namespace tarquen::parts::cc
