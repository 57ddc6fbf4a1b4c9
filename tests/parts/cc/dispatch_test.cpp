/*
 * Tests dispatch_advisory, which routes an advisory string by its "type" to a handler and decides
 * whether to acknowledge it. Each row runs in a fresh DispatchWorld: a fake engine reporting API
 * version 1.41 and one running container "app", and a fake cloud answering the programs,
 * status-report and build routes. A row checks the AckDecision, the log lines, an engine request
 * and whether a status report was sent, so the handler each type reached can be told apart.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc/dispatch.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc {
namespace {

using ::testing::HasSubstr;

// Handlers pointed at a local engine with one running container "app" and at a fake cloud with one
// device program, so that every route the dispatcher takes leaves a trace.
struct DispatchWorld {
  // Any path containing /containers/json gets the one-container list; every other request, such as
  // stop or delete, gets an empty 204.
  DispatchWorld()
      : engine(dir / "docker.sock", [](const std::string& request) {
          if (request.starts_with("GET /version "))
            return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
          if (request.find("/containers/json") != std::string::npos) {
            return test::FakeUnixSocket::reply(
                200, R"([{"Id":"1","Names":["/app"],"Created":1,"State":"running"}])");
          }
          return test::FakeUnixSocket::reply(204, "");
        }) {
    settings.program_control.docker_socket = engine.path().string();
    // A zero wait keeps removal from pausing the test.
    settings.program_control.docker.remove_wait = std::chrono::seconds(0);
    settings.program_control.docker.log_positions_dir = dir / "log_positions";
    settings.program_control.bundle.programs_base = (dir / "programs").string();
    settings.program_state.docker_socket = engine.path().string();
    settings.program_state.api.base_url = cloud.base_url();
    // The same config file serves deployment, which copies the path below.
    settings.program_state.config_path = dir.write("config/default.yml", "agent_id: a\nagent_secret: s\n");
    settings.deployment.docker_socket = engine.path().string();
    settings.deployment.docker.remove_wait = std::chrono::seconds(0);
    settings.deployment.docker.log_positions_dir = dir / "log_positions";
    settings.deployment.api.base_url = cloud.base_url();
    settings.deployment.container.build_api.base_url = cloud.base_url();
    settings.deployment.config_path = settings.program_state.config_path;
    settings.deployment.bundle.programs_base = (dir / "programs").string();
    // Self-update must never reach the real systemd-run here: its own tests fake it.
    settings.self_update.script_path = dir / "no-such-dir" / "update.sh";
    // Programs returns one program "app", matched against the engine's container when a status
    // report is built.
    cloud.route(
        "GET", "/agent/authenticated/programs",
        test::ScriptedReply::json(200, R"({"programs":[{"id":"app","name":"App","hardRealtime":false}]})"));
    cloud.route("POST", "/agent/authenticated/programs/report-status", test::ScriptedReply::json(200, "{}"));
    cloud.route("POST", "/agent/authenticated/builds/add-log", test::ScriptedReply::json(200, "{}"));
    cloud.route("POST", "/agent/authenticated/builds/set-status/failed",
                test::ScriptedReply::json(200, "{}"));
  }

  struct Outcome {
    AckDecision decision;
    std::string log;
  };

  // Captures Info and above for the one call only; the channel manager is nullptr and program logs
  // are marked current.
  Outcome dispatch(std::string advisory) {
    test::LogCapture capture(log::Level::Info);
    const AckDecision decision = test::run_async(
        dispatch_advisory(std::move(advisory), nullptr, platform::make_shared_mutex<bool>(true), settings));
    return {decision, capture.text()};
  }

  test::TempDir dir;
  test::FakeUnixSocket engine;
  test::FakeCloud cloud;
  DispatchSettings settings;
};

// A complete deploy:advise manifest with no registry details, so deployment proceeds far enough to
// fail and report that to the cloud build log.
std::string manifest_advisory() {
  return R"({"type":"deploy:advise","data":{"deviceName":"edge-7","buildId":"b-1",)"
         R"("program":{"id":"p-1","name":"App","imageName":"team/app:1"},)"
         R"("accessibility":{"isVisibleOnDeviceAppScreen":true}}})";
}

// Every row also says whether the advisory is acknowledged: exactly when it is a JSON object with a
// string "type" other than "request:remove-program", whatever its handler made of it.
TEST(Dispatch, RoutesEachTypeByExactComparisonAndDecidesTheAcknowledgement) {
  struct Case {
    std::string advisory;
    bool acknowledged;
    std::vector<std::string> lines;  // each must appear; empty: the whole log must be empty
    std::string engine_request;      // a request the engine must have seen, if any
    bool report_sent = false;
  };
  // Unparsable text is withheld with an error; JSON whose "type" is absent or not a string is
  // withheld silently; types are compared exactly, so case or a trailing space reaches the
  // unsupported branch; remove-program is withheld even when removal succeeds.
  const std::vector<Case> cases = {
      {"not json", false, {"ERROR: A malformed message arrived.\n"}},
      {"", false, {"ERROR: A malformed message arrived.\n"}},
      {R"({"type":"deploy:advise")", false, {"ERROR: A malformed message arrived.\n"}},
      {R"({"type":42,"data":{"programId":"app"}})", false, {}},
      {R"({"type":null})", false, {}},
      {R"({"data":{"programId":"app"}})", false, {}},
      {R"(["request:stop-program"])", false, {}},
      {R"(["type"])", false, {}},
      {R"("request:stop-program")", false, {}},
      {R"({"type":"Deploy:advise"})", true, {"ERROR: A message with an unsupported type arrived.\n"}},
      {R"({"type":"deploy:advise "})", true, {"ERROR: A message with an unsupported type arrived.\n"}},
      {R"({"type":"request:remove-program "})",
       true,
       {"ERROR: A message with an unsupported type arrived.\n"}},
      {R"({"type":""})", true, {"ERROR: A message with an unsupported type arrived.\n"}},
      {R"({"type":"request:stop-program"})",
       true,
       {"ERROR: Got an advisory to stop a program but could not deserialize the request.\n"}},
      {R"({"type":"request:stop-program","data":{"programId":5}})",
       true,
       {"ERROR: Got an advisory to stop a program but could not deserialize the request.\n"}},
      {R"({"type":"request:stop-program","data":{"programId":"app"},"extra":1})",
       true,
       {"INFO: Attempting to stop program 'app'.\n", "INFO: Stopped program 'app'.\n"},
       "POST /v1.41/containers/app/stop "},
      {R"({"type":"request:start-program","data":{"programId":"app"}})",
       true,
       {"INFO: Program 'app' is already running.\n"}},
      {R"({"type":"request:remove-program","data":{"programId":"app"}})",
       false,
       {"INFO: Successfully removed container app.\n"},
       "DELETE /v1.41/containers/app?"},
      {R"({"type":"request:remove-program","data":{}})",
       false,
       {"ERROR: Got an advisory to remove a docker program but could not deserialize the request.\n"}},
      {R"({"type":"request:program-overview","data":[1,2,3]})", true, {}, "", true},
      {R"({"type":"request:self-update","data":"ignored"})",
       true,
       {"INFO: Received self-update request. Writing update script and spawning systemd unit.\n",
        "ERROR: Could not write auto-update script to "}},
      {R"({"type":"deploy:advise","data":{"buildId":"b-1"}})",
       true,
       {"ERROR: Got an advisory to start deployment but could not deserialize the request.\n"}},
      {manifest_advisory(),
       true,
       {"INFO: Parsing manifest as part of advisory to start deployment.\n",
        "INFO: Starting to process deployment manifest\n",
        "Informed cloud of build log message: Deployment failed. Legacy deployment manifest did not include "
        "registry details.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advisory);
    // A fresh world per row keeps one row's engine and cloud requests out of the next.
    DispatchWorld world;
    const auto [decision, log] = world.dispatch(c.advisory);
    EXPECT_EQ(decision, c.acknowledged ? AckDecision::Acknowledge : AckDecision::Withhold);
    // An empty list means nothing at all may be logged.
    if (c.lines.empty()) {
      EXPECT_EQ(log, "");
    }
    for (const auto& line : c.lines) EXPECT_THAT(log, HasSubstr(line));
    if (!c.engine_request.empty()) {
      bool seen = false;
      for (const auto& request : world.engine.requests())
        seen = seen || request.starts_with(c.engine_request);
      EXPECT_TRUE(seen) << c.engine_request;
    }
    // Only program-overview sends a report, listing app as running with createdAt 1 taken from the
    // engine's container list.
    bool reported = false;
    for (const auto& request : world.cloud.requests()) {
      if (request.path() == "/agent/authenticated/programs/report-status") {
        reported = true;
        EXPECT_EQ(request.body,
                  R"({"programs":[{"id":"app","name":"App","state":"running","createdAt":1}]})");
      }
    }
    EXPECT_EQ(reported, c.report_sent);
  }
}

}  // namespace
}  // namespace tarquen::parts::cc
