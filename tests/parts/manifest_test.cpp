/*
 * Exercises read_deployment_manifest, which turns a parsed JSON value into a DeploymentManifest or
 * an error message. Each test starts from the object built by minimal(), edits a copy in place and
 * reads it through the one-line read wrapper, so every case isolates a single change. The accepted
 * and rejected tables check either result fields or a fragment of the error text. Further tests
 * cover top-level values that are not records, the positional array form whose elements follow the
 * field declaration order, its length checks, and input text that repeats a key.
 */
#include "parts/manifest.hpp"

#include <gtest/gtest.h>

namespace tarquen::parts::manifest {
namespace {

using platform::json::Json;

// The smallest manifest the reader accepts.
Json minimal() {
  // It holds deviceName, buildId, program with id, name and imageName, and accessibility with only
  // the visibility flag; several rejected cases below remove one of these to show it is required.
  return Json::parse(R"({
    "deviceName": "edge-7", "buildId": "b-1",
    "program": {"id": "p-1", "name": "App", "imageName": "team/app:1"},
    "accessibility": {"isVisibleOnDeviceAppScreen": true}
  })");
}

// The result is falsy on failure and then carries error_message(), which every assertion below
// streams out to explain a failure.
Result<DeploymentManifest> read(const Json& value) { return read_deployment_manifest(value); }

TEST(DeploymentManifestReader, MinimalManifestHasEveryOptionalFieldAbsent) {
  auto manifest = read(minimal());
  ASSERT_TRUE(manifest) << manifest.error_message();
  EXPECT_EQ(manifest->device_name, "edge-7");
  EXPECT_EQ(manifest->build_id, "b-1");
  EXPECT_FALSE(manifest->deployment_type);
  EXPECT_FALSE(manifest->registry);
  EXPECT_FALSE(manifest->image_source);
  EXPECT_FALSE(manifest->program.bundle_url);
  // A missing environment object reads as an empty map, while the other optional members read as
  // absent.
  EXPECT_TRUE(manifest->program.environment_variables.empty());
  EXPECT_TRUE(manifest->accessibility.is_visible_on_device_app_screen);
  EXPECT_FALSE(manifest->accessibility.device_screen_app_url);
  EXPECT_FALSE(manifest->accessibility.app_icon);
  // With no deploymentType at all, the manifest is not an external container image.
  EXPECT_FALSE(manifest->is_external_container_image());
}

TEST(DeploymentManifestReader, FullExternalImageManifest) {
  Json value = minimal();
  // Only this exact lowercase spelling counts, as the letter-case case in AcceptedVariations
  // shows.
  value["deploymentType"] = "external-container-image";
  // An empty string value is kept as a real entry, not dropped.
  value["program"]["environmentVariables"] = {{"A", "1"}, {"B", ""}};
  value["program"]["bundleUrl"] = "https://bundles.example/p.zip";
  // The trailing slash on the host is kept as given, as the equality below confirms.
  value["registry"] = {{"host", "reg.example/"}, {"username", "u"}, {"password", "p"}};
  // The unknown credentials key, holding a nested object and array, is skipped instead of failing
  // the read.
  value["imageSource"] =
      Json::parse(R"({"provider": "amazon-ecr", "registryHost": "1.dkr.ecr.eu-west-1.amazonaws.com",
      "repositoryPath": "team/app", "imageTag": "1", "imageReference": "1.dkr.ecr.eu-west-1.amazonaws.com/team/app:1",
      "credentials": {"awsAccountId": "1", "region": "eu-west-1", "awsAccessKeyId": "AK", "awsSecretAccessKey": "SK",
                      "unknown": {"deep": [1]}}})");
  value["accessibility"]["deviceScreenAppUrl"] = "http://localhost:8080";
  value["accessibility"]["appIcon"] = "icon.png";
  auto manifest = read(value);
  ASSERT_TRUE(manifest) << manifest.error_message();
  EXPECT_TRUE(manifest->is_external_container_image());
  EXPECT_EQ(manifest->program.environment_variables,
            (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(manifest->registry, (DeploymentManifestRegistry{"reg.example/", "u", "p"}));
  // Both the optional image source and its optional credentials must be present before they are
  // dereferenced below.
  ASSERT_TRUE(manifest->image_source && manifest->image_source->credentials);
  const auto& creds = *manifest->image_source->credentials;
  EXPECT_EQ(creds.aws_account_id, "1");
  EXPECT_EQ(creds.region, "eu-west-1");
  EXPECT_EQ(creds.aws_access_key_id, "AK");
  EXPECT_EQ(creds.aws_secret_access_key, "SK");
  // Credential fields absent from the JSON stay empty optionals; only the four fields given above
  // are filled.
  EXPECT_FALSE(creds.username);
  EXPECT_FALSE(creds.client_id);
  EXPECT_EQ(manifest->image_source->image_reference, "1.dkr.ecr.eu-west-1.amazonaws.com/team/app:1");
  EXPECT_EQ(manifest->accessibility.app_icon, "icon.png");
}

TEST(DeploymentManifestReader, AcceptedVariations) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::function<void(const DeploymentManifest&)> check;
  };
  // Each case edits a fresh minimal manifest and checks a single aspect of the result.
  const Case cases[] = {
      {"deploymentType in another letter case is the legacy path",
       [](Json& v) { v["deploymentType"] = "External-Container-Image"; },
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.is_external_container_image()); }},
      {"null deploymentType", [](Json& v) { v["deploymentType"] = nullptr; },
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.deployment_type); }},
      {"empty environment", [](Json& v) { v["program"]["environmentVariables"] = Json::object(); },
       [](const DeploymentManifest& m) { EXPECT_TRUE(m.program.environment_variables.empty()); }},
      {"null registry and imageSource",
       [](Json& v) {
         // An explicit null for an optional record reads as absent, the same as leaving the key
         // out.
         v["registry"] = nullptr;
         v["imageSource"] = nullptr;
       },
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.registry || m.image_source); }},
      {"unknown keys at every level",
       [](Json& v) {
         // Unknown keys are ignored at the top level, inside program and inside accessibility
         // alike.
         v["zzz"] = Json::array({1, "x"});
         v["program"]["extra"] = nullptr;
         v["accessibility"]["more"] = {{"a", 1}};
       },
       [](const DeploymentManifest& m) { EXPECT_EQ(m.program.id, "p-1"); }},
      {"empty credentials object",
       [](Json& v) {
         // Every credentials field may be left out of an object form.
         v["imageSource"] = Json::parse(R"({"provider":"custom","registryHost":"h","repositoryPath":"r",
             "imageTag":"t","imageReference":"h/r:t","credentials":{}})");
       },
       [](const DeploymentManifest& m) {
         // Comparing the optional with a default-built record also needs it to be engaged, so this
         // rules out an absent credentials value.
         EXPECT_EQ(m.image_source->credentials, ExternalContainerImageCredentials{});
       }},
      {"null optional texts", [](Json& v) { v["accessibility"]["appIcon"] = nullptr; },
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.accessibility.app_icon); }},
  };
  // A new copy per case keeps one case's edits from leaking into the next.
  for (const auto& c : cases) {
    Json value = minimal();
    c.change(value);
    auto manifest = read(value);
    // The ASSERT ends the whole test at the first failing case; the case name in the message says
    // which one it was.
    ASSERT_TRUE(manifest) << c.name << ": " << manifest.error_message();
    c.check(*manifest);
  }
}

