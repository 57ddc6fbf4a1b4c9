// Program ids come from the cloud and become directory, file and container names. Every entry point that
// turns an id into one of them must refuse a hostile id before it touches the file system, the engine or
// the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parts/cc/program_control.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/service.hpp"
#include "parts/log_positions.hpp"
#include "platform/async/mutex.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::parts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// These are the ids every entry point must refuse: a separator, an absolute path, the parent and
// current directory names, the empty id, an embedded NUL and overlong ids. The three-argument
// string constructor keeps the NUL that a plain literal would cut off. The last id is one past the
// longest accepted length, the boundary that TheLongestAcceptedIdStillWorks checks from the other
// side.
const std::vector<std::string>& hostile_ids() {
  static const std::vector<std::string> ids{
      // An absolute id names nothing real: should a guard ever give way, no system directory is at stake.
      "a/b",
      "/nonexistent/tarquen-victim",
      "../victim",
      "..",
      ".",
      "",
      std::string("p\0q", 3),
      std::string(300, 'a'),
      std::string(program_logs::kMaxProgramIdLength + 1, 'a'),
  };
  // It is built once on first call and returned by reference, so the loops never copy it.
  return ids;
}

// Every file and directory below `root`, by relative name.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  // recursive_directory_iterator throws when root does not exist, so callers pass only directories
  // the fixture created.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(item.path(), root).string());
  }
  // Sorting makes the result comparable with a fixed list whatever the iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// An engine that answers everything and records what it was asked, a cloud that serves a bundle and takes
// build logs, and the directories a deployment writes to.
class ProgramIdGuard : public ::testing::Test {
 protected:
  // The engine answers every request with success, so a refusal observed in the test cannot come
  // from an engine error.
  ProgramIdGuard()
      : engine_(dir_ / "docker.sock", [](const std::string& request) {
          if (request.starts_with("GET /version ")) {
            return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
          }
          if (request.find("/containers/json") != std::string::npos)
            return test::FakeUnixSocket::reply(200, "[]");
          return test::FakeUnixSocket::reply(200, "{}");
        }) {
    // programs must exist up front: entries() walks it, and the final listing expects it.
    fs::create_directories(dir_ / "programs");
    config_path_ = dir_.write("default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
    // The bundle route serves a valid one-file zip, so a download that got through would succeed
    // and leave files behind.
    cloud_.route("GET", "/bundle.zip",
                 test::ScriptedReply{200,
                                     {},
                                     {{"Content-Type", "application/zip"}},
                                     test::make_zip({test::ZipEntry::file("f.txt", "x")})});
    // These routes let a deployment report a failed build; fetched() leaves them out, so reporting
    // the refusal is allowed.
    for (const char* path :
         {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/failed"}) {
      cloud_.route("POST", path, test::ScriptedReply::json(200, "{}"));
    }
  }

  // This builds a legacy manifest, with a registry and a bundle URL and no deploymentType, around
  // the given id.
  manifest::DeploymentManifest manifest(const std::string& id) const {
    manifest::DeploymentManifest m;
    m.device_name = "edge-1";
    m.build_id = "build-1";
    m.registry = manifest::DeploymentManifestRegistry{"registry.test", "user", "pass"};
    m.program.id = id;
    m.program.name = "App";
    m.program.bundle_url = cloud_.base_url() + "/bundle.zip";
    m.program.image_name = "app:1";
    return m;
  }

  // Every socket, directory and URL points into the fixture's temp directory, fake engine or fake
  // cloud, so any side effect shows in the checks.
  deploy::service::DeploymentSettings deployment_settings() const {
    deploy::service::DeploymentSettings settings;
    settings.docker_socket = engine_.path().string();
    settings.docker.remove_wait = std::chrono::seconds(0);
    settings.docker.log_positions_dir = dir_ / "positions";
    settings.api.base_url = cloud_.base_url();
    settings.config_path = config_path_;
    settings.bundle.programs_base = (dir_ / "programs").string();
    settings.container.log_restart_wait = std::chrono::seconds(0);
    settings.container.banner_send_pause = std::chrono::seconds(0);
    settings.container.build_api.base_url = cloud_.base_url();
    return settings;
  }

  // No cloud URL is set: the program control handlers are given only the engine and local
  // directories.
  cc::program_control::ProgramControlSettings control_settings() const {
    cc::program_control::ProgramControlSettings settings;
    settings.docker_socket = engine_.path().string();
    settings.docker.remove_wait = std::chrono::seconds(0);
    settings.docker.log_positions_dir = dir_ / "positions";
    settings.bundle.programs_base = (dir_ / "programs").string();
    return settings;
  }

  // Targets the cloud was asked for, build logs left out.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests()) {
      // Build-log and status posts are excluded, so only fetches of real resources count.
      if (!request.target.starts_with("/agent/authenticated/builds/")) out.push_back(request.target);
    }
    return out;
  }

  // dir_ must be declared before engine_, because members are built in declaration order and
  // engine_'s socket path comes from dir_.
  test::TempDir dir_;
  test::FakeUnixSocket engine_;
  test::FakeCloud cloud_;
  fs::path config_path_;
};

