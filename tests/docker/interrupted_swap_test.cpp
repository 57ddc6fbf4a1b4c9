// The agent killed in the mandatory sleep of a redeployment on the real engine, with the programs directory
// on a disk of its own that has room for two and a half bundles, and what the program's next deployment or
// removal makes of what the kill left: the container runs the bundle in the program directory, and nothing
// of the program's bundles waits beside that directory.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "parts/cc/program_control.hpp"
#include "parts/deploy/deployment_world.hpp"
#include "support/harness_env.hpp"
#include "support/run_async.hpp"
#include "support/test_mount.hpp"
#include "support/varied_bytes.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::parts::deploy::service::testing {
namespace {

using ::testing::IsEmpty;

int shell(const std::string& command) { return std::system(command.c_str()); }

class InterruptedSwapOnTheEngine : public DeploymentPaths {
 protected:
  // The harness image with a command that keeps running, in the harness registry, so that every
  // deployment pulls it with the registry's credentials.
  static void SetUpTestSuite() {
    // The harness variables are copied once for the whole suite; an empty map means the harness is
    // not up, and setup stops here so that SetUp can fail every test with a hint.
    env_ = new std::map<std::string, std::string>(test::harness_env());
    if (env_->empty()) return;
    config_dir_ = new test::TempDir();
    // The process id in the tag, and in the base container name below, keeps concurrent runs on
    // one engine from sharing an image.
    image_ = new std::string(fmt::format("tarquen-swap-sleeper:{}", ::getpid()));
    const std::string base = fmt::format("tarquen-swap-base-{}", ::getpid());
    // Every docker command runs with DOCKER_CONFIG set to the temporary directory, so the registry
    // login below is stored there rather than in the user's docker configuration.
    const std::string docker = fmt::format("DOCKER_CONFIG={} docker", config_dir_->path().string());
    // The steps create a stopped container from the harness image without pulling it, commit it
    // with a `sleep 3600` command so that deployed containers keep running, drop the base
    // container, log in, and push the result under reference().
    const std::vector<std::string> steps{
        fmt::format("{} create --pull=never --name {} {} >/dev/null", docker, base,
                    env_->at("TARQUEN_TEST_IMAGE")),
        fmt::format("{} commit --change 'CMD [\"sleep\",\"3600\"]' {} {} >/dev/null", docker, base,
                    reference()),
        fmt::format("{} rm {} >/dev/null", docker, base),
        fmt::format("echo '{}' | {} login -u {} --password-stdin {} >/dev/null 2>&1",
                    env_->at("TARQUEN_TEST_REGISTRY_PASSWORD"), docker,
                    env_->at("TARQUEN_TEST_REGISTRY_USER"), env_->at("TARQUEN_TEST_REGISTRY")),
        fmt::format("{} push {} >/dev/null", docker, reference()),
    };
    // Steps run in order, and the first non-zero exit stops the rest; the failed command is kept
    // in setup_error_ for SetUp to report.
    for (const auto& step : steps) {
      if (shell(step) != 0) {
        setup_error_ = new std::string("failed: " + step);
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    // image_ is set only once the harness variables were found, so without them no local image
    // removal is tried.
    if (image_ != nullptr) shell(fmt::format("docker rmi {} >/dev/null 2>&1", reference()));
    delete image_;
    delete config_dir_;
    delete env_;
    delete setup_error_;
  }

  // For example, registry "localhost:5000" and process 4242 give
  // "localhost:5000/tarquen-swap-sleeper:4242".
  static std::string reference() { return env_->at("TARQUEN_TEST_REGISTRY") + "/" + *image_; }

  void SetUp() override {
    ASSERT_FALSE(env_->empty())
        << "TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`";
    // The message after an ASSERT is only evaluated when the check fails, so *setup_error_ is
    // dereferenced only when the pointer is non-null.
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    client_ = platform::docker::shared_client(env_->at("TARQUEN_DOCKER_SOCKET"));
    settings_.docker_socket = env_->at("TARQUEN_DOCKER_SOCKET");
    settings_.bundle.proc_root = "/proc";
    world_.cloud.route("GET", kProgramsPath, test::ScriptedReply::json(200, R"({"programs":[]})"));
    world_.grant({});
  }

  // Every container id used by any case is force-removed with its volumes, including those left by
  // a case whose assertions stopped it early.
  void TearDown() override {
    for (const auto& id : programs_) {
      (void)test::run_async(client_->remove_container(id, {.force = true, .v = true, .link = false}));
    }
  }

  // A non-empty password replaces the registry password, so passing "wrong" makes the deployment
  // fail when it pulls the image.
  manifest::DeploymentManifest sleeper(const std::string& id, const std::string& password = {}) const {
    auto m = legacy(id);
    m.registry = manifest::DeploymentManifestRegistry{
        env_->at("TARQUEN_TEST_REGISTRY"), env_->at("TARQUEN_TEST_REGISTRY_USER"),
        password.empty() ? env_->at("TARQUEN_TEST_REGISTRY_PASSWORD") : password};
    m.program.image_name = *image_;
    return m;
  }

  void serve(const std::string& hello) {
    // The 804 KiB data file dominates the bundle size, and it is what the tmpfs size in the test
    // is measured against.
    const auto zip = test::make_zip({test::ZipEntry::file("hello.txt", hello),
                                     test::ZipEntry::file("data.bin", test::varied_bytes(804 * 1024))});
    world_.cloud.route("GET", kBundlePath, test::ScriptedReply{200, {}, {}, zip});
  }

  // A null json means the engine returned nothing for the id, which the removal case treats as the
  // container being gone.
  nlohmann::json inspect(const std::string& id) const {
    auto inspected = test::run_async(client_->inspect_container(id));
    return inspected ? *inspected : nlohmann::json();
  }

  // The bundle mount as the running container's process sees it.
  fs::path seen_by(const nlohmann::json& container) const {
    return fs::path("/proc") / std::to_string(container["State"]["Pid"].get<int>()) / "root/usr/src/app";
  }

  static inline std::map<std::string, std::string>* env_ = nullptr;
  static inline test::TempDir* config_dir_ = nullptr;
  static inline std::string* image_ = nullptr;
  static inline std::string* setup_error_ = nullptr;

  std::shared_ptr<platform::docker::DockerClient> client_;
  // Grows by one id per case, and its size is the suffix of the next id, so every case deploys
  // under a fresh name.
  std::vector<std::string> programs_;
};

TEST_F(InterruptedSwapOnTheEngine, WhatTheNextDeploymentOrRemovalMakesOfAKillInTheWait) {
  enum class Then { GoodDeployment, PullFails, Removal };
  struct Case {
    const char* name;
    int kills;
    Then then;
  };
  const Case cases[] = {
      {"killed, then a good deployment", 1, Then::GoodDeployment},
      {"killed, then a deployment failing at its pull", 1, Then::PullFails},
      {"killed three times in a row, then a good deployment", 3, Then::GoodDeployment},
      {"killed, then removed", 1, Then::Removal},
  };
  const fs::path programs = world_.dir / "programs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With process 4242, the third case gets "tarquen-swap-4242-2".
    const std::string id = fmt::format("tarquen-swap-{}-{}", ::getpid(), programs_.size());
    programs_.push_back(id);
    test::TestMount disk;
    // 2010 * 1024 is 2.5 times the 804 * 1024 data file, so the disk holds two bundles with room
    // to spare but not three. The case is skipped with the given reason when the mount is refused.
    if (auto refused = disk.tmpfs(2010 * 1024, programs); !refused.empty()) GTEST_SKIP() << refused;
    // Two deployments leave a running container whose mounted bundle is v2, so the kill interrupts
    // a real swap instead of a first install.
    for (const char* version : {"v1\n", "v2\n"}) {
      serve(version);
      deploy(sleeper(id));
    }
    const auto old_container = inspect(id);
    ASSERT_FALSE(old_container.is_null()) << world_.log.messages();
    ASSERT_EQ(old_container["State"]["Status"], "running");
    ASSERT_EQ(test::read_file(seen_by(old_container) / "hello.txt"), "v2\n");

    serve("killed\n");
    // Several kills in a row check that leftovers from one interrupted swap do not pile up on the
    // small disk or block the next.
    for (int kill = 0; kill < c.kills; ++kill) {
      ASSERT_TRUE(deploy_killed_in_the_wait(sleeper(id))) << world_.log.messages();
    }
    // The kill must not touch what the still-running old container sees.
    EXPECT_EQ(test::read_file(seen_by(old_container) / "hello.txt"), "v2\n");

    // Only requests made after this point are counted, so the outcome counts below ignore the
    // earlier deployments.
    const std::size_t from = world_.cloud.requests().size();
    switch (c.then) {
      case Then::GoodDeployment: {
        serve("next\n");
        deploy(sleeper(id));
        EXPECT_EQ(count(kCompleted, from), 1u) << world_.log.messages();
        const auto container = inspect(id);
        ASSERT_FALSE(container.is_null()) << world_.log.messages();
        ASSERT_EQ(container["State"]["Status"], "running");
        // A good deployment replaces the container, and both the new container and the program
        // directory hold the new bundle.
        EXPECT_NE(container["Id"], old_container["Id"]);
        EXPECT_EQ(test::read_file(seen_by(container) / "hello.txt"), "next\n");
        EXPECT_EQ(test::read_file(programs / id / "hello.txt"), "next\n");
        break;
      }
      case Then::PullFails: {
        deploy(sleeper(id, "wrong"));
        EXPECT_EQ(count(kFailed, from), 1u) << world_.log.messages();
        const auto container = inspect(id);
        EXPECT_EQ(container["Id"], old_container["Id"]);
        EXPECT_EQ(container["State"]["Status"], "running");
        EXPECT_EQ(test::read_file(seen_by(container) / "hello.txt"), "v2\n");
        EXPECT_EQ(test::read_file(programs / id / "hello.txt"), "v2\n");
        // After a failed pull the program directory must still be the very directory mounted into
        // the old container, not a copy.
        EXPECT_TRUE(fs::equivalent(programs / id, seen_by(container)));
        break;
      }
      case Then::Removal: {
        // The removal handler receives the same socket, docker and bundle settings the deployments
        // used.
        cc::program_control::ProgramControlSettings control;
        control.docker_socket = settings_.docker_socket;
        control.docker = settings_.docker;
        control.bundle = settings_.bundle;
        world_.run(cc::program_control::handle_remove_program_message({{"programId", id}},
                                                                      world_.program_logs_current, control));
        EXPECT_TRUE(inspect(id).is_null());
        break;
      }
    }
    // Whatever the following step was, nothing of the program's bundles may be left beside its
    // directory.
    EXPECT_THAT(beside({id}), IsEmpty());
    (void)test::run_async(client_->remove_container(id, {.force = true, .v = true, .link = false}));
  }
}

}  // namespace
}  // namespace tarquen::parts::deploy::service::testing