TEST(DeploymentManifestReader, RejectedVariations) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error_part;
  };
  // Each fragment follows the reader's error wording: "invalid type" with the offending value,
  // "missing field" with its JSON name, or the record name with its field count for arrays.
  const Case cases[] = {
      {"buildId as a number", [](Json& v) { v["buildId"] = 42; }, "invalid type: integer `42`"},
      {"visibility as a string", [](Json& v) { v["accessibility"]["isVisibleOnDeviceAppScreen"] = "true"; },
       "invalid type: string \"true\""},
      {"null environment", [](Json& v) { v["program"]["environmentVariables"] = nullptr; },
       "invalid type: null"},
      {"numeric environment value",
       [](Json& v) {
         // Environment values must be strings; and unlike registry or imageSource,
         // environmentVariables refuses null, as the case above shows.
         v["program"]["environmentVariables"] = {{"A", 1}};
       },
       "invalid type: integer `1`"},
      {"missing deviceName", [](Json& v) { v.erase("deviceName"); }, "missing field `deviceName`"},
      {"missing program id", [](Json& v) { v["program"].erase("id"); }, "missing field `id`"},
      {"missing visibility", [](Json& v) { v["accessibility"].erase("isVisibleOnDeviceAppScreen"); },
       "missing field `isVisibleOnDeviceAppScreen`"},
      {"imageSource without imageReference",
       [](Json& v) {
         // Four source fields are present and imageReference is left out, so the error names that
         // field.
         v["imageSource"] = {
             {"provider", "custom"}, {"registryHost", "h"}, {"repositoryPath", "r"}, {"imageTag", "t"}};
       },
       "missing field `imageReference`"},
      {"registry as a string", [](Json& v) { v["registry"] = "reg"; }, "struct DeploymentManifestRegistry"},
      {"registry array of two",
       [](Json& v) {
         // A record may also be given as an array in declaration order; two elements fall short of
         // the registry's three fields.
         v["registry"] = {"h", "u"};
       },
       "struct DeploymentManifestRegistry with 3 elements"},
      {"registry array of four",
       [](Json& v) {
         // An extra element is refused too, with different wording from a short array.
         v["registry"] = {"h", "u", "p", "x"};
       },
       "fewer elements in array"},
      {"credentials as a number",
       [](Json& v) {
         v["imageSource"] = {{"provider", "custom"}, {"registryHost", "h"},   {"repositoryPath", "r"},
                             {"imageTag", "t"},      {"imageReference", "i"}, {"credentials", 5}};
       },
       "struct ExternalContainerImageCredentials"},
      {"credentials array too short",
       [](Json& v) {
         // Here the whole image source is an array, and credentials is a two-element array against
         // eight fields; it is refused even though every credentials field may be omitted from an
         // object.
         v["imageSource"] = {"custom", "h", "r", "t", "i", Json::array({"u", "t"})};
       },
       "struct ExternalContainerImageCredentials with 8 elements"},
      {"imageSource array too short",
       [](Json& v) {
         // Four elements against six: the fifth, imageReference, is required.
         v["imageSource"] = {"custom", "h", "r", "t"};
       },
       "struct ExternalContainerImageSource with 6 elements"},
      {"accessibility array too short", [](Json& v) { v["accessibility"] = {true}; },
       "struct DeploymentManifestAccessibility with 3 elements"},
      {"program array too short",
       [](Json& v) {
         // The null fills the optional third field, bundleUrl, but the array stops before the
         // required imageName.
         v["program"] = {"p", "n", nullptr};
       },
       "struct DeploymentManifestProgram with 5 elements"},
  };
  // Each case again starts from its own copy of the minimal manifest.
  for (const auto& c : cases) {
    Json value = minimal();
    c.change(value);
    auto manifest = read(value);
    ASSERT_FALSE(manifest) << c.name;
    EXPECT_NE(manifest.error_message().find(c.error_part), std::string::npos)
        << c.name << ": " << manifest.error_message();
  }
}

