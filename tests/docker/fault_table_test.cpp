// Faults around log streaming and deployment, on real engines: the log channel that swallows writes, the
// Docker Engine restarted under a log stream and under a deployment, and a position store that cannot be
// written or holds garbage. In each the agent must neither hang nor crash nor lose a line, and must be
// back to normal once the fault ends. A line counts as lost when it never reaches the channel although
// the stored position has passed it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "channel_manager/channel_world.hpp"
#include "docker/streaming_fixture.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/deploy/service.hpp"
#include "platform/async/task.hpp"
#include "platform/rfc3339.hpp"
#include "support/run_async.hpp"

extern char** environ;

namespace tarquen::parts::cc::program_logs {
namespace {

namespace fs = std::filesystem;
using platform::docker::DockerClient;
using namespace std::chrono_literals;

constexpr const char* kProgramsPath = "/agent/authenticated/programs";
// Only a guard against a hang: every wait below ends far sooner when the agent behaves.
constexpr auto kHangGuard = std::chrono::milliseconds(60s);

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds poll = 5ms) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// A Docker Engine of the test's own, so that it can be stopped and started again without disturbing
// anyone else's: its own socket, data, state and PID file under `dir`, no networking of its own, the
// harness's runtime wrapper, and live restore so that containers outlive a restart of the daemon.
class PrivateEngine {
 public:
  explicit PrivateEngine(fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateEngine() {
    if (running()) {
      for (const auto& name : containers_) {
        (void)test::run_async(client().remove_container(name, {.force = true, .v = true, .link = false}));
      }
      stop();
    }
    // The daemon mounts its data directory over itself; nothing under `dir` may stay mounted.
    std::vector<std::string> mounts;
    std::ifstream table("/proc/self/mounts");
    for (std::string device, point, rest; table >> device >> point && std::getline(table, rest);) {
      if (point.starts_with(dir_.string())) mounts.push_back(point);
    }
    std::sort(mounts.rbegin(), mounts.rend());
    for (const auto& point : mounts) ::umount2(point.c_str(), MNT_DETACH);
  }

  std::string socket() const { return (dir_ / "docker.sock").string(); }
  DockerClient& client() {
    if (!client_) client_ = std::make_shared<DockerClient>(socket());
    return *client_;
  }
  bool running() const { return pid_ > 0; }

  // False when the daemon does not answer within 15 seconds.
  bool start() {
    const std::string host = "unix://" + socket();
    const std::string data = (dir_ / "data").string();
    const std::string exec = (dir_ / "exec").string();
    const std::string pidfile = (dir_ / "dockerd.pid").string();
    const std::string runtime =
        "capfilter=" + (fs::path(TARQUEN_SOURCE_DIR) / "scripts/runc-capfilter").string();
    const std::string log = (dir_ / "dockerd.log").string();
    // Nothing of the machine's own engine: not its configuration file, nor, should a system containerd
    // be running, its containerd namespaces.
    const std::string config = (dir_ / "daemon.json").string();
    std::ofstream(config) << "{}";
    const std::string ns = dir_.filename().string();
    const std::string plugins_ns = ns + "-plugins";
    std::vector<const char*> argv = {"dockerd",
                                     "-H",
                                     host.c_str(),
                                     "--data-root",
                                     data.c_str(),
                                     "--exec-root",
                                     exec.c_str(),
                                     "--pidfile",
                                     pidfile.c_str(),
                                     "--config-file",
                                     config.c_str(),
                                     "--containerd-namespace",
                                     ns.c_str(),
                                     "--containerd-plugins-namespace",
                                     plugins_ns.c_str(),
                                     "--bridge=none",
                                     "--iptables=false",
                                     "--ip-masq=false",
                                     "--ip-forward=false",
                                     "--live-restore",
                                     "--add-runtime",
                                     runtime.c_str(),
                                     "--default-runtime",
                                     "capfilter",
                                     nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, "dockerd", &actions, nullptr, const_cast<char**>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    pid_ = pid;
    for (int i = 0; i < 150; ++i) {
      if (test::run_async(DockerClient(socket()).api_version())) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(100ms);
    }
    stop();
    return false;
  }

  // Ends the daemon by its PID and waits for it; live-restore keeps the containers running.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // The busybox binary as an image of its own: no registry, no network.
  bool load_busybox(const std::string& reference) {
    const fs::path root = dir_ / "rootfs";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "tmp");
    fs::copy_file("/bin/busybox", root / "bin/busybox");
    for (const char* applet : {"sh", "echo", "sleep", "head", "tr", "seq"}) {
      fs::create_symlink("busybox", root / "bin" / applet);
    }
    const std::string command = fmt::format(
        "tar --numeric-owner --owner=0 --group=0 -C {} -cf - . | DOCKER_CONFIG={} docker -H unix://{} import "
        "-c 'CMD [\"/bin/sh\"]' -c 'ENV PATH=/bin' - {} >/dev/null",
        root.string(), (dir_ / "cli").string(), socket(), reference);
    return std::system(command.c_str()) == 0;
  }

  // Removed when the engine goes.
  void own(std::string container) { containers_.push_back(std::move(container)); }

  // The numbers of the "tick <i>" lines in the container's log file as the daemon wrote it (json-file
  // driver, one JSON record per line): all the engine kept of the program's output.
  std::set<int> logged_ticks(const std::string& container) {
    std::set<int> out;
    auto inspected = test::run_async(client().inspect_container(container));
    if (!inspected || !(*inspected)["LogPath"].is_string()) return out;
    std::ifstream file((*inspected)["LogPath"].get<std::string>());
    for (std::string line; std::getline(file, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!record.is_object() || !record["log"].is_string()) continue;  // a record still being written
      const std::string text = record["log"].get<std::string>();
      if (text.starts_with("tick ")) out.insert(std::stoi(text.substr(5)));
    }
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  std::shared_ptr<DockerClient> client_;
  std::vector<std::string> containers_;
};

// A tailer or the whole streaming supervisor against an engine, with containers that print numbered
// ticks, a bound on each write to the log channel, and a flush and a reopening slow enough for a fault.
class StreamingFault : public test::StreamingFixture {
 protected:
  void SetUp() override {
    // Before the manager is made: it takes its settings from the world.
    world_.settings.websocket.write_timeout = 1s;
    StreamingFixture::SetUp();
    if (HasFatalFailure()) return;
    image_ = env_.at("TARQUEN_TEST_IMAGE");

    settings_.flush_interval = 200ms;
    settings_.reopen_backoff_most = 200ms;
    settings_.docker_request_timeout = 5s;
  }

  void TearDown() override {
    StreamingFixture::TearDown();
    for (const auto& [name, socket] : created_) {
      (void)test::run_async(
          DockerClient(socket).remove_container(name, {.force = true, .v = true, .link = false}));
    }
  }

  // A running container that prints "tick <i> <padding>" for i = 1..count, one every `every` seconds
  // (none: all at once), then sleeps.
  std::string make_ticker(std::string_view what, int count, std::string_view every = "0.02",
                          std::size_t padding = 0) {
    const std::string name = fmt::format("tarquen-faults-{}-{}", ::getpid(), what);
    created_.emplace_back(name, socket_);
    const std::string pause = every.empty() ? "" : fmt::format("sleep {}; ", every);
    const std::string script = fmt::format(
        "pad=$(busybox head -c {} /dev/zero | busybox tr '\\0' x); i=1; "
        "while [ $i -le {} ]; do echo \"tick $i $pad\"; {}i=$((i+1)); done; exec sleep 600",
        padding, count, pause);
    const nlohmann::json config = {{"Image", image_},
                                   {"Cmd", {"sh", "-c", script}},
                                   {"StopTimeout", 1},
                                   {"HostConfig", {{"NetworkMode", "none"}}}};
    DockerClient client(socket_);
    auto id = test::run_async(client.create_container(name, config));
    EXPECT_TRUE(id) << id.error().debug();
    auto started = test::run_async(client.start_container(name));
    EXPECT_TRUE(started) << started.error().debug();
    return name;
  }

  // The tick numbers that reached the program's channel, in arrival order (repeats included).
  std::vector<int> ticks(const std::string& program_id) const {
    std::vector<int> out;
    for (const auto& entry : channel_entries(program_id)) {
      const std::string body = entry.at("body").get<std::string>();
      if (body.starts_with("tick ")) out.push_back(std::stoi(body.substr(5)));
    }
    return out;
  }

  // Every tick from 1 to `count` reached the channel.
  bool all_ticks(const std::string& program_id, int count) const {
    const auto seen = ticks(program_id);
    const std::set<int> distinct(seen.begin(), seen.end());
    return static_cast<int>(distinct.size()) == count && *distinct.begin() == 1 &&
           *distinct.rbegin() == count;
  }

  // The numbers missing below the highest one that arrived.
  std::vector<int> gaps(const std::string& program_id) const {
    const auto seen = ticks(program_id);
    const std::set<int> distinct(seen.begin(), seen.end());
    std::vector<int> missing;
    if (distinct.empty()) return missing;
    for (int i = 1; i < *distinct.rbegin(); ++i) {
      if (!distinct.contains(i)) missing.push_back(i);
    }
    return missing;
  }

  std::string image_;
  std::vector<std::pair<std::string, std::string>> created_;  // name and engine socket
};

// ---- a log channel that swallows every write ----

TEST_F(StreamingFault, AChannelThatNeverReadsHoldsNothingUpAndNoLineIsLostOnceItReadsAgain) {
  // More than the socket buffers on both ends hold, so that writes into the silent channel block.
  constexpr int kTicks = 2000;
  const std::string app = make_ticker("black-hole", kTicks, "", 4000);
  // Pings slow enough that writes fill the silent connection before it is given up for its pings.
  world_.settings.upkeep.keep_alive_pause = 1s;
  manager_ = world_.make_manager();
  world_.channel.set_stall_reading(true);
  world_.grant({world_.log_grant(app)});
  world_.cloud.route(
      "GET", kProgramsPath,
      test::ScriptedReply::json(200, nlohmann::json{{"programs", {{{"id", app}, {"name", "A"}}}}}.dump()));
  auto initialized = world_.locked(
      manager_, [](channel_manager::ChannelManager& m, channel_manager::SharedProgramLogsCurrent flag) {
        return m.initialize(std::move(flag));
      });
  ASSERT_TRUE(initialized.ok()) << initialized.error().display();
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Online);
  settings_.docker_socket = socket_;
  tasks_.push_back(platform::spawn_joinable(
      world_.runtime.executor(),
      send_program_logs(world_.runtime.executor(), mode, manager_, world_.program_logs_current, settings_)));

  // A write that the channel never takes fails within its bound, and the silent channel is replaced.
  ASSERT_TRUE(eventually([&] {
    return world_.log.contains("Failed to send batch logs for program_id: " + app);
  })) << world_.log.messages().substr(0, 4000);
  ASSERT_TRUE(eventually([&] { return world_.channel.connection_count() >= 2; }));
  EXPECT_TRUE(ticks(app).empty());

  world_.channel.set_stall_reading(false);
  EXPECT_TRUE(eventually([&] { return all_ticks(app, kTicks); }, 200ms)) << "missing: " << gaps(app).size();
}

// ---- the position store ----

class PositionStoreFaults;

struct StoreFaultCase {
  const char* name;
  bool needs_mount;
  // Makes the fault before the tailer starts (`app` is the program id), and ends it.
  std::function<void(PositionStoreFaults&, const std::string& app)> begin;
  std::function<void(PositionStoreFaults&)> end;
  friend void PrintTo(const StoreFaultCase& c, std::ostream* out) { *out << c.name; }
};

// The position directory on a tmpfs of its own where the fault takes one: only root can mount it.
class PositionStoreFaults : public StreamingFault, public ::testing::WithParamInterface<StoreFaultCase> {
 public:
  fs::path dir() const { return world_.settings.log_positions_dir; }

