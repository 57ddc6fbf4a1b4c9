/*
 * Wraps the engine client with the container and image operations that deployment uses.
 * `list_containers` reports program states keyed by container name, and `find_container_by_name`
 * is the lookup that remove, stop and start all begin with. Stop and start share one routine that
 * is driven by a `LifecycleChange` table. When a container is actually touched, the shared
 * program-logs flag is set to false first, and a start also writes a new log position so that
 * tailing resumes from that moment. Pulls either go through the client's own image creation with
 * `log_pull_outcome`, or they build a base64 JSON registry auth header and scan the engine's
 * newline-delimited JSON reply for an error entry.
 */
#include "parts/deploy/docker.hpp"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base64.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace tarquen::parts::deploy::docker {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// A line made only of whitespace counts as blank, and so does an empty line.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The guard is held only until the assignment; it is released when the coroutine ends.
net::awaitable<void> write_false(const ProgramLogsCurrent& flag) {
  auto guard = co_await flag->lock();
  *guard = false;
}

// The lines both pulls through the engine's own image creation log for their outcome.
void log_pull_outcome(const DockerResult<void>& pulled, const std::string& image) {
  if (pulled) {
    log::info(kLogTarget, "Successfully pulled image: {}", image);
    return;
  }
  const auto& error = pulled.error();
  // Server errors report the engine's status and message. Any other kind of error is reported
  // through its debug text.
  if (error.kind() == DockerError::Kind::Server) {
    log::error(kLogTarget, "Failed to pull image: {}. Server responded with status code {}: {}", image,
               error.status, error.message);
  } else {
    log::error(kLogTarget, "Unexpected error while pulling image {}: {}", image, error.debug());
  }
}

// The states in which a container needs no stop, or no start.
bool is_stopped(const std::optional<std::string>& state) {
  // If the state is absent, the container counts as neither stopped nor running, so either change
  // goes ahead.
  return state && (*state == "created" || *state == "exited" || *state == "dead");
}
// Comparing the optional directly gives false when no state is present.
bool is_running(const std::optional<std::string>& state) { return state == "running"; }

}  // namespace

std::string_view to_string(ContainerLifecycleOutcome outcome) {
  switch (outcome) {
    case ContainerLifecycleOutcome::Started:
      return "Started";
    case ContainerLifecycleOutcome::Stopped:
      return "Stopped";
    case ContainerLifecycleOutcome::AlreadyRunning:
      return "AlreadyRunning";
    case ContainerLifecycleOutcome::AlreadyStopped:
      return "AlreadyStopped";
    case ContainerLifecycleOutcome::NotFound:
      return "NotFound";
  }
  // This line is reached only for a value outside the listed enumerators.
  return "NotFound";
}

