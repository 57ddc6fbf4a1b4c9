#include "parts/deploy/service.hpp"

#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/api/add_build_log.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/swap_leftovers.hpp"
#include "parts/log_positions.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::deploy::service {
namespace {

namespace net = boost::asio;
using platform::docker::DockerError;
using platform::docker::DockerResult;

// Every build's first line, whatever becomes of the deployment.
std::string received_text() {
  return fmt::format("Received deployment request. Agent version is {}.", constants::BUILD_VERSION);
}

}  // namespace

config::AgentConfig DeploymentSettings::load_config() const {
  return config_path.empty() ? config::AgentConfig() : config::AgentConfig(config_path);
}

DeploymentService::DeploymentService(std::shared_ptr<platform::docker::DockerClient> docker,
                                     DeploymentSettings settings)
    : docker_(std::move(docker)), zip_manager_(settings.bundle), settings_(std::move(settings)) {
  // One configuration file for the whole deployment, build logs included.
  if (!settings_.config_path.empty()) settings_.container.build_api.config_path = settings_.config_path;
}

DockerResult<DeploymentService> DeploymentService::create(DeploymentSettings settings) {
  if (settings.docker_socket.empty()) return DockerError::io("Docker socket path is empty");
  auto client = platform::docker::shared_client(settings.docker_socket);
  return DeploymentService(std::move(client), std::move(settings));
}

net::awaitable<void> DeploymentService::build_log(const manifest::DeploymentManifest& manifest,
                                                  std::string text, bool is_error) const {
  (void)co_await api::add_build_log::add_log_to_build_deployment(manifest.build_id, std::move(text), is_error,
                                                                 settings_.container.build_api);
}

net::awaitable<void> DeploymentService::deploy(manifest::DeploymentManifest manifest,
                                               channel_manager::SharedChannelManager channel_manager,
                                               container::SharedProgramLogsCurrent program_logs_current) {
  // The id names the bundle directory, the container and the log-position file: one that cannot name
  // them safely stops the deployment before anything is fetched, pulled or written.
  if (!program_logs::is_valid_program_id(manifest.program.id)) {
    log::error(kLogTarget, "Refusing to deploy program '{}': the id is not a valid program id.",
               manifest.program.id);
    co_await build_log(manifest, received_text(), false);
    co_await build_log(manifest, "Deployment failed. The program id is not valid.", true);
    co_return;
  }
  const api::AgentApi agent_api(http::HttpClient(), settings_.load_config(), settings_.api);
  const auto device_programs = co_await agent_api.get_device_programs();
  if (!device_programs) {
    log::error(kLogTarget, "Could not get device programs.");
    co_return;
  }
  settings_.load_config().set_device_name(manifest.device_name);

  // Every match counts, so the last program with the id decides.
  bool hard_realtime = false;
  for (const auto& program : device_programs->programs) {
    if (program.id == manifest.program.id) hard_realtime = program.hard_realtime;
  }

  log::info(kLogTarget, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);
  log::info(kLogTarget, "Fetching new program channels.");
  if (channel_manager) {
    // Held for the update only: log sending and the channel upkeep must not wait for the download, the
    // pull and the container steps.
    auto manager = co_await channel_manager->lock();
    auto updated = co_await manager->update_managed_channels(program_logs_current);
    manager.unlock();
    if (!updated) log::error(kLogTarget, "Unable to update managed channels: {}", updated.error().debug());
  }
  log::info(kLogTarget, "Starting to process deployment manifest");
  co_await build_log(manifest, received_text(), false);

  if (manifest.is_external_container_image()) {
    co_await deploy_external_container_image(manifest, std::move(channel_manager),
                                             std::move(program_logs_current));
  } else {
    co_await deploy_user_defined_program(manifest, hard_realtime, std::move(channel_manager),
                                         std::move(program_logs_current));
  }
}

