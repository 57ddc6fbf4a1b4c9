// One device's day, told through the real agent binary: it starts and goes online, deploys a program from
// an external registry image and one from an image with a bundle, streams the bundle program's log,
// forwards a tunnelled request to its HTTP service, lists it on the local page, stops, starts and removes
// programs when told to, starts a self-update, carries on alone while the cloud is gone and comes back
// online when it returns; and a redeployment that the agent's death cuts short, after which the program
// runs on with its files. The cloud, the broker and the log channels are fakes on loopback; the Docker
// Engine and the registry are the real ones of scripts/docker-harness (TARQUEN_HARNESS_ENV).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "support/agent_process.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_log_channel.hpp"
#include "support/harness_env.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A hang guard only: every wait ends as soon as what it waits for has happened.
constexpr auto kPatience = std::chrono::seconds(180);
constexpr int kLines = 40;
constexpr const char* kBundlePath = "/bundles/story.zip";
constexpr const char* kReport = "/agent/authenticated/programs/report-status";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kUpdateScript = "/tmp/tarquen_auto_update.sh";
// Where this build of the agent keeps bundles and log positions.
const fs::path kProgramsDir = "/opt/tarquen/programs";

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::optional<std::uint16_t> loopback_port(std::string_view url, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(std::string(url.substr(prefix.size()))));
}

// A loopback port kept for one test, for a server that binds it later (the agent's web server, the
// program's httpd). A port found free and given back at once is the kernel's to hand to the next process
// that binds port 0, on a busy machine often before the server binds it: httpd then fails to start, and
// the program's container restarts into a run that waits for a go file that never comes. Held bound with
// SO_REUSEADDR and never listening, the port is never handed out for port 0, while a server that binds it
// by number with SO_REUSEADDR, as both of these do, still can.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "reserving a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string decode(const std::string& base64) {
  auto bytes = platform::base64::decode(base64);
  return bytes ? std::string(*bytes) : std::string();
}

// The image both programs run: with a bundle it runs the bundle's script, without one it prints a few
// lines and idles. Pushed to the harness registry, which wants credentials, and removed locally so that
// each deployment pulls for real.
class StoryImage {
 public:
  StoryImage(const std::map<std::string, std::string>& env, const fs::path& dir)
      : registry_(env.at("TARQUEN_TEST_REGISTRY")),
        repository_(fmt::format("tarquen-story-{}", ::getpid())),
        docker_(fmt::format("DOCKER_CONFIG={} docker", (dir / "docker").string())) {
    const std::string base = repository_ + "-base";
    const std::string command =
        R"(["sh","-c","if [ -f /usr/src/app/run.sh ]; then exec sh /usr/src/app/run.sh; fi; i=1; )"
        R"(while [ $i -le 5 ]; do echo image line $i; i=$((i+1)); done; exec sleep 100000"])";
    const std::vector<std::string> steps{
        fmt::format("{} create --pull=never --name {} {} >/dev/null", docker_, base,
                    env.at("TARQUEN_TEST_IMAGE")),
        fmt::format("{} commit --change 'CMD {}' {} {} >/dev/null", docker_, command, base, reference()),
        fmt::format("{} rm {} >/dev/null", docker_, base),
        fmt::format("echo '{}' | {} login -u {} --password-stdin {} >/dev/null 2>&1",
                    env.at("TARQUEN_TEST_REGISTRY_PASSWORD"), docker_, env.at("TARQUEN_TEST_REGISTRY_USER"),
                    registry_),
        fmt::format("{} push {} >/dev/null", docker_, reference()),
        fmt::format("{} rmi {} >/dev/null", docker_, reference()),
    };
    for (const auto& step : steps) {
      if (shell(step) != 0) {
        error_ = "failed: " + step;
        return;
      }
    }
  }
  ~StoryImage() { shell(fmt::format("{} rmi {} >/dev/null 2>&1", docker_, reference())); }

  const std::string& error() const { return error_; }
  const std::string& registry() const { return registry_; }
  const std::string& repository() const { return repository_; }
  std::string tag() const { return "1"; }
  std::string reference() const { return registry_ + "/" + repository_ + ":" + tag(); }

 private:
  std::string registry_;
  std::string repository_;
  std::string docker_;
  std::string error_;
};