DockerManager::DockerManager(std::shared_ptr<DockerClient> client, DockerManagerOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

net::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> DockerManager::list_containers() {
  auto listed = co_await client_->list_containers(true);
  if (!listed) co_return listed.error();
  std::map<std::string, ProgramStatus> out;
  for (const auto& entry : *listed) {
    // An entry without a name or a state cannot be keyed or reported; the engine always gives both.
    if (!entry.names || entry.names->empty() || !entry.state) continue;
    // Only the first name is used, with every leading "/" stripped, so "/web" is keyed as "web".
    std::string_view name = entry.names->front();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::string key(name);
    // When two entries reduce to the same key, the first one in the engine's order wins and later
    // ones are dropped.
    if (out.contains(key)) continue;
    out.emplace(key, ProgramStatus{entry.created, key, *entry.state});
  }
  co_return out;
}

net::awaitable<DockerResult<std::optional<ContainerSummary>>> DockerManager::find_container_by_name(
    std::string name) {
  auto listed = co_await client_->list_containers(true);
  if (!listed) co_return listed.error();
  // Engine names carry a leading "/", so "web" matches "/web" exactly. A match on any of an
  // entry's names counts, not only the first.
  const std::string wanted = fmt::format("/{}", name);
  for (auto& entry : *listed) {
    if (!entry.names) continue;
    for (const auto& candidate : *entry.names) {
      // The entry can be moved out of the listing because the coroutine returns immediately after.
      if (candidate == wanted) co_return std::optional<ContainerSummary>{std::move(entry)};
    }
  }
  co_return std::optional<ContainerSummary>{};
}

net::awaitable<DockerResult<void>> DockerManager::remove_container(std::string name,
                                                                   ProgramLogsCurrent program_logs_current) {
  log::info(kLogTarget, "Attempting to remove container {}.", name);
  auto found = co_await find_container_by_name(name);
  if (!found) co_return found.error();
  // A missing container is a success, so removing a name twice does not fail.
  if (!*found) {
    log::info(kLogTarget, "No container with name {} found.", name);
    co_return DockerResult<void>{};
  }
  log::info(kLogTarget, "Container with name {} exists, starting removal.", name);
  // The flag is cleared before the wait and the removal; the wait length comes from
  // `options_.remove_wait`.
  co_await write_false(program_logs_current);
  log::info(kLogTarget, "Mandatory sleep of 8 seconds");
  net::steady_timer timer(co_await net::this_coro::executor, options_.remove_wait);
  error_code ec;
  // A wait error is captured and ignored, so a cancelled wait still leads to the removal.
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  // Force removes the container even while it is running, and `v` false keeps its anonymous
  // volumes.
  auto removed = co_await client_->remove_container(name, {.force = true, .v = false, .link = false});
  if (!removed) {
    log::error(kLogTarget, "Failed to remove container {}: {}", name, removed.error().to_string());
    co_return removed.error();
  }
  log::info(kLogTarget, "Successfully removed container {}.", name);
  co_return DockerResult<void>{};
}

// What tells a start from a stop: the engine's operation, the state that needs no change, and the words
// of the log lines.
struct DockerManager::LifecycleChange {
  // This is a member pointer, called on `*client_` with the `->*`-style syntax further below.
  net::awaitable<DockerResult<void>> (DockerClient::*operation)(std::string name);
  bool (*already)(const std::optional<std::string>& state);
  struct {
    ContainerLifecycleOutcome already;
    ContainerLifecycleOutcome done;
  } outcomes;
  struct {
    std::string_view state;  // "stopped": "Container with name ... is already stopped."
    std::string_view doing;  // "stopping": "Container with name ... exists, stopping."
    std::string_view verb;   // "stop": "Failed to stop container ..."
    std::string_view done;   // "stopped": "Successfully stopped container ..."
  } words;
  // A started container's tailer skips the lines written before the start.
  bool logs_from_now = false;

  static const LifecycleChange kStop;
  static const LifecycleChange kStart;
};

// A stop is not needed when the container is created, exited or dead.
const DockerManager::LifecycleChange DockerManager::LifecycleChange::kStop{
    .operation = &DockerClient::stop_container,
    .already = is_stopped,
    .outcomes = {ContainerLifecycleOutcome::AlreadyStopped, ContainerLifecycleOutcome::Stopped},
    .words = {"stopped", "stopping", "stop", "stopped"}};
// Only a start sets `logs_from_now`, so only a start resets the saved log position.
const DockerManager::LifecycleChange DockerManager::LifecycleChange::kStart{
    .operation = &DockerClient::start_container,
    .already = is_running,
    .outcomes = {ContainerLifecycleOutcome::AlreadyRunning, ContainerLifecycleOutcome::Started},
    .words = {"running", "starting", "start", "started"},
    .logs_from_now = true};

net::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::stop_container(
    std::string name, ProgramLogsCurrent program_logs_current) {
  // This is a plain function, not a coroutine: it returns the awaitable of
  // `change_container_state` directly, and the name and flag move into that coroutine's frame.
  return change_container_state(std::move(name), std::move(program_logs_current), LifecycleChange::kStop);
}

net::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::start_container(
    std::string name, ProgramLogsCurrent program_logs_current) {
  return change_container_state(std::move(name), std::move(program_logs_current), LifecycleChange::kStart);
}

net::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::change_container_state(
    std::string name, ProgramLogsCurrent program_logs_current, LifecycleChange change) {
  auto found = co_await find_container_by_name(name);
  if (!found) co_return found.error();
  if (!*found) {
    log::info(kLogTarget, "No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  // The state compared here is the one from the listing above, not a fresh query.
  if (change.already((*found)->state)) {
    log::info(kLogTarget, "Container with name {} is already {}.", name, change.words.state);
    co_return change.outcomes.already;
  }
  // The flag is cleared only when the engine is actually asked to change the container; the
  // not-found and already-done paths leave it as it is.
  co_await write_false(program_logs_current);
  log::info(kLogTarget, "Container with name {} exists, {}.", name, change.words.doing);
  auto changed = co_await ((*client_).*change.operation)(name);
  if (!changed) {
    log::error(kLogTarget, "Failed to {} container {}: {}", change.words.verb, name,
               changed.error().to_string());
    co_return changed.error();
  }
  if (change.logs_from_now) {
    // The position is the current time in Unix microseconds, written as decimal text; for example,
    // one second after the epoch becomes "1000000".
    const std::int64_t now =
        platform::to_unix_micros(platform::from_time_point(std::chrono::system_clock::now()));
    const auto saved = program_logs::modify_log_positions(
        name,
        [&](program_logs::LogPositions& positions) {
          positions.refresh_tailing = false;
          positions.set_position(name, {std::to_string(now)});
        },
        options_.log_positions_dir);
    // A failed save is logged only at debug level; the start is still reported as done.
    if (!saved)
      log::debug(kLogTarget, "Error saving log positions for program {}: {}", name, saved.error_message());
  }
  log::info(kLogTarget, "Successfully {} container {}.", change.words.done, name);
  co_return change.outcomes.done;
}

net::awaitable<DockerResult<void>> DockerManager::pull_image(std::string image_name, std::string registry,
                                                             std::string username, std::string password) {
  log::info(kLogTarget, "Attempting to pull image: {}", image_name);
  // This is plain concatenation with no separator added: registry "r/" and image "app:1" give
  // "r/app:1", while registry "r" would give "rapp:1".
  const std::string reference = fmt::format("{}{}", registry, image_name);
  RegistryCredentials credentials;
  credentials.username = std::move(username);
  credentials.password = std::move(password);
  credentials.serveraddress = std::move(registry);
  auto pulled = co_await client_->create_image_to_end(reference, std::move(credentials));
  log_pull_outcome(pulled, image_name);
  co_return pulled;
}

net::awaitable<DockerResult<void>> DockerManager::prewarm_local_docker_cache() {
  co_return DockerResult<void>{};
}

net::awaitable<DockerResult<void>> DockerManager::pull_image_reference(
    std::string image_reference, std::optional<RegistryCredentials> credentials) {
  // Without credentials the pull goes through the client's own image creation. With credentials it
  // uses the explicit auth header and parses the reply here.
  if (!credentials) co_return co_await pull_image_reference_with_docker_client(std::move(image_reference));
  co_return co_await pull_image_reference_with_registry_auth(client_, std::move(image_reference),
                                                             std::move(*credentials));
}

net::awaitable<DockerResult<void>> DockerManager::pull_image_reference_with_docker_client(
    std::string image_reference) {
  log::info(kLogTarget, "Attempting to pull image: {}", image_reference);
  auto pulled = co_await client_->create_image_to_end(image_reference, std::nullopt);
  log_pull_outcome(pulled, image_reference);
  co_return pulled;
}

// Absent fields are not written at all, so the header carries only what was set.
void insert_string(nlohmann::json& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

DockerResult<std::string> registry_auth_header(const RegistryCredentials& credentials) {
  nlohmann::json object = nlohmann::json::object();  // members sorted by key
  insert_string(object, "username", credentials.username);
  insert_string(object, "password", credentials.password);
  insert_string(object, "email", credentials.email);
  insert_string(object, "serveraddress", credentials.serveraddress);
  insert_string(object, "identitytoken", credentials.identitytoken);
  insert_string(object, "registrytoken", credentials.registrytoken);
  // "auth" is sent only when the username or the password is missing; when both are present,
  // `auth` is dropped.
  if (!credentials.username || !credentials.password) insert_string(object, "auth", credentials.auth);
  std::string text;
  try {
    // By default the library throws on invalid UTF-8 in a string, which is the case the catch
    // below handles.
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's text quotes the offending byte; a password must never reach an error text.
    return DockerError::json("registry credentials are not valid UTF-8");
  }
  // The header value is the URL-safe base64 of the compact JSON text.
  return platform::base64::encode_url_safe(text);
}

net::awaitable<DockerResult<void>> pull_image_reference_with_registry_auth(
    std::shared_ptr<DockerClient> client, std::string image_reference, RegistryCredentials credentials) {
  log::info(kLogTarget, "Attempting to pull image: {}", image_reference);
  auto header = registry_auth_header(credentials);
  if (!header) co_return header.error();
  // The whole reply is collected before it is examined, so a mid-stream error is found only after
  // the engine has finished.
  auto reply = co_await client->create_image_with_registry_auth(image_reference, std::move(*header));
  if (!reply) co_return reply.error();
  co_return handle_pull_response(image_reference, *reply);
}

DockerResult<void> handle_pull_response(std::string_view image_reference, const WholeReply& reply) {
  const std::string text = platform::to_utf8_lossy(reply.body);
  // A status outside 200 to 299 fails with the body as text, and any bytes that are not UTF-8 are
  // replaced.
  if (reply.status < 200 || reply.status > 299) {
    log::error(kLogTarget, "Failed to pull image: {}. Server responded with status code {}: {}",
               image_reference, reply.status, text);
    return DockerError::server(reply.status, text);
  }
  for (const auto line : platform::split_lines(text)) {
    if (is_blank(line)) continue;
    const auto parsed = platform::json::parse_json(line);
    // Lines that are blank or not JSON are skipped and do not count as failures.
    if (!parsed) continue;
    const auto& entry = *parsed;
    std::optional<std::string> message;
    if (entry.is_object()) {
      const auto detail = entry.find("errorDetail");
      if (detail != entry.end() && detail->is_object()) {
        const auto inner = detail->find("message");
        // "errorDetail.message" is preferred over "error":
        // {"error":"x","errorDetail":{"message":"y"}} fails with "y".
        if (inner != detail->end() && inner->is_string()) message = inner->get<std::string>();
      }
      if (!message) {
        const auto error = entry.find("error");
        if (error != entry.end() && error->is_string()) message = error->get<std::string>();
      }
    }
    // The first line that carries a message fails the pull, and later lines are not read.
    if (message) {
      log::error(kLogTarget, "Failed to pull image: {}. {}", image_reference, *message);
      return DockerError::stream(std::move(*message));
    }
  }
  // A 2xx reply with no error line, including an empty body, counts as success.
  log::info(kLogTarget, "Successfully pulled image: {}", image_reference);
  return {};
}

}  // namespace tarquen::parts::deploy::docker
