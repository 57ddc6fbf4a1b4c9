/*
 * Tests the calls that send build log lines and completion or failure marks to the cloud, run
 * against a fake cloud that answers with scripted replies. The fixture points the settings at that
 * cloud and at a temporary config holding the agent credentials. The run helper captures every log
 * line and checks that the secret never shows up in it. A 200 reply logs INFO and any other status
 * logs ERROR; the returned status is a failure only when no reply arrives or a refusal's body
 * cannot be read. Most cases build their own cloud and repoint base_url at it, so each one sees
 * only its own requests.
 */
#include "parts/api/add_build_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::api::add_build_log {
namespace {

using test::FakeCloud;
using test::ScriptedReply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// These are the exact request targets that the recorded requests are compared against.
constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";

class BuildLogTest : public ::testing::Test {
 protected:
  BuildLogTest() {
    settings_.base_url = cloud_.base_url();
    // The config in the temp dir supplies the Agent-Id and Agent-Secret header values; run looks
    // for this secret in every captured log.
    settings_.config_path = dir_.write("default.yml", "agent_id: agent-7\nagent_secret: s3cr3t-value\n");
    // Only a guard against a hang: a call the cloud answers ends well before it, however loaded the
    // machine is. The case of a cloud that never answers sets a short one.
    settings_.deadline = 20s;
  }

  // Runs the call and returns its result with every log line, debug included, that it wrote.
  template <class Call>
  std::pair<Status, std::string> run(Call call) {
    // The capture is created before the call so that it holds every line the call writes.
    test::LogCapture log;
    Status status = test::run_async(call());
    std::string out = log.messages();
    EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cr3t-value")));
    return {std::move(status), std::move(out)};
  }

  // Records only requests to the fixture's own cloud_, so cases that use a local FakeCloud gather
  // their requests from that cloud instead.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  test::TempDir dir_;
  FakeCloud cloud_;
  BuildApiSettings settings_;
};

// With the error flag false, the line is sent as type "info" and the message gets the "[Agent] "
// prefix, while the log line keeps the bare message.
TEST_F(BuildLogTest, InfoLineBodyHeadersAndLog) {
  cloud_.route("POST", kAddLog, ScriptedReply::json(200, "{}"));
  auto [status, out] =
      run([&] { return add_log_to_build_deployment("b-1", "Pulling image", false, settings_); });

  EXPECT_TRUE(status);
  ASSERT_EQ(cloud_.requests().size(), 1u);
  const auto sent = cloud_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, kAddLog);
  EXPECT_EQ(sent.body, R"({"buildId":"b-1","buildLogType":"info","message":"[Agent] Pulling image"})");
  std::vector<std::string> names;
  for (const auto& h : sent.headers) names.push_back(h.name);
  // ElementsAre checks order as well, so reordering or adding a header breaks this test.
  EXPECT_THAT(names, ::testing::ElementsAre("Host", "content-type", "accept", "Agent-Id", "Agent-Secret",
                                            "Content-Length"));
  EXPECT_EQ(sent.header("Agent-Id"), "agent-7");
  EXPECT_EQ(sent.header("Agent-Secret"), "s3cr3t-value");
  EXPECT_EQ(out, "INFO: Informed cloud of build log message: Pulling image\n");
}

// With the error flag true and the line accepted, a second POST marks the build failed, and its
// body carries only the buildId.
TEST_F(BuildLogTest, AcceptedErrorLineIsFollowedByTheFailedMark) {
  cloud_.route("POST", kAddLog, ScriptedReply::json(200, "{}"));
  cloud_.route("POST", kFailed, ScriptedReply::json(200, "{}"));
  auto [status, out] =
      run([&] { return add_log_to_build_deployment("b-2", "Pull failed", true, settings_); });

  EXPECT_TRUE(status);
  EXPECT_THAT(paths(),
              ::testing::ElementsAre(std::string("POST ") + kAddLog, std::string("POST ") + kFailed));
  EXPECT_EQ(cloud_.requests()[0].body,
            R"({"buildId":"b-2","buildLogType":"error","message":"[Agent] Pull failed"})");
  EXPECT_EQ(cloud_.requests()[1].body, R"({"buildId":"b-2"})");
  EXPECT_EQ(out,
            "INFO: Informed cloud of build log message: Pull failed\n"
            "INFO: Informed cloud of build deployment failure.\n");
}

TEST_F(BuildLogTest, RefusedLineIsLoggedAndNeverMarksTheBuildFailed) {
  // Only 200 is an acceptance.
  for (unsigned refusal : {500u, 201u, 204u}) {
    SCOPED_TRACE(refusal);
    // A fresh cloud per refusal keeps the single-request check from counting requests made in
    // earlier iterations.
    FakeCloud cloud;
    settings_.base_url = cloud.base_url();
    // A 204 reply has an empty body, so its log reads "...; 204, : Pull failed".
    cloud.route("POST", kAddLog, ScriptedReply::text(refusal, refusal == 204 ? "" : "no way"));
    auto [status, out] =
        run([&] { return add_log_to_build_deployment("b-3", "Pull failed", true, settings_); });
    EXPECT_TRUE(status);

    // Only the add-log request is sent, so a refused line never triggers the failed mark even with
    // the error flag set.
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(out, fmt::format("ERROR: Could not inform cloud of build log message; {}, {}: Pull failed\n",
                               refusal, refusal == 204 ? "" : "no way"));
  }
}

