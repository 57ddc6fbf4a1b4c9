#pragma once
// "azure-container-registry": a service principal's client id and secret.
#include "parts/deploy/registry/registry.hpp"

namespace tarquen::parts::deploy::registry::azure {

CredentialsOutcome credentials(const manifest::ExternalContainerImageSource& image_source);

}  // namespace tarquen::parts::deploy::registry::azure
