// "/apps" against the real engine of scripts/docker-harness (TARQUEN_HARNESS_ENV names its env file), on
// containers labelled here. Other suites may run containers on the same engine at the same time, so the
// expected document keeps their entries as the engine lists them and spells out ours byte for byte.
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/harness_env.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "web_server.hpp"

namespace tarquen::web_server {
namespace {

using platform::docker::DockerClient;
using test::run_async;

// Each test creates labelled containers on the harness engine through DockerClient. It then asks
// WebServer::handle_request for "/apps" with a config file written to a temporary directory.
// TearDown force-removes every name it recorded, together with the container's volumes.
class AppsOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = test::harness_env();
    ASSERT_FALSE(env_.empty()) << "TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`";
    client_ = std::make_shared<DockerClient>(env_.at("TARQUEN_DOCKER_SOCKET"));
    settings_.docker_socket = env_.at("TARQUEN_DOCKER_SOCKET");
    // The pid makes our app URLs unique to this process, so they cannot collide with the entries
    // of other suites sharing the engine.
    marker_ = fmt::format("http://127.0.0.1:1/web-test-{}-", ::getpid());
  }

  void TearDown() override {
    for (const auto& name : created_) {
      (void)run_async(client_->remove_container(name, {.force = true, .v = true, .link = false}));
    }
  }

  // A container of the harness image with `labels`; running unless told otherwise.
  void make_container(const std::map<std::string, std::string>& labels, bool running = true) {
    // Pid plus the count of containers so far: the third container of pid 4242 is
    // "tarquen-test-4242-web-2".
    const std::string name = fmt::format("tarquen-test-{}-web-{}", ::getpid(), created_.size());
    // Recorded before creation, so TearDown removes the container even when an assertion below
    // fails.
    created_.push_back(name);
    nlohmann::json config = {{"Image", env_.at("TARQUEN_TEST_IMAGE")},
                             {"Cmd", {"sleep", "300"}},
                             {"Labels", labels},
                             {"HostConfig", {{"NetworkMode", "none"}}}};
    auto id = run_async(client_->create_container(name, config));
    ASSERT_TRUE(id) << id.error().debug();
    // A stopped container is created but never started, so the engine lists it as not running.
    if (running) {
      auto started = run_async(client_->start_container(name));
      ASSERT_TRUE(started) << started.error().debug();
    }
  }

  std::string apps(std::string_view config_yaml) {
    settings_.config_path = dir_.write("config/default.yml", config_yaml);
    HttpRequest request{"GET", "/apps"};
    // The request is handled with the connection mode set to Autonomous.
    auto mode = platform::make_shared_mutex<parts::cc::ConnectionMode>(parts::cc::ConnectionMode::Autonomous);
    const auto response = run_async(WebServer::handle_request(request, mode, settings_));
    EXPECT_EQ(response.status, 200u) << response.body;
    EXPECT_EQ(response.content_type, std::optional<std::string>("application/json"));
    return response.body;
  }

  // The document expected for `body`: ours written out by hand (keyed by their app link), the rest as
  // the engine listed them, in the engine's order.
  std::string expected_document(const std::string& body, std::string_view device_name_json,
                                const std::map<std::string, std::string>& ours) {
    const auto parsed = nlohmann::json::parse(body);
    std::vector<std::string> entries;
    // Walks the list in the engine's order; entries with one of our URLs are replaced by the
    // hand-written bytes, and all others by nlohmann's compact dump of themselves.
    for (const auto& app : parsed["apps"]["list"]) {
      // An entry without appUrl yields "", which matches none of ours and is kept as dumped.
      const auto url = app.value("appUrl", "");
      auto found = ours.find(url);
      entries.push_back(found != ours.end() ? found->second : app.dump());
    }
    // Doubled braces are fmt's escape for literal braces in the expected document.
    return fmt::format(R"({{"apps":{{"deviceName":{},"list":[{}]}}}})", device_name_json,
                       fmt::join(entries, ","));
  }

  std::map<std::string, std::string> env_;
  std::shared_ptr<DockerClient> client_;
  WebServerSettings settings_;
  test::TempDir dir_;
  std::string marker_;
  std::vector<std::string> created_;
};

