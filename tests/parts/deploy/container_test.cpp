/*
 * Checks the JSON and text the container module builds for the engine: the host config, the app
 * labels, the create request body and the deployment banner line. Each test calls the module's
 * builders directly and compares their output with exact expected values, so any change in key
 * names, omitted fields or formatting shows up here.
 */
#include "parts/deploy/container.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarquen::parts::deploy::container {
namespace {

using nlohmann::json;

// Fixes build id, program id and name so that only the accessibility differs between cases; "My
// App" is the appName every label case expects.
manifest::DeploymentManifest manifest_with(manifest::DeploymentManifestAccessibility accessibility) {
  manifest::DeploymentManifest m;
  m.build_id = "b-1";
  m.program.id = "p1";
  m.program.name = "My App";
  m.accessibility = std::move(accessibility);
  return m;
}

// With no binds, the host config serializes to exactly these three keys, with no "Binds" key;
// given binds appear verbatim under "Binds".
TEST(ContainerConfig, HostConfigCarriesBindsOnlyWhenGiven) {
  EXPECT_EQ(to_json(build_host_config(std::nullopt)),
            json::parse(R"({"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},)"
                        R"("Privileged":true})"));
  EXPECT_EQ(to_json(build_host_config(
                std::vector<std::string>{"/opt/tarquen/programs/p1:/usr/src/app:rw"}))["Binds"],
            json::array({"/opt/tarquen/programs/p1:/usr/src/app:rw"}));
}

// Absent url or icon texts become the literal "none", while empty strings pass through as "", so
// nullopt and "" stay distinct.
TEST(ContainerConfig, LabelsWriteNoneOnlyForAbsentTexts) {
  struct Case {
    manifest::DeploymentManifestAccessibility accessibility;
    ContainerLabels labels;
  };
  const Case cases[] = {
      {{false, std::nullopt, std::nullopt},
       {{"kvl.app.isVisible", "false"},
        {"kvl.app.appUrl", "none"},
        {"kvl.app.appIcon", "none"},
        {"kvl.app.appName", "My App"}}},
      {{true, "", ""},
       {{"kvl.app.isVisible", "true"},
        {"kvl.app.appUrl", ""},
        {"kvl.app.appIcon", ""},
        {"kvl.app.appName", "My App"}}},
      {{true, "http://localhost:3000", "icon.png"},
       {{"kvl.app.isVisible", "true"},
        {"kvl.app.appUrl", "http://localhost:3000"},
        {"kvl.app.appIcon", "icon.png"},
        {"kvl.app.appName", "My App"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_container_labels(manifest_with(c.accessibility)), c.labels);
}

// An empty environment and a missing command leave "Env" and "Cmd" out of the body entirely.
TEST(ContainerConfig, CreateBodyLeavesOutAnEmptyEnvironmentAndAMissingCommand) {
  auto m = manifest_with({true, std::nullopt, std::nullopt});
  const auto labels = build_container_labels(m);
  const auto host = build_host_config(std::nullopt);

  const json bare = container_create_body("reg/app:1", container_environment(m), std::nullopt, labels, host);
  EXPECT_EQ(bare, (json{{"Image", "reg/app:1"}, {"Labels", labels}, {"HostConfig", to_json(host)}}));

  // Each entry is joined as KEY=VALUE with the value untouched, so "x=y" gives "B=x=y" and an
  // empty value gives "EMPTY=".
  m.program.environment_variables = {{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}};
  const json full = container_create_body("reg/app:1", container_environment(m),
                                          std::vector<std::string>{"chrt", "-r"}, labels, host);
  EXPECT_EQ(full["Env"], json::array({"A=1", "B=x=y", "EMPTY="}));
  EXPECT_EQ(full["Cmd"], json::array({"chrt", "-r"}));
}

TEST(ContainerConfig, BannerTimeHasTheFractionDigitsItNeeds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{2};
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  // A whole second has no fraction; otherwise the digits come in 3, 6 or 9, as many as the value
  // needs.
  const Case cases[] = {
      {base, "2025-03-01T08:15:02+00:00"},
      {base + milliseconds{500}, "2025-03-01T08:15:02.500+00:00"},
      {base + microseconds{1}, "2025-03-01T08:15:02.000001+00:00"},
      {base + nanoseconds{123456789}, "2025-03-01T08:15:02.123456789+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deployment_banner("b-7", c.time),
              std::string(c.text) + " ########### Deployment ID b-7 Deployed #############");
  }
}

}  // namespace
}  // namespace tarquen::parts::deploy::container