  bool mount_store(const char* options) {
    fs::create_directories(dir());
    mounted_ = ::mount("tmpfs", dir().c_str(), "tmpfs", 0, options) == 0;
    return mounted_;
  }
  bool remount(unsigned long flags, const char* options) {
    return ::mount("tmpfs", dir().c_str(), "tmpfs", MS_REMOUNT | flags, options) == 0;
  }
  void write_position_file(const std::string& app, const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(dir() / (app + ".json"), std::ios::binary) << text;
  }

 protected:
  void TearDown() override {
    StreamingFault::TearDown();
    if (mounted_) ::umount2(dir().c_str(), MNT_DETACH);
  }

  bool mounted_ = false;
};

// Fills the file system under `dir` to the last byte.
bool fill(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  for (std::size_t size = 512; size > 0; size /= 2) {
    while (::write(fd, block.data(), size) > 0) {
    }
  }
  ::close(fd);
  return full;
}

TEST_P(PositionStoreFaults, StreamingGoesOnWithoutLosingALineAndPositionsAreStoredOnceTheStoreIsWell) {
  if (GetParam().needs_mount && ::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  const std::string app = make_ticker("store", 100000, "0.01");
  add_channel(app);
  GetParam().begin(*this, app);
  start_tailer(app);

  // The tailer streams while the store is broken: from the first line, with no line left out.
  ASSERT_TRUE(eventually([&] { return ticks(app).size() >= 60; })) << world_.log.messages().substr(0, 4000);
  EXPECT_EQ(gaps(app), std::vector<int>{});

  GetParam().end(*this);
  // Positions are stored again: the file names a line that reached the channel.
  std::optional<std::string> stored;
  ASSERT_TRUE(eventually([&] {
    stored = position(app);
    return stored && parse_position_micros(*stored).value_or(0) > 0;
  })) << world_.log.messages().substr(0, 4000);
  const std::size_t seen = ticks(app).size();
  ASSERT_TRUE(eventually([&] { return ticks(app).size() >= seen + 30; }));
  EXPECT_EQ(gaps(app), std::vector<int>{});
  // A failed save leaves nothing behind. The tailer is still saving, so the temporary file of a save under
  // way may be there for a moment; one that a failed save left stays.
  const auto temporaries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp-")) names.insert(std::move(name));
    }
    return names;
  };
  const std::set<std::string> seen_first = temporaries();
  EXPECT_TRUE(eventually([&] {
    const std::set<std::string> now = temporaries();
    return std::none_of(seen_first.begin(), seen_first.end(),
                        [&](const std::string& name) { return now.count(name) > 0; });
  })) << ::testing::PrintToString(temporaries());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PositionStoreFaults,
    ::testing::Values(StoreFaultCase{"ReadOnlyDirectory", true,
                                     [](PositionStoreFaults& t, const std::string&) {
                                       ASSERT_TRUE(t.mount_store("size=1m"));
                                       ASSERT_TRUE(t.remount(MS_RDONLY, "size=1m"));
                                     },
                                     [](PositionStoreFaults& t) { ASSERT_TRUE(t.remount(0, "size=1m")); }},
                      StoreFaultCase{"DiskFull", true,
                                     [](PositionStoreFaults& t, const std::string&) {
                                       ASSERT_TRUE(t.mount_store("size=64k"));
                                       ASSERT_TRUE(fill(t.dir()));
                                     },
                                     [](PositionStoreFaults& t) { fs::remove(t.dir() / "filler"); }},
                      StoreFaultCase{"GarbageFile", false,
                                     [](PositionStoreFaults& t, const std::string& app) {
                                       t.write_position_file(app, std::string("\x00\xff garbage \x01", 12));
                                     },
                                     [](PositionStoreFaults&) {}},
                      StoreFaultCase{"EmptyFile", false,
                                     [](PositionStoreFaults& t, const std::string& app) {
                                       t.write_position_file(app, "");
                                     },
                                     [](PositionStoreFaults&) {}},
                      StoreFaultCase{"TruncatedFile", false,
                                     [](PositionStoreFaults& t, const std::string& app) {
                                       t.write_position_file(
                                           app, R"({"last_position":{")" + app + R"(":{"timestamp":"17)");
                                     },
                                     [](PositionStoreFaults&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the Docker Engine restarted ----

class EngineRestart : public StreamingFault {
 protected:
  void SetUp() override {
    StreamingFault::SetUp();
    if (HasFatalFailure()) return;
    engine_.emplace(engine_dir_.path());
    ASSERT_TRUE(engine_->start()) << "a private dockerd did not start: "
                                  << test::read_file(engine_dir_ / "dockerd.log");
    image_ = fmt::format("tarquen-faults/busybox:{}", ::getpid());
    ASSERT_TRUE(engine_->load_busybox(image_));
    socket_ = engine_->socket();
  }

  void TearDown() override {
    StreamingFault::TearDown();
    created_.clear();
    engine_.reset();
  }

  void restart() {
    engine_->stop();
    ASSERT_TRUE(engine_->start()) << test::read_file(engine_dir_ / "dockerd.log");
  }

  test::TempDir engine_dir_;
  std::optional<PrivateEngine> engine_;
};

// A daemon that stops can lose a line it has read from the container but not yet written to its log: no
// tailer is ever given such a line. So a line counts as lost by the agent only when it is in the engine's
// own log file; the lines the engine lost are named, not held against the agent.
TEST_F(EngineRestart, ALogStreamTakesUpAgainWhereItWasWithoutLosingALine) {
  constexpr int kTicks = 200;
  const std::string app = make_ticker("restart-stream", kTicks, "0.02");
  engine_->own(app);
  add_channel(app);
  start_tailer(app);
  ASSERT_TRUE(eventually([&] { return ticks(app).size() >= 20; }));

  restart();
  ASSERT_TRUE(eventually([&] { return world_.log.contains("Error fetching logs: "); }));
  // The last tick comes seconds after the restart, from a daemon that runs on: once it is in the file,
  // so is every tick the engine kept.
  std::set<int> kept;
  ASSERT_TRUE(eventually(
      [&] {
        kept = engine_->logged_ticks(app);
        return kept.contains(kTicks);
      },
      50ms))
      << "the engine's log file never got the last tick; it holds " << kept.size();
  std::vector<int> engine_lost;
  for (int i = 1; i <= kTicks; ++i) {
    if (!kept.contains(i)) engine_lost.push_back(i);
  }
  const std::string lost_by_engine = fmt::format("{}", fmt::join(engine_lost, " "));
  if (!engine_lost.empty())
    fmt::print("lost by the engine itself (not in its log file): {}\n", lost_by_engine);
  RecordProperty("lost_by_engine", lost_by_engine);

  const auto undelivered = [&] {
    const auto seen = ticks(app);
    const std::set<int> delivered(seen.begin(), seen.end());
    std::vector<int> missing;
    for (int i : kept) {
      if (!delivered.contains(i)) missing.push_back(i);
    }
    return missing;
  };
  EXPECT_TRUE(eventually([&] { return undelivered().empty(); }, 50ms))
      << "in the engine's log file but not delivered: " << fmt::format("{}", fmt::join(undelivered(), " "))
      << "; lost by the engine itself: " << (engine_lost.empty() ? "none" : lost_by_engine);
}

TEST_F(EngineRestart, ADeploymentCutShortFailsCleanlyAndTheNextOneSucceeds) {
  namespace service = parts::deploy::service;
  constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
  constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
  constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";
  const std::string program = fmt::format("tarquen-faults-{}-deployed", ::getpid());
  engine_->own(program);
  world_.cloud.route("GET", kProgramsPath,
                     test::ScriptedReply::json(
                         200, nlohmann::json{{"programs", {{{"id", program}, {"name", "App"}}}}}.dump()));
  for (const char* path : {kFailed, kCompleted})
    world_.cloud.route("POST", path, test::ScriptedReply::json(200, "{}"));
  // The engine goes away once the image is in, before the old container is stopped and the new one made.
  std::atomic<bool> cut{true};
  world_.cloud.route("POST", kAddLog, [&](const test::RecordedRequest& request) {
    if (cut && request.body.find("Stopping existing program") != std::string::npos) {
      cut = false;
      engine_->stop();
    }
    return test::ScriptedReply::json(200, "{}");
  });

  service::DeploymentSettings settings;
  settings.docker_socket = engine_->socket();
  settings.docker.remove_wait = 0s;
  settings.docker.log_positions_dir = world_.settings.log_positions_dir;
  settings.api.base_url = world_.cloud.base_url();
  settings.config_path = world_.config_path;
  settings.bundle.programs_base = (world_.dir / "programs").string();
  settings.container.log_restart_wait = 0s;
  settings.container.banner_send_pause = 0s;
  settings.container.build_api.base_url = world_.cloud.base_url();

  const auto manifest = [&](std::string build) {
    parts::manifest::DeploymentManifest m;
    m.device_name = "edge-1";
    m.build_id = std::move(build);
    m.deployment_type = std::string(parts::manifest::kExternalContainerImage);
    m.program.id = program;
    m.program.name = "App";
    const std::string registry = env_.at("TARQUEN_TEST_REGISTRY");
    const std::string reference = env_.at("TARQUEN_TEST_IMAGE");
    const std::string repository =
        reference.substr(registry.size() + 1, reference.rfind(':') - registry.size() - 1);
    parts::manifest::ExternalContainerImageCredentials credentials;
    credentials.username = env_.at("TARQUEN_TEST_REGISTRY_USER");
    credentials.access_token = env_.at("TARQUEN_TEST_REGISTRY_PASSWORD");
    m.image_source = parts::manifest::ExternalContainerImageSource{
        "custom", registry, repository, reference.substr(reference.rfind(':') + 1), reference, credentials};
    return m;
  };
  const auto deploy = [&](parts::manifest::DeploymentManifest m) {
    auto made = service::DeploymentService::create(settings);
    ASSERT_TRUE(made);
    auto done = boost::asio::co_spawn(boost::asio::make_strand(world_.runtime.executor()),
                                      made->deploy(std::move(m), nullptr, world_.program_logs_current),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready) << "the deployment hung";
  };
  const auto marks = [&](const char* path) {
    std::vector<std::string> out;
    for (const auto& request : world_.cloud.requests()) {
      if (request.path() == path)
        out.push_back(nlohmann::json::parse(request.body)["buildId"].get<std::string>());
    }
    return out;
  };

  // The deployment ends at the first step the engine does not answer, says so, and claims no success:
  // the build is marked failed.
  deploy(manifest("cut-short"));
  EXPECT_FALSE(cut);
  EXPECT_TRUE(world_.log.contains("ERROR: Failed to create container: ")) << world_.log.messages();
  EXPECT_TRUE(marks(kCompleted).empty());
  EXPECT_EQ(marks(kFailed), std::vector<std::string>{"cut-short"});
  for (const auto& request : world_.cloud.requests()) {
    if (request.path() != kAddLog) continue;
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["message"].get<std::string>().find("Starting container"), std::string::npos) << body;
  }

  ASSERT_TRUE(engine_->start()) << test::read_file(engine_dir_ / "dockerd.log");
  deploy(manifest("after-restart"));
  EXPECT_EQ(marks(kCompleted), std::vector<std::string>{"after-restart"});
  auto inspected = test::run_async(engine_->client().inspect_container(program));
  ASSERT_TRUE(inspected) << inspected.error().debug();
  EXPECT_EQ((*inspected)["Config"]["Image"], env_.at("TARQUEN_TEST_IMAGE"));
}

}  // namespace
}  // namespace tarquen::parts::cc::program_logs
