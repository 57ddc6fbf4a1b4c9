// The agent secret, the broker token and registry passwords travel in requests the agent logs about at
// every level. None of them, nor their Base64 or percent-encoded forms, may reach a log line, whether
// the flow succeeds or fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parts/cc/broker_link.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/service.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::parts {
namespace {

// Characters that every encoding changes, so each form is a distinct needle.
const std::string kAgentSecret = "agent+secret/1=&?";
// Four distinct values, so a form of one secret cannot match another.
const std::string kBrokerToken = "broker+token/2=&?";
const std::string kRegistryPassword = "registry+pw/3=&?";
const std::string kAccessToken = "access+token/4=&?";

// The forms a secret could be logged in.
std::vector<std::string> forms(const std::string& secret) {
  // The JSON dump adds surrounding quotes and escapes, matching how a secret would appear inside a
  // logged JSON body.
  return {secret,
          platform::base64::encode(secret),
          platform::base64::encode_url_safe(secret),
          platform::uri_encode(secret, false),
          platform::form_urlencode(secret),
          nlohmann::json(secret).dump()};
}

// This accepts the union of both Base64 alphabets; '=' padding is not included, so a run ends
// before any padding.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// Every run of Base64 characters in `text` long enough to hide a secret, decoded (either alphabet): a
// secret inside an encoded document, such as a registry authentication header, is found there.
std::string decoded_runs(const std::string& text) {
  // Decoded pieces are collected one per line into a single text, which the caller then searches.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_base64_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    std::string run = text.substr(i, end - i);
    i = end;
    // Runs shorter than 16 characters are skipped; 16 Base64 characters decode to 12 bytes.
    if (run.size() < 16) continue;
    // URL-safe characters are mapped to the standard alphabet so one decoder handles both.
    for (char& c : run) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // Any of the four alignments of a run cut out of a longer text.
    for (std::size_t skip = 0; skip < 4 && skip < run.size(); ++skip) {
      std::string piece = run.substr(skip);
      // Truncating to a multiple of four drops a partial final group: a 22-character piece keeps
      // 20 characters and decodes to 15 bytes.
      piece.resize(piece.size() / 4 * 4);
      // Pieces that fail to decode are skipped silently.
      if (auto decoded = platform::base64::decode(piece)) out += *decoded + "\n";
    }
  }
  return out;
}

void expect_no_secret(const test::LogCapture& log) {
  const std::string text = log.text();
  EXPECT_FALSE(text.empty()) << "the flow logged nothing, so the check proves nothing";
  // The log text is decoded once and shared by all four secrets.
  const std::string decoded = decoded_runs(text);
  for (const std::string& secret : {kAgentSecret, kBrokerToken, kRegistryPassword, kAccessToken}) {
    for (const std::string& form : forms(secret))
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(form)));
    // Inside decoded text only the JSON-quoted form is searched, as the secret would sit in an
    // encoded JSON document.
    EXPECT_THAT(decoded, ::testing::Not(::testing::HasSubstr(nlohmann::json(secret).dump())));
  }
}

// Opened and dropped on one context, which must outlive the connection's reader.
boost::asio::awaitable<void> open_and_drop(cc::CcSettings settings) {
  // The consumer token travels in these credentials, so any log line about the connection could
  // carry it.
  const cc::ApiSocketCreds creds{"persistent/k/c2c/dev-1", kBrokerToken};
  auto connection = co_await cc::create_web_socket_client(creds, settings);
  // Closing only after a successful connect; a failed connect still leaves its log lines to check.
  if (connection) connection->close();
}

std::string login_reply() {
  // The broker token appears in three places, so logging any part of the login reply would expose
  // it.
  return nlohmann::json{
      {"commandAndControlChannel", {{"channel", "persistent/k/c2c/dev-1"}, {"token", kBrokerToken}}},
      {"vantrelTunnel", {{"consumerToken", kBrokerToken}, {"producerToken", kBrokerToken}}}}
      .dump();
}