// The completion and failure marks return success whether the cloud accepts them or not; they
// differ only in the INFO or ERROR line, which carries the status and body.
TEST_F(BuildLogTest, StatusMarksLogAcceptanceAndRefusal) {
  struct Case {
    const char* path;
    unsigned status;
    std::string line;
    bool completed;
  };
  const std::vector<Case> cases{
      {kCompleted, 200, "INFO: Informed cloud of build deployment completion.\n", true},
      {kCompleted, 404, "ERROR: Could not inform cloud of build deployment completion; 404, gone.\n", true},
      {kFailed, 200, "INFO: Informed cloud of build deployment failure.\n", false},
      {kFailed, 500, "ERROR: Could not inform cloud of build deployment failure; 500, gone.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeCloud cloud;
    settings_.base_url = cloud.base_url();
    cloud.route("POST", c.path, ScriptedReply::text(c.status, "gone"));
    auto [status, out] = run([&] {
      return c.completed ? mark_build_deployment_as_completed("b-4", settings_)
                         : mark_build_deployment_as_failed("b-4", settings_);
    });
    EXPECT_TRUE(status);
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].body, R"({"buildId":"b-4"})");
    EXPECT_EQ(out, c.line);
  }
}

// The body of an accepted call is never read, so one that breaks off changes nothing; the body of a
// refusal is, so its failure is returned instead of a log line.
TEST_F(BuildLogTest, BodiesThatBreakOff) {
  struct Case {
    const char* name;
    unsigned add_log_status;
    bool ok;
    std::string log;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases{
      {"accepted line",
       200,
       true,
       "INFO: Informed cloud of build log message: Pull failed\nINFO: Informed cloud of build deployment "
       "failure.\n",
       {std::string("POST ") + kAddLog, std::string("POST ") + kFailed}},
      {"refused line", 500, false, "", {std::string("POST ") + kAddLog}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    settings_.base_url = cloud.base_url();
    // The cut reply sends the status and then breaks the body off partway through.
    cloud.route("POST", kAddLog, ScriptedReply::cut(c.add_log_status, R"({"accepted":"maybe"})"));
    // The failed mark is also cut at 200, and since an accepted body is never read, the accepted
    // case still logs both INFO lines.
    cloud.route("POST", kFailed, ScriptedReply::cut(200, R"({"done":true})"));
    auto [status, out] =
        run([&] { return add_log_to_build_deployment("b-6", "Pull failed", true, settings_); });
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(status.error_message(), HasSubstr("could not read the reply body from"));
    }
    EXPECT_EQ(out, c.log);
    std::vector<std::string> sent;
    for (const auto& r : cloud.requests()) sent.push_back(r.method + " " + r.target);
    EXPECT_EQ(sent, c.paths);
  }
  // A cut 404 makes each mark fail with a read error and no log line, matching the refused add-log
  // case.
  for (bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completion mark" : "failed mark");
    FakeCloud cloud;
    settings_.base_url = cloud.base_url();
    cloud.route("POST", completed ? kCompleted : kFailed, ScriptedReply::cut(404, "no such build"));
    auto [status, out] = run([&] {
      return completed ? mark_build_deployment_as_completed("b-6", settings_)
                       : mark_build_deployment_as_failed("b-6", settings_);
    });
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error_message(), HasSubstr("could not read the reply body from"));
    EXPECT_EQ(out, "");
  }
}

TEST_F(BuildLogTest, UndeliverableCallsFailWithoutALogLine) {
  // The silent cloud takes requests but never replies, so the short deadline makes each call fail
  // quickly instead of waiting 20s.
  cloud_.set_default(ScriptedReply::silence());
  settings_.deadline = 300ms;
  std::string closed_base;
  {
    FakeCloud gone;
    closed_base = gone.base_url();
  }
  // The silent base fails through the deadline and the closed one fails on connection, and both
  // must fail without logging anything.
  for (const std::string& base : {cloud_.base_url(), closed_base}) {
    SCOPED_TRACE(base);
    settings_.base_url = base;
    auto [line, line_out] = run([&] { return add_log_to_build_deployment("b-5", "x", true, settings_); });
    EXPECT_FALSE(line);
    auto [done, done_out] = run([&] { return mark_build_deployment_as_completed("b-5", settings_); });
    EXPECT_FALSE(done);
    EXPECT_EQ(line_out + done_out, "");
  }
  // The silent cloud saw the line but, with no reply, no failed mark.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{std::string("POST ") + kAddLog, std::string("POST ") + kCompleted}));
}

}  // namespace
}  // namespace tarquen::parts::api::add_build_log
