/*
 * Builds engine credentials for "custom" and "docker-hub" sources from a user name and an access
 * token. A source with no credentials pulls anonymously, while one with credentials needs both
 * fields non-empty.
 */
#include "parts/deploy/registry/docker_compatible.hpp"

namespace tarquen::parts::deploy::registry::docker_compatible {

CredentialsOutcome credentials(const manifest::ExternalContainerImageSource& image_source) {
  // An empty optional is success rather than an error: the caller then pulls without
  // authentication.
  if (!image_source.credentials) return std::optional<RegistryCredentials>{};
  const auto& given = *image_source.credentials;
  auto username = require_string(given.username, "imageSource.credentials.username");
  if (!username) return username.error();
  auto token = require_string(given.access_token, "imageSource.credentials.accessToken");
  if (!token) return token.error();
  RegistryCredentials out;
  // Computed before the moves below, which would leave the user name and token empty.
  out.auth = docker_auth_value(*username, *token);
  // Docker Hub credentials always name the fixed index address, whatever registry host the source
  // gives.
  out.serveraddress = image_source.provider == "docker-hub" ? std::string(kDockerHubIndexAddress)
                                                            : image_source.registry_host;
  out.username = std::move(*username);
  out.password = std::move(*token);
  return std::optional<RegistryCredentials>{std::move(out)};
}

}  // namespace tarquen::parts::deploy::registry::docker_compatible
