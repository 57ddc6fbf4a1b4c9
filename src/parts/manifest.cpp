/*
 * Reads a parsed JSON value into a DeploymentManifest through the record traits its header
 * declares.
 */
#include "parts/manifest.hpp"

namespace tarquen::parts::manifest {

// Hands the value to the generic record reader, so each key, presence rule and error comes from
// the RecordTraits in the header.
Result<DeploymentManifest> read_deployment_manifest(const platform::json::Json& value) {
  return platform::json::read_record_value<DeploymentManifest>(value);
}

}  // namespace tarquen::parts::manifest
