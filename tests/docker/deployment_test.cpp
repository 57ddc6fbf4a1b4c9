// Whole deployments against the real engine and registry of scripts/docker-harness (TARQUEN_HARNESS_ENV),
// with the cloud, the bundle server and the program's log channel faked on loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "channel_manager/channel_world.hpp"
#include "parts/deploy/service.hpp"
#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "support/harness_env.hpp"
#include "support/run_async.hpp"
#include "support/zip_writer.hpp"

// Declared for posix_spawnp below, which hands the test process's own environment to the registry
// it starts.
extern char** environ;

namespace tarquen::parts::deploy::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manifest::DeploymentManifest;
using ::testing::Contains;
using ::testing::ElementsAreArray;

// Routes on the fake cloud: the bundle address is served by serve_bundle, the add-log requests are
// read back by build_logs, and the two status paths by marks.
constexpr const char* kBundlePath = "/bundles/app.zip";
constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";

// Returns std::system's raw wait status; callers only compare it with zero, so any nonzero status
// counts as a failed step.
int shell(const std::string& command) { return std::system(command.c_str()); }

// A registry without authentication, over plain HTTP on loopback (the engine allows that for
// 127.0.0.0/8), for the anonymous pull. Stopped by its PID.
class AnonymousRegistry {
 public:
  // Picks a free port, writes a registry config for it, starts the registry as a child process,
  // then waits until its API answers; if it never does, the object still exists and the pulls
  // against it fail later.
  explicit AnonymousRegistry(const fs::path& dir) {
    boost::asio::io_context io;
    // Binding port 0 lets the kernel choose a free port; the probe is closed at once so that the
    // registry can bind the same port.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
    probe.close();
    const fs::path config = dir / "anonymous-registry.yml";
    // The doubled braces are fmt escapes that come out as single braces, giving YAML flow maps.
    std::ofstream(config) << fmt::format(
        "version: 0.1\nlog: {{level: error}}\nstorage: {{filesystem: {{rootdirectory: {}}}}}\n"
        "http: {{addr: 127.0.0.1:{}}}\n",
        (dir / "anonymous-registry-data").string(), port_);
    const std::string config_text = config.string();
    const std::string log_text = (dir / "anonymous-registry.log").string();
    const char* argv[] = {"docker-registry", "serve", config_text.c_str(), nullptr};
    // The child's stdout is opened onto the log file and stderr is then duplicated from it, so
    // both streams land in the same file.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // On a failed spawn pid_ goes back to 0, which makes the readiness loop below and the
    // destructor skip their work.
    if (::posix_spawnp(&pid_, "docker-registry", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
    // Up to 100 tries, 50 ms apart, about five seconds in all; it returns at the first 200 from
    // the /v2/ endpoint.
    for (int i = 0; i < 100 && pid_ != 0; ++i) {
      auto reply = test::run_async(http::request({"GET", fmt::format("http://{}/v2/", host())}));
      if (reply && reply->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  // SIGTERM, then waitpid, so the child is reaped and not left as a zombie.
  ~AnonymousRegistry() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  // Zero means no process was started.
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// The harness image with a command that keeps running, pushed to both registries; the local copies are
// removed, so that every deployment pulls for real.
struct SleeperImage {
  // The registry host is prefixed per use: the authenticated registry or the anonymous one.
  std::string repository_and_tag;  // without a registry host
  std::string command_json;
};

class Deployment : public ::testing::Test {
 protected:
  // Builds the image once for the whole suite, in this order: create a container from the harness
  // image, commit it with the sleeping CMD under the authenticated name, remove the container, log
  // in, push, tag for the anonymous registry, push there, and finally remove both local tags so
  // that each deployment pulls for real.
  static void SetUpTestSuite() {
    env_ = new std::map<std::string, std::string>(test::harness_env());
    // With no harness env the other statics stay null; SetUp's first assertion then fails every
    // test with the reason.
    if (env_->empty()) return;
    suite_dir_ = new test::TempDir();
    anonymous_ = new AnonymousRegistry(suite_dir_->path());
    // The process id in the tag keeps concurrent runs against the same registry apart.
    image_ = new SleeperImage{fmt::format("tarquen-deploy-sleeper:{}", ::getpid()),
                              R"(["sh","-c","cat /usr/src/app/hello.txt; exec sleep 3600"])"};
    const std::string base = fmt::format("tarquen-deploy-base-{}", ::getpid());
    const std::string authed = registry() + "/" + image_->repository_and_tag;
    const std::string anonymous = anonymous_->host() + "/" + image_->repository_and_tag;
    // DOCKER_CONFIG points the CLI at a directory of the suite, so the login below writes its
    // credentials there.
    const std::string docker =
        fmt::format("DOCKER_CONFIG={} docker", (suite_dir_->path() / "docker").string());
    const std::vector<std::string> steps{
        fmt::format("{} create --pull=never --name {} {} >/dev/null", docker, base,
                    env_->at("TARQUEN_TEST_IMAGE")),
        fmt::format("{} commit --change 'CMD {}' {} {} >/dev/null", docker, image_->command_json, base,
                    authed),
        fmt::format("{} rm {} >/dev/null", docker, base),
        fmt::format("echo '{}' | {} login -u {} --password-stdin {} >/dev/null 2>&1",
                    env_->at("TARQUEN_TEST_REGISTRY_PASSWORD"), docker,
                    env_->at("TARQUEN_TEST_REGISTRY_USER"), registry()),
        fmt::format("{} push {} >/dev/null", docker, authed),
        fmt::format("{} tag {} {}", docker, authed, anonymous),
        fmt::format("{} push {} >/dev/null", docker, anonymous),
        fmt::format("{} rmi {} {} >/dev/null", docker, authed, anonymous),
    };
    // Stops at the first step that fails and records its command text; SetUp then fails each test
    // with it.
    for (const auto& step : steps) {
      if (shell(step) != 0) {
        setup_error_ = new std::string("failed: " + step);
        return;
      }
    }
  }

  // Deleting a null pointer does nothing, so this also works after an early return from
  // SetUpTestSuite. image_ is only set after env_ and anonymous_ exist, so the rmi line can use
  // both.
  static void TearDownTestSuite() {
    if (image_ != nullptr) {
      shell(fmt::format("docker rmi {}/{} {}/{} >/dev/null 2>&1", registry(), image_->repository_and_tag,
                        anonymous_->host(), image_->repository_and_tag));
    }
    delete image_;
    delete anonymous_;
    delete suite_dir_;
    delete env_;
    delete setup_error_;
  }

  // at() throws if the key is missing from the env file.
  static std::string registry() { return env_->at("TARQUEN_TEST_REGISTRY"); }

  // Each test starts from a fresh world: zero waits and pauses, the three build endpoints
  // answering 200, a one-file bundle, and a single device program that is not hard-realtime.
  void SetUp() override {
    ASSERT_FALSE(env_->empty())
        << "TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`";
    // The message is evaluated only when the assertion fails, that is when setup_error_ is
    // non-null.
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    client_ = platform::docker::shared_client(env_->at("TARQUEN_DOCKER_SOCKET"));
    fs::create_directory(world_.dir / "programs");
    settings_.docker_socket = env_->at("TARQUEN_DOCKER_SOCKET");
    // Zero removal, restart and banner waits mean the deployment does not pause between its steps.
    settings_.docker.remove_wait = 0s;
    settings_.docker.log_positions_dir = world_.dir / "positions";
    settings_.api.base_url = world_.cloud.base_url();
    settings_.config_path = world_.config_path;
    settings_.bundle.programs_base = (world_.dir / "programs").string();
    settings_.container.log_restart_wait = 0s;
    settings_.container.banner_send_pause = 0s;
    settings_.container.build_api.base_url = world_.cloud.base_url();
    // Each build endpoint answers 200 with an empty object, so the deployment's reports succeed.
    for (const char* path : {kAddLog, kFailed, kCompleted}) {
      world_.cloud.route("POST", path, test::ScriptedReply::json(200, "{}"));
    }
    // Tests call serve_bundle again to serve a different zip to a later deployment.
    serve_bundle(test::make_zip({test::ZipEntry::file("hello.txt", "hello from the bundle\n")}));
    // The process id separates runs and counter_ separates tests within a run, so each test gets
    // its own container name.
    program_id_ = fmt::format("tarquen-deploy-{}-{}", ::getpid(), counter_++);
    device_programs({{program_id_, false}});
  }

  // Force-removes the test's container together with its volumes; a 404, meaning no container was
  // ever made, is accepted.
  void TearDown() override {
    auto removed =
        test::run_async(client_->remove_container(program_id_, {.force = true, .v = true, .link = false}));
    if (!removed && removed.error().status != 404) ADD_FAILURE() << removed.error().debug();
  }

  void serve_bundle(std::string zip) {
    world_.cloud.route("GET", kBundlePath,
                       test::ScriptedReply{200, {}, {{"Content-Type", "application/zip"}}, std::move(zip)});
  }

  // Each pair is an id and its hardRealtime flag; the order is kept and an id may appear more than
  // once, which the hard-realtime test relies on.
  void device_programs(const std::vector<std::pair<std::string, bool>>& programs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, hard_realtime] : programs) {
      list.push_back({{"id", id}, {"name", "App"}, {"hardRealtime", hard_realtime}});
    }
    world_.cloud.route("GET", "/agent/authenticated/programs",
                       test::ScriptedReply::json(200, nlohmann::json{{"programs", list}}.dump()));
  }

  // The legacy manifest: the authenticated registry, the bundle from the fake cloud, and two
  // variables, one of them empty so that "EMPTY=" can be checked.
  DeploymentManifest legacy(std::string build_id) const {
    DeploymentManifest m;
    m.device_name = "edge-1";
    m.build_id = std::move(build_id);
    m.registry = manifest::DeploymentManifestRegistry{registry(), env_->at("TARQUEN_TEST_REGISTRY_USER"),
                                                      env_->at("TARQUEN_TEST_REGISTRY_PASSWORD")};
    m.program.id = program_id_;
    m.program.name = "Sleeper";
    m.program.bundle_url = world_.cloud.base_url() + kBundlePath;
    m.program.image_name = image_->repository_and_tag;
    m.program.environment_variables = {{"GREETING", "hello world"}, {"EMPTY", ""}};
    m.accessibility.is_visible_on_device_app_screen = true;
    m.accessibility.device_screen_app_url = "http://localhost:8080/";
    return m;
  }

  // Starts from the legacy manifest and clears its legacy-only fields: registry, bundle address,
  // environment and app screen details.
  DeploymentManifest external(std::string build_id, std::string provider, std::string host,
                              std::optional<manifest::ExternalContainerImageCredentials> credentials) const {
    DeploymentManifest m = legacy(std::move(build_id));
    m.deployment_type = std::string(manifest::kExternalContainerImage);
    m.registry.reset();
    m.program.bundle_url.reset();
    m.program.environment_variables.clear();
    m.accessibility.is_visible_on_device_app_screen = false;
    m.accessibility.device_screen_app_url.reset();
    m.accessibility.app_icon = "";
    // Splits at the first colon, for example "tarquen-deploy-sleeper:123" gives repository
    // "tarquen-deploy-sleeper" and tag "123"; the tag built in SetUpTestSuite has exactly one
    // colon.
    const auto [repository, tag] = [&] {
      const auto colon = image_->repository_and_tag.find(':');
      return std::pair(image_->repository_and_tag.substr(0, colon),
                       image_->repository_and_tag.substr(colon + 1));
    }();
    m.image_source = manifest::ExternalContainerImageSource{
        std::move(provider),   host, repository, tag, host + "/" + image_->repository_and_tag,
        std::move(credentials)};
    return m;
  }

  // The password is a parameter so that a case can pass "wrong".
  manifest::ExternalContainerImageCredentials registry_credentials(std::string password) const {
    manifest::ExternalContainerImageCredentials c;
    c.username = env_->at("TARQUEN_TEST_REGISTRY_USER");
    c.access_token = std::move(password);
    return c;
  }

  // One deployment to its end, on a strand of the worker pool as the broker reader runs it.
  void deploy(DeploymentManifest manifest, channel_manager::SharedChannelManager manager = nullptr) {
    // An ASSERT inside a helper only returns from the helper, so the calling test goes on to its
    // own checks.
    auto service = DeploymentService::create(settings_);
    ASSERT_TRUE(service);
    // Runs on a fresh strand and blocks on the future until the coroutine ends, so every check
    // after deploy sees the finished deployment.
    boost::asio::co_spawn(
        boost::asio::make_strand(world_.runtime.executor()),
        service->deploy(std::move(manifest), std::move(manager), world_.program_logs_current),
        boost::asio::use_future)
        .get();
  }

  // The defaulted == serves the EXPECT comparisons, and << prints both sides when they differ.
  struct BuildLog {
    std::string build_id;
    std::string type;
    std::string message;
    friend bool operator==(const BuildLog&, const BuildLog&) = default;
    friend std::ostream& operator<<(std::ostream& out, const BuildLog& log) {
      return out << log.build_id << " " << log.type << " " << log.message;
    }
  };
  // Every add-log request of the whole test, in arrival order; tests running several cases slice
  // them from a count taken before each case.
  std::vector<BuildLog> build_logs() const {
    std::vector<BuildLog> out;
    for (const auto& request : world_.cloud.requests()) {
      if (request.path() != kAddLog) continue;
      const auto body = nlohmann::json::parse(request.body);
      out.push_back({body["buildId"].get<std::string>(), body["buildLogType"].get<std::string>(),
                     body["message"].get<std::string>()});
    }
    return out;
  }
  // The build ids posted to one status path, in order, for the whole test.
  std::vector<std::string> marks(const char* path) const {
    std::vector<std::string> out;
    for (const auto& request : world_.cloud.requests()) {
      if (request.path() == path)
        out.push_back(nlohmann::json::parse(request.body)["buildId"].get<std::string>());
    }
    return out;
  }

  // Every file under the programs directory with its content, a directory as "<not a file>".
  std::map<std::string, std::string> program_files() const {
    // Directories are listed too, as "<not a file>"; the map is keyed by relative path, so the
    // comparison does not depend on the iterator's order.
    const fs::path programs = world_.dir / "programs";
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(programs)) {
      out[fs::relative(item.path(), programs).string()] =
          item.is_regular_file() ? test::read_file(item.path()) : "<not a file>";
    }
    return out;
  }

  nlohmann::json inspect() const {
    auto inspected = test::run_async(client_->inspect_container(program_id_));
    // Returns null JSON when the inspect fails, for example when there is no container, which
    // tests check with is_null.
    return inspected ? *inspected : nlohmann::json();
  }

  // A running container under the program id that no deployment made.
  std::string make_old_container() {
    // Its own command and no network make it differ from any container a deployment creates.
    nlohmann::json config = {{"Image", env_->at("TARQUEN_TEST_IMAGE")},
                             {"Cmd", {"sleep", "3600"}},
                             {"HostConfig", {{"NetworkMode", "none"}}}};
    auto id = test::run_async(client_->create_container(program_id_, config));
    EXPECT_TRUE(id) << id.error().debug();
    EXPECT_TRUE(test::run_async(client_->start_container(program_id_)));
    // Empty when creation failed; the EXPECT above has already reported it.
    return id ? *id : "";
  }

  // The expected info lines of one build, each with the "[Agent] " prefix.
  static std::vector<BuildLog> infos(const std::string& build, const std::vector<std::string>& texts) {
    std::vector<BuildLog> out;
    for (const auto& text : texts) out.push_back({build, "info", "[Agent] " + text});
    return out;
  }

  // Suite-wide state, made in SetUpTestSuite and freed in TearDownTestSuite; inline statics need
  // no definition outside the class.
  static inline std::map<std::string, std::string>* env_ = nullptr;
  static inline test::TempDir* suite_dir_ = nullptr;
  static inline AnonymousRegistry* anonymous_ = nullptr;
  static inline SleeperImage* image_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  static inline int counter_ = 0;

  // One fresh world per test: its own directory, fake cloud, log channel and runtime.
  channel_manager::testing::ChannelWorld world_;
  std::shared_ptr<platform::docker::DockerClient> client_;
  DeploymentSettings settings_;
  std::string program_id_;
};

// The first build log of every deployment, successful or failed.
const std::string kReceived = "Received deployment request. Agent version is 1.0.24.";
const std::string kPullingLegacy =
    "Pulling down image from Tarquen's servers. This may take some time depending on their size.";
const std::string kStopping = "Stopping existing program, if required.";

// The legacy path end to end: container settings, labels, the unpacked bundle, the device name
// saved to the config, the build log sequence, the completed mark and the banner on the program's
// log channel.
TEST_F(Deployment, LegacyDeploymentRunsTheBundleMountedAndAnnouncesItOnTheProgramsChannel) {
  world_.grant({world_.log_grant(program_id_)});
  auto manager = world_.make_manager();
  deploy(legacy("b-1"), manager);

  const auto container = inspect();
  ASSERT_FALSE(container.is_null());
  EXPECT_EQ(container["Name"], "/" + program_id_);
  EXPECT_EQ(container["State"]["Status"], "running");
  // No command of the agent's own: the image's runs, and it reads the mounted bundle.
  EXPECT_EQ(container["Config"]["Cmd"], nlohmann::json::parse(image_->command_json));
  // The program's directory under programs is bound read-write at /usr/src/app, where the image's
  // command reads hello.txt.
  const std::string programs = (world_.dir / "programs").string();
  EXPECT_EQ(container["HostConfig"]["Binds"],
            nlohmann::json({programs + "/" + program_id_ + ":/usr/src/app:rw"}));
  EXPECT_EQ(container["HostConfig"]["NetworkMode"], "host");
  EXPECT_EQ(container["HostConfig"]["Privileged"], true);
  EXPECT_EQ(container["HostConfig"]["RestartPolicy"],
            nlohmann::json({{"Name", "always"}, {"MaximumRetryCount", 0}}));
  const auto& labels = container["Config"]["Labels"];
  EXPECT_EQ(labels["kvl.app.isVisible"], "true");
  EXPECT_EQ(labels["kvl.app.appUrl"], "http://localhost:8080/");
  // legacy() never sets app_icon and the label reads "none"; external() sets it to an empty string
  // and expects an empty label.
  EXPECT_EQ(labels["kvl.app.appIcon"], "none");
  EXPECT_EQ(labels["kvl.app.appName"], "Sleeper");
  EXPECT_THAT(container["Config"]["Env"], Contains("GREETING=hello world"));
  EXPECT_THAT(container["Config"]["Env"], Contains("EMPTY="));
  EXPECT_EQ(test::read_file(world_.dir / "programs" / program_id_ / "hello.txt"), "hello from the bundle\n");
  EXPECT_EQ(config::AgentConfig(world_.config_path).get_device_name(), "edge-1");

  // The full id from inspect is the one the "Starting container" line names.
  const std::string id = container["Id"];
  EXPECT_THAT(build_logs(),
              ElementsAreArray(infos("b-1", {kReceived, kPullingLegacy, kStopping,
                                             "Starting container " + id + " on device.", "Done."})));
  EXPECT_EQ(marks(kCompleted), std::vector<std::string>{"b-1"});
  EXPECT_TRUE(marks(kFailed).empty());
  EXPECT_FALSE(world_.flag_value());
  EXPECT_TRUE(
      world_.log.contains("INFO: Applying 2 runtime environment variable(s) for program " + program_id_));

  // The banner: one text frame on the program's channel, its time the line's first word.
  ASSERT_TRUE(test::FakeLogChannel::wait_until([&] { return !world_.channel.frames(0x1).empty(); }));
  // 0x1 is the WebSocket text opcode; the frame's JSON carries base64 in "payload", which decodes
  // to the inner JSON with body and createdAt.
  const auto frame = nlohmann::json::parse(world_.channel.frames(0x1).front().payload);
  const auto inner =
      nlohmann::json::parse(platform::base64::decode(frame["payload"].get<std::string>()).value());
  EXPECT_EQ(inner["body"], "########### Deployment ID b-1 Deployed #############");
  EXPECT_TRUE(inner["createdAt"].is_number_integer());
}

// The second deployment brings a new container, and its bundle replaces the files rather than
// adding to them; the hidden ".<id>.tmp" staging directory must not be left behind.
TEST_F(Deployment, ASecondDeploymentReplacesTheContainer) {
  deploy(legacy("b-1"));
  const std::string first = inspect()["Id"];
  serve_bundle(test::make_zip({test::ZipEntry::file("other.txt", "second")}));
  deploy(legacy("b-2"));

  const auto container = inspect();
  EXPECT_NE(container["Id"], first);
  EXPECT_EQ(container["State"]["Status"], "running");
  EXPECT_TRUE(world_.log.contains("Successfully removed container " + program_id_ + "."));
  EXPECT_FALSE(fs::exists(world_.dir / "programs" / program_id_ / "hello.txt"));
  EXPECT_EQ(test::read_file(world_.dir / "programs" / program_id_ / "other.txt"), "second");
  EXPECT_FALSE(fs::exists(world_.dir / "programs" / ("." + program_id_ + ".tmp")));
  EXPECT_EQ(marks(kCompleted), (std::vector<std::string>{"b-1", "b-2"}));
}

// A redeployment that fails leaves the running program as it was: the same container, still running, and
// its bundle directory byte for byte, so that a restart by the engine mounts the files it ran with.
TEST_F(Deployment, AFailedRedeploymentLeavesTheRunningProgramAndItsFiles) {
  deploy(legacy("b-1"));
  const auto first = inspect();
  ASSERT_EQ(first["State"]["Status"], "running");
  // A snapshot of every path and content, compared after each failed case.
  const auto before = program_files();
  ASSERT_EQ(before,
            (std::map<std::string, std::string>{{program_id_, "<not a file>"},
                                                {program_id_ + "/hello.txt", "hello from the bundle\n"}}));
  // A zstd entry whose stored CRC has its lowest bit flipped, so extraction fails after hello.txt
  // is already written; the live directory must still be untouched.
  test::ZipEntry bad_crc = test::ZipEntry::file("b.txt", std::string(100000, 'b'), test::zip_method::kZstd);
  bad_crc.stored_crc = test::crc32(bad_crc.content) ^ 1;
  struct Case {
    const char* name;
    std::string zip;
    std::string password;
    std::string failure;
  };
  const std::string good_password = env_->at("TARQUEN_TEST_REGISTRY_PASSWORD");
  // One case fails the pull with a bad password, the other fails the un-bundle with a good one.
  const Case cases[] = {
      {"the pull fails", test::make_zip({test::ZipEntry::file("hello.txt", "new files\n")}), "wrong",
       "Deployment failed. Could not perform image pull step successfully."},
      {"the bundle fails half way",
       test::make_zip(
           {test::ZipEntry::file("hello.txt", "new files\n"), bad_crc, test::ZipEntry::file("z.txt", "z")}),
       good_password, "Deployment failed. Could not perform un-bundle step successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_bundle(c.zip);
    // The case name doubles as the build id, so each log names its case.
    auto m = legacy(c.name);
    // legacy() always sets registry, so the optional can be dereferenced here.
    m.registry->password = c.password;
    deploy(m);

    EXPECT_EQ(build_logs().back(), (BuildLog{c.name, "error", "[Agent] " + c.failure}));
    EXPECT_EQ(program_files(), before);
    const auto container = inspect();
    EXPECT_EQ(container["Id"], first["Id"]);
    EXPECT_EQ(container["State"]["Status"], "running");
    // An unchanged StartedAt shows the container was not restarted either.
    EXPECT_EQ(container["State"]["StartedAt"], first["State"]["StartedAt"]);
  }
}

// An old container that the engine cannot remove keeps its bind mount of the program's directory, where
// the program may keep its data: the directory stays as it was, byte for byte, the old container still
// mounts it, and the build fails with the engine's words.
TEST_F(Deployment, AnOldContainerTheEngineCannotRemoveKeepsItsFiles) {
  deploy(legacy("b-1"));
  const auto first = inspect();
  ASSERT_EQ(first["State"]["Status"], "running");
  // What the program keeps in its own directory, written through the host's side of its bind mount (the
  // harness engine cannot exec in a privileged container); and a file of its layer made immutable, so
  // that the engine cannot delete the layer, as with a layer it cannot delete on a device.
  world_.dir.write(fmt::format("programs/{}/data.txt", program_id_), "state-1\n");
  // The container's writable layer on the host, taken from the graph driver's data.
  const std::string pinned = first["GraphDriver"]["Data"]["UpperDir"].get<std::string>() + "/pinned";
  std::ofstream(pinned) << "pinned";
  // Filesystems without the immutable attribute reject chattr; the test is skipped there.
  if (shell("chattr +i " + pinned + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "the engine's storage does not take the immutable attribute: " << pinned;
  }
  // The destructor clears the attribute on every exit after this point, assertion failures
  // included, so TearDown can remove the container.
  struct Unpin {
    std::string path;
    ~Unpin() { shell("chattr -i " + path); }
  } unpin{pinned};
  const auto before = program_files();
  ASSERT_EQ(before,
            (std::map<std::string, std::string>{{program_id_, "<not a file>"},
                                                {program_id_ + "/data.txt", "state-1\n"},
                                                {program_id_ + "/hello.txt", "hello from the bundle\n"}}));
  serve_bundle(test::make_zip({test::ZipEntry::file("hello.txt", "new files\n")}));
  deploy(legacy("b-2"));

  const auto logs = build_logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().build_id, "b-2");
  EXPECT_EQ(logs.back().type, "error");
  // The error carries the engine's status and words after this prefix.
  EXPECT_THAT(logs.back().message,
              ::testing::StartsWith("[Agent] Deployment failed. Docker responded with status code 500: "));
  EXPECT_EQ(marks(kFailed), std::vector<std::string>{"b-2"});
  EXPECT_EQ(marks(kCompleted), std::vector<std::string>{"b-1"});
  EXPECT_EQ(program_files(), before);
  const auto after = inspect();
  EXPECT_EQ(after["Id"], first["Id"]);
  // The old container still has exactly its one bind mount, the program directory at /usr/src/app.
  ASSERT_EQ(after["Mounts"].size(), 1u);
  EXPECT_EQ(after["Mounts"][0]["Source"], (world_.dir / "programs" / program_id_).string());
  EXPECT_EQ(after["Mounts"][0]["Destination"], "/usr/src/app");
}

// The same external image from the authenticated registry with credentials and from the anonymous
// one without any.
TEST_F(Deployment, ExternalImagesWithCredentialsAndAnonymously) {
  struct Case {
    const char* name;
    std::string provider;
    std::string host;
    std::optional<manifest::ExternalContainerImageCredentials> credentials;
  };
  const Case cases[] = {
      {"custom with credentials", "custom", registry(),
       registry_credentials(env_->at("TARQUEN_TEST_REGISTRY_PASSWORD"))},
      {"custom without credentials", "custom", anonymous_->host(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Build logs accumulate across the cases; only those after this count belong to the current
    // case.
    const std::size_t before = build_logs().size();
    const auto manifest = external(c.name, c.provider, c.host, c.credentials);
    deploy(manifest);

    const auto container = inspect();
    ASSERT_FALSE(container.is_null());
    EXPECT_EQ(container["State"]["Status"], "running");
    EXPECT_EQ(container["Config"]["Image"], manifest.image_source->image_reference);
    EXPECT_EQ(container["Config"]["Cmd"], nlohmann::json::parse(image_->command_json));
    // External images get no bind mount of a bundle directory.
    EXPECT_TRUE(container["HostConfig"]["Binds"].is_null());
    EXPECT_EQ(container["HostConfig"]["Privileged"], true);
    EXPECT_EQ(container["Config"]["Labels"]["kvl.app.isVisible"], "false");
    EXPECT_EQ(container["Config"]["Labels"]["kvl.app.appUrl"], "none");
    EXPECT_EQ(container["Config"]["Labels"]["kvl.app.appIcon"], "");
    auto logs = build_logs();
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string pulling = "Pulling external container image " + manifest.image_source->image_reference +
                                ". This may take some time depending on its size.";
    const std::string starting = "Starting container " + container["Id"].get<std::string>() + " on device.";
    EXPECT_THAT(logs, ElementsAreArray(infos(c.name, {kReceived, pulling, kStopping, starting, "Done."})));
    // Contains, since completed marks accumulate across the cases.
    EXPECT_THAT(marks(kCompleted), Contains(c.name));
    EXPECT_TRUE(marks(kFailed).empty());
  }
}

// Each failure sends exactly one build log, with the error flag, then the failed mark and nothing more;
// the container already there is left running.
TEST_F(Deployment, FailuresEndWithOneErrorBuildLogAndLeaveTheOldContainer) {
  // bundle_404 defaults to false: the bundle is served normally.
  struct Case {
    const char* name;
    std::function<DeploymentManifest()> manifest;
    std::string failure;
    bool bundle_404 = false;
  };
  // Shared by two cases.
  const auto without_registry = [&] {
    auto m = legacy("b");
    m.registry.reset();
    return m;
  };
  const std::vector<Case> cases{
      {"no registry", without_registry,
       "Deployment failed. Legacy deployment manifest did not include registry details."},
      {"neither registry nor bundle address",
       [&] {
         // The expected message shows that the missing registry is reported ahead of the missing
         // bundle address.
         auto m = without_registry();
         m.program.bundle_url.reset();
         return m;
       },
       "Deployment failed. Legacy deployment manifest did not include registry details."},
      {"no bundle address",
       [&] {
         // The registry is present here, so the bundle address check is the one that fails.
         auto m = legacy("b");
         m.program.bundle_url.reset();
         return m;
       },
       "Deployment failed. Legacy deployment manifest did not include a bundle URL."},
      {"bundle 404 with a good pull", [&] { return legacy("b"); },
       "Deployment failed. Could not perform un-bundle step successfully.", true},
      {"wrong registry password",
       [&] {
         // The bundle is served normally, so only the pull fails.
         auto m = legacy("b");
         m.registry->password = "wrong";
         return m;
       },
       "Deployment failed. Could not perform image pull step successfully."},
      {"bundle 404 and a wrong registry password",
       [&] {
         // With both failing, the expected message is the un-bundle one.
         auto m = legacy("b");
         m.registry->password = "wrong";
         return m;
       },
       "Deployment failed. Could not perform un-bundle step successfully.", true},
      {"wrong password for an external image",
       [&] { return external("b", "custom", registry(), registry_credentials("wrong")); },
       "Deployment failed. Could not perform external image pull step successfully."},
      {"unknown provider", [&] { return external("b", "quay", registry(), std::nullopt); },
       "Deployment failed. Unsupported external container image provider 'quay'."},
      {"Azure without credentials",
       [&] { return external("b", "azure-container-registry", registry(), std::nullopt); },
       "Deployment failed. imageSource.credentials is required for Azure Container Registry."},
      {"no image source",
       [&] {
         // Built as a valid external manifest, then stripped of its source.
         auto m = external("b", "custom", registry(), std::nullopt);
         m.image_source.reset();
         return m;
       },
       "Deployment failed. External container image manifest did not include image source details."},
  };
  // One old container for all cases; each case must leave the same id running.
  const std::string old = make_old_container();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the bundle route anew, since an earlier case may have made it a 404.
    if (c.bundle_404) {
      world_.cloud.route("GET", kBundlePath, test::ScriptedReply::text(404, "gone"));
    } else {
      serve_bundle(test::make_zip({test::ZipEntry::file("hello.txt", "x")}));
    }
    const std::size_t before = build_logs().size();
    const std::size_t failed_before = marks(kFailed).size();
    deploy(c.manifest());

    auto logs = build_logs();
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(before));
    const std::vector<BuildLog> expected_prefix = infos("b", {kReceived});
    // At least the received line and the error line.
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs.front(), expected_prefix.front());
    EXPECT_EQ(logs.back(), (BuildLog{"b", "error", "[Agent] " + c.failure}));
    std::size_t errors = 0;
    for (const auto& log : logs) errors += log.type == "error" ? 1 : 0;
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(marks(kFailed).size(), failed_before + 1);
    EXPECT_TRUE(marks(kCompleted).empty());
    // No case reaches removal of the old container.
    EXPECT_FALSE(world_.log.contains("Attempting to remove container"));
    const auto container = inspect();
    EXPECT_EQ(container["Id"], old);
    EXPECT_EQ(container["State"]["Status"], "running");
  }
}

// The last device program with the id decides; a hard-realtime program gets the real-time command.
TEST_F(Deployment, HardRealtimeIsTheLastMatchingDeviceProgramsFlag) {
  // Two rounds: first the program's last entry is not hard-realtime, then it is.
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last);
    // The program appears twice with opposite flags so that only the last one can decide; the
    // "other" entry checks that flags of other ids are ignored.
    device_programs({{"other", true}, {program_id_, !last}, {program_id_, last}});
    const std::string build = last ? "realtime" : "plain";
    deploy(legacy(build));
    const auto container = inspect();
    ASSERT_FALSE(container.is_null());
    // The hard-realtime run replaces the image's command with kHardRealtimeCommand.
    const auto expected =
        last ? nlohmann::json(kHardRealtimeCommand) : nlohmann::json::parse(image_->command_json);
    EXPECT_EQ(container["Config"]["Cmd"], expected);
    // The harness image has no "chrt": the start fails, and the build fails with the engine's error.
    EXPECT_EQ(world_.log.contains("ERROR: Failed to start container: "), last);
    const auto logs = build_logs();
    ASSERT_GE(logs.size(), 2u);
    // The realtime round creates the container, fails at its start, and ends with an error log and
    // the failed mark.
    if (last) {
      EXPECT_EQ(logs[logs.size() - 2].message,
                "[Agent] Starting container " + container["Id"].get<std::string>() + " on device.");
      EXPECT_EQ(logs.back().type, "error");
      EXPECT_THAT(logs.back().message,
                  ::testing::StartsWith("[Agent] Deployment failed. Docker responded with status code "));
      EXPECT_EQ(marks(kFailed), std::vector<std::string>{build});
    } else {
      EXPECT_EQ(logs.back(), (BuildLog{build, "info", "[Agent] Done."}));
      EXPECT_TRUE(marks(kFailed).empty());
    }
    // Marks accumulate over both rounds; since the realtime round fails, "plain" stays the only
    // completed build in each round.
    EXPECT_EQ(marks(kCompleted), std::vector<std::string>{"plain"});
  }
}

}  // namespace
}  // namespace tarquen::parts::deploy::service
