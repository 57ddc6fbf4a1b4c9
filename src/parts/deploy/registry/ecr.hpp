#pragma once
// "amazon-ecr": registry credentials from Amazon ECR's GetAuthorizationToken, signed with static keys.
#include <string>
#include <utility>

#include "parts/deploy/registry/registry.hpp"

namespace tarquen::parts::deploy::registry::ecr {

// The provider name of the static credentials (informational; it is never sent).
inline constexpr std::string_view kCredentialsProviderName = "tarquen-external-container-image";

boost::asio::awaitable<CredentialsOutcome> credentials(const manifest::ExternalContainerImageSource& image_source,
                                                       EcrOptions options = {});

// (user name, password) from the token Amazon ECR returns: Base64 of "user:password".
Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token);

// Regions become part of a host name and a signature scope, so only [a-z0-9-]+ is accepted.
bool is_valid_region(std::string_view region);

}  // namespace tarquen::parts::deploy::registry::ecr
