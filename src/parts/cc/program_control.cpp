#include "parts/cc/program_control.hpp"

#include <memory>
#include <utility>

#include "parts/cc/self_update.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc::program_control {
namespace {

using deploy::docker::ContainerLifecycleOutcome;
using deploy::docker::DockerManager;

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
  DockerManager docker = make_manager(settings);
  (void)co_await docker.remove_container(message->programId, std::move(program_logs_current));
}

}  // namespace tarquen::parts::cc::program_control
