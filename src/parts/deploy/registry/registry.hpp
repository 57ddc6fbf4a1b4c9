#pragma once
// Registry credentials for the external-image path: one provider per `imageSource.provider`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::deploy::registry {

// The engine's authentication configuration, field for field.
using RegistryCredentials = platform::docker::DockerCredentials;

// Credentials, no credentials (anonymous pull), or the error text the deployment reports.
using CredentialsOutcome = Result<std::optional<RegistryCredentials>>;

// Docker Hub's version 1 index address, the server address of "docker-hub" credentials.
inline constexpr std::string_view kDockerHubIndexAddress = "https://index.docker.io/v1/";

struct EcrOptions {
  // Where GetAuthorizationToken is sent; empty means the region's own endpoint (ecr::regional_endpoint).
  std::string endpoint;
  // Bounds the whole exchange with Amazon ECR.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(60);
};

// A copy of `value` when present and not empty, else "{name} is required.".
Result<std::string> require_string(const std::optional<std::string>& value, std::string_view name);

// Standard padded Base64 of "{username}:{password}".
std::string docker_auth_value(std::string_view username, std::string_view password);

boost::asio::awaitable<CredentialsOutcome> external_image_credentials(
    const manifest::ExternalContainerImageSource& image_source, EcrOptions ecr_options = {});

}  // namespace tarquen::parts::deploy::registry
