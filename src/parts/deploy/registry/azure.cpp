/*
 * Turns an Azure Container Registry image source into engine credentials: the service principal's
 * client id becomes the user name, its client secret the password, and the source's registry host
 * the server address. Unlike the Docker-compatible providers, a source without credentials is an
 * error here, not an anonymous pull.
 */
#include "parts/deploy/registry/azure.hpp"

namespace tarquen::parts::deploy::registry::azure {

CredentialsOutcome credentials(const manifest::ExternalContainerImageSource& image_source) {
  if (!image_source.credentials) {
    return make_error("imageSource.credentials is required for Azure Container Registry.");
  }
  const auto& given = *image_source.credentials;
  auto client_id = require_string(given.client_id, "imageSource.credentials.clientId");
  if (!client_id) return client_id.error();
  auto client_secret = require_string(given.client_secret, "imageSource.credentials.clientSecret");
  if (!client_secret) return client_secret.error();
  // No "auth" value is set here, only the user name and password.
  RegistryCredentials out;
  out.username = std::move(*client_id);
  out.password = std::move(*client_secret);
  out.serveraddress = image_source.registry_host;
  return std::optional<RegistryCredentials>{std::move(out)};
}

}  // namespace tarquen::parts::deploy::registry::azure
