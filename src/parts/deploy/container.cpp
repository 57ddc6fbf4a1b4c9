/*
 * Runs the last stage of a deployment: the helpers above `create_and_start_container` turn the
 * manifest into the engine's create body, and that coroutine then checks the program id, creates
 * and starts the container under that id, and spawns the banner send as a detached task. It then
 * waits `log_restart_wait`, sets the shared program-logs flag to false under its lock, posts
 * "Done." and marks the build completed, in that order. A failed create or start goes through
 * `fail_build` and returns before any of the later steps. The shared flag and the channel manager
 * are the only state it shares with other tasks.
 */
#include "parts/deploy/container.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/log_positions.hpp"
#include "platform/async/task.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"

namespace tarquen::parts::deploy::container {
namespace {

namespace net = boost::asio;

// Sent once; the deployment neither waits for it nor learns how it went.
net::awaitable<void> send_banner(channel_manager::SharedChannelManager channel_manager,
                                 std::string program_id, std::string banner,
                                 std::chrono::steady_clock::duration pause) {
  // The result is only logged at debug level; because the task runs detached, no error ever
  // reaches the deployment.
  auto sent = co_await cc::program_logs::send_log(std::move(channel_manager), std::move(program_id),
                                                  std::move(banner), pause);
  if (!sent) log::debug(kLogTarget, "Error while sending log: {}", sent.error().debug());
}

// A container that cannot be made or started fails the build, so that the cloud does not wait for it for
// ever.
net::awaitable<void> fail_build(const std::string& build_id, std::string error,
                                const api::add_build_log::BuildApiSettings& settings) {
  (void)co_await api::add_build_log::add_log_to_build_deployment(
      build_id, fmt::format("Deployment failed. {}", error), true, settings);
}

}  // namespace

// "Binds" is left out entirely when `binds` is absent instead of being written as null; every
// other member is always written. A default config gives NetworkMode "host", RestartPolicy
// {"Name": "always", "MaximumRetryCount": 0} and Privileged true.
nlohmann::json to_json(const HostConfig& host_config) {
  nlohmann::json out = nlohmann::json::object();
  if (host_config.binds) out["Binds"] = *host_config.binds;
  out["NetworkMode"] = host_config.network_mode;
  out["RestartPolicy"] = {{"Name", host_config.restart_policy.name},
                          {"MaximumRetryCount", host_config.restart_policy.maximum_retry_count}};
  out["Privileged"] = host_config.privileged;
  return out;
}

// Only the binds vary between containers; network mode, restart policy and privileged keep the
// struct's defaults.
HostConfig build_host_config(std::optional<std::vector<std::string>> binds) {
  HostConfig out;
  out.binds = std::move(binds);
  return out;
}

ContainerLabels build_container_labels(const manifest::DeploymentManifest& manifest) {
  const auto& accessibility = manifest.accessibility;
  ContainerLabels labels;
  // Every label is always present: visibility is the text "true" or "false", and a missing URL or
  // icon becomes "none".
  labels.emplace(kLabelIsVisible, accessibility.is_visible_on_device_app_screen ? "true" : "false");
  labels.emplace(kLabelAppUrl, accessibility.device_screen_app_url.value_or("none"));
  labels.emplace(kLabelAppIcon, accessibility.app_icon.value_or("none"));
  labels.emplace(kLabelAppName, manifest.program.name);
  return labels;
}

std::vector<std::string> container_environment(const manifest::DeploymentManifest& manifest) {
  std::vector<std::string> env;
  // No quoting or escaping is applied, so a variable PORT with value 80 becomes "PORT=80", and a
  // value containing "=" is passed through as it is.
  env.reserve(manifest.program.environment_variables.size());
  for (const auto& [name, value] : manifest.program.environment_variables) {
    env.push_back(fmt::format("{}={}", name, value));
  }
  return env;
}

nlohmann::json container_create_body(const std::string& image_reference, const std::vector<std::string>& env,
                                     const std::optional<std::vector<std::string>>& command,
                                     const ContainerLabels& labels, const HostConfig& host_config) {
  nlohmann::json body = nlohmann::json::object();
  body["Image"] = image_reference;
  // An empty environment omits "Env", and an absent command omits "Cmd", which leaves the image's
  // own command in effect.
  if (!env.empty()) body["Env"] = env;
  if (command) body["Cmd"] = *command;
  body["Labels"] = labels;
  body["HostConfig"] = to_json(host_config);
  return body;
}

std::string deployment_banner(std::string_view build_id, std::chrono::system_clock::time_point now) {
  return fmt::format("{} ########### Deployment ID {} Deployed #############",
                     platform::format_rfc3339_auto(now), build_id);
}

net::awaitable<void> create_and_start_container(
    std::shared_ptr<platform::docker::DockerClient> docker, const manifest::DeploymentManifest& manifest,
    std::string image_reference, std::optional<std::vector<std::string>> command, HostConfig host_config,
    ContainerLabels labels, channel_manager::SharedChannelManager channel_manager,
    SharedProgramLogsCurrent program_logs_current, ContainerSettings settings) {
  // This reference points into `manifest` and is used across suspensions, which is why the
  // manifest must outlive the coroutine.
  const std::string& program_id = manifest.program.id;
  const std::vector<std::string> env = container_environment(manifest);
  log::info(kLogTarget, "Applying {} runtime environment variable(s) for program {}.", env.size(),
            program_id);

  // With an empty name the engine would pick a random one, and with a leading "/" it would drop it:
  // either way the container could no longer be found by the program id. The deployment refuses such an
  // id, and tells the cloud so, before it gets here.
  if (!program_logs::is_valid_program_id(program_id)) {
    log::error(kLogTarget, "Failed to create container: the program id '{}' is not a valid container name",
               program_id);
    co_return;
  }
  // The container name is the program id, which is what lets later lookups by name find it.
  auto created = co_await docker->create_container(
      program_id, container_create_body(image_reference, env, command, labels, host_config));
  if (!created) {
    log::error(kLogTarget, "Failed to create container: {}", created.error().to_string());
    co_await fail_build(manifest.build_id, created.error().to_string(), settings.build_api);
    co_return;
  }
  (void)co_await api::add_build_log::add_log_to_build_deployment(
      manifest.build_id, fmt::format("Starting container {} on device.", *created), false,
      settings.build_api);

  auto started = co_await docker->start_container(program_id);
  if (!started) {
    log::error(kLogTarget, "Failed to start container: {}", started.error().to_string());
    co_await fail_build(manifest.build_id, started.error().to_string(), settings.build_api);
    co_return;
  }
  log::info(kLogTarget, "Container started successfully.");

  const auto executor = co_await net::this_coro::executor;
  // With no channel manager there is no banner. Otherwise the banner is detached, so its send
  // pause never delays the wait that follows.
  if (channel_manager) {
    platform::spawn_detached(
        executor,
        send_banner(channel_manager, program_id,
                    deployment_banner(manifest.build_id, std::chrono::system_clock::now()),
                    settings.banner_send_pause),
        "deployment banner");
  }

  // Any error from the wait, such as a cancellation, is captured in `ignored` instead of being
  // thrown. The flag change and the completion steps therefore still run.
  net::steady_timer timer(executor, settings.log_restart_wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
  {
    // The lock lives in its own block, so the mutex is released before the cloud calls below are
    // awaited.
    auto flag = co_await program_logs_current->lock();
    *flag = false;
  }

  (void)co_await api::add_build_log::add_log_to_build_deployment(manifest.build_id, "Done.", false,
                                                                 settings.build_api);
  (void)co_await api::add_build_log::mark_build_deployment_as_completed(manifest.build_id,
                                                                        settings.build_api);
}

}  // namespace tarquen::parts::deploy::container
