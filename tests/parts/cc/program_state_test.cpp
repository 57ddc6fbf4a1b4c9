/*
 * Tests of the program-state report: building the report body from the cloud's device programs and
 * the local containers, sending it with the agent's credentials, the cases where nothing is sent,
 * which reply statuses count as success, and the periodic task that reports only while online.
 * Each test builds its own StateWorld, which joins a temporary config file, a fake engine socket
 * and a fake cloud with a programs route and a report route. The task test steers the running task
 * only through the shared connection-mode mutex, which it holds to observe each new pass.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc/program_state.hpp"
#include "platform/async/task.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc {
namespace {

using deploy::docker::ProgramStatus;
using platform::ascii_lower;
using program_state::build_program_overviews;
using program_state::program_overview_body;

// Prefix of the line logged for a failed report; each failure case expects this text, as it stands
// with its ".. ", followed by the reply body and a newline.
constexpr std::string_view kKvl11 =
    "ERROR: KVL-E10011 - Cannot notify the server of the local system state.. ";

// A local engine whose container list holds p1 (running) and a container that is no device program.
std::string engine_reply(const std::string& request, bool list_fails = false) {
  // The engine is answered purely by matching request text, so the version probe must be checked
  // before the other routes.
  if (request.starts_with("GET /version "))
    return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
  if (request.find("/containers/json") != std::string::npos) {
    // With list_fails the listing returns 500; otherwise it holds "/p1" (running, created
    // 1700000000) and "/stray" (exited), and the report test expects p1 matched despite the
    // leading slash in Names.
    if (list_fails) return test::FakeUnixSocket::reply(500, R"({"message":"engine trouble"})");
    return test::FakeUnixSocket::reply(
        200, R"([{"Id":"a","Names":["/p1"],"Created":1700000000,"State":"running","Status":"Up"},)"
             R"({"Id":"b","Names":["/stray"],"Created":1600000000,"State":"exited","Status":"Exited"}])");
  }
  // Every other request, such as a single-container inspect, gets a 404.
  return test::FakeUnixSocket::reply(404, R"({"message":"no route"})");
}

// Builds the cloud's programs list as JSON, each entry with hardRealtime false.
std::string programs_reply(const std::vector<std::pair<std::string, std::string>>& programs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, name] : programs)
    list.push_back({{"id", id}, {"name", name}, {"hardRealtime", false}});
  return nlohmann::json{{"programs", list}}.dump();
}

// dir is declared before engine, so it is already built when engine's initializer uses dir /
// "docker.sock"; reordering the members would hand engine an unconstructed directory.
struct StateWorld {
  explicit StateWorld(bool list_fails = false)
      : engine(dir / "docker.sock",
               [list_fails](const std::string& r) { return engine_reply(r, list_fails); }) {
    // The agent_id and agent_secret written here are what the report test expects as the agent-id
    // and agent-secret headers.
    settings.config_path = dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n");
    settings.api.base_url = cloud.base_url();
    settings.docker_socket = engine.path().string();
    cloud.route(
        "GET", "/agent/authenticated/programs",
        test::ScriptedReply::json(200, programs_reply({{"p1", "Program One"}, {"p2", "Program Two"}})));
    cloud.route("POST", std::string(program_state::kReportPath), test::ScriptedReply::json(200, "{}"));
  }

  // Keeps only requests to the report path, so the programs fetch does not count as a report.
  std::vector<test::RecordedRequest> reports() const {
    std::vector<test::RecordedRequest> out;
    for (auto& request : cloud.requests()) {
      if (request.path() == program_state::kReportPath) out.push_back(request);
    }
    return out;
  }

  test::TempDir dir;
  test::FakeUnixSocket engine;
  test::FakeCloud cloud;
  ProgramStateSettings settings;
};

// Entries follow the cloud's order (p2 before p1), match containers by exact, case-sensitive name
// ("P1" finds nothing), ignore containers no program names ("stray", "p2-old"), and give
// "not-deployed" with a null createdAt where no container matches; quotes in names are escaped.
TEST(ProgramStateBody, PairsProgramsWithContainersByNameInTheCloudsOrder) {
  const std::vector<api::DeviceProgram> programs = {
      {"p2", "Second", false}, {"p1", "First \"one\"", true}, {"p3", "Third", false}, {"P1", "Case", false}};
  const std::map<std::string, ProgramStatus> containers = {
      {"p1", {1700000000, "p1", "running"}},
      {"p3", {std::nullopt, "p3", "created"}},
      {"stray", {5, "stray", "exited"}},
      {"p2-old", {-12, "p2-old", "dead"}},
  };
  EXPECT_EQ(program_overview_body(build_program_overviews(programs, containers)),
            R"({"programs":[{"id":"p2","name":"Second","state":"not-deployed","createdAt":null},)"
            R"({"id":"p1","name":"First \"one\"","state":"running","createdAt":1700000000},)"
            R"({"id":"p3","name":"Third","state":"created","createdAt":null},)"
            R"({"id":"P1","name":"Case","state":"not-deployed","createdAt":null}]})");

  // A negative creation time and an empty state pass through unchanged.
  const std::map<std::string, ProgramStatus> negative = {{"p1", {-42, "p1", ""}}};
  EXPECT_EQ(program_overview_body(build_program_overviews({{"p1", "n", false}}, negative)),
            R"({"programs":[{"id":"p1","name":"n","state":"","createdAt":-42}]})");
}

TEST(ProgramStateReport, SendsOneEntryPerDeviceProgramWithTheAgentsCredentials) {
  StateWorld world;
  test::LogCapture capture;
  test::run_async(handle_request_program_overview_message(world.settings));
  const std::string log = capture.text();

  const auto reports = world.reports();
  ASSERT_EQ(reports.size(), 1u) << log;
  const auto& report = reports[0];
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.target, "/agent/authenticated/programs/report-status");
  EXPECT_EQ(report.body,
            R"({"programs":[{"id":"p1","name":"Program One","state":"running","createdAt":1700000000},)"
            R"({"id":"p2","name":"Program Two","state":"not-deployed","createdAt":null}]})");
  std::vector<std::pair<std::string, std::string>> headers;
  // Host and Content-Length are dropped and names lowercased, so exactly the four remaining
  // headers are compared, in the order sent.
  for (const auto& h : report.headers) {
    if (h.name != "Host" && h.name != "Content-Length") headers.emplace_back(ascii_lower(h.name), h.value);
  }
  const std::vector<std::pair<std::string, std::string>> expected{{"content-type", "application/json"},
                                                                  {"accept", "application/json"},
                                                                  {"agent-id", "agent-7"},
                                                                  {"agent-secret", "s3cret"}};
  EXPECT_EQ(headers, expected);
  // A successful report logs nothing at all.
  EXPECT_EQ(log, "");
}

TEST(ProgramStateReport, SendsNothingWithoutProgramsOrWithoutALocalOrRemoteState) {
  {
    SCOPED_TRACE("the cloud lists no programs");
    StateWorld world;
    world.cloud.route("GET", "/agent/authenticated/programs",
                      test::ScriptedReply::json(200, R"({"programs":[]})"));
    test::LogCapture capture;
    test::run_async(program_state::send_local_program_state_to_cloud(world.settings));
    EXPECT_TRUE(world.reports().empty());
    EXPECT_EQ(capture.text(), "");
  }
  {
    SCOPED_TRACE("the device programs cannot be had");
    StateWorld world;
    world.cloud.route("GET", "/agent/authenticated/programs", test::ScriptedReply::json(500, "{}"));
    test::LogCapture capture;
    test::run_async(program_state::send_local_program_state_to_cloud(world.settings));
    EXPECT_TRUE(world.reports().empty());
    EXPECT_EQ(capture.messages(),
              "ERROR: Error: KVL-E10002 - Unhandled/unknown authentication error.\n"
              "ERROR: Could not get remote state, so didn't check local program state.\n");
  }
  {
    SCOPED_TRACE("the engine cannot list its containers");
    StateWorld world(/*list_fails=*/true);
    test::LogCapture capture;
    test::run_async(program_state::send_local_program_state_to_cloud(world.settings));
    // Not even the programs fetch reaches the cloud, so the containers are listed before the
    // remote state is asked for.
    EXPECT_TRUE(world.cloud.requests().empty());
    EXPECT_THAT(capture.messages(),
                ::testing::StartsWith("DEBUG: Could not list containers for the program-state report: "));
    // The engine failure yields a single debug line and nothing else.
    EXPECT_EQ(capture.lines().size(), 1u);
  }
}

