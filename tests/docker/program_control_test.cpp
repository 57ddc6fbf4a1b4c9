// Program control and the program-state report against the real engine of scripts/docker-harness
// (TARQUEN_HARNESS_ENV names its env file), with advisories arriving through the fake broker.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parts/cc/broker_link.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/async/task.hpp"
#include "platform/runtime.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/harness_env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc {
namespace {

using platform::docker::DockerClient;
using ::testing::HasSubstr;

using test::harness_env;

// The broker link's three tasks, online, with the real dispatcher pointed at the harness engine.
class ProgramControlOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = harness_env();
    // A fatal failure in SetUp skips the test body, so no test runs without the harness's env
    // file.
    ASSERT_FALSE(env_.empty()) << "TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`";
    client_ = std::make_shared<DockerClient>(env_.at("TARQUEN_DOCKER_SOCKET"));

    // The scripted authentication reply hands the link a command-and-control channel and tunnel
    // tokens, which it needs before it can reach the fake broker.
    cloud_.route("POST", "/agent/authenticate",
                 test::ScriptedReply::json(
                     200, R"({"commandAndControlChannel":{"channel":"persistent/t/c2c/d","token":"t"},)"
                          R"("vantrelTunnel":{"consumerToken":"c","producerToken":"p"}})"));
    // The state report posts here; the second test counts the bodies sent to this path, and an
    // empty 200 reply lets each post succeed.
    cloud_.route("POST", "/agent/authenticated/programs/report-status", test::ScriptedReply::json(200, "{}"));
    // The same config file is given to the program-state settings below, so the report
    // authenticates as this agent.
    settings_.config_path = dir_.write("config/default.yml", "agent_id: agent-d\nagent_secret: secret-d\n");
    settings_.api.base_url = cloud_.base_url();
    settings_.broker_consumer_url = broker_.base_url();
    using namespace std::chrono_literals;
    // These short periods let the link connect, ping and read within the waits of `wait_until`.
    settings_.online_check_period = 20ms;
    settings_.connect_pause = 20ms;
    settings_.ping_interval = 20ms;
    settings_.reader_pause = 2ms;
    settings_.read_timeout = 5ms;

