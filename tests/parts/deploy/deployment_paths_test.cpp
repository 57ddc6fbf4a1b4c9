// Whole deployments against a stand-in engine and the fake cloud: the paths whose outcome the engine
// does not decide, and the engine's refusals, as the cloud sees them.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_manager/channel_world.hpp"
#include "parts/deploy/service.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_mount.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::parts::deploy::service {
namespace {

namespace fs = std::filesystem;
using channel_manager::testing::ChannelWorld;
using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::Eq;

constexpr const char* kProgramsPath = "/agent/authenticated/programs";
constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";
constexpr const char* kBundlePath = "/bundle.zip";
const std::string kReceived = "Received deployment request. Agent version is 1.0.24.";
const std::string kPulling =
    "Pulling down image from Tarquen's servers. This may take some time depending on their size.";
const std::string kStopping = "Stopping existing program, if required.";

// Answers by the first request prefix that matches ("POST /v1.41/images/create", say); what matches
// none gets an empty success.
class FakeEngine {
 public:
  explicit FakeEngine(fs::path path)
      : socket_(std::move(path), [this](const std::string& request) { return answer(request); }) {}

  void set(std::map<std::string, std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  std::vector<std::string> requests() const { return socket_.requests(); }
  const fs::path& path() const { return socket_.path(); }

 private:
  std::string answer(const std::string& request) {
    if (request.starts_with("GET /version ")) {
      return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
    }
    std::lock_guard lock(mutex_);
    for (const auto& [prefix, reply] : replies_) {
      if (request.starts_with(prefix)) return reply;
    }
    if (request.starts_with("GET /v1.41/containers/json")) return test::FakeUnixSocket::reply(200, "[]");
    return test::FakeUnixSocket::reply(200, "{}");
  }

  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  test::FakeUnixSocket socket_;
};

std::string engine_error(int status, const std::string& message) {
  return test::FakeUnixSocket::reply(status, nlohmann::json{{"message", message}}.dump());
}

// An engine that holds the program's old container.
const std::string kOldContainerListed = test::FakeUnixSocket::reply(
    200, R"([{"Id":"old","Names":["/p1"],"State":"running","Status":"Up 2 hours"}])");

// An engine that removes the program's old container and makes the new one.
std::map<std::string, std::string> replacing_the_old_container() {
  return {{"GET /v1.41/containers/json", kOldContainerListed},
          {"DELETE /v1.41/containers/p1", test::FakeUnixSocket::reply(204, "")},
          {"POST /v1.41/containers/create",
           test::FakeUnixSocket::reply(201, R"({"Id":"c0ffee","Warnings":[]})")}};
}

// Every file under `root` with its content, and every directory as "name/".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().lexically_relative(root).string();
    out[item.is_directory() ? name + "/" : name] = item.is_directory() ? "" : test::read_file(item.path());
  }
  return out;
}

// A directory as a running container's bind mount holds it: whatever name it goes by later, and whatever
// takes its name, `path()` shows what the container sees.
class HeldDirectory {
 public:
  explicit HeldDirectory(const fs::path& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~HeldDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  fs::path path() const { return fs::path("/proc/self/fd") / std::to_string(fd_); }

 private:
  int fd_;
};

// What the agent's death leaves of an installed bundle: neither finished nor rolled back, since no
// destructor runs in a killed process. The pointers stay reachable, so that no leak is reported.
void abandon(bundle::InstalledBundle installed) {
  static auto* const abandoned = new std::vector<bundle::InstalledBundle*>();
  abandoned->push_back(new bundle::InstalledBundle(std::move(installed)));
}

class DeploymentPaths : public ::testing::Test {
 protected:
  DeploymentPaths() : engine_(world_.dir / "docker.sock") {
    fs::create_directory(world_.dir / "programs");
    for (const char* path : {kAddLog, kFailed, kCompleted}) {
      world_.cloud.route("POST", path, test::ScriptedReply::json(200, "{}"));
    }
    settings_.docker_socket = engine_.path().string();
    settings_.docker.remove_wait = std::chrono::seconds(0);
    settings_.docker.log_positions_dir = world_.dir / "positions";
    settings_.api.base_url = world_.cloud.base_url();
    settings_.config_path = world_.config_path;
    settings_.bundle.programs_base = (world_.dir / "programs").string();
    settings_.container.log_restart_wait = std::chrono::seconds(0);
    settings_.container.banner_send_pause = std::chrono::seconds(0);
    settings_.container.build_api.base_url = world_.cloud.base_url();
  }

  manifest::DeploymentManifest legacy(std::string id) const {
    manifest::DeploymentManifest m;
    m.device_name = "edge-1";
    m.build_id = "b";
    m.registry = manifest::DeploymentManifestRegistry{"registry.test", "user", "pass"};
    m.program.id = std::move(id);
    m.program.name = "App";
    m.program.bundle_url = world_.cloud.base_url() + kBundlePath;
    m.program.image_name = "app:1";
    return m;
  }

  // One whole deployment, on a service of its own as the advisory dispatcher makes one per advisory.
  void deploy(const std::string& program_id = "p1") {
    auto service = DeploymentService::create(settings_);
    ASSERT_TRUE(service);
    world_.run(service->deploy(legacy(program_id), world_.make_manager(), world_.program_logs_current));
  }

  // The cloud's requests from the `from`th on.
  std::vector<test::RecordedRequest> requests(std::size_t from) const {
    auto all = world_.cloud.requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(from));
    return all;
  }
  // (type, message without the "[Agent] " mark) of every build log, in order.
  std::vector<std::pair<std::string, std::string>> build_logs(std::size_t from) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : requests(from)) {
      if (request.path() != kAddLog) continue;
      const auto body = nlohmann::json::parse(request.body);
      out.emplace_back(body["buildLogType"].get<std::string>(),
                       body["message"].get<std::string>().substr(std::string("[Agent] ").size()));
    }
    return out;
  }
  std::size_t count(const char* path, std::size_t from) const {
    std::size_t n = 0;
    for (const auto& request : requests(from)) n += request.path() == path ? 1 : 0;
    return n;
  }

  ChannelWorld world_;
  FakeEngine engine_;
  DeploymentSettings settings_;
};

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
// directory holds a whole bundle; and once the engine has removed the old container, nothing is left
// beside the program's directory.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programs);
    world_.dir.write("programs/p1/hello.txt", "old bundle\n");
    world_.dir.write("programs/p1/data/state.bin", std::string("\0\xff", 2) + " written by the program");
    const HeldDirectory old_container(programs / "p1");
    const auto before = tree(old_container.path());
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
    std::map<std::string, std::string> engine{{"GET /v1.41/containers/json", kOldContainerListed}};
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
    EXPECT_THAT(program, AnyOf(Eq(interrupted), Eq(old_bundle)));

    // The engine removes the old container: what was kept for it goes with it.
    from = world_.cloud.requests().size();
    serve("last\n");
    engine_.set(replacing_the_old_container());
    deploy();
    EXPECT_EQ(count(kCompleted, from), 1u);
    EXPECT_EQ(tree(programs), (std::map<std::string, std::string>{{"p1/", ""}, {"p1/hello.txt", "last\n"}}));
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
}  // namespace tarquen::parts::deploy::service