// Only status 200 succeeds; 201 and 204 fail with their body logged after the prefix, a body cut
// short keeps a 200 a success and a 500 a failure with an empty body in the log, and silence fails
// within report_deadline with nothing logged.
TEST(ProgramStateReport, OnlyStatus200IsSuccess) {
  struct Case {
    test::ScriptedReply reply;
    bool ok;
    std::string log;  // the whole captured output
    // Only a guard against a hang where the cloud answers, which then ends well before it however
    // loaded the machine is; short where it never does.
    std::chrono::milliseconds deadline = std::chrono::seconds(20);
  };
  const std::vector<Case> cases = {
      {test::ScriptedReply::json(200, "ignored"), true, ""},
      {test::ScriptedReply::json(201, "made it"), false, std::string(kKvl11) + "made it\n"},
      {test::ScriptedReply::text(204, ""), false, std::string(kKvl11) + "\n"},
      {test::ScriptedReply::json(500, R"({"error":"down"})"), false,
       std::string(kKvl11) + R"({"error":"down"})"
                             "\n"},
      // The reply came: a body that breaks off neither spoils an acceptance nor hides a refusal.
      {test::ScriptedReply::cut(200, R"({"stored":true})"), true, ""},
      {test::ScriptedReply::cut(500, R"({"error":"down"})"), false, std::string(kKvl11) + "\n"},
      // No reply within the bound counts as a failed report, logged nowhere.
      {test::ScriptedReply::silence(), false, "", std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    StateWorld world;
    // The deadline is set per case, so only the silent case waits its short 200 ms bound.
    world.settings.report_deadline = c.deadline;
    world.cloud.route("POST", std::string(program_state::kReportPath), c.reply);
    test::LogCapture capture;
    const Status status = test::run_async(
        program_state::push_local_programs_state_to_cloud({{"p1", "One", "running", 1}}, world.settings));
    EXPECT_EQ(status.ok(), c.ok);
    EXPECT_EQ(capture.messages(), c.log);
  }
}

// Spins on try_lock with a yield because the test thread is no coroutine and cannot await the
// async mutex.
platform::AsyncMutexGuard<ConnectionMode> take(const SharedConnectionMode& mode) {
  for (;;) {
    if (auto guard = mode->try_lock()) return std::move(*guard);
    std::this_thread::yield();
  }
}

// Waits until the task has queued on `connection_mode` while the test holds it: proof of a new pass.
void wait_for_next_pass(const SharedConnectionMode& mode) {
  // The guard is held until this function returns, so the task, starting its next pass, must queue
  // on the mutex; waiting() reaching 1 shows that, and the return then lets the pass go on.
  auto guard = take(mode);
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return mode->waiting() >= 1; }));
}

