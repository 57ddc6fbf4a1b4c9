#pragma once
// "custom" and "docker-hub": a user name and an access token.
#include "parts/deploy/registry/registry.hpp"

namespace tarquen::parts::deploy::registry::docker_compatible {

CredentialsOutcome credentials(const manifest::ExternalContainerImageSource& image_source);

}  // namespace tarquen::parts::deploy::registry::docker_compatible
