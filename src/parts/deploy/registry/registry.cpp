/*
 * Holds the helpers the providers share, and the dispatch that chooses a provider by
 * `imageSource.provider`. ECR is the only provider that is awaited, since it calls out over the
 * network; the others answer at once from the manifest.
 */
#include "parts/deploy/registry/registry.hpp"

#include <fmt/format.h>

#include "parts/deploy/registry/azure.hpp"
#include "parts/deploy/registry/docker_compatible.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "platform/base64.hpp"

namespace tarquen::parts::deploy::registry {

Result<std::string> require_string(const std::optional<std::string>& value, std::string_view name) {
  // An empty string fails like an absent one, so "" never becomes a credential field.
  if (!value || value->empty()) return make_error(fmt::format("{} is required.", name));
  return *value;
}

std::string docker_auth_value(std::string_view username, std::string_view password) {
  // Both parts go in unchanged, so a colon in the user name makes the pair ambiguous once decoded.
  return platform::base64::encode(fmt::format("{}:{}", username, password));
}

boost::asio::awaitable<CredentialsOutcome> external_image_credentials(
    const manifest::ExternalContainerImageSource& image_source, EcrOptions ecr_options) {
  const std::string& provider = image_source.provider;
  if (provider == "custom" || provider == "docker-hub")
    co_return docker_compatible::credentials(image_source);
  if (provider == "azure-container-registry") co_return azure::credentials(image_source);
  if (provider == "amazon-ecr") co_return co_await ecr::credentials(image_source, std::move(ecr_options));
  // Matching is exact and case-sensitive, so "Docker-Hub" or an empty provider ends up here.
  co_return make_error(fmt::format("Unsupported external container image provider '{}'.", provider));
}

}  // namespace tarquen::parts::deploy::registry