TEST_F(ProgramIdGuard, EveryEntryPointRefusesAHostileIdBeforeTouchingAnything) {
  // Each call makes a new shared flag set to true, so no entry point sees a flag left by another.
  const auto flag = [] { return platform::make_shared_mutex<bool>(true); };
  struct EntryPoint {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const std::vector<EntryPoint> entry_points = {
      {"log positions",
       [&](const std::string& id) {
         // All four log-position functions are tried; update_log_position_now returns nothing, so
         // only its side effects are checked below.
         EXPECT_FALSE(program_logs::LogPositions::load(id, dir_ / "positions"));
         EXPECT_FALSE(program_logs::LogPositions{}.save(id, dir_ / "positions"));
         EXPECT_FALSE(program_logs::modify_log_positions(
             id, [](program_logs::LogPositions&) {}, dir_ / "positions"));
         program_logs::update_log_position_now(id, "2024-05-01T10:00:00Z", dir_ / "positions");
       }},
      {"bundle",
       [&](const std::string& id) {
         const deploy::bundle::ZipManager zips(deploy::bundle::BundleSettings{(dir_ / "programs").string()});
         EXPECT_FALSE(test::run_async(zips.download_and_extract_zip(cloud_.base_url() + "/bundle.zip", id)));
       }},
      {"container",
       [&](const std::string& id) {
         const auto m = manifest(id);
         // The result is ignored; only the absence of engine requests and files matters.
         test::run_async(deploy::container::create_and_start_container(
             platform::docker::shared_client(engine_.path().string()), m, "app:1", std::nullopt, {}, {},
             nullptr, flag()));
       }},
      {"deployment",
       [&](const std::string& id) {
         auto service = deploy::service::DeploymentService::create(deployment_settings());
         ASSERT_TRUE(service);
         test::run_async(service->deploy(manifest(id), nullptr, flag()));
       }},
      {"stop",
       [&](const std::string& id) {
         // The id reaches the handler inside the message's programId field, the same way a cloud
         // message delivers it.
         test::run_async(cc::program_control::handle_stop_program_message({{"programId", id}}, flag(),
                                                                          control_settings()));
       }},
      {"start",
       [&](const std::string& id) {
         test::run_async(cc::program_control::handle_start_program_message({{"programId", id}}, flag(),
                                                                           control_settings()));
       }},
      {"remove",
       [&](const std::string& id) {
         test::run_async(cc::program_control::handle_remove_program_message({{"programId", id}}, flag(),
                                                                            control_settings()));
       }},
  };
  // Every entry point is run with every hostile id, and all checks are repeated after each run.
  for (const auto& entry_point : entry_points) {
    for (const std::string& id : hostile_ids()) {
      // Dumping the id as JSON makes the NUL and very long ids readable in the trace.
      SCOPED_TRACE(std::string(entry_point.name) + " with " + nlohmann::json(id).dump());
      // A new capture per run, so the listing failure below shows only the log of this run.
      test::LogCapture log;
      entry_point.run(id);
      // gtest evaluates the streamed message only on failure, so front() is called only when the
      // list is non-empty.
      EXPECT_TRUE(engine_.requests().empty()) << engine_.requests().front();
      EXPECT_TRUE(fetched().empty()) << fetched().front();
      EXPECT_TRUE(entries(dir_ / "programs").empty());
      // The positions directory must not even be created.
      EXPECT_FALSE(fs::exists(dir_ / "positions"));
      // The temp directory must still hold only the config file, the fake socket and the empty
      // programs directory.
      EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"default.yml", "docker.sock", "programs"}))
          << log.text();
    }
  }
}

TEST_F(ProgramIdGuard, TheLongestAcceptedIdStillWorks) {
  const std::string id(program_logs::kMaxProgramIdLength, 'a');
  EXPECT_TRUE(program_logs::is_valid_program_id(id));
  // Saving at the boundary length writes a file named after the id with a .json suffix.
  ASSERT_TRUE(program_logs::LogPositions{}.save(id, dir_ / "positions"));
  EXPECT_TRUE(fs::exists(dir_ / "positions" / (id + ".json")));

  // The engine is asked about it, so the refusals above are not an engine that never answers.
  test::run_async(cc::program_control::handle_stop_program_message(
      {{"programId", id}}, platform::make_shared_mutex<bool>(true), control_settings()));
  ASSERT_FALSE(engine_.requests().empty());

  // A deployment with it reports the refusal for none of its steps.
  test::LogCapture log;
  auto service = deploy::service::DeploymentService::create(deployment_settings());
  ASSERT_TRUE(service);
  // Added here so a deployment that asks for the program list gets an answer.
  cloud_.route("GET", "/agent/authenticated/programs", test::ScriptedReply::json(200, R"({"programs":[]})"));
  test::run_async(service->deploy(manifest(id), nullptr, platform::make_shared_mutex<bool>(true)));
  // Fetching the bundle shows the id passed the check and the deployment went on to download.
  EXPECT_THAT(fetched(), ::testing::Contains("/bundle.zip"));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("not a valid program id")));
}

}  // namespace
}  // namespace tarquen::parts
