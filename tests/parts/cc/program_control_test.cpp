/*
 * Runs the stop, start and remove handlers against FakeEngine, a fake Docker socket in a temporary
 * directory. The engine reports API version 1.41, answers container lists from one fixed state,
 * and gives every other request a chosen status. run_action captures Info-level logging and passes
 * a shared "logs current" flag that starts as true. Afterwards the tests check the log lines in
 * order, the requests that would change a container, and whether the handler cleared the flag. A
 * second test feeds request data that fails to deserialize and expects one error line and no
 * engine traffic.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc/program_control.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc::program_control {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Selects which handler run_action calls.
enum class Action { Stop, Start, Remove };

// An engine that lists one container "/app" in `state` (none when empty) and answers the change requests
// with `change_status`.
struct FakeEngine {
  FakeEngine(std::string state, int change_status)
      : socket(dir / "docker.sock", [state, change_status](const std::string& request) {
          if (request.starts_with("GET /version ")) {
            return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
          }
          if (request.find("/containers/json") != std::string::npos) {
            if (state.empty()) return test::FakeUnixSocket::reply(200, "[]");
            return test::FakeUnixSocket::reply(
                200, fmt::format(R"([{{"Id":"1","Names":["/app"],"Created":1,"State":"{}"}}])", state));
          }
          const std::string body = change_status >= 400 ? R"({"message":"engine says no"})" : "";
          return test::FakeUnixSocket::reply(change_status, body);
        }) {
    settings.docker_socket = socket.path().string();
    // Zero remove_wait stops the remove handler from waiting during the test.
    settings.docker.remove_wait = std::chrono::seconds(0);
    settings.docker.log_positions_dir = dir / "log_positions";
    settings.bundle.programs_base = dir.path().string();
  }

  // The request lines that may change something: the version, the list and the inspect left out.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& request : socket.requests()) {
      // Only the request line up to the first CRLF is kept; GET lines are dropped, so only
      // changing requests remain.
      const std::string line = request.substr(0, request.find("\r\n"));
      if (!line.starts_with("GET ")) {
        out.push_back(line);
      }
    }
    return out;
  }

  test::TempDir dir;
  test::FakeUnixSocket socket;
  ProgramControlSettings settings;
};

struct Outcome {
  std::string log;
  bool logs_current;
};

Outcome run_action(Action action, const nlohmann::json& data, FakeEngine& engine) {
  // The flag starts true, so a false value afterwards shows the handler cleared it.
  auto flag = platform::make_shared_mutex<bool>(true);
  test::LogCapture capture(log::Level::Info);
  switch (action) {
    case Action::Stop:
      test::run_async(handle_stop_program_message(data, flag, engine.settings));
      break;
    case Action::Start:
      test::run_async(handle_start_program_message(data, flag, engine.settings));
      break;
    case Action::Remove:
      test::run_async(handle_remove_program_message(data, flag, engine.settings));
      break;
  }
  Outcome out{capture.text(), false};
  // Read after run_async has returned; try_lock's result and then the guarded bool are
  // dereferenced.
  out.logs_current = **flag->try_lock();
  return out;
}

TEST(ProgramControl, LogsEachOutcomeWithItsLevelAndText) {
  struct Case {
    Action action;
    std::string state;  // of the container "app"; empty: there is none
    int change_status;
    // Lines are matched as substrings, each searched from the end of the previous match, so order
    // matters but other text may sit between them.
    std::vector<std::string> lines;    // in this order, each a whole line's end
    std::vector<std::string> changes;  // engine requests that change something
  };
  const std::vector<Case> cases = {
      {Action::Stop,
       "running",
       204,
       {"INFO: Attempting to stop program 'app'.", "INFO: Stopped program 'app'."},
       {"POST /v1.41/containers/app/stop HTTP/1.1"}},
      {Action::Stop,
       "exited",
       204,
       {"INFO: Attempting to stop program 'app'.", "INFO: Program 'app' is already stopped."},
       {}},
      {Action::Stop,
       "",
       204,
       {"INFO: Attempting to stop program 'app'.", "ERROR: Cannot stop program 'app': container not found."},
       {}},
      {Action::Stop,
       "running",
       500,
       {"ERROR: Failed to stop program 'app': "},
       {"POST /v1.41/containers/app/stop HTTP/1.1"}},
      {Action::Start,
       "exited",
       204,
       {"INFO: Attempting to start program 'app'.", "INFO: Started program 'app'."},
       {"POST /v1.41/containers/app/start HTTP/1.1"}},
      {Action::Start, "running", 204, {"INFO: Program 'app' is already running."}, {}},
      {Action::Start, "", 204, {"ERROR: Cannot start program 'app': container not found."}, {}},
      {Action::Start,
       "created",
       500,
       {"ERROR: Failed to start program 'app': "},
       {"POST /v1.41/containers/app/start HTTP/1.1"}},
      {Action::Remove,
       "exited",
       204,
       {"INFO: Successfully removed container app."},
       {"DELETE /v1.41/containers/app?v=false&force=true&link=false HTTP/1.1"}},
      {Action::Remove, "", 204, {"INFO: No container with name app found."}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("action {} on '{}' answered {}", static_cast<int>(c.action), c.state, c.change_status));
    FakeEngine engine(c.state, c.change_status);
    const Outcome out = run_action(c.action, {{"programId", "app"}}, engine);
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const auto found = out.log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << out.log;
      at = found + line.size();
    }
    EXPECT_EQ(engine.changes(), c.changes);
    // Only a change of the container tells the log streaming to start again.
    EXPECT_EQ(out.logs_current, c.changes.empty());
    // No handler, remove included, logs an "Attempting to remove program" line.
    EXPECT_THAT(out.log, Not(HasSubstr("Attempting to remove program")));
  }
}

TEST(ProgramControl, ARequestThatDoesNotReadIsLoggedAndTouchesNoContainer) {
  // The first four entries must fail to deserialize; the last is valid apart from extra keys.
  const nlohmann::json bad_data[] = {nullptr,
                                     {{"programId", 7}},
                                     {{"id", "app"}},
                                     "app",
                                     {{"programId", "app"}, {"programId2", 1}, {"x", nullptr}}};
  const std::pair<Action, std::string> texts[] = {
      {Action::Stop, "ERROR: Got an advisory to stop a program but could not deserialize the request.\n"},
      {Action::Start, "ERROR: Got an advisory to start a program but could not deserialize the request.\n"},
      {Action::Remove,
       "ERROR: Got an advisory to remove a docker program but could not deserialize the request.\n"},
  };
  for (const auto& [action, text] : texts) {
    // The loop stops one short, leaving the last entry for the unknown-keys check below.
    for (std::size_t i = 0; i + 1 < std::size(bad_data); ++i) {
      SCOPED_TRACE(bad_data[i].dump());
      FakeEngine engine("running", 204);
      const Outcome out = run_action(action, bad_data[i], engine);
      EXPECT_THAT(out.log, HasSubstr(text));
      // The only newline is the last character, so the failure is logged as exactly one line.
      EXPECT_EQ(out.log.find('\n'), out.log.size() - 1) << "one line only: " << out.log;
      // A request that fails to deserialize reaches no engine at all, not even the version query.
      EXPECT_TRUE(engine.socket.requests().empty());
    }
    // Unknown keys beside programId are ignored.
    FakeEngine engine("running", 204);
    EXPECT_THAT(run_action(action, bad_data[std::size(bad_data) - 1], engine).log,
                Not(HasSubstr("deserialize")));
  }
}

}  // namespace
}  // namespace tarquen::parts::cc::program_control
