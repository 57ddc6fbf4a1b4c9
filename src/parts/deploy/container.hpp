#pragma once
// The last stage of every deployment: the program's container with its host configuration and app
// labels, created under the program id, started, announced on the program's log channel, and the build
// closed in the cloud.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/cc/log_sending.hpp"
#include "parts/manifest.hpp"
#include "platform/async/mutex.hpp"
#include "platform/docker_client.hpp"

namespace tarquen::parts::deploy::container {

inline constexpr std::string_view kLogTarget = "halvern::parts::deploy::container";

// The app labels, read back by the local web server.
inline constexpr std::string_view kLabelIsVisible = "kvl.app.isVisible";
inline constexpr std::string_view kLabelAppUrl = "kvl.app.appUrl";
inline constexpr std::string_view kLabelAppIcon = "kvl.app.appIcon";
inline constexpr std::string_view kLabelAppName = "kvl.app.appName";

using ContainerLabels = std::map<std::string, std::string>;
using SharedProgramLogsCurrent = std::shared_ptr<platform::AsyncMutex<bool>>;

struct RestartPolicy {
  std::string name = "always";
  int maximum_retry_count = 0;

  friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};

// The members of the engine's HostConfig that a program container sets; every other one is left out.
struct HostConfig {
  std::optional<std::vector<std::string>> binds;  // absent: no "Binds" member at all
  std::string network_mode = "host";
  RestartPolicy restart_policy;
  bool privileged = true;

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// The engine's HostConfig object.
nlohmann::json to_json(const HostConfig& host_config);

HostConfig build_host_config(std::optional<std::vector<std::string>> binds);

ContainerLabels build_container_labels(const manifest::DeploymentManifest& manifest);

// One "{name}={value}" per environment variable of the program.
std::vector<std::string> container_environment(const manifest::DeploymentManifest& manifest);

// The body of the container create call: "Env" only when it has entries, "Cmd" only when given.
nlohmann::json container_create_body(const std::string& image_reference, const std::vector<std::string>& env,
                                     const std::optional<std::vector<std::string>>& command,
                                     const ContainerLabels& labels, const HostConfig& host_config);

// "{time} ########### Deployment ID {build_id} Deployed #############", the time in UTC with "+00:00"
// and 0, 3, 6 or 9 fraction digits: the first word of the line, as in a container log line.
std::string deployment_banner(std::string_view build_id, std::chrono::system_clock::time_point now);

struct ContainerSettings {
  // Not an aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  ContainerSettings() = default;

  // From the start to the flag change that restarts log streaming, so the new container is tailed.
  std::chrono::steady_clock::duration log_restart_wait = std::chrono::seconds(3);
  // The log-sending pause that follows a banner that went out.
  std::chrono::steady_clock::duration banner_send_pause = cc::program_logs::kLogSendPause;
  api::add_build_log::BuildApiSettings build_api;
};

// Creates the container named `manifest.program.id` and starts it; then the banner (a detached task of
// its own), the wait, the flag change, "Done." and the completion mark. Reports everything itself: a
// failed create or start is an error line on the device and the failure build log "Deployment failed. "
// with the engine's error, which marks the build failed. `manifest` must outlive the call.
boost::asio::awaitable<void> create_and_start_container(
    std::shared_ptr<platform::docker::DockerClient> docker, const manifest::DeploymentManifest& manifest,
    std::string image_reference, std::optional<std::vector<std::string>> command, HostConfig host_config,
    ContainerLabels labels, channel_manager::SharedChannelManager channel_manager,
    SharedProgramLogsCurrent program_logs_current, ContainerSettings settings = {});

}  // namespace tarquen::parts::deploy::container
