/*
 * Turns one advisory text into a handler call and an acknowledgement decision. The text is parsed
 * as JSON, its "type" picks the handler, and that handler is awaited to its end before the
 * decision is returned. The decision depends only on the shape and type of the advisory, not on
 * what the handler achieved. A deployment takes the longest path: "data" is read as a manifest, a
 * deployment service is made for it, and the service's deploy runs with the channel manager and
 * the program-logs flag.
 */
#include "parts/cc/dispatch.hpp"

#include <utility>

#include "platform/log.hpp"

namespace tarquen::parts::cc {

// Production's entry point: default-constructed settings point every handler at its real targets.
boost::asio::awaitable<AckDecision> parse_and_switch_message(std::string advisory,
                                                             SharedChannelManager channel_manager,
                                                             SharedProgramLogsCurrent program_logs_current) {
  co_return co_await cc::dispatch_advisory(std::move(advisory), std::move(channel_manager),
                                           std::move(program_logs_current), DispatchSettings{});
}

boost::asio::awaitable<AckDecision> dispatch_advisory(std::string advisory,
                                                      SharedChannelManager channel_manager,
                                                      SharedProgramLogsCurrent program_logs_current,
                                                      DispatchSettings settings) {
  // Unparsable text is the only rejection that is logged; it is never acknowledged.
  auto parsed = platform::json::parse_text(advisory);
  if (!parsed) {
    log::error(kCcTarget, "A malformed message arrived.");
    co_return AckDecision::Withhold;
  }
  const platform::json::Json& root = parsed->value;
  // Anything but an object with a string "type" is dropped without a word, and not acknowledged.
  if (!root.is_object()) co_return AckDecision::Withhold;
  const auto type_member = root.find("type");
  if (type_member == root.end() || !type_member->is_string()) co_return AckDecision::Withhold;
  // The type is copied out, so the comparisons below do not depend on `parsed` staying unchanged.
  const std::string type = type_member->get<std::string>();
  const auto data_member = root.find("data");
  // A missing "data" member gives the handlers a default-constructed value rather than an error,
  // so a bad payload is judged by each handler.
  platform::json::Json data = data_member == root.end() ? platform::json::Json() : *data_member;

  // Exact comparisons: letter case and surrounding spaces matter.
  if (type == "deploy:advise") {
    // The deployment is awaited to its end and the advisory is acknowledged whatever the
    // deployment did, a failed manifest read included.
    co_await cc::handle_deployment_advise_message(std::move(data), std::move(channel_manager),
                                                  std::move(program_logs_current),
                                                  std::move(settings.deployment));
  } else if (type == "request:self-update") {
    // Blocks this thread while chmod and systemd-run run; the reader holds its locks meanwhile anyway.
    program_control::handle_self_update_message(settings.self_update);
  } else if (type == "request:stop-program") {
    // The program-control handlers get the logs flag but not the channel manager.
    co_await program_control::handle_stop_program_message(std::move(data), std::move(program_logs_current),
                                                          std::move(settings.program_control));
  } else if (type == "request:start-program") {
    co_await program_control::handle_start_program_message(std::move(data), std::move(program_logs_current),
                                                           std::move(settings.program_control));
  } else if (type == "request:remove-program") {
    co_await program_control::handle_remove_program_message(std::move(data), std::move(program_logs_current),
                                                            std::move(settings.program_control));
    // Removals alone are never acknowledged.
    co_return AckDecision::Withhold;
  } else if (type == "request:program-overview") {
    co_await handle_request_program_overview_message(std::move(settings.program_state));
  } else {
    // An unknown type falls through to the acknowledgement below, so the broker does not deliver
    // it again.
    log::error(kCcTarget, "A message with an unsupported type arrived.");
  }
  co_return AckDecision::Acknowledge;
}

boost::asio::awaitable<void> handle_deployment_advise_message(platform::json::Json data,
                                                              SharedChannelManager channel_manager,
                                                              SharedProgramLogsCurrent program_logs_current,
                                                              deploy::service::DeploymentSettings settings) {
  // A manifest that cannot be read ends the handling with one error line; the caller still
  // acknowledges the advisory.
  auto manifest = manifest::read_deployment_manifest(data);
  if (!manifest) {
    log::error(kCcTarget, "Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  log::info(kCcTarget, "Parsing manifest as part of advisory to start deployment.");
  co_await cc::run_deployment(std::move(*manifest), std::move(channel_manager),
                              std::move(program_logs_current), std::move(settings));
}

boost::asio::awaitable<void> run_deployment(manifest::DeploymentManifest manifest,
                                            SharedChannelManager channel_manager,
                                            SharedProgramLogsCurrent program_logs_current,
                                            deploy::service::DeploymentSettings settings) {
  // A new service for each deployment; creation failing, for instance when the engine cannot be
  // reached, logs the build id and skips the deployment.
  auto service = deploy::service::DeploymentService::create(std::move(settings));
  if (!service) {
    log::error(kCcTarget, "Could not create Docker client to deploy build {}: {}", manifest.build_id,
               service.error().to_string());
    co_return;
  }
  // The deploy's outcome is not returned, so the caller cannot tell a deployment that succeeded
  // from one that failed.
  co_await service->deploy(std::move(manifest), std::move(channel_manager), std::move(program_logs_current));
}

}  // namespace tarquen::parts::cc