// A cloud, an engine that answers with `engine_status`, and a configuration file holding the secret.
struct SecretWorld {
  // The engine always answers version and container-list requests. With a status of 400 or more it
  // refuses everything else with a message; otherwise an image pull streams a status line, and any
  // other request gets a container id.
  explicit SecretWorld(int engine_status)
      : engine(dir / "docker.sock", [engine_status](const std::string& request) {
          if (request.starts_with("GET /version ")) {
            return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
          }
          if (request.find("/containers/json") != std::string::npos)
            return test::FakeUnixSocket::reply(200, "[]");
          if (engine_status >= 400) {
            return test::FakeUnixSocket::reply(engine_status, R"({"message":"engine says no"})");
          }
          if (request.find("/images/create") != std::string::npos) {
            // 0x14 is 20 bytes: the 19-character JSON object plus its newline, followed by the
            // terminating zero chunk.
            return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
                   "14\r\n{\"status\":\"pulled\"}\n\r\n0\r\n\r\n";
          }
          // Only statuses below 400 reach this line; 200 becomes 201, the code for a created
          // container.
          return test::FakeUnixSocket::reply(engine_status == 200 ? 201 : engine_status, R"({"Id":"c1"})");
        }) {
    std::filesystem::create_directories(dir / "programs");
    // The value is quoted so its special characters reach the configuration reader as written.
    config_path = dir.write("default.yml", "agent_id: agent-1\nagent_secret: \"" + kAgentSecret + "\"\n");
    cloud.route("POST", "/agent/authenticate", test::ScriptedReply::json(200, login_reply()));
    cloud.route(
        "GET", "/agent/authenticated/programs",
        test::ScriptedReply::json(200, R"({"programs":[{"id":"p1","name":"App","hardRealtime":false}]})"));
    cloud.route("GET", "/bundle.zip",
                test::ScriptedReply{200,
                                    {},
                                    {{"Content-Type", "application/zip"}},
                                    test::make_zip({test::ZipEntry::file("f.txt", "x")})});
    for (const char* path :
         {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/failed",
          "/agent/authenticated/builds/set-status/completed"}) {
      cloud.route("POST", path, test::ScriptedReply::json(200, "{}"));
    }
  }

  // The legacy manifest carries the registry password and a bundle URL served by the fake cloud.
  manifest::DeploymentManifest legacy() const {
    manifest::DeploymentManifest m;
    m.device_name = "edge-1";
    m.build_id = "build-1";
    m.registry = manifest::DeploymentManifestRegistry{"registry.test", "user", kRegistryPassword};
    m.program.id = "p1";
    m.program.name = "App";
    m.program.bundle_url = cloud.base_url() + "/bundle.zip";
    m.program.image_name = "app:1";
    return m;
  }

  // The external form drops the registry and bundle URL and carries the access token in the
  // image-source credentials.
  manifest::DeploymentManifest external() const {
    manifest::DeploymentManifest m = legacy();
    m.deployment_type = std::string(manifest::kExternalContainerImage);
    m.registry.reset();
    m.program.bundle_url.reset();
    manifest::ExternalContainerImageCredentials credentials;
    credentials.username = "user";
    credentials.access_token = kAccessToken;
    m.image_source = manifest::ExternalContainerImageSource{"custom", "registry.test",       "app",
                                                            "1",      "registry.test/app:1", credentials};
    return m;
  }

  // The settings mirror those of a real deployment, with every path and URL inside this world.
  void deploy(manifest::DeploymentManifest manifest) const {
    deploy::service::DeploymentSettings settings;
    settings.docker_socket = engine.path().string();
    settings.docker.remove_wait = std::chrono::seconds(0);
    settings.docker.log_positions_dir = dir / "positions";
    settings.api.base_url = cloud.base_url();
    settings.config_path = config_path;
    settings.bundle.programs_base = (dir / "programs").string();
    settings.container.log_restart_wait = std::chrono::seconds(0);
    settings.container.banner_send_pause = std::chrono::seconds(0);
    settings.container.build_api.base_url = cloud.base_url();
    auto service = deploy::service::DeploymentService::create(settings);
    // ASSERT_TRUE returns from this void method on failure, skipping the deployment.
    ASSERT_TRUE(service);
    test::run_async(service->deploy(std::move(manifest), nullptr, platform::make_shared_mutex<bool>(true)));
  }

