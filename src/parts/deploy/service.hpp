#pragma once
// The deployment service: one deployment manifest turned into a running program container, with its
// progress reported to the cloud as build logs. Made for one advisory, run once, then dropped.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/registry/registry.hpp"
#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"

namespace tarquen::parts::deploy::service {

inline constexpr std::string_view kLogTarget = "halvern::parts::deploy::service";

// The command of a hard-realtime program on the legacy path.
inline const std::vector<std::string> kHardRealtimeCommand{"chrt", "-r", "99", "python", "-u", "./init.py"};

// Where a deployment reaches the engine, the cloud and the file system, and its waits. The defaults are
// production's; tests point them at the harness engine, loopback fakes and temporary directories.
struct DeploymentSettings {
  // Not an aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  DeploymentSettings() = default;

  std::string docker_socket = std::string(platform::docker::kDefaultSocketPath);
  docker::DockerManagerOptions docker;  // the wait before a removal, the log-position directory
  bundle::BundleSettings bundle;        // the programs base directory and the download's bounds
  api::AgentApiSettings api;            // the device-programs call
  // The configuration file; empty for "config/default.yml" relative to the working directory.
  std::filesystem::path config_path;
  container::ContainerSettings container;  // the build-log calls, the wait before log streaming restarts
  registry::EcrOptions ecr;

  config::AgentConfig load_config() const;
};

class DeploymentService {
 public:
  // The service over the process's shared client for the engine's socket. The client makes no
  // connection here, so only a socket path that names nothing fails.
  static platform::docker::DockerResult<DeploymentService> create(DeploymentSettings settings = {});

  // The whole deployment: device programs, device name, hard-realtime flag, channel update, first build
  // log, then one of the two paths.
  boost::asio::awaitable<void> deploy(manifest::DeploymentManifest manifest,
                                      channel_manager::SharedChannelManager channel_manager,
                                      container::SharedProgramLogsCurrent program_logs_current);

  // The legacy path: the bundle and the registry pull at once, then the container with the bundle
  // mounted at "/usr/src/app".
  boost::asio::awaitable<void> deploy_user_defined_program(
      const manifest::DeploymentManifest& manifest, bool hard_realtime,
      channel_manager::SharedChannelManager channel_manager,
      container::SharedProgramLogsCurrent program_logs_current);

  // The external-image path: the provider's credentials, the pull of the image reference, the container.
  boost::asio::awaitable<void> deploy_external_container_image(
      const manifest::DeploymentManifest& manifest, channel_manager::SharedChannelManager channel_manager,
      container::SharedProgramLogsCurrent program_logs_current);

  const DeploymentSettings& settings() const { return settings_; }

 private:
  DeploymentService(std::shared_ptr<platform::docker::DockerClient> docker, DeploymentSettings settings);

  // One build log of the manifest's build, awaited; its outcome does not change the deployment.
  boost::asio::awaitable<void> build_log(const manifest::DeploymentManifest& manifest, std::string text,
                                         bool is_error) const;

  std::shared_ptr<platform::docker::DockerClient> docker_;
  bundle::ZipManager zip_manager_;
  DeploymentSettings settings_;
};

}  // namespace tarquen::parts::deploy::service