class AgentStory : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = harness_env();
    if (env_.empty())
      GTEST_SKIP() << "TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`";
    const auto api = loopback_port(TARQUEN_E2E_API_BASE_URL, "https");
    const auto broker = loopback_port(TARQUEN_E2E_BROKER_CONSUMER_URL, "wss");
    if (!api || !broker) GTEST_SKIP() << "the agent was built for non-loopback cloud addresses";
    // The agent talks to the engine on its default socket only.
    if (env_.at("TARQUEN_DOCKER_SOCKET") != "/var/run/docker.sock")
      GTEST_SKIP() << "engine on another socket";
    api_port_ = *api;
    TestCa::instance();  // the agent trusts the fakes through the SSL_CERT_FILE this sets

    static int run = 0;
    const std::string prefix = fmt::format("story-{}-{}", ::getpid(), run++);
    legacy_id_ = prefix + "-bundle";
    image_id_ = prefix + "-image";
    legacy_name_ = "Story Bundle " + prefix;
    image_name_ = "Story Image " + prefix;
    image_.emplace(env_, dir_.path());
    ASSERT_EQ(image_->error(), "");

    page_ = fmt::format("story page {}\n", prefix);
    // Each run of the bundle program waits for its go file, so the test decides when its lines appear.
    script_ = fmt::format(
        "n=$(cat /usr/src/app/runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > /usr/src/app/runs\n"
        "while [ ! -f /usr/src/app/go-$n ]; do sleep 0.1; done\n"
        "i=1; while [ $i -le {} ]; do echo \"story run $n line $i\"; i=$((i+1)); done\n"
        "exec httpd -f -p 127.0.0.1:{} -h /usr/src/app/www\n",
        kLines, service_port_);
    bundle_ = bundle_serving(page_);

    broker_.emplace(FakeBroker::Transport::Tls, *broker);
    broker_->set_producer_path("/vantrel-upstream");
    start_cloud();

    // systemd-run is never the real one here: this one records its arguments.
    dir_.write("bin/systemd-run",
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > {}\n", (dir_ / "systemd-run.args").string()));
    fs::permissions(dir_ / "bin/systemd-run", fs::perms::owner_all);
    dir_.write("agent/config/default.yml",
               fmt::format("agent_id: story-agent\nagent_secret: story-secret\nhttp_port: {}\n", http_port_));
  }

  void TearDown() override {
    if (agent_) {
      agent_->kill();
      if (HasFailure()) {
        const std::string err = agent_->err();
        std::cerr << "the agent's log:\n" << err.substr(err.size() > 30000 ? err.size() - 30000 : 0);
      }
    }
    for (const auto& id : {legacy_id_, image_id_}) {
      if (id.empty()) continue;
      shell(fmt::format("docker rm -f {} >/dev/null 2>&1", id));
      std::error_code ignored;
      // With what an interrupted redeployment leaves beside the program's directory.
      for (const auto& name : {id, "." + id + ".tmp", "." + id + ".old", ".kept/" + id}) {
        fs::remove_all(kProgramsDir / name, ignored);
      }
      fs::remove(kProgramsDir / ".kept", ignored);
      fs::remove(kProgramsDir / "log_positions" / (id + ".json"), ignored);
    }
    if (agent_) {
      std::error_code ignored;
      fs::remove(kUpdateScript, ignored);
    }
  }

  // The bundle program's files, its page reading `page`.
  std::string bundle_serving(const std::string& page) const {
    return make_zip({ZipEntry::file("run.sh", script_), ZipEntry::file("www/index.html", page)});
  }

  // Starts the agent (again) and waits until it is online on a command link of its own.
  void start_agent() {
    const auto earlier = broker_->newest_with_path("/persistent/story/c2c/device/");
    const char* path = std::getenv("PATH");
    agent_.emplace(std::vector<std::string>{"start"}, dir_ / "agent",
                   std::map<std::string, std::optional<std::string>>{
                       {"LOG_FILTER_LEVEL", "info"},
                       {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(wait_for_log("INFO: Agent version 1.0.24\n")) << agent_->err();
    ASSERT_TRUE(wait_for_log("INFO: Transitioning from autonomous mode to online mode.\n")) << agent_->err();
    ASSERT_TRUE(wait_for_log("INFO: Channel manager initialized successfully.\n")) << agent_->err();
    ASSERT_TRUE(wait([&] { return c2c().has_value() && c2c() != earlier; })) << agent_->err();
    ASSERT_TRUE(wait([&] { return local("/state") == Json{{"state", "online"}}; }));
  }

  // The cloud's REST service on the port compiled into the agent.
  void start_cloud() {
    // The port was in use a moment ago; it may still be taken for a while.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      try {
        cloud_.emplace(FakeCloud::Transport::Https, api_port_);
        break;
      } catch (const boost::system::system_error&) {
        if (std::chrono::steady_clock::now() >= deadline) throw;
        std::this_thread::sleep_for(100ms);
      }
    }
    cloud_->route(
        "POST", "/agent/authenticate",
        ScriptedReply::json(200, R"({"commandAndControlChannel":{"channel":"persistent/story/c2c/device",)"
                                 R"("token":"c2c-token"},"vantrelTunnel":{"consumerToken":"tunnel-in",)"
                                 R"("producerToken":"tunnel-out"}})"));
    Json programs = Json::array();
    Json grants = Json::array();
    for (const auto& [id, name] : {std::pair(legacy_id_, legacy_name_), std::pair(image_id_, image_name_)}) {
      programs.push_back({{"id", id}, {"name", name}, {"hardRealtime", false}});
      grants.push_back({{"url", channel_.url("/logs/" + id)},
                        {"channelName", "program-log-channel-" + id},
                        {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}});
    }
    cloud_->route("GET", "/agent/authenticated/programs",
                  ScriptedReply::json(200, Json{{"programs", programs}}.dump()));
    cloud_->route("GET", "/agent/authenticated/web-socket-channels", ScriptedReply::json(200, grants.dump()));
    for (const char* path : {kReport, kCompleted, kFailed, kAddLog}) {
      cloud_->route("POST", path, ScriptedReply::json(200, "{}"));
    }
    cloud_->route("GET", kBundlePath, ScriptedReply{200, {}, {{"Content-Type", "application/zip"}}, bundle_});
  }

  // Polls `condition` while draining the agent's standard error, so that the agent never blocks on it.
  bool wait(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline || !agent_->running()) return false;
      agent_->wait_for_stderr("\x01", 50ms);
    }
    return true;
  }
  bool wait_for_log(const std::string& text, std::size_t times = 1) {
    return wait([&] { return count(agent_->err(), text) >= times; });
  }

  std::optional<std::size_t> c2c() const {
    return broker_->newest_with_path("/persistent/story/c2c/device/");
  }

  bool advise(const std::string& message_id, const Json& advisory) {
    const auto connection = c2c();
    return connection &&
           broker_->send_text_to(*connection,
                                 broker_envelope(message_id, platform::base64::encode(advisory.dump())));
  }

  bool acknowledged(const std::string& message_id) const {
    for (const auto& frame : broker_->received()) {
      const auto parsed = Json::parse(frame.text, nullptr, false);
      if (frame.connection == c2c() && parsed.is_object() && parsed.value("messageId", "") == message_id) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> bodies_of(const char* path) const {
    std::vector<std::string> bodies;
    for (const auto& request : cloud_->requests()) {
      if (request.path() == path) bodies.push_back(request.body);
    }
    return bodies;
  }

  bool build_marked(const char* path, const std::string& build) const {
    for (const auto& body : bodies_of(path)) {
      if (Json::parse(body).value("buildId", "") == build) return true;
    }
    return false;
  }

  std::vector<std::pair<std::string, std::string>> build_logs(const std::string& build) const {
    std::vector<std::pair<std::string, std::string>> logs;
    for (const auto& body : bodies_of(kAddLog)) {
      const auto log = Json::parse(body);
      if (log.value("buildId", "") == build)
        logs.emplace_back(log.value("buildLogType", ""), log.value("message", ""));
    }
    return logs;
  }

  // The states reported for `id`, oldest first.
  std::vector<std::string> reported_states(const std::string& id) const {
    std::vector<std::string> states;
    for (const auto& body : bodies_of(kReport)) {
      const Json report = Json::parse(body);
      for (const auto& program : report.at("programs")) {
        if (program.value("id", "") == id) states.push_back(program.value("state", ""));
      }
    }
    return states;
  }
  ::testing::AssertionResult reports_after(const std::string& id, std::size_t seen,
                                           const std::string& state) {
    if (wait([&] {
          const auto states = reported_states(id);
          return states.size() > seen && states.back() == state;
        })) {
      return ::testing::AssertionSuccess();
    }
    const auto reports = bodies_of(kReport);
    return ::testing::AssertionFailure()
           << reports.size() << " reports, the last: " << (reports.empty() ? "none" : reports.back());
  }

  // The bodies of the program log messages on `id`'s channel, in arrival order.
  std::vector<std::string> channel_bodies(const std::string& id) const {
    std::vector<std::string> bodies;
    const auto connections = channel_.connections();
    for (const auto& frame : channel_.frames(opcode::kText)) {
      if (connections.at(frame.connection).target != "/logs/" + id) continue;
      const auto outer = Json::parse(frame.payload, nullptr, false);
      if (!outer.is_object() || !outer.contains("payload")) continue;
      const auto inner = Json::parse(decode(outer["payload"].get<std::string>()), nullptr, false);
      if (inner.is_object() && inner.contains("body")) bodies.push_back(inner["body"].get<std::string>());
    }
    return bodies;
  }

  std::string container_state(const std::string& id) const {
    return capture(fmt::format("docker inspect -f '{{{{.State.Status}}}}' {} 2>/dev/null", id));
  }

  auto get(std::string url) { return run_async(http::request({"GET", std::move(url)})); }
  Json local(const std::string& path) {
    auto reply = get(fmt::format("http://127.0.0.1:{}{}", http_port_, path));
    if (!reply || reply->status != 200) return Json();
    return Json::parse(reply->body, nullptr, false);
  }

  std::optional<Json> app_named(const std::string& name) {
    const Json apps = local("/apps");
    if (!apps.is_object()) return std::nullopt;
    for (const auto& app : apps["apps"]["list"]) {
      if (app.value("name", "") == name) return app;
    }
    return std::nullopt;
  }

  // Sends one GET through the tunnel and returns the answer the agent produced for it.
  std::optional<Json> tunnel_get(const std::string& request_id, const std::string& path) {
    const auto consumer = broker_->newest_with_path("/vantrel-requests-story-agent/");
    const auto producer = broker_->newest_with_path("/vantrel-upstream");
    if (!consumer || !producer) return std::nullopt;
    const Json request = {
        {"type", "request"},         {"request_id", request_id},
        {"guid", "g-" + request_id}, {"forward_url", fmt::format("http://127.0.0.1:{}", service_port_)},
        {"method", "GET"},           {"path", path},
        {"headers", Json::object()}};
    if (!broker_->send_text_to(
            *consumer, broker_envelope("t-" + request_id, platform::base64::encode(request.dump())))) {
      return std::nullopt;
    }
    std::optional<Json> answer;
    wait([&] {
      for (const auto& frame : broker_->received()) {
        if (frame.connection != *producer) continue;
        const auto outer = Json::parse(frame.text, nullptr, false);
        if (!outer.is_object() || !outer.contains("payload")) continue;
        const auto message = Json::parse(decode(outer["payload"].get<std::string>()), nullptr, false);
        if (message.is_object() && message.value("request_id", "") == request_id) answer = message;
      }
      return answer.has_value();
    });
    return answer;
  }

  Json legacy_manifest(const std::string& build) const {
    return {{"deviceName", "story-device"},
            {"buildId", build},
            {"registry",
             {{"host", image_->registry()},
              {"username", env_.at("TARQUEN_TEST_REGISTRY_USER")},
              {"password", env_.at("TARQUEN_TEST_REGISTRY_PASSWORD")}}},
            {"program",
             {{"id", legacy_id_},
              {"name", legacy_name_},
              {"bundleUrl", cloud_->base_url() + kBundlePath},
              {"imageName", image_->repository() + ":" + image_->tag()}}},
            {"accessibility",
             {{"isVisibleOnDeviceAppScreen", true},
              {"deviceScreenAppUrl", fmt::format("http://127.0.0.1:{}/", service_port_)},
              {"appIcon", "story.png"}}}};
  }

  Json image_manifest(const std::string& build) const {
    return {{"deploymentType", "external-container-image"},
            {"deviceName", "story-device"},
            {"buildId", build},
            {"program", {{"id", image_id_}, {"name", image_name_}, {"imageName", image_->repository()}}},
            {"imageSource",
             {{"provider", "custom"},
              {"registryHost", image_->registry()},
              {"repositoryPath", image_->repository()},
              {"imageTag", image_->tag()},
              {"imageReference", image_->reference()},
              {"credentials",
               {{"username", env_.at("TARQUEN_TEST_REGISTRY_USER")},
                {"accessToken", env_.at("TARQUEN_TEST_REGISTRY_PASSWORD")}}}}},
            {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
  }

  // Deploys through the broker and waits for the cloud to hear that the build is complete.
  void deploy(const std::string& message_id, const std::string& build, const Json& manifest,
              const std::string& id) {
    ASSERT_TRUE(advise(message_id, {{"type", "deploy:advise"}, {"data", manifest}}));
    ASSERT_TRUE(wait([&] { return build_marked(kCompleted, build) || build_marked(kFailed, build); }))
        << agent_->err();
    EXPECT_FALSE(build_marked(kFailed, build)) << agent_->err();
    const auto logs = build_logs(build);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front().second, "[Agent] Received deployment request. Agent version is 1.0.24.");
    EXPECT_EQ(logs.back().first, "info");
    EXPECT_EQ(logs.back().second, "[Agent] Done.");
    EXPECT_EQ(container_state(id), "running");
    EXPECT_TRUE(wait([&] { return acknowledged(message_id); }));
    const std::string banner = fmt::format("########### Deployment ID {} Deployed #############", build);
    EXPECT_TRUE(wait([&] {
      const auto bodies = channel_bodies(id);
      return std::find(bodies.begin(), bodies.end(), banner) != bodies.end();
    })) << "no deployment banner on the channel of "
        << id;
  }

  // Lets run `run` of the bundle program print its numbered lines and waits until the channel has them all.
  std::vector<int> stream_run(int run) {
    write_file(kProgramsDir / legacy_id_ / fmt::format("go-{}", run), "");
    const std::string prefix = fmt::format("story run {} line ", run);
    std::vector<int> numbers;
    wait([&] {
      numbers.clear();
      for (const auto& body : channel_bodies(legacy_id_)) {
        if (body.starts_with(prefix)) numbers.push_back(std::stoi(body.substr(prefix.size())));
      }
      return std::find(numbers.begin(), numbers.end(), kLines) != numbers.end();
    });
    return numbers;
  }

  static void write_file(const fs::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  std::map<std::string, std::string> env_;
  TempDir dir_;
  std::uint16_t api_port_ = 0;
  ReservedPort service_reservation_;
  ReservedPort http_reservation_;
  const std::uint16_t service_port_ = service_reservation_.port();
  const std::uint16_t http_port_ = http_reservation_.port();
  std::string legacy_id_, image_id_, legacy_name_, image_name_, page_, script_, bundle_;
  std::optional<StoryImage> image_;
  std::optional<FakeBroker> broker_;
  FakeLogChannel channel_{FakeLogChannel::Transport::Tls};
  std::optional<FakeCloud> cloud_;
  std::optional<AgentProcess> agent_;
};

TEST_F(AgentStory, FromFirstStartThroughDeploymentsControlUpdateAndACloudOutage) {
  // Start: the agent goes online, holds its command link and opens both programs' log channels.
  start_agent();
  if (HasFatalFailure()) return;

  // A program from an external registry that wants credentials.
  deploy("m-deploy-image", "story-image-build", image_manifest("story-image-build"), image_id_);
  // A program from the registry of the manifest with its bundle, mounted into the container.
  deploy("m-deploy-bundle", "story-bundle-build", legacy_manifest("story-bundle-build"), legacy_id_);
  EXPECT_EQ(read_file(kProgramsDir / legacy_id_ / "www/index.html"), page_);
  if (HasFatalFailure()) return;

  // Its log reaches its channel: every numbered line, in order.
  {
    const auto numbers = stream_run(1);
    std::vector<int> first_seen;
    for (const int n : numbers) {
      if (std::find(first_seen.begin(), first_seen.end(), n) == first_seen.end()) first_seen.push_back(n);
    }
    std::vector<int> expected(kLines);
    for (int i = 0; i < kLines; ++i) expected[i] = i + 1;
    EXPECT_EQ(first_seen, expected) << ::testing::PrintToString(numbers);
  }

  // A request through the tunnel reaches the program's HTTP service and its answer comes back.
  ASSERT_TRUE(wait_for_log("Vantrel tunnel connected")) << agent_->err();
  {
    const auto answer = tunnel_get("r-1", "/index.html");
    ASSERT_TRUE(answer) << agent_->err();
    EXPECT_EQ((*answer)["type"], "response");
    EXPECT_EQ((*answer)["status"], 200);
    EXPECT_EQ(decode((*answer)["body"].get<std::string>()), page_);
    EXPECT_TRUE(wait([&] {
      const auto consumer = broker_->newest_with_path("/vantrel-requests-story-agent/");
      for (const auto& frame : broker_->received()) {
        if (frame.connection == consumer && frame.text == R"({"messageId":"t-r-1"})") return true;
      }
      return false;
    }));
  }

  // The local page lists both apps under the device name the deployments stored.
  {
    const Json apps = local("/apps");
    ASSERT_TRUE(apps.is_object()) << agent_->err();
    EXPECT_EQ(apps["apps"]["deviceName"], "story-device");
    EXPECT_EQ(app_named(legacy_name_), (Json{{"appUrl", fmt::format("http://127.0.0.1:{}/", service_port_)},
                                             {"isVisible", true},
                                             {"name", legacy_name_},
                                             {"appIcon", "story.png"}}));
    const auto hidden = app_named(image_name_);
    ASSERT_TRUE(hidden);
    EXPECT_EQ((*hidden)["isVisible"], false);
  }

  // Stop, then start: each is done, acknowledged and reported to the cloud.
  {
    const std::size_t seen = reported_states(legacy_id_).size();
    ASSERT_TRUE(advise("m-stop", {{"type", "request:stop-program"}, {"data", {{"programId", legacy_id_}}}}));
    ASSERT_TRUE(wait_for_log(fmt::format("INFO: Stopped program '{}'.", legacy_id_))) << agent_->err();
    EXPECT_TRUE(wait([&] { return acknowledged("m-stop"); }));
    EXPECT_EQ(container_state(legacy_id_), "exited");
    EXPECT_TRUE(reports_after(legacy_id_, seen, "exited"))
        << ::testing::PrintToString(reported_states(legacy_id_));
  }
  {
    const std::size_t seen = reported_states(legacy_id_).size();
    ASSERT_TRUE(
        advise("m-start", {{"type", "request:start-program"}, {"data", {{"programId", legacy_id_}}}}));
    ASSERT_TRUE(wait_for_log(fmt::format("INFO: Started program '{}'.", legacy_id_))) << agent_->err();
    EXPECT_TRUE(wait([&] { return acknowledged("m-start"); }));
    EXPECT_EQ(container_state(legacy_id_), "running");
    EXPECT_TRUE(reports_after(legacy_id_, seen, "running"))
        << ::testing::PrintToString(reported_states(legacy_id_));
    // The new run's lines are streamed from its start on: each once, in order.
    std::vector<int> expected(kLines);
    for (int i = 0; i < kLines; ++i) expected[i] = i + 1;
    EXPECT_EQ(stream_run(2), expected);
  }
  // Removal: the container goes and the cloud hears the program is no longer deployed.
  {
    const std::size_t seen = reported_states(image_id_).size();
    ASSERT_TRUE(
        advise("m-remove", {{"type", "request:remove-program"}, {"data", {{"programId", image_id_}}}}));
    ASSERT_TRUE(wait([&] { return container_state(image_id_).empty(); })) << agent_->err();
    EXPECT_TRUE(reports_after(image_id_, seen, "not-deployed"))
        << ::testing::PrintToString(reported_states(image_id_));
    EXPECT_FALSE(app_named(image_name_));
  }

  // Self-update: the script is written and handed to systemd-run as a transient unit.
  {
    ASSERT_TRUE(advise("m-update", {{"type", "request:self-update"}}));
    ASSERT_TRUE(wait_for_log("' started successfully.")) << agent_->err();
    EXPECT_TRUE(wait([&] { return acknowledged("m-update"); }));
    const std::string args = read_file(dir_ / "systemd-run.args");
    EXPECT_THAT(args, ::testing::StartsWith("--unit=tarquen-auto-update-"));
    EXPECT_THAT(args,
                ::testing::EndsWith(
                    "\n--collect\n--description=Tarquen agent auto update\n/tmp/tarquen_auto_update.sh\n"));
    struct stat info {};
    ASSERT_EQ(::stat(kUpdateScript, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_THAT(read_file(kUpdateScript), ::testing::HasSubstr("https://127.0.0.1:18445"));
    EXPECT_TRUE(agent_->running());
  }

  // The cloud goes away: the agent carries on alone. Its page says offline, the program keeps running
  // and serving, and the tunnel already open keeps forwarding.
  cloud_.reset();
  ASSERT_TRUE(wait_for_log("INFO: Transitioning from online mode to autonomous mode.\n")) << agent_->err();
  ASSERT_TRUE(wait_for_log("INFO: Stopped fetching and sending program logs.")) << agent_->err();
  EXPECT_EQ(local("/state"), (Json{{"state", "offline"}}));
  EXPECT_TRUE(app_named(legacy_name_));
  EXPECT_EQ(container_state(legacy_id_), "running");
  {
    const auto answer = tunnel_get("r-2", "/index.html");
    ASSERT_TRUE(answer) << agent_->err();
    EXPECT_EQ((*answer)["status"], 200);
    EXPECT_EQ(decode((*answer)["body"].get<std::string>()), page_);
  }
  EXPECT_TRUE(agent_->running());

  // The cloud returns: online again, reporting and taking advisories on the same command link.
  const std::size_t streams = count(agent_->err(), "Starting fetching and sending program logs");
  start_cloud();
  ASSERT_TRUE(wait_for_log("INFO: Transitioning from autonomous mode to online mode.\n", 2)) << agent_->err();
  EXPECT_TRUE(wait([&] { return local("/state") == Json{{"state", "online"}}; }));
  EXPECT_TRUE(wait_for_log("Starting fetching and sending program logs", streams + 1));
  EXPECT_TRUE(reports_after(legacy_id_, 0, "running"));
  ASSERT_TRUE(advise("m-overview", {{"type", "request:program-overview"}}));
  EXPECT_TRUE(wait([&] { return acknowledged("m-overview"); })) << agent_->err();
  // A removal is never acknowledged.
  EXPECT_FALSE(acknowledged("m-remove"));
  EXPECT_TRUE(agent_->running());
}

// The agent is killed in the mandatory sleep of a redeployment, after the new bundle took the program
// directory's name and before the old container was removed, and starts again; the program's next
// deployment fails at its pull. The old container runs on and still serves the files it started with, the
// program's directory holds them, and the next good deployment runs its own.
TEST_F(AgentStory, AnAgentKilledInARedeploymentLeavesTheRunningProgramItsFiles) {
  // Made by the installation; a bundle is unpacked only inside it.
  fs::create_directories(kProgramsDir);
  start_agent();
  if (HasFatalFailure()) return;
  deploy("m-first", "first-build", legacy_manifest("first-build"), legacy_id_);
  if (HasFatalFailure()) return;
  // Its HTTP service reads the page from the bundle at every request. A request that gets no answer soon
  // is tried again, so that the test never waits on it alone.
  const auto served = [&] {
    http::HttpOptions options;
    options.deadline = 5s;
    auto reply = run_async(
        http::request({"GET", fmt::format("http://127.0.0.1:{}/index.html", service_port_)}, options));
    return reply && reply->status == 200 ? reply->body : std::string("<nothing served>");
  };
  const auto container_id = [&] {
    return capture(fmt::format("docker inspect -f '{{{{.Id}}}}' {} 2>/dev/null", legacy_id_));
  };
  write_file(kProgramsDir / legacy_id_ / "go-1", "");
  ASSERT_TRUE(wait([&] { return served() == page_; })) << served();
  const std::string old_container = container_id();
  ASSERT_FALSE(old_container.empty());

  const std::string second_page = page_ + "second\n";
  cloud_->route("GET", kBundlePath,
                ScriptedReply{200, {}, {{"Content-Type", "application/zip"}}, bundle_serving(second_page)});
  ASSERT_TRUE(advise("m-second", {{"type", "deploy:advise"}, {"data", legacy_manifest("second-build")}}));
  ASSERT_TRUE(wait_for_log(fmt::format("INFO: Container with name {} exists, starting removal.", legacy_id_)))
      << (agent_->running() ? "the agent runs" : "the agent has ended") << "; its log:\n"
      << agent_->err();
  ASSERT_TRUE(wait_for_log("INFO: Mandatory sleep of 8 seconds")) << agent_->err();
  agent_->kill();
  ASSERT_EQ(container_id(), old_container) << "the agent was killed after the old container's removal";

  start_agent();
  if (HasFatalFailure()) return;
  Json third = legacy_manifest("third-build");
  third["registry"]["password"] = "wrong";
  ASSERT_TRUE(advise("m-third", {{"type", "deploy:advise"}, {"data", third}}));
  ASSERT_TRUE(wait([&] { return build_marked(kFailed, "third-build"); })) << agent_->err();
  const auto third_logs = build_logs("third-build");
  ASSERT_FALSE(third_logs.empty());
  EXPECT_EQ(third_logs.back().first, "error");
  EXPECT_EQ(third_logs.back().second,
            "[Agent] Deployment failed. Could not perform image pull step successfully.");

  EXPECT_EQ(container_id(), old_container);
  EXPECT_EQ(container_state(legacy_id_), "running");
  EXPECT_EQ(served(), page_);
  // The program directory holds what the running container runs, so that a restart of it finds its own
  // files, and nothing of the killed or the failed deployment waits beside it.
  const auto nothing_beside = [&] {
    for (const auto& name : {"." + legacy_id_ + ".tmp", "." + legacy_id_ + ".old", ".kept/" + legacy_id_}) {
      EXPECT_FALSE(fs::exists(kProgramsDir / name)) << name;
    }
  };
  EXPECT_EQ(read_file(kProgramsDir / legacy_id_ / "run.sh"), script_);
  EXPECT_EQ(read_file(kProgramsDir / legacy_id_ / "www/index.html"), page_);
  EXPECT_TRUE(fs::exists(kProgramsDir / legacy_id_ / "go-1"));
  nothing_beside();

  // A good deployment then runs its own bundle, with nothing left beside the program directory.
  const std::string fourth_page = page_ + "fourth\n";
  cloud_->route("GET", kBundlePath,
                ScriptedReply{200, {}, {{"Content-Type", "application/zip"}}, bundle_serving(fourth_page)});
  deploy("m-fourth", "fourth-build", legacy_manifest("fourth-build"), legacy_id_);
  if (HasFatalFailure()) return;
  write_file(kProgramsDir / legacy_id_ / "go-1", "");
  EXPECT_TRUE(wait([&] { return served() == fourth_page; })) << served();
  nothing_beside();
}

}  // namespace
}  // namespace tarquen::test
