#pragma once
// A whole deployment's surroundings for the deployment tests: the fake cloud, a stand-in engine answering
// by request prefix, and the program directories as a running container holds them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "channel_manager/channel_world.hpp"
#include "parts/deploy/service.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::deploy::service::testing {

namespace fs = std::filesystem;
using channel_manager::testing::ChannelWorld;

inline constexpr const char* kProgramsPath = "/agent/authenticated/programs";
inline constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
inline constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
inline constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";
inline constexpr const char* kBundlePath = "/bundle.zip";
inline const std::string kReceived = "Received deployment request. Agent version is 1.0.24.";
inline const std::string kPulling =
    "Pulling down image from Tarquen's servers. This may take some time depending on their size.";
inline const std::string kStopping = "Stopping existing program, if required.";
inline constexpr const char* kSleep = "Mandatory sleep of 8 seconds";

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

inline std::string engine_error(int status, const std::string& message) {
  return test::FakeUnixSocket::reply(status, nlohmann::json{{"message", message}}.dump());
}

// An engine that holds the program's old container.
inline const std::string kOldContainerListed = test::FakeUnixSocket::reply(
    200, R"([{"Id":"old","Names":["/p1"],"State":"running","Status":"Up 2 hours"}])");

// The engine's inspect of the program's running container, whose process shows its view of the bundle
// mount under `proc_root` (see DeploymentPaths::run_old_container_on).
inline constexpr int kOldContainerPid = 4242;
inline const std::string kOldContainerRunning = test::FakeUnixSocket::reply(
    200, R"({"Id":"old","Name":"/p1","State":{"Status":"running","Running":true,"Pid":4242}})");

// An engine that removes the program's old container and makes the new one.
inline std::map<std::string, std::string> replacing_the_old_container() {
  return {{"GET /v1.41/containers/json", kOldContainerListed},
          {"DELETE /v1.41/containers/p1", test::FakeUnixSocket::reply(204, "")},
          {"POST /v1.41/containers/create",
           test::FakeUnixSocket::reply(201, R"({"Id":"c0ffee","Warnings":[]})")}};
}

// Every file under `root` with its content, and every directory as "name/".
inline std::map<std::string, std::string> tree(const fs::path& root) {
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
inline void abandon(bundle::InstalledBundle installed) {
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
    settings_.bundle.proc_root = (world_.dir / "proc").string();
  }

  // The engine reports the program's old container running, and what that container's process sees at
  // its bundle mount is the held directory, whatever name it goes by now.
  void run_old_container_on(const HeldDirectory& held) {
    const fs::path app = world_.dir / "proc" / std::to_string(kOldContainerPid) / "root/usr/src/app";
    fs::create_directories(app.parent_path());
    fs::remove(app);
    fs::create_directory_symlink(held.path(), app);
  }

  // A deployment that the agent does not live through: killed in the mandatory sleep before the old
  // container's removal, so that nothing of it runs after that, no destructor included. Its runtime is
  // stopped there and left as it is, reachable, so that no leak is reported. False when the deployment
  // ended before its sleep.
  bool deploy_killed_in_the_wait(const std::string& program_id = "p1") {
    return deploy_killed_in_the_wait(legacy(program_id));
  }
  bool deploy_killed_in_the_wait(manifest::DeploymentManifest m) {
    struct Dead {
      boost::asio::io_context context;
      std::optional<DeploymentService> service;
      std::atomic<bool> ended{false};
    };
    static auto* const dead = new std::vector<Dead*>();
    auto* agent = dead->emplace_back(new Dead());
    DeploymentSettings settings = settings_;
    settings.docker.remove_wait = std::chrono::hours(1);
    auto service = DeploymentService::create(settings);
    if (!service) return false;
    agent->service.emplace(std::move(*service));
    const std::size_t sleeps = world_.log.count(kSleep);
    boost::asio::co_spawn(
        agent->context,
        agent->service->deploy(std::move(m), nullptr, platform::make_shared_mutex<bool>(true)),
        [agent](const std::exception_ptr&) { agent->ended = true; });
    std::thread runner([agent] { agent->context.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (world_.log.count(kSleep) == sleeps && !agent->ended &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    agent->context.stop();
    runner.join();
    return world_.log.count(kSleep) > sleeps && !agent->ended;
  }

  // What lies in the programs directory beside the program directories `programs`: every name, and every
  // name under ".kept".
  std::vector<std::string> beside(const std::vector<std::string>& programs = {"p1"}) const {
    std::vector<std::string> out;
    const fs::path base = world_.dir / "programs";
    for (const auto& item : fs::recursive_directory_iterator(base)) {
      const fs::path relative = item.path().lexically_relative(base);
      const std::string top = relative.begin()->string();
      const bool program = std::find(programs.begin(), programs.end(), top) != programs.end();
      const bool deep = std::distance(relative.begin(), relative.end()) > (top == ".kept" ? 3 : 1);
      if (!program && !deep) out.push_back(relative.string());
    }
    std::sort(out.begin(), out.end());
    return out;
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

  // The same program from an external image in a registry without credentials.
  manifest::DeploymentManifest external(std::string id) const {
    manifest::DeploymentManifest m = legacy(std::move(id));
    m.deployment_type = std::string(manifest::kExternalContainerImage);
    m.registry.reset();
    m.program.bundle_url.reset();
    m.image_source = manifest::ExternalContainerImageSource{"custom", "registry.test",       "app",
                                                            "1",      "registry.test/app:1", {}};
    return m;
  }

  // One whole deployment, on a service of its own as the advisory dispatcher makes one per advisory.
  void deploy(const std::string& program_id = "p1") { deploy(legacy(program_id)); }
  void deploy(manifest::DeploymentManifest m) {
    auto service = DeploymentService::create(settings_);
    ASSERT_TRUE(service);
    world_.run(service->deploy(std::move(m), world_.make_manager(), world_.program_logs_current));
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

}  // namespace tarquen::parts::deploy::service::testing