    dispatch_.program_control.docker_socket = env_.at("TARQUEN_DOCKER_SOCKET");
    // With a zero wait, a removal goes on at once instead of pausing before it removes the
    // container.
    dispatch_.program_control.docker.remove_wait = std::chrono::seconds(0);
    dispatch_.program_control.docker.log_positions_dir = dir_ / "log_positions";
    dispatch_.program_state.docker_socket = env_.at("TARQUEN_DOCKER_SOCKET");
    dispatch_.program_state.api.base_url = cloud_.base_url();
    dispatch_.program_state.config_path = settings_.config_path;
  }

  // Each task is aborted and then joined, so that none still runs once the fixture members it
  // shares are destroyed.
  void TearDown() override {
    for (auto& task : tasks_) {
      task.abort();
      test::run_async([](platform::JoinHandle<void>& handle) -> boost::asio::awaitable<void> {
        (void)co_await handle.join();
      }(task));
    }
    // The connection is reset only if its lock can be taken without waiting; teardown never blocks
    // on a task that still holds it.
    if (auto socket = socket_->try_lock()) (*socket)->reset();
    // Removal is forced and takes the volumes with it; the result is ignored, since a registered
    // name may never have been created.
    for (const auto& name : created_) {
      (void)test::run_async(client_->remove_container(name, {.force = true, .v = true, .link = false}));
    }
  }

  void start_link() {
    // The dispatcher captures `dispatch_` by value when `start_link` runs, so changes to the
    // settings after that call never reach it.
    auto dispatcher = [settings = dispatch_](
                          std::string advisory, SharedChannelManager manager,
                          SharedProgramLogsCurrent current) -> boost::asio::awaitable<AckDecision> {
      co_return co_await cc::dispatch_advisory(std::move(advisory), std::move(manager), std::move(current),
                                               settings);
    };
    const auto executor = runtime_.executor();
    // The ping, connect and reader tasks share the mode, socket and lost-ping counter, and all run
    // on the fixture's runtime.
    tasks_.push_back(platform::spawn_joinable(executor, run_ping_task(mode_, socket_, lost_, settings_)));
    tasks_.push_back(platform::spawn_joinable(executor, run_connect_task(mode_, socket_, lost_, settings_)));
    tasks_.push_back(platform::spawn_joinable(
        executor, cc::run_reader_task(mode_, socket_, lost_, nullptr, logs_current_, settings_, dispatcher)));
    // An ASSERT in a helper returns only from the helper, so a test that calls it goes on even if
    // the broker never saw a connection.
    ASSERT_TRUE(test::FakeBroker::wait_until([&] { return broker_.connection_count() >= 1; }));
  }

  std::string unique_name(std::string_view what) {
    // The name is built from the process id and a label, for example "tarquen-cc-4242-app", and is
    // registered for teardown before any create is tried.
    std::string name = fmt::format("tarquen-cc-{}-{}", ::getpid(), what);
    created_.push_back(name);
    return name;
  }

  // A running container of the harness image; its PID 1 ignores TERM, so a one-second stop time-out.
  std::string make_running_container(std::string_view what) {
    const std::string name = unique_name(what);
    const nlohmann::json config = {{"Image", env_.at("TARQUEN_TEST_IMAGE")},
                                   {"Cmd", {"sleep", "300"}},
                                   {"StopTimeout", 1},
                                   {"HostConfig", {{"NetworkMode", "none"}}}};
    auto id = test::run_async(client_->create_container(name, config));
    // These are EXPECTs rather than ASSERTs, so the name is returned even when creation fails and
    // the later state checks fail in its place.
    EXPECT_TRUE(id) << id.error().debug();
    auto started = test::run_async(client_->start_container(name));
    EXPECT_TRUE(started) << started.error().debug();
    return name;
  }

  std::string state_of(const std::string& name) {
    auto inspected = test::run_async(client_->inspect_container(name));
    // Any inspect failure, not just not-found, reads as "absent".
    if (!inspected) return "absent";
    return (*inspected)["State"]["Status"].get<std::string>();
  }

  bool acknowledged(std::string_view message_id) {
    // The doubled braces are fmt escapes; for "m-stop" the frame is
    // {"ack":true,"messageId":"m-stop"}, and it must match the broker's text exactly, key order
    // and spacing included.
    const std::string frame = fmt::format(R"({{"ack":true,"messageId":"{}"}})", message_id);
    for (const auto& received : broker_.received()) {
      if (received.text == frame) return true;
    }
    return false;
  }

  // Sends one advisory and waits until the link has acknowledged it.
  void advise_and_wait(std::string_view message_id, const nlohmann::json& advisory) {
    ASSERT_TRUE(broker_.send_envelope(message_id, advisory.dump()));
    ASSERT_TRUE(test::FakeBroker::wait_until([&] { return acknowledged(message_id); })) << message_id;
  }

  std::map<std::string, std::string> env_;
  std::shared_ptr<DockerClient> client_;
  test::TempDir dir_;
  test::FakeCloud cloud_;
  test::FakeBroker broker_;
  CcSettings settings_;
  DispatchSettings dispatch_;
  platform::Runtime runtime_{4};
  // The link starts in Online mode, so the connect task dials at once.
  SharedConnectionMode mode_ = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Online);
  SharedProgramLogsCurrent logs_current_ = platform::make_shared_mutex<bool>(true);
  BrokerSocket socket_ = platform::make_shared_mutex<std::optional<ws::Connection>>();
  LostPings lost_ = platform::make_shared_mutex<std::uint16_t>(std::uint16_t{0});
  std::vector<platform::JoinHandle<void>> tasks_;
  std::vector<std::string> created_;
};

// For example, advisory("request:stop-program", "x") gives
// {"type":"request:stop-program","data":{"programId":"x"}}.
nlohmann::json advisory(std::string_view type, std::string_view program) {
  return {{"type", type}, {"data", {{"programId", program}}}};
}

