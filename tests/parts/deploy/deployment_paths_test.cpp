// Whole deployments against a stand-in engine and the fake cloud: the paths whose outcome the engine
// does not decide, and the engine's refusals, as the cloud sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parts/deploy/deployment_world.hpp"
#include "support/test_mount.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::parts::deploy::service::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::Eq;

TEST_F(DeploymentPaths, Table) {
  using Logs = std::vector<std::pair<std::string, std::string>>;
  const auto info = [](std::string text) { return std::pair<std::string, std::string>("info", text); };
  const auto error = [](std::string text) { return std::pair<std::string, std::string>("error", text); };
  const std::string starting = "Starting container c0ffee on device.";
  const std::string created = test::FakeUnixSocket::reply(201, R"({"Id":"c0ffee","Warnings":[]})");
  const std::string conflict = "Conflict. The container name \"/p1\" is already in use";
  struct Case {
    const char* name;
    std::string program_id = "p1";
    std::optional<test::ScriptedReply> programs;
    bool bundle_404 = false;
    bool unknown_channel_kind = false;
    std::map<std::string, std::string> engine;
    Logs logs;
    std::size_t failed = 0;
    std::size_t completed = 0;
    std::string device_log;  // a line the device log must hold
    bool device_name_stored = true;
    bool engine_asked = true;
  };
  const std::vector<Case> cases{
      {.name = "the device programs cannot be fetched",
       .programs = test::ScriptedReply::text(500, "down"),
       .device_log = "ERROR: Could not get device programs.",
       .device_name_stored = false,
       .engine_asked = false},
      {.name = "a failed channel update is logged and the deployment goes on",
       .unknown_channel_kind = true,
       .engine = {{"POST /v1.41/containers/create", created}},
       .logs = {info(kReceived), info(kPulling), info(kStopping), info(starting), info("Done.")},
       .completed = 1,
       .device_log = "ERROR: Unable to update managed channels: "},
      {.name = "the bundle and the pull fail together: only the bundle is reported",
       .bundle_404 = true,
       .engine = {{"POST /v1.41/images/create", engine_error(500, "pull access denied")}},
       .logs = {info(kReceived), info(kPulling),
                error("Deployment failed. Could not perform un-bundle step successfully.")},
       .failed = 1},
      {.name = "the engine refuses the create",
       .engine = {{"POST /v1.41/containers/create", engine_error(409, conflict)}},
       .logs = {info(kReceived), info(kPulling), info(kStopping),
                error("Deployment failed. Docker responded with status code 409: " + conflict)},
       .failed = 1,
       .device_log = "ERROR: Failed to create container: Docker responded with status code 409: " + conflict},
      {.name = "the engine refuses the start",
       .engine = {{"POST /v1.41/containers/create", created},
                  {"POST /v1.41/containers/c0ffee/start", engine_error(500, "no chrt")},
                  {"POST /v1.41/containers/p1/start", engine_error(500, "no chrt")}},
       .logs = {info(kReceived), info(kPulling), info(kStopping), info(starting),
                error("Deployment failed. Docker responded with status code 500: no chrt")},
       .failed = 1,
       .device_log = "ERROR: Failed to start container: Docker responded with status code 500: no chrt"},
      {.name = "the old container went before the engine got to remove it",
       .engine = {{"GET /v1.41/containers/json", kOldContainerListed},
                  {"DELETE /v1.41/containers/p1", engine_error(404, "No such container: p1")},
                  {"POST /v1.41/containers/create", created}},
       .logs = {info(kReceived), info(kPulling), info(kStopping), info(starting), info("Done.")},
       .completed = 1},
      {.name = "an unsafe program id still gets the first line first",
       .program_id = "../p1",
       .logs = {info(kReceived), error("Deployment failed. The program id is not valid.")},
       .failed = 1,
       .device_name_stored = false,
       .engine_asked = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = world_.cloud.requests().size();
    world_.log.clear();
    world_.cloud.route("GET", kProgramsPath,
                       c.programs.value_or(test::ScriptedReply::json(200, R"({"programs":[]})")));
    world_.cloud.route(
        "GET", kBundlePath,
        c.bundle_404 ? test::ScriptedReply::text(404, "gone")
                     : test::ScriptedReply{200, {}, {}, test::make_zip({test::ZipEntry::file("f", "x")})});
    world_.grant({});
    if (c.unknown_channel_kind) world_.grant({{"wss://127.0.0.1:1/x", "mystery", "mystery-kind", "p1"}});
    engine_.set(c.engine);
    const std::size_t engine_requests = engine_.requests().size();
    fs::remove(world_.config_path);
    world_.dir.write("default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");

    deploy(c.program_id);

    EXPECT_THAT(build_logs(from), ElementsAreArray(c.logs));
    EXPECT_EQ(count(kFailed, from), c.failed);
    EXPECT_EQ(count(kCompleted, from), c.completed);
    if (!c.device_log.empty()) {
      EXPECT_TRUE(world_.log.contains(c.device_log)) << world_.log.messages();
    }
    EXPECT_EQ(config::AgentConfig(world_.config_path).get_device_name().has_value(), c.device_name_stored);
    EXPECT_EQ(engine_.requests().size() > engine_requests, c.engine_asked);
  }
}

// When the engine cannot remove the old container, that container keeps its bind mount of the program's
// directory: its files, and what the program wrote among them, stay as they were under the directory's
// name, the new bundle goes, and the build fails with the engine's words before any new container is made.
TEST_F(DeploymentPaths, AFailedRemovalOfTheOldContainerLeavesItsFiles) {
  const std::string refusal = "driver \"overlay2\" failed to remove root filesystem: operation not permitted";
  struct Case {
    const char* name;
    bool exchange;
  };
  const Case cases[] = {{"the names are exchanged", true},
                        {"the file system cannot exchange two names", false}};
  world_.dir.write("programs/p1/hello.txt", "old bundle\n");
  world_.dir.write("programs/p1/data/state.bin", std::string("\0\xff", 2) + " written by the program");
  const auto before = tree(world_.dir / "programs");
  world_.cloud.route("GET", kProgramsPath, test::ScriptedReply::json(200, R"({"programs":[]})"));
  world_.cloud.route(
      "GET", kBundlePath,
      test::ScriptedReply{200, {}, {}, test::make_zip({test::ZipEntry::file("hello.txt", "new")})});
  world_.grant({});
  engine_.set({{"GET /v1.41/containers/json", kOldContainerListed},
               {"DELETE /v1.41/containers/p1", engine_error(500, refusal)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = world_.cloud.requests().size();
    if (!c.exchange) {
      settings_.bundle.rename = [](const std::string& from_path, const std::string& to, unsigned flags) {
        return (flags & RENAME_EXCHANGE) != 0 ? EINVAL : bundle::rename_path(from_path, to, flags);
      };
    }
    deploy();

    EXPECT_THAT(build_logs(from),
                ElementsAreArray(std::vector<std::pair<std::string, std::string>>{
                    {"info", kReceived},
                    {"info", kPulling},
                    {"info", kStopping},
                    {"error", "Deployment failed. Docker responded with status code 500: " + refusal}}));
    EXPECT_EQ(count(kFailed, from), 1u);
    EXPECT_EQ(count(kCompleted, from), 0u);
    EXPECT_EQ(tree(world_.dir / "programs"), before);
    for (const auto& request : engine_.requests()) {
      EXPECT_FALSE(request.starts_with("POST /v1.41/containers/create")) << request;
    }
  }
}

// The agent can die between the swap of a redeployment and the old container's removal (the mandatory
// sleep is in that window), and the old container then runs on, on the previous content, wherever the swap
// left it. The next deployment, failing at any step, never takes those files from it; the program's
// directory holds a whole bundle, the one the old container runs on whenever the engine can show it; and
// once the engine has removed the old container, nothing is left beside the program's directory.
TEST_F(DeploymentPaths, AnOldContainerKeepsItsFilesAfterTheAgentDiedBetweenTheSwapAndItsRemoval) {
  using Logs = std::vector<std::pair<std::string, std::string>>;
  const std::string refusal = "driver \"overlay2\" failed to remove root filesystem: device or resource busy";
  enum class Next { BundleMissing, PullFails, RemovalRefused };
  struct Case {
    const char* name;
    bool exchange;
    Next next;
    Logs logs;
  };
  const Logs bundle_missing{{"info", kReceived},
                            {"info", kPulling},
                            {"error", "Deployment failed. Could not perform un-bundle step successfully."}};
  const Logs pull_fails{{"info", kReceived},
                        {"info", kPulling},
                        {"error", "Deployment failed. Could not perform image pull step successfully."}};
  const Logs removal_refused{
      {"info", kReceived},
      {"info", kPulling},
      {"info", kStopping},
      {"error", "Deployment failed. Docker responded with status code 500: " + refusal}};
  const Case cases[] = {
      {"exchanged, then the bundle is missing", true, Next::BundleMissing, bundle_missing},
      {"exchanged, then the pull fails", true, Next::PullFails, pull_fails},
      {"exchanged, then the removal is refused", true, Next::RemovalRefused, removal_refused},
      {"moved aside, then the bundle is missing", false, Next::BundleMissing, bundle_missing},
      {"moved aside, then the pull fails", false, Next::PullFails, pull_fails},
      {"moved aside, then the removal is refused", false, Next::RemovalRefused, removal_refused},
  };
  const fs::path programs = world_.dir / "programs";
  const auto serve = [&](const std::string& hello) {
    world_.cloud.route(
        "GET", kBundlePath,
        test::ScriptedReply{200, {}, {}, test::make_zip({test::ZipEntry::file("hello.txt", hello)})});
  };
  const std::map<std::string, std::string> interrupted{{"p1/", ""}, {"p1/hello.txt", "interrupted\n"}};
  world_.cloud.route("GET", kProgramsPath, test::ScriptedReply::json(200, R"({"programs":[]})"));
  world_.grant({});
  // The engine can show what the old container runs on, or cannot be asked (and everything is kept).
  for (const bool engine_tells : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, the engine {}", c.name, engine_tells ? "tells" : "cannot tell"));
      fs::remove_all(programs);
      world_.dir.write("programs/p1/hello.txt", "old bundle\n");
      world_.dir.write("programs/p1/data/state.bin", std::string("\0\xff", 2) + " written by the program");
      const HeldDirectory old_container(programs / "p1");
      const auto before = tree(old_container.path());
      run_old_container_on(old_container);
      settings_.bundle.rename = [exchange = c.exchange](const std::string& from, const std::string& to,
                                                        unsigned flags) {
        return !exchange && (flags & RENAME_EXCHANGE) != 0 ? EINVAL : bundle::rename_path(from, to, flags);
      };

      // The redeployment the agent did not live through: its bundle put in place, the old container not
      // yet removed.
      serve("interrupted\n");
      const bundle::ZipManager zip_manager(settings_.bundle);
      ASSERT_TRUE(
          world_.run(zip_manager.download_and_extract_zip(world_.cloud.base_url() + kBundlePath, "p1")));
      auto installed = zip_manager.install_staged_bundle("p1");
      ASSERT_TRUE(installed);
      abandon(std::move(*installed));

      // The next one, after the agent started again, fails.
      std::size_t from = world_.cloud.requests().size();
      serve("next\n");
      if (c.next == Next::BundleMissing) {
        world_.cloud.route("GET", kBundlePath, test::ScriptedReply::text(404, "gone"));
      }
      std::map<std::string, std::string> engine{
          {"GET /v1.41/containers/json", kOldContainerListed},
          {"GET /v1.41/containers/p1/json", engine_tells ? kOldContainerRunning : engine_error(500, "busy")}};
      if (c.next == Next::PullFails)
        engine["POST /v1.41/images/create"] = engine_error(500, "pull access denied");
      if (c.next == Next::RemovalRefused) engine["DELETE /v1.41/containers/p1"] = engine_error(500, refusal);
      engine_.set(engine);
      deploy();

      EXPECT_THAT(build_logs(from), ElementsAreArray(c.logs));
      EXPECT_EQ(tree(old_container.path()), before);
      std::map<std::string, std::string> program;
      for (const auto& [name, content] : tree(programs)) {
        if (name.starts_with("p1/")) program[name] = content;
      }
      std::map<std::string, std::string> old_bundle;
      for (const auto& [name, content] : before) old_bundle["p1/" + name] = content;
      old_bundle["p1/"] = "";
      if (engine_tells) {
        // Any restart of the old container finds its own files under the program directory's name.
        EXPECT_EQ(program, old_bundle);
      } else {
        EXPECT_THAT(program, AnyOf(Eq(interrupted), Eq(old_bundle)));
      }

      // The engine removes the old container: what was kept for it goes with it.
      from = world_.cloud.requests().size();
      serve("last\n");
      engine_.set(replacing_the_old_container());
      deploy();
      EXPECT_EQ(count(kCompleted, from), 1u);
      EXPECT_EQ(tree(programs),
                (std::map<std::string, std::string>{{"p1/", ""}, {"p1/hello.txt", "last\n"}}));
    }
}

// A program directory on an overlay's lower layer cannot be renamed: the redeployment replaces its content
// in place once the old container is gone.
TEST_F(DeploymentPaths, ARedeploymentOntoAnOverlaysLowerLayerDirectory) {
  const test::TempDir root;
  root.write("lower/p1/hello.txt", "preinstalled\n");
  test::TestMount mount;
  const fs::path programs = root / "programs";
  if (auto refused = mount.overlay(root / "lower", root / "upper", root / "work", programs);
      !refused.empty()) {
    GTEST_SKIP() << refused;
  }
  settings_.bundle.programs_base = programs.string();
  world_.cloud.route("GET", kProgramsPath, test::ScriptedReply::json(200, R"({"programs":[]})"));
  world_.cloud.route(
      "GET", kBundlePath,
      test::ScriptedReply{200, {}, {}, test::make_zip({test::ZipEntry::file("app/main.txt", "deployed")})});
  world_.grant({});
  engine_.set(replacing_the_old_container());
  deploy();

  EXPECT_THAT(build_logs(0), ElementsAreArray(std::vector<std::pair<std::string, std::string>>{
                                 {"info", kReceived},
                                 {"info", kPulling},
                                 {"info", kStopping},
                                 {"info", "Starting container c0ffee on device."},
                                 {"info", "Done."}}));
  EXPECT_EQ(count(kCompleted, 0), 1u);
  EXPECT_EQ(tree(programs), (std::map<std::string, std::string>{
                                {"p1/", ""}, {"p1/app/", ""}, {"p1/app/main.txt", "deployed"}}));
}

}  // namespace
}  // namespace tarquen::parts::deploy::service::testing
