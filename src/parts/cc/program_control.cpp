#include "parts/cc/program_control.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "parts/cc/self_update.hpp"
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

}  // namespace

boost::asio::awaitable<void> handle_stop_program_message(platform::json::Json data,
                                                         SharedProgramLogsCurrent program_logs_current,
                                                         ProgramControlSettings settings) {
  auto message = platform::json::read_record_value<StopProgramMessage>(data);
  if (!message) {
    log::error(kProgramControlTarget,
               "Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  const std::string& id = message->programId;
  if (refuse_invalid_id("stop", id)) co_return;
  log::info(kProgramControlTarget, "Attempting to stop program '{}'.", id);

  DockerManager docker = make_manager(settings);
  auto outcome = co_await docker.stop_container(id, std::move(program_logs_current));
  if (!outcome) {
    log::error(kProgramControlTarget, "Failed to stop program '{}': {}", id, outcome.error().to_string());
    co_return;
  }
  switch (*outcome) {
    case ContainerLifecycleOutcome::Stopped:
      log::info(kProgramControlTarget, "Stopped program '{}'.", id);
      break;
    case ContainerLifecycleOutcome::AlreadyStopped:
      log::info(kProgramControlTarget, "Program '{}' is already stopped.", id);
      break;
    case ContainerLifecycleOutcome::NotFound:
      log::error(kProgramControlTarget, "Cannot stop program '{}': container not found.", id);
      break;
    case ContainerLifecycleOutcome::Started:
    case ContainerLifecycleOutcome::AlreadyRunning:
      log::error(kProgramControlTarget, "Unexpected stop outcome for program '{}': {}", id,
                 deploy::docker::to_string(*outcome));
      break;
  }
}

boost::asio::awaitable<void> handle_start_program_message(platform::json::Json data,
                                                          SharedProgramLogsCurrent program_logs_current,
                                                          ProgramControlSettings settings) {
  auto message = platform::json::read_record_value<StartProgramMessage>(data);
  if (!message) {
    log::error(kProgramControlTarget,
               "Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  const std::string& id = message->programId;
  if (refuse_invalid_id("start", id)) co_return;
  log::info(kProgramControlTarget, "Attempting to start program '{}'.", id);

  DockerManager docker = make_manager(settings);
  auto outcome = co_await docker.start_container(id, std::move(program_logs_current));
  if (!outcome) {
    log::error(kProgramControlTarget, "Failed to start program '{}': {}", id, outcome.error().to_string());
    co_return;
  }
  switch (*outcome) {
    case ContainerLifecycleOutcome::Started:
      log::info(kProgramControlTarget, "Started program '{}'.", id);
      break;
    case ContainerLifecycleOutcome::AlreadyRunning:
      log::info(kProgramControlTarget, "Program '{}' is already running.", id);
      break;
    case ContainerLifecycleOutcome::NotFound:
      log::error(kProgramControlTarget, "Cannot start program '{}': container not found.", id);
      break;
    case ContainerLifecycleOutcome::Stopped:
    case ContainerLifecycleOutcome::AlreadyStopped:
      log::error(kProgramControlTarget, "Unexpected start outcome for program '{}': {}", id,
                 deploy::docker::to_string(*outcome));
      break;
  }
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
  DockerManager docker = make_manager(settings);
  (void)co_await docker.remove_container(message->programId, std::move(program_logs_current));
}

}  // namespace tarquen::parts::cc::program_control