// Top-level values that are neither object nor array are refused with an error naming the top
// record.
TEST(DeploymentManifestReader, NonRecordValuesNameTheRecord) {
  // A null top-level value is refused as well; it is not read as an absent manifest.
  for (const Json& value : {Json(nullptr), Json(true), Json(3), Json("manifest")}) {
    auto manifest = read(value);
    ASSERT_FALSE(manifest);
    EXPECT_NE(manifest.error_message().find("struct DeploymentManifest"), std::string::npos)
        << manifest.error_message();
  }
}

TEST(DeploymentManifestReader, ArrayFormsInDeclarationOrder) {
  // Seven elements: program sits at position 4 and accessibility at position 6, and the optional
  // slots hold null.
  const Json whole = Json::parse(R"([null, "edge", "b-9", null,
      ["p", "n", null, "img"], null, [false, null, null]])");
  auto manifest = read(whole);
  ASSERT_TRUE(manifest) << manifest.error_message();
  // The four-element program array is accepted for a five-field record; the missing environment
  // comes out as an empty map.
  EXPECT_EQ(manifest->program, (DeploymentManifestProgram{"p", "n", std::nullopt, "img", {}}));
  EXPECT_FALSE(manifest->accessibility.is_visible_on_device_app_screen);

  // Dropping accessibility, a required field, leaves six elements against seven.
  auto too_short = read(Json::parse(R"([null, "edge", "b-9", null, ["p", "n", null, "img"], null])"));
  ASSERT_FALSE(too_short);
  EXPECT_NE(too_short.error_message().find("struct DeploymentManifest with 7 elements"), std::string::npos)
      << too_short.error_message();
  // An eighth element is refused with the same wording as an overlong registry array.
  auto too_long =
      read(Json::parse(R"([null, "e", "b", null, ["p", "n", null, "i"], null, [true, null, null], 1])"));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error_message().find("fewer elements in array"), std::string::npos);
}

TEST(DeploymentManifestReader, RepeatedKeysInTheAdvisoryTextKeepTheLastValue) {
  // When the input text repeats a key, the value read is the last one given.
  const Json value = Json::parse(R"({"deviceName": "first", "deviceName": "second", "buildId": "b",
      "program": {"id": "p", "name": "n", "imageName": "i"},
      "accessibility": {"isVisibleOnDeviceAppScreen": true}})");
  auto manifest = read(value);
  ASSERT_TRUE(manifest) << manifest.error_message();
  EXPECT_EQ(manifest->device_name, "second");
}

}  // namespace
}  // namespace tarquen::parts::manifest