TEST_F(AppsOnEngine, ListsRunningLabelledContainersNewestFirstInExactBytes) {
  const std::string full = marker_ + "full";
  const std::string unnamed = marker_ + "unnamed";
  const std::string hidden = marker_ + "hidden";
  const std::string no_visibility = marker_ + "no-visibility";
  const std::string stopped = marker_ + "stopped";
  // The name must come out JSON-escaped (\"A\") with its angle brackets left as they are, and the
  // unrelated "other" label must not appear.
  make_container({{"kvl.app.appUrl", full},
                  {"kvl.app.isVisible", "true"},
                  {"kvl.app.appName", "Pump \"A\" <b>"},
                  {"kvl.app.appIcon", "iVBORw0KGgo="},
                  {"other", "x"}});
  // With no name or icon labels, the expected entry uses "Unnamed" and "none".
  make_container({{"kvl.app.appUrl", unnamed}, {"kvl.app.isVisible", "true"}});
  make_container({{"kvl.app.appUrl", hidden}, {"kvl.app.isVisible", "false"}, {"kvl.app.appName", "Hidden"}});
  // Without isVisible the container must be skipped and logged once, as checked below.
  make_container({{"kvl.app.appUrl", no_visibility}, {"kvl.app.appName", "Half"}});
  make_container({{"kvl.app.appUrl", stopped}, {"kvl.app.isVisible", "true"}}, false);
  make_container({});

  test::LogCapture log;
  const std::string body = apps("agent_id: a\nagent_secret: s\ndevice_name: \"Gate 7 ü\"\n");

  const std::map<std::string, std::string> ours = {
      {full,
       fmt::format(R"({{"appIcon":"iVBORw0KGgo=","appUrl":"{}","isVisible":true,"name":"Pump \"A\" <b>"}})",
                   full)},
      {unnamed,
       fmt::format(R"({{"appIcon":"none","appUrl":"{}","isVisible":true,"name":"Unnamed"}})", unnamed)},
      {hidden,
       fmt::format(R"({{"appIcon":"none","appUrl":"{}","isVisible":false,"name":"Hidden"}})", hidden)},
  };
  EXPECT_EQ(body, expected_document(body, "\"Gate 7 ü\"", ours));

  // Newest first, as the engine lists them; the stopped one and the one without visibility are absent.
  const auto at_full = body.find(full);
  const auto at_unnamed = body.find(unnamed);
  const auto at_hidden = body.find(hidden);
  ASSERT_NE(at_full, std::string::npos) << body;
  // Containers were made full, unnamed, hidden in that order, so newest first puts hidden before
  // unnamed before full.
  EXPECT_LT(at_hidden, at_unnamed);
  EXPECT_LT(at_unnamed, at_full);
  EXPECT_EQ(body.find(no_visibility), std::string::npos);
  EXPECT_EQ(body.find(stopped), std::string::npos);

  // Other suites' containers may be skipped too, so the test compares counts instead of expecting
  // a fixed number: every ERROR line must be a missing-label skip.
  EXPECT_EQ(log.count("ERROR: Container skipped due to missing required labels: "), log.count("ERROR: "))
      << log.text();
  EXPECT_EQ(log.count(no_visibility), 1u) << log.text();
  // The stopped container must not be logged at all.
  EXPECT_EQ(log.count(stopped), 0u) << log.text();
}

TEST_F(AppsOnEngine, DeviceNameFallsBackToTarquen) {
  make_container({{"kvl.app.appUrl", marker_ + "one"}, {"kvl.app.isVisible", "true"}});
  struct Case {
    std::string_view yaml;
    std::string_view name_json;
  };
  // A missing name and a list both fall back to "Tarquen", the number 42 becomes the string "42",
  // and an empty string stays empty.
  const Case cases[] = {
      {"agent_id: a\nagent_secret: s\n", R"("Tarquen")"},
      {"agent_id: a\nagent_secret: s\ndevice_name: [1, 2]\n", R"("Tarquen")"},
      {"agent_id: a\nagent_secret: s\ndevice_name: 42\n", R"("42")"},
      {"agent_id: a\nagent_secret: s\ndevice_name: \"\"\n", R"("")"},
  };
  for (const auto& c : cases) {
    const std::string body = apps(c.yaml);
    const std::string head = fmt::format(R"({{"apps":{{"deviceName":{},"list":[)", c.name_json);
    // Only the head is compared, since the list also holds entries of other suites.
    EXPECT_EQ(body.substr(0, head.size()), head) << c.yaml;
  }
}

}  // namespace
}  // namespace tarquen::web_server