  // The pull goes straight through DockerManager with the password, outside any deployment.
  void pull() const {
    deploy::docker::DockerManager manager(
        std::make_shared<platform::docker::DockerClient>(engine.path().string()));
    deploy::docker::RegistryCredentials credentials;
    credentials.username = "user";
    credentials.password = kRegistryPassword;
    (void)test::run_async(manager.pull_image_reference("registry.test/app:1", credentials));
  }

  // The consumer connection with the token; `broker` is where it goes (one that fails it, or not).
  void connect_broker(const std::string& broker) const {
    cc::CcSettings settings;
    settings.broker_consumer_url = broker;
    test::run_async(open_and_drop(settings));
  }

  // Login reads the config file holding the agent secret and posts to the fake cloud, whose reply
  // carries the broker token.
  void login() const {
    cc::CcSettings settings;
    settings.config_path = config_path;
    settings.api.base_url = cloud.base_url();
    (void)test::run_async(cc::authenticate_to_cloud(settings));
  }

  // dir must come before engine, since members are built in order and engine's socket lives in
  // dir.
  test::TempDir dir;
  test::FakeUnixSocket engine;
  test::FakeCloud cloud;
  std::filesystem::path config_path;
};

TEST(SecretLogging, NoSecretReachesALogLineAtTheMostVerboseLevel) {
  struct Flow {
    const char* name;
    std::function<void(SecretWorld&)> run;
  };
  const Flow flows[] = {
      {"login", [](SecretWorld& world) { world.login(); }},
      {"login refused",
       [](SecretWorld& world) {
         // This replaces the success route so the refusal path and its error logging are
         // exercised.
         world.cloud.route("POST", "/agent/authenticate",
                           test::ScriptedReply::json(401, R"({"message":"unknown agent"})"));
         world.login();
       }},
      {"broker connection with the token",
       [](SecretWorld& world) {
         test::FakeBroker broker;
         world.connect_broker(broker.base_url());
         // The client is done once the upgrade is answered; the broker counts the connection after that.
         EXPECT_TRUE(test::FakeBroker::wait_until([&] { return broker.connection_count() == 1; }));
       }},
      {"broker connection refused in the TLS handshake",
       [](SecretWorld& world) {
         // A plain-transport broker behind a wss URL makes the TLS handshake fail, exercising the
         // error path that logs about the connection.
         test::FakeBroker plain(test::FakeBroker::Transport::Plain);
         world.connect_broker("wss://127.0.0.1:" + std::to_string(plain.port()));
       }},
      {"registry pull with a password", [](SecretWorld& world) { world.pull(); }},
      {"legacy deployment with a registry password",
       [](SecretWorld& world) { world.deploy(world.legacy()); }},
      {"external image deployment with an access token",
       [](SecretWorld& world) { world.deploy(world.external()); }},
  };
  // Every flow runs against both a succeeding and a failing engine, since error paths often log
  // more of a request.
  for (const int engine_status : {200, 500}) {
    for (const Flow& flow : flows) {
      SCOPED_TRACE(std::string(flow.name) + ", engine answering " + std::to_string(engine_status));
      // A new world and log capture per run keep lines from one run out of the next one's check.
      SecretWorld world(engine_status);
      // Trace is the most verbose level, so every line any level could write is captured.
      test::LogCapture log(log::Level::Trace);
      flow.run(world);
      expect_no_secret(log);
    }
  }
}

}  // namespace
}  // namespace tarquen::parts
