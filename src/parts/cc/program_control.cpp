#include "parts/cc/program_control.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "parts/cc/self_update.hpp"
#include "parts/deploy/swap_leftovers.hpp"
#include "parts/log_positions.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc::program_control {
namespace {

using deploy::docker::ContainerLifecycleOutcome;
using deploy::docker::DockerManager;

// An id that could not name a container of ours is refused before the engine is asked anything.
bool refuse_invalid_id(std::string_view action, const std::string& id) {
  if (parts::program_logs::is_valid_program_id(id)) return false;
  log::error(kProgramControlTarget, "Refusing to {} program '{}': the id is not a valid program id.", action,
             id);
  return true;
}

// The process's client for the socket, so the engine's version is asked once, not once per advisory.
// Getting it cannot fail: it connects per call, so an engine that is down shows up as the operation's
// Docker error ("Failed to ... program") rather than at this point.
DockerManager make_manager(const ProgramControlSettings& settings) {
  return DockerManager(platform::docker::shared_client(settings.docker_socket), settings.docker);
}

// What tells a start advisory from a stop advisory: the manager's operation, the outcomes that are its
// success, and the words of its log lines.
struct LifecycleChange {
  std::string_view verb;       // "stop": "Attempting to stop program ..."
  std::string_view done_word;  // "Stopped": "Stopped program ..."
  std::string_view state;      // "stopped": "Program ... is already stopped."
  ContainerLifecycleOutcome done;
  ContainerLifecycleOutcome already;
  boost::asio::awaitable<deploy::docker::DockerResult<ContainerLifecycleOutcome>> (DockerManager::*operation)(
      std::string, deploy::docker::ProgramLogsCurrent);
};

constexpr LifecycleChange kStop{"stop",
                                "Stopped",
                                "stopped",
                                ContainerLifecycleOutcome::Stopped,
                                ContainerLifecycleOutcome::AlreadyStopped,
                                &DockerManager::stop_container};
constexpr LifecycleChange kStart{"start",
                                 "Started",
                                 "running",
                                 ContainerLifecycleOutcome::Started,
                                 ContainerLifecycleOutcome::AlreadyRunning,
                                 &DockerManager::start_container};

// `change` is plain data (views of literals, a member pointer), so the coroutine's own copy is safe.
template <class Message>
boost::asio::awaitable<void> handle_lifecycle_message(platform::json::Json data,
                                                      SharedProgramLogsCurrent program_logs_current,
                                                      ProgramControlSettings settings,
                                                      LifecycleChange change) {
  auto message = platform::json::read_record_value<Message>(data);
  if (!message) {
    log::error(kProgramControlTarget,
               "Got an advisory to {} a program but could not deserialize the request.", change.verb);
    co_return;
  }
  const std::string& id = message->programId;
  if (refuse_invalid_id(change.verb, id)) co_return;
  log::info(kProgramControlTarget, "Attempting to {} program '{}'.", change.verb, id);

  DockerManager docker = make_manager(settings);
  auto outcome = co_await (docker.*change.operation)(id, std::move(program_logs_current));
  if (!outcome) {
    log::error(kProgramControlTarget, "Failed to {} program '{}': {}", change.verb, id,
               outcome.error().to_string());
    co_return;
  }
  if (*outcome == change.done) {
    log::info(kProgramControlTarget, "{} program '{}'.", change.done_word, id);
  } else if (*outcome == change.already) {
    log::info(kProgramControlTarget, "Program '{}' is already {}.", id, change.state);
  } else if (*outcome == ContainerLifecycleOutcome::NotFound) {
    log::error(kProgramControlTarget, "Cannot {} program '{}': container not found.", change.verb, id);
  } else {
    log::error(kProgramControlTarget, "Unexpected {} outcome for program '{}': {}", change.verb, id,
               deploy::docker::to_string(*outcome));
  }
}

}  // namespace

boost::asio::awaitable<void> handle_stop_program_message(platform::json::Json data,
                                                         SharedProgramLogsCurrent program_logs_current,
                                                         ProgramControlSettings settings) {
  return handle_lifecycle_message<StopProgramMessage>(std::move(data), std::move(program_logs_current),
                                                      std::move(settings), kStop);
}

boost::asio::awaitable<void> handle_start_program_message(platform::json::Json data,
                                                          SharedProgramLogsCurrent program_logs_current,
                                                          ProgramControlSettings settings) {
  return handle_lifecycle_message<StartProgramMessage>(std::move(data), std::move(program_logs_current),
                                                       std::move(settings), kStart);
}

boost::asio::awaitable<void> handle_remove_program_message(platform::json::Json data,
                                                           SharedProgramLogsCurrent program_logs_current,
                                                           ProgramControlSettings settings) {
  auto message = platform::json::read_record_value<StopProgramMessage>(data);
  if (!message) {
    log::error(kProgramControlTarget,
               "Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  if (refuse_invalid_id("remove", message->programId)) co_return;
  const std::string& id = message->programId;
  const deploy::bundle::ZipManager bundles(settings.bundle);
  auto engine = platform::docker::shared_client(settings.docker_socket);
  co_await deploy::bundle::settle_interrupted_swap(bundles, engine, id);
  DockerManager docker(std::move(engine), settings.docker);
  // The engine confirmed that the container is gone: nothing runs on any bundle of the program.
  if (co_await docker.remove_container(id, std::move(program_logs_current))) {
    deploy::bundle::drop_leftovers(bundles, id);
  }
}

}  // namespace tarquen::parts::cc::program_control
