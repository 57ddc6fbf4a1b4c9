#pragma once
// The start, stop and remove advisories: one program's container, found by the program id, changed
// through a DockerManager made for this one advisory around the process's shared Docker client.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_messages.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/docker_client.hpp"
#include "platform/json_record.hpp"

namespace tarquen::parts::cc::program_control {

// The engine each advisory talks to. The defaults are the engine's local socket and the production wait
// and log-position directory of DockerManager; tests point them at a harness engine and a temporary
// directory.
struct ProgramControlSettings {
  // Declared so that this is no aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  ProgramControlSettings() = default;

  std::string docker_socket = std::string(platform::docker::kDefaultSocketPath);
  deploy::docker::DockerManagerOptions docker;
  deploy::bundle::BundleSettings bundle;  // where the program's bundle directory and its leftovers are
};

boost::asio::awaitable<void> handle_stop_program_message(platform::json::Json data,
                                                         SharedProgramLogsCurrent program_logs_current,
                                                         ProgramControlSettings settings = {});
boost::asio::awaitable<void> handle_start_program_message(platform::json::Json data,
                                                          SharedProgramLogsCurrent program_logs_current,
                                                          ProgramControlSettings settings = {});
// Waits for the removal, including DockerManager's fixed wait when a container exists. What an interrupted
// redeployment left beside the program's bundle directory is settled first, and goes once the engine has
// confirmed the container gone; the settling and remove_container report what they do.
boost::asio::awaitable<void> handle_remove_program_message(platform::json::Json data,
                                                           SharedProgramLogsCurrent program_logs_current,
                                                           ProgramControlSettings settings = {});

}  // namespace tarquen::parts::cc::program_control