net::awaitable<void> DeploymentService::deploy_user_defined_program(
    const manifest::DeploymentManifest& manifest, bool hard_realtime,
    channel_manager::SharedChannelManager channel_manager,
    container::SharedProgramLogsCurrent program_logs_current) {
  if (!manifest.registry) {
    co_await build_log(
        manifest, "Deployment failed. Legacy deployment manifest did not include registry details.", true);
    co_return;
  }
  if (!manifest.program.bundle_url) {
    co_await build_log(manifest,
                       "Deployment failed. Legacy deployment manifest did not include a bundle URL.", true);
    co_return;
  }
  const auto& registry = *manifest.registry;
  const auto& program = manifest.program;
  const std::string registry_prefix = bundle::ZipManager::ensure_trailing_slash(registry.host);
  co_await build_log(
      manifest, "Pulling down image from Tarquen's servers. This may take some time depending on their size.",
      false);

  // What a deployment the agent did not live through left is settled first, so that this one needs room
  // for its own bundle only, and a failure of it leaves the program directory as the container runs it.
  co_await bundle::settle_interrupted_swap(zip_manager_, docker_, program.id);
  // Both run to their end on this task's executor, interleaved at their waits. Neither is cancelled when
  // the other fails: a bundle cut off halfway, or a pull given up mid-stream, would leave the device in a
  // state that no build log tells of. The bundle is unpacked beside the program's directory, which the
  // running container mounts: a deployment that fails leaves that container its own files.
  docker::DockerManager docker_manager(docker_, settings_.docker);
  const auto executor = co_await net::this_coro::executor;
  auto [order, bundle_exception, bundled, pull_exception, pulled] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(executor, zip_manager_.download_and_extract_zip(*program.bundle_url, program.id),
                        net::deferred),
          net::co_spawn(executor,
                        docker_manager.pull_image(program.image_name, registry_prefix, registry.username,
                                                  registry.password),
                        net::deferred))
          .async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  (void)order;
  // Only a bundle step that succeeded staged this deployment's own bundle; one that failed has cleared
  // what it staged, and left alone what an earlier deployment left there.
  std::optional<bundle::StagingGuard> staging;
  if (!bundle_exception && bundled) staging.emplace(zip_manager_, program.id);
  if (bundle_exception) std::rethrow_exception(bundle_exception);
  if (pull_exception) std::rethrow_exception(pull_exception);

  if (!bundled) {
    co_await build_log(manifest, "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }
  if (!pulled) {
    co_await build_log(manifest, "Deployment failed. Could not perform image pull step successfully.", true);
    co_return;
  }

  co_await build_log(manifest, "Stopping existing program, if required.", false);
  // Only now, with the new image at hand and the old container about to go, does the program's directory
  // change.
  auto installed = zip_manager_.install_staged_bundle(program.id);
  if (!installed) {
    co_await build_log(manifest, "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }
  // From here the staging name may hold the previous content, which only the installed bundle may drop.
  staging->release();
  auto removed = co_await docker_manager.remove_container(program.id, program_logs_current);
  // A container the engine cannot remove keeps its bind mount of the previous content, and may be
  // writing to it: that content goes back under its name, untouched. A container that went before the
  // engine got to it (404) is gone as well as a removed one.
  if (!removed && removed.error().status != 404) {
    (void)installed->roll_back();
    co_await build_log(manifest, fmt::format("Deployment failed. {}", removed.error().to_string()), true);
    co_return;
  }
  if (!installed->finish()) {
    co_await build_log(manifest, "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }

  const std::string bind =
      fmt::format("{}{}:/usr/src/app:rw",
                  bundle::ZipManager::get_program_base_path(settings_.bundle.programs_base), program.id);
  log::info(kLogTarget, "Setting bind path to {}", bind);
  std::optional<std::vector<std::string>> command;
  if (hard_realtime) {
    log::info(kLogTarget, "Hard realtime enabled.");
    command = kHardRealtimeCommand;
  }
  std::string image_reference = registry_prefix + program.image_name;

  auto host_config = container::build_host_config(std::vector<std::string>{bind});
  auto labels = container::build_container_labels(manifest);
  co_await container::create_and_start_container(
      docker_, manifest, std::move(image_reference), std::move(command), std::move(host_config),
      std::move(labels), std::move(channel_manager), std::move(program_logs_current), settings_.container);
}

net::awaitable<void> DeploymentService::deploy_external_container_image(
    const manifest::DeploymentManifest& manifest, channel_manager::SharedChannelManager channel_manager,
    container::SharedProgramLogsCurrent program_logs_current) {
  if (!manifest.image_source) {
    co_await build_log(
        manifest,
        "Deployment failed. External container image manifest did not include image source details.", true);
    co_return;
  }
  const auto& image_source = *manifest.image_source;
  auto credentials = co_await registry::external_image_credentials(image_source, settings_.ecr);
  if (!credentials) {
    log::error(kLogTarget, "{}", credentials.error_message());
    co_await build_log(manifest, fmt::format("Deployment failed. {}", credentials.error_message()), true);
    co_return;
  }
  co_await build_log(
      manifest,
      fmt::format("Pulling external container image {}. This may take some time depending on its size.",
                  image_source.image_reference),
      false);

  docker::DockerManager docker_manager(docker_, settings_.docker);
  auto pulled =
      co_await docker_manager.pull_image_reference(image_source.image_reference, std::move(*credentials));
  if (!pulled) {
    co_await build_log(manifest,
                       "Deployment failed. Could not perform external image pull step successfully.", true);
    co_return;
  }

  co_await build_log(manifest, "Stopping existing program, if required.", false);
  // A program that once ran a bundle may have left some of it beside its directory; with its container
  // gone nothing runs on it.
  if (co_await docker_manager.remove_container(manifest.program.id, program_logs_current)) {
    bundle::drop_leftovers(zip_manager_, manifest.program.id);
  }

  auto host_config = container::build_host_config(std::nullopt);
  auto labels = container::build_container_labels(manifest);
  co_await container::create_and_start_container(
      docker_, manifest, image_source.image_reference, std::nullopt, std::move(host_config),
      std::move(labels), std::move(channel_manager), std::move(program_logs_current), settings_.container);
}

}  // namespace tarquen::parts::deploy::service
