#pragma once
// Build log lines and the final build status of a deployment, reported to the cloud.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::api::add_build_log {

inline constexpr std::string_view kTarget = "halvern::parts::api::add_build_log";

struct BuildApiSettings {
  // Not an aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  BuildApiSettings() = default;

  std::string base_url = std::string(constants::API_BASE_URL);  // no trailing slash
  std::filesystem::path config_path = std::filesystem::path(config::kConfigPath);
  // Bounds each whole call, so a cloud that never answers cannot hold a deployment for ever; an expiry
  // is returned like any other undeliverable call.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(60);
};

// Adds "[Agent] {message}" to the build's log. With `is_error`, and only once the cloud accepted the
// line (status 200), also marks the build failed. Fails only when the line could not be delivered or a
// refusal's body could not be read; a refusal itself is logged and counts as success.
boost::asio::awaitable<Status> add_log_to_build_deployment(std::string build_id, std::string message,
                                                           bool is_error, BuildApiSettings settings = {});

boost::asio::awaitable<Status> mark_build_deployment_as_failed(std::string build_id,
                                                               BuildApiSettings settings = {});

boost::asio::awaitable<Status> mark_build_deployment_as_completed(std::string build_id,
                                                                  BuildApiSettings settings = {});

}  // namespace tarquen::parts::api::add_build_log
