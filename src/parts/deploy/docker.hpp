#pragma once
// Docker operations on program containers, and the authenticated image pull.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "parts/deploy/registry/registry.hpp"
#include "parts/log_positions.hpp"
#include "platform/async/mutex.hpp"
#include "platform/docker_client.hpp"

namespace tarquen::parts::deploy::docker {

inline constexpr std::string_view kLogTarget = "halvern::parts::deploy::docker";

using platform::docker::ApiVersion;
using platform::docker::ContainerSummary;
using platform::docker::DockerClient;
using platform::docker::DockerError;
using platform::docker::DockerResult;
using platform::docker::WholeReply;
using registry::RegistryCredentials;
using ProgramLogsCurrent = std::shared_ptr<platform::AsyncMutex<bool>>;

struct ProgramStatus {
  std::optional<std::int64_t> created;  // seconds since the epoch, as the engine lists it
  std::string name;
  std::string state;

  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

// The variant name exactly ("AlreadyRunning").
std::string_view to_string(ContainerLifecycleOutcome outcome);

struct DockerManagerOptions {
  // The wait between writing `program_logs_current` and removing a container.
  std::chrono::steady_clock::duration remove_wait = std::chrono::seconds(10);
  std::filesystem::path log_positions_dir = std::filesystem::path(program_logs::kDefaultLogPositionsDir);
};

// Holds the process's shared client (platform::docker::shared_client), so the engine's version is asked
// once per process however many managers are made.
class DockerManager {
 public:
  explicit DockerManager(std::shared_ptr<DockerClient> client, DockerManagerOptions options = {});

  boost::asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> list_containers();
  boost::asio::awaitable<DockerResult<std::optional<ContainerSummary>>> find_container_by_name(
      std::string name);
  boost::asio::awaitable<DockerResult<void>> remove_container(std::string name,
                                                              ProgramLogsCurrent program_logs_current);
  boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> stop_container(
      std::string name, ProgramLogsCurrent program_logs_current);
  boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> start_container(
      std::string name, ProgramLogsCurrent program_logs_current);
  // The legacy pull: the reference is `registry` followed directly by `image_name`.
  boost::asio::awaitable<DockerResult<void>> pull_image(std::string image_name, std::string registry,
                                                        std::string username, std::string password);
  boost::asio::awaitable<DockerResult<void>> prewarm_local_docker_cache();

  // With credentials (whatever they hold) the hand-written request with "X-Registry-Auth"; without, the
  // engine's image creation as the legacy pull uses it.
  boost::asio::awaitable<DockerResult<void>> pull_image_reference(
      std::string image_reference, std::optional<RegistryCredentials> credentials);
  boost::asio::awaitable<DockerResult<void>> pull_image_reference_with_docker_client(
      std::string image_reference);

 private:
  struct LifecycleChange;
  // Stops or starts the container named `name`, as `change` says.
  boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> change_container_state(
      std::string name, ProgramLogsCurrent program_logs_current, LifecycleChange change);

  std::shared_ptr<DockerClient> client_;
  DockerManagerOptions options_;
};

// Logs the attempt first, so that the line is there whatever fails afterwards (the header, the engine's
// version, the connection).
boost::asio::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    std::shared_ptr<DockerClient> client, std::string image_reference, RegistryCredentials credentials);

// URL-safe padded Base64 of the sorted compact JSON of the present fields; "auth" only when the user
// name or the password is absent.
DockerResult<std::string> registry_auth_header(const RegistryCredentials& credentials);

// Adds `key` with a copy of `value` when present (an empty text counts as present).
void insert_string(nlohmann::json& object, std::string_view key, const std::optional<std::string>& value);

// The engine's whole answer to the authenticated pull: an error status fails with its body as the text;
// a success status still fails at the first progress line that carries an error.
DockerResult<void> handle_pull_response(std::string_view image_reference, const WholeReply& reply);

}  // namespace tarquen::parts::deploy::docker
