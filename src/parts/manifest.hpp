/*
 * Declares the records of a deployment manifest and, in the JSON namespace, the RecordTraits that
 * tie each member to its camelCase key and mark it required, optional or defaulted.
 * DeploymentManifest holds a program, an optional registry, an optional external image source with
 * optional credentials, and accessibility settings. read_deployment_manifest reads the whole tree
 * from one JSON value. Each record compares member by member through a defaulted operator==. Which
 * deployment path applies is decided only by is_external_container_image, from deployment_type.
 */
#pragma once
// The deployment manifest: the "data" member of a "deploy:advise" advisory.
#include <map>
#include <optional>
#include <string>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::manifest {

// Compared whole with deployment_type, so a value that differs in case or has spaces around it
// does not match.
inline constexpr std::string_view kExternalContainerImage = "external-container-image";

// Read from the manifest's "program" member: id, name and imageName are required, bundleUrl
// optional, environmentVariables defaulted.
struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  // An empty optional when "bundleUrl" is absent.
  std::optional<std::string> bundle_url;
  std::string image_name;
  // An ordered map keyed by variable name, so it iterates in name order whatever order the JSON
  // gave.
  std::map<std::string, std::string> environment_variables;

  friend bool operator==(const DeploymentManifestProgram&, const DeploymentManifestProgram&) = default;
};

// Present only when the manifest has a "registry" member; within it all three keys are required.
struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;

  friend bool operator==(const DeploymentManifestRegistry&, const DeploymentManifestRegistry&) = default;
};

// Every member is optional, so an empty object reads with all of them absent; which of them a
// provider needs is not checked here.
struct ExternalContainerImageCredentials {
  std::optional<std::string> username;
  std::optional<std::string> access_token;
  std::optional<std::string> aws_account_id;
  std::optional<std::string> region;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;

  friend bool operator==(const ExternalContainerImageCredentials&,
                         const ExternalContainerImageCredentials&) = default;
};

// The provider, host, repository, tag and full reference are required; credentials alone may be
// absent.
struct ExternalContainerImageSource {
  std::string provider;
  std::string registry_host;
  std::string repository_path;
  std::string image_tag;
  std::string image_reference;
  std::optional<ExternalContainerImageCredentials> credentials;

  friend bool operator==(const ExternalContainerImageSource&, const ExternalContainerImageSource&) = default;
};

struct DeploymentManifestAccessibility {
  // The false initializer matters only for default construction, since the traits mark
  // isVisibleOnDeviceAppScreen as required.
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;
  std::optional<std::string> app_icon;

  friend bool operator==(const DeploymentManifestAccessibility&,
                         const DeploymentManifestAccessibility&) = default;
};

// The top record, read from the advisory's "data" value.
struct DeploymentManifest {
  // Absent, or any text other than kExternalContainerImage, leaves is_external_container_image
  // false.
  std::optional<std::string> deployment_type;
  std::string device_name;
  std::string build_id;
  // Optional in the traits, like image_source, while program and accessibility are required.
  std::optional<DeploymentManifestRegistry> registry;
  DeploymentManifestProgram program;
  std::optional<ExternalContainerImageSource> image_source;
  DeploymentManifestAccessibility accessibility;

  friend bool operator==(const DeploymentManifest&, const DeploymentManifest&) = default;

  // Exactly "external-container-image"; anything else, or none, is the legacy path.
  bool is_external_container_image() const { return deployment_type == kExternalContainerImage; }
};

// Reads the advisory's parsed "data" value (null when the advisory had none).
Result<DeploymentManifest> read_deployment_manifest(const platform::json::Json& value);

}  // namespace tarquen::parts::manifest

namespace tarquen::platform::json {

// Each specialization gives the record's name and its field descriptors; the key strings here, not
// the member names, are what the JSON must contain.
template <>
struct RecordTraits<parts::manifest::DeploymentManifestProgram> {
  using T = parts::manifest::DeploymentManifestProgram;
  static constexpr std::string_view name = "DeploymentManifestProgram";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), optional("bundleUrl", &T::bundle_url),
      required("imageName", &T::image_name), defaulted("environmentVariables", &T::environment_variables));
};

template <>
struct RecordTraits<parts::manifest::DeploymentManifestRegistry> {
  using T = parts::manifest::DeploymentManifestRegistry;
  static constexpr std::string_view name = "DeploymentManifestRegistry";
  static constexpr auto fields = std::make_tuple(
      required("host", &T::host), required("username", &T::username), required("password", &T::password));
};

template <>
struct RecordTraits<parts::manifest::ExternalContainerImageCredentials> {
  using T = parts::manifest::ExternalContainerImageCredentials;
  static constexpr std::string_view name = "ExternalContainerImageCredentials";
  static constexpr auto fields =
      std::make_tuple(optional("username", &T::username), optional("accessToken", &T::access_token),
                      optional("awsAccountId", &T::aws_account_id), optional("region", &T::region),
                      optional("awsAccessKeyId", &T::aws_access_key_id),
                      optional("awsSecretAccessKey", &T::aws_secret_access_key),
                      optional("clientId", &T::client_id), optional("clientSecret", &T::client_secret));
};

template <>
struct RecordTraits<parts::manifest::ExternalContainerImageSource> {
  using T = parts::manifest::ExternalContainerImageSource;
  static constexpr std::string_view name = "ExternalContainerImageSource";
  static constexpr auto fields = std::make_tuple(
      required("provider", &T::provider), required("registryHost", &T::registry_host),
      required("repositoryPath", &T::repository_path), required("imageTag", &T::image_tag),
      required("imageReference", &T::image_reference), optional("credentials", &T::credentials));
};

template <>
struct RecordTraits<parts::manifest::DeploymentManifestAccessibility> {
  using T = parts::manifest::DeploymentManifestAccessibility;
  static constexpr std::string_view name = "DeploymentManifestAccessibility";
  static constexpr auto fields = std::make_tuple(
      required("isVisibleOnDeviceAppScreen", &T::is_visible_on_device_app_screen),
      optional("deviceScreenAppUrl", &T::device_screen_app_url), optional("appIcon", &T::app_icon));
};

// Placed after the traits of every record it nests.
template <>
struct RecordTraits<parts::manifest::DeploymentManifest> {
  using T = parts::manifest::DeploymentManifest;
  static constexpr std::string_view name = "DeploymentManifest";
  static constexpr auto fields = std::make_tuple(
      optional("deploymentType", &T::deployment_type), required("deviceName", &T::device_name),
      required("buildId", &T::build_id), optional("registry", &T::registry), required("program", &T::program),
      optional("imageSource", &T::image_source), required("accessibility", &T::accessibility));
};

}  // namespace tarquen::platform::json
