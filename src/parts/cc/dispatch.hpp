#pragma once
// The dispatcher of advisories: the broker link hands every decoded advisory here and waits until it has
// been handled completely, then acknowledges it or not as the dispatcher's answer says.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/self_update.hpp"
#include "parts/deploy/service.hpp"
#include "parts/manifest.hpp"
#include "platform/async/mutex.hpp"
#include "platform/json_record.hpp"

namespace tarquen::channel_manager {
class ChannelManager;
}

namespace tarquen::parts::cc {

inline constexpr std::string_view kCcTarget = "halvern::parts::cc";

// The shared manager lock; empty while the channel manager is not built yet. Call functions that take
// it by qualified name: argument-dependent lookup would need the manager's complete type.
using SharedChannelManager = std::shared_ptr<platform::AsyncMutex<channel_manager::ChannelManager>>;

// Whether the broker link acknowledges an advisory once it has been handled: exactly when it is a JSON
// object whose "type" is a string other than "request:remove-program", whatever its handler did (an
// unsupported type included).
enum class AckDecision { Acknowledge, Withhold };

// Where the handlers reach the engine, the cloud and the file system. The defaults are production's.
struct DispatchSettings {
  // Declared so that this is no aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  DispatchSettings() = default;

  program_control::ProgramControlSettings program_control;
  program_control::SelfUpdateSettings self_update;
  ProgramStateSettings program_state;
  deploy::service::DeploymentSettings deployment;
};

// Runs the handler for the advisory's "type" to its end, with production settings. Called by the broker
// link's reader only, one advisory at a time, while the reader holds `connection_mode` and the broker
// socket.
boost::asio::awaitable<AckDecision> parse_and_switch_message(std::string advisory,
                                                             SharedChannelManager channel_manager,
                                                             SharedProgramLogsCurrent program_logs_current);

// parse_and_switch_message with the handlers pointed elsewhere (tests). A distinct name, so that
// parse_and_switch_message stays a single function usable as the broker link's default dispatcher.
boost::asio::awaitable<AckDecision> dispatch_advisory(std::string advisory,
                                                      SharedChannelManager channel_manager,
                                                      SharedProgramLogsCurrent program_logs_current,
                                                      DispatchSettings settings);

// Reads "data" as a DeploymentManifest and hands it to the deployment service.
boost::asio::awaitable<void> handle_deployment_advise_message(
    platform::json::Json data, SharedChannelManager channel_manager,
    SharedProgramLogsCurrent program_logs_current, deploy::service::DeploymentSettings settings = {});

// A deployment service made for this one manifest, and its deploy awaited to the end. A service that
// cannot be made is an error line, and no deployment.
boost::asio::awaitable<void> run_deployment(manifest::DeploymentManifest manifest,
                                            SharedChannelManager channel_manager,
                                            SharedProgramLogsCurrent program_logs_current,
                                            deploy::service::DeploymentSettings settings = {});

}  // namespace tarquen::parts::cc
