#pragma once
// "amazon-ecr": registry credentials from Amazon ECR's GetAuthorizationToken, signed with static keys.
#include <string>
#include <utility>

#include "parts/deploy/registry/registry.hpp"

namespace tarquen::parts::deploy::registry::ecr {

boost::asio::awaitable<CredentialsOutcome> credentials(
    const manifest::ExternalContainerImageSource& image_source, EcrOptions options = {});

// (user name, password) from the token Amazon ECR returns: Base64 of "user:password".
Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token);

// "https://api.ecr.{region}.{domain}", the domain that of the region's partition: "amazonaws.com.cn" for
// the China regions ("cn-..."), "amazonaws.com" for the others.
std::string regional_endpoint(std::string_view region);

// Regions become part of a host name and a signature scope, so only [a-z0-9-]+ is accepted.
bool is_valid_region(std::string_view region);

}  // namespace tarquen::parts::deploy::registry::ecr