TEST_F(ProgramControlOnEngine, StopStartAndRemoveAdvisoriesChangeTheNamedContainer) {
  const std::string app = make_running_container("app");
  // This name is never created or registered, so the start advisory for it finds no container.
  const std::string missing = fmt::format("tarquen-cc-{}-missing", ::getpid());
  // The capture starts before the link, so it records every line the dispatcher logs.
  test::LogCapture capture;
  start_link();

  advise_and_wait("m-stop", advisory("request:stop-program", app));
  const std::string after_stop = state_of(app);
  // A second stop of an exited container is still acknowledged, and it logs "already stopped"
  // instead of stopping again.
  advise_and_wait("m-stop-again", advisory("request:stop-program", app));
  advise_and_wait("m-start", advisory("request:start-program", app));
  const std::string after_start = state_of(app);
  // A start for a missing container logs an error yet is acknowledged, since `advise_and_wait`
  // asserts the acknowledgement.
  advise_and_wait("m-start-missing", advisory("request:start-program", missing));

  ASSERT_TRUE(broker_.send_envelope("m-remove", advisory("request:remove-program", app).dump()));
  // The wait's result is kept rather than asserted, so the log checks below still run if the
  // removal timed out.
  const bool removed = test::FakeBroker::wait_until([&] { return state_of(app) == "absent"; });
  // Advisories are handled in order: once a later one is acknowledged, the removal's turn has passed.
  advise_and_wait("m-after", nlohmann::json{{"type", "request:nothing"}});
  const std::string log = capture.text();

  EXPECT_EQ(after_stop, "exited");
  EXPECT_EQ(after_start, "running");
  EXPECT_TRUE(removed);
  EXPECT_FALSE(acknowledged("m-remove"));
  // Each expected line is checked only as a substring, so their order in the log is not tested.
  for (const auto& line : {
           fmt::format("INFO: Attempting to stop program '{}'.\n", app),
           fmt::format("INFO: Stopped program '{}'.\n", app),
           fmt::format("INFO: Program '{}' is already stopped.\n", app),
           fmt::format("INFO: Attempting to start program '{}'.\n", app),
           fmt::format("INFO: Started program '{}'.\n", app),
           fmt::format("ERROR: Cannot start program '{}': container not found.\n", missing),
           fmt::format("INFO: Successfully removed container {}.\n", app),
           std::string("ERROR: A message with an unsupported type arrived.\n"),
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST_F(ProgramControlOnEngine, StateReportPairsDeviceProgramsWithContainers) {
  const std::string p1 = make_running_container("p1");
  const std::string p2 = fmt::format("tarquen-cc-{}-p2", ::getpid());
  // The stray container runs but is not a device program, so it must be left out of the report.
  make_running_container("stray");
  cloud_.route("GET", "/agent/authenticated/programs",
               test::ScriptedReply::json(200, nlohmann::json{{"programs",
                                                              {{{"id", p1}, {"name", "Program One"}},
                                                               {{"id", p2}, {"name", "Program Two"}}}}}
                                                  .dump()));
  std::optional<std::int64_t> created;
  auto listed = test::run_async(client_->list_containers(true));
  ASSERT_TRUE(listed) << listed.error().debug();
  for (const auto& entry : *listed) {
    // The engine lists names with a leading slash, for example "/tarquen-cc-4242-p1", and the
    // created time of p1 is taken from that entry.
    if (entry.names && !entry.names->empty() && entry.names->front() == "/" + p1) created = entry.created;
  }
  ASSERT_TRUE(created);

  test::LogCapture capture;
  start_link();
  advise_and_wait("m-overview", nlohmann::json{{"type", "request:program-overview"}, {"data", 1}});
  const std::string log = capture.text();

  std::vector<std::string> bodies;
  for (const auto& request : cloud_.requests()) {
    if (request.path() == "/agent/authenticated/programs/report-status") bodies.push_back(request.body);
  }
  // Exactly one report must be posted for the one overview advisory; the captured log is printed
  // if the count is wrong.
  ASSERT_EQ(bodies.size(), 1u) << log;
  // The body is compared byte for byte: keys in the order id, name, state, createdAt, and programs
  // in the device list's order, where p2 has no container and so is "not-deployed" with a null
  // createdAt.
  EXPECT_EQ(
      bodies[0],
      fmt::format(R"({{"programs":[{{"id":"{}","name":"Program One","state":"running","createdAt":{}}},)"
                  R"({{"id":"{}","name":"Program Two","state":"not-deployed","createdAt":null}}]}})",
                  p1, *created, p2));
}

// Every advisory reaches the engine through the process's one client: its version is asked once, not once
// per advisory.
TEST(ProgramControlClient, AdvisoriesShareOneClientAndItsVersion) {
  test::TempDir dir;
  // The fake engine answers a version request with API 1.41 and a container listing with one
  // exited "/app", and it answers every other request with an empty 204.
  test::FakeUnixSocket engine(dir / "docker.sock", [](const std::string& request) {
    if (request.starts_with("GET /version "))
      return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
    if (request.find("/containers/json") != std::string::npos) {
      return test::FakeUnixSocket::reply(200,
                                         R"([{"Id":"1","Names":["/app"],"Created":1,"State":"exited"}])");
    }
    return test::FakeUnixSocket::reply(204, "");
  });
  program_control::ProgramControlSettings settings;
  settings.docker_socket = engine.path().string();
  settings.docker.log_positions_dir = dir / "log_positions";
  auto flag = platform::make_shared_mutex<bool>(true);
  const nlohmann::json data = {{"programId", "app"}};
  // All three start advisories use the same settings, so every call goes to the same socket path.
  for (int advisory = 0; advisory < 3; ++advisory) {
    test::run_async(program_control::handle_start_program_message(data, flag, settings));
  }
  std::size_t version_requests = 0;
  std::size_t starts = 0;
  for (const auto& request : engine.requests()) {
    version_requests += request.starts_with("GET /version ") ? 1 : 0;
    // A start path carries the "/v1.41" prefix, which comes only from the version reply; three
    // starts against one version request show that the version was reused.
    starts += request.starts_with("POST /v1.41/containers/app/start ") ? 1 : 0;
  }
  EXPECT_EQ(version_requests, 1u);
  EXPECT_EQ(starts, 3u);
}

}  // namespace
}  // namespace tarquen::parts::cc