// With a 10 ms period the task starts autonomous; two observed passes with no cloud request prove
// it neither lists, fetches nor reports, and after switching to online at least three reports must
// arrive with nothing logged.
TEST(ProgramStateTask, ReportsOnEveryTickWhileOnlineAndNeverWhileAutonomous) {
  StateWorld world;
  world.settings.period = std::chrono::milliseconds(10);
  test::LogCapture capture;
  platform::Runtime runtime(4);
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  auto task = platform::spawn_joinable(runtime.executor(), send_program_state_to_cloud(mode, world.settings));

  wait_for_next_pass(mode);
  wait_for_next_pass(mode);
  EXPECT_TRUE(world.cloud.requests().empty()) << "no listing, no fetch and no report while autonomous";

  *take(mode) = ConnectionMode::Online;
  EXPECT_TRUE(test::FakeBroker::wait_until([&] { return world.reports().size() >= 3; }));
  // Read before the abort, which may cut a request short.
  EXPECT_EQ(capture.text(), "");

  // Aborting and then joining ensures the task has ended before world and runtime are destroyed.
  task.abort();
  test::run_async([](platform::JoinHandle<void>& handle) -> boost::asio::awaitable<void> {
    (void)co_await handle.join();
  }(task));
}

}  // namespace
}  // namespace tarquen::parts::cc
