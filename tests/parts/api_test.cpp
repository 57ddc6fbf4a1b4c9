/*
 * Checks how the agent API reads host files, builds and hashes the machine fingerprint, and calls
 * a scripted fake cloud to log in and to fetch device programs. FakeHost lays out a temporary host
 * and a config file with an agent id and secret, then builds an AgentApi aimed at a FakeCloud.
 * Each test routes a scripted reply, runs the async call to completion, and checks the result, the
 * request the cloud recorded and the captured log. A failed host-file precondition ends the
 * process and is checked with death tests. A network or reply failure gives an empty result and at
 * most one log line, which must never contain the secret.
 */
#include "parts/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/process.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::api {
namespace {

using test::FakeCloud;
using test::ScriptedReply;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The deadline of a call the cloud answers: only a guard against a hang, since such a call ends well
// before it however loaded the machine is. The cases about the deadline itself pass a short one.
constexpr std::chrono::milliseconds kHangGuard = 20s;
// Used with ScriptedReply::silence, so a case about the deadline gives up quickly instead of
// waiting for the hang guard.
constexpr std::chrono::milliseconds kShortDeadline = 300ms;

// The fixed system id of FakeHost; its trailing newline is hashed too, as the expected messages in
// the cases show.
constexpr std::string_view kMachineId = "0123456789abcdef0123456789abcdef\n";

// A successful login reply with both required records plus an unknown key, which the reader must
// accept; it has no terminalTunnel, so that field reads back empty.
constexpr const char* kAuthorized =
    R"({"commandAndControlChannel":{"channel":"c2c-topic","token":"c2c-token"},)"
    R"("vantrelTunnel":{"consumerToken":"ct","producerToken":"pt"},"extra":1})";

// The HMAC computed here, apart from the code under test.
std::string independent_hmac(std::string_view message) {
  // Sized for the largest digest OpenSSL makes; HMAC writes the real length into size, which is 32
  // bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The key is the literal six-byte string, and the message bytes are hashed as they are, newlines
  // included.
  HMAC(EVP_sha256(), "plinth", 6, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       digest, &size);
  std::string hex;
  // Each byte becomes two lowercase hex digits, so a 32-byte digest gives the 64 characters the
  // regex in the first test requires.
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A host made of temporary files, and a configuration file beside it.
struct FakeHost {
  test::TempDir dir;
  system_info::HostPaths paths;
  std::string release;

  FakeHost() {
    // Four processor entries and no vendor lines, so this host's fingerprint message starts with
    // "4" and no vendor text.
    paths.cpuinfo =
        dir.write("cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n\nprocessor\t: 2\n\nprocessor\t: 3\n");
    paths.etc_machine_id = dir.write("etc-machine-id", kMachineId);
    // Points at a file that is never written, so the etc machine id is the one that gets used.
    paths.dbus_machine_id = dir / "no-dbus-machine-id";
    paths.ostype = dir.write("ostype", "Linux\n");
    // The kernel config is looked up as this prefix plus the release, so the file planted below is
    // the one the login reads.
    paths.kernel_config_prefix = (dir / "config-").string();
    // Takes the running kernel's release so the planted file name matches the one the code under
    // test builds; if uname fails, the release is empty and the file is just "config-".
    auto uname = platform::run_process("uname", {"-r"});
    release = uname ? uname->stdout_text : "";
    while (!release.empty() && release.back() == '\n') release.pop_back();
    dir.write("config-" + release, "CONFIG_TEST=y\n");
    // AgentConfig reads the agent id and secret from here; the failure tests check that the secret
    // never reaches the log.
    dir.write("default.yml", "agent_id: agent-7\nagent_secret: s3cr3t-value\n");
  }

  // With own_paths false, host_paths keeps its default and the login reads this machine's real
  // files, which is what the first login test compares against.
  AgentApi api(const FakeCloud& cloud, bool own_paths = true) const {
    AgentApiSettings settings;
    settings.base_url = cloud.base_url();
    // Both deadlines are the hang guard, because these calls are always answered.
    settings.login_deadline = kHangGuard;
    settings.programs_deadline = kHangGuard;
    if (own_paths) settings.host_paths = paths;
    return AgentApi(http::HttpClient{}, config::AgentConfig(dir / "default.yml"), settings);
  }
};

// The fingerprint message is the core count, then the vendor, then the system id exactly as read.
// The dbus id is preferred over the etc id, and unreadable cpuinfo counts as two cores with no
// vendor.
TEST(MachineId, FingerprintComponentsAndTheirSources) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> cpuinfo;
    std::optional<std::string> dbus_id;
    std::optional<std::string> etc_id;
    std::string message;
  };
  const std::string arm =
      "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd03\n\n"
      "processor\t: 1\nCPU implementer\t: 0x41\nCPU part\t: 0xd03\n";
  // In the arm case, two processor entries carrying implementer lines give "2", then "ARM", then
  // the id, which is "2ARMid". An empty cpuinfo counts zero cores.
  const std::vector<Case> cases{
      {"four cores, no vendor", "processor : 0\n\nprocessor : 1\n\nprocessor : 2\n\nprocessor : 3\n",
       std::nullopt, std::string(kMachineId), "4" + std::string(kMachineId)},
      {"dbus id wins over etc id", "processor : 0\n", "dbus-id\n", "etc-id\n", "1dbus-id\n"},
      {"arm vendor", arm, std::nullopt, "id", "2ARMid"},
      {"unreadable cpuinfo counts two cores", std::nullopt, std::nullopt, "id\n", "2id\n"},
      {"system id taken whole, not trimmed", "", std::nullopt, "  id \n\n", "0  id \n\n"},
  };
  // Gives each case its own file names in the shared directory, so files from an earlier case
  // can't be read by a later one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "case" + std::to_string(n++) + "-";
    system_info::HostPaths paths;
    // When an input is absent, its path points at a file that is never written.
    paths.cpuinfo = c.cpuinfo ? dir.write(prefix + "cpuinfo", *c.cpuinfo) : dir / (prefix + "absent");
    paths.dbus_machine_id = c.dbus_id ? dir.write(prefix + "dbus", *c.dbus_id) : dir / (prefix + "absent");
    paths.etc_machine_id = c.etc_id ? dir.write(prefix + "etc", *c.etc_id) : dir / (prefix + "absent");

    auto message = fingerprint_message(paths);
    ASSERT_TRUE(message) << message.error_message();
    EXPECT_EQ(*message, c.message);
    // get_machine_id hashes the same message, which the test recomputes independently and checks
    // for shape.
    const std::string id = get_machine_id(paths);
    EXPECT_EQ(id, independent_hmac(c.message));
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{64}"));
  }
}

// Without any system id file the process exits with code 1; a missing cpuinfo alone would not
// cause this.
TEST(MachineIdDeathTest, MissingSystemIdEndsTheProcess) {
  test::TempDir dir;
  system_info::HostPaths paths;
  paths.cpuinfo = dir / "absent";
  paths.dbus_machine_id = dir / "absent";
  paths.etc_machine_id = dir / "absent";
  // The expected output is a regex, so literal dots are escaped.
  EXPECT_EXIT(
      get_machine_id(paths), ::testing::ExitedWithCode(1),
      "ERROR: Error: KVL-E10006 - Could not compute the machine fingerprint due to WMI or otherwise\\. "
      "FileNotFound: Could not find the files containing the System ID\n");
}

// The ostype text must be exactly "Linux" or "Windows" once its newline is dropped, and is
// returned in lowercase.
TEST(OperatingSystemDeathTest, OnlyLinuxAndWindowsAreAccepted) {
  test::TempDir dir;
  system_info::HostPaths paths;
  paths.ostype = dir.write("linux", "Linux\n");
  EXPECT_EQ(get_operating_system_name(paths), "linux");
  paths.ostype = dir.write("windows", "Windows\n");
  EXPECT_EQ(get_operating_system_name(paths), "windows");

  // The match is case-sensitive: lowercase input is rejected with E10004, and the message echoes
  // what was read.
  paths.ostype = dir.write("lower", "linux\n");
  EXPECT_EXIT(
      get_operating_system_name(paths), ::testing::ExitedWithCode(1),
      "ERROR: Error: KVL-E10004 - The operating system is compatible to run the binary but not compatible "
      "to proceed with Tarquen\\. You had linux\\.\n");
  // A missing file gives the different code E10005.
  paths.ostype = dir / "absent";
  EXPECT_EXIT(get_operating_system_name(paths), ::testing::ExitedWithCode(1),
              "ERROR: Error: KVL-E10005 - Could not detect the operating system\\.\n");
}

// The login body must hold exactly these ten keys in byte order, as compact JSON, with this
// machine's real facts.
TEST(AgentApiLogin, BodyHasTheTenKeysInByteOrderWithThisHostsFacts) {
  FakeHost host;
  FakeCloud cloud;
  cloud.route("POST", "/agent/authenticate", ScriptedReply::json(200, kAuthorized));

  test::LogCapture log;
  auto reply = test::run_async(host.api(cloud, /*own_paths=*/false).authorize());

  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command_and_control_channel.channel, "c2c-topic");
  EXPECT_EQ(reply->command_and_control_channel.token, "c2c-token");
  EXPECT_EQ(reply->vantrel_tunnel.consumer_token, "ct");
  EXPECT_EQ(reply->vantrel_tunnel.producer_token, "pt");
  // kAuthorized has no terminalTunnel, so the reply has none either.
  EXPECT_FALSE(reply->terminal_tunnel);

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/agent/authenticate");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "application/json");
  // The login carries the secret in the body, not in the Agent-Secret header the programs call
  // uses.
  EXPECT_FALSE(sent.header("Agent-Secret"));

  // OrderedJson keeps the keys in the order they arrived, so the list reflects the order actually
  // sent.
  const auto body = platform::json::OrderedJson::parse(sent.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  const std::vector<std::string> expected{"agentId",         "agentSecret", "agentVersion", "architecture",
                                          "capabilities",    "deviceInfo",  "kernelConfig", "machineId",
                                          "operatingSystem", "variant"};
  EXPECT_EQ(keys, expected);
  // Dumping the parsed body again gives the same text only if the sent body had no extra
  // whitespace.
  EXPECT_EQ(sent.body, body.dump()) << "not compact";
  EXPECT_EQ(body["agentId"], "agent-7");
  EXPECT_EQ(body["agentSecret"], "s3cr3t-value");
  EXPECT_EQ(body["agentVersion"], "1.0.24");
  EXPECT_EQ(body["architecture"], "arm64");
  EXPECT_EQ(body["capabilities"], platform::json::OrderedJson::array());
  EXPECT_EQ(body["operatingSystem"], "linux");
  EXPECT_EQ(body["variant"], "base");

  // deviceInfo is the whole output of uname -a, trailing newline included.
  auto uname = platform::run_process("uname", {"-a"});
  ASSERT_TRUE(uname);
  EXPECT_EQ(body["deviceInfo"], uname->stdout_text);
  EXPECT_EQ(body["deviceInfo"].get<std::string>().back(), '\n');

  // This host's own components, read here independently of the fingerprint code.
  auto cpuinfo = system_info::read_text_file("/proc/cpuinfo");
  ASSERT_TRUE(cpuinfo);
  // Follows the code's own preference: the dbus id if that file exists, otherwise the etc id.
  auto system_id = system_info::read_text_file(
      std::filesystem::exists("/var/lib/dbus/machine-id") ? "/var/lib/dbus/machine-id" : "/etc/machine-id");
  ASSERT_TRUE(system_id) << "this host has no system id";
  // Recomputes the expected hash from the system_info helpers: core count, vendor, then system id.
  EXPECT_EQ(body["machineId"], independent_hmac(std::to_string(system_info::count_cpu_cores(*cpuinfo)) +
                                                system_info::cpu_vendor(*cpuinfo) + *system_id));

  // When /boot holds no config for this release, kernelConfig is empty and exactly one debug line
  // is logged.
  auto kernel_config = system_info::read_text_file("/boot/config-" + host.release);
  EXPECT_EQ(body["kernelConfig"], kernel_config ? *kernel_config : "");
  EXPECT_EQ(log.messages(), kernel_config ? "" : "DEBUG: Kernel config not found\n");
}

// With the FakeHost's own paths the login reads the planted files and logs nothing.
TEST(AgentApiLogin, UsesTheGivenHostFiles) {
  FakeHost host;
  FakeCloud cloud;
  cloud.route("POST", "/agent/authenticate", ScriptedReply::json(200, kAuthorized));
  test::LogCapture log;
  ASSERT_TRUE(test::run_async(host.api(cloud).authorize()));
  EXPECT_EQ(log.text(), "");
  const auto body = platform::json::Json::parse(cloud.requests().at(0).body);
  EXPECT_EQ(body["kernelConfig"], "CONFIG_TEST=y\n");
  // Four cores, no vendor, then the fixed id with its newline.
  EXPECT_EQ(body["machineId"], independent_hmac("4" + std::string(kMachineId)));
}

// Both required records must be present, a repeated key is refused, types are checked, and a null
// terminalTunnel reads the same as an absent one.
TEST(AgentApiLogin, ReplyRecords) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // nullopt: read
  };
  const std::vector<Case> cases{
      {"no vantrelTunnel", R"({"commandAndControlChannel":{"channel":"c","token":"t"}})",
       "missing field `vantrelTunnel`"},
      {"terminalTunnel null",
       R"({"commandAndControlChannel":{"channel":"c","token":"t"},"vantrelTunnel":{"consumerToken":"a","producerToken":"b"},"terminalTunnel":null})",
       std::nullopt},
      {"terminalTunnel without requestsToken",
       R"({"commandAndControlChannel":{"channel":"c","token":"t"},"vantrelTunnel":{"consumerToken":"a","producerToken":"b"},"terminalTunnel":{"responsesToken":"r"}})",
       "missing field `requestsToken`"},
      {"token repeated",
       R"({"commandAndControlChannel":{"channel":"c","token":"t","token":"u"},"vantrelTunnel":{"consumerToken":"a","producerToken":"b"}})",
       "duplicate field `token`"},
      {"channel not a text",
       R"({"commandAndControlChannel":{"channel":1,"token":"t"},"vantrelTunnel":{"consumerToken":"a","producerToken":"b"}})",
       "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_authorize_response(c.body);
    // An empty error field means the body must be read successfully.
    if (!c.error) {
      EXPECT_TRUE(read) << read.error_message();
    } else {
      ASSERT_FALSE(read);
      // Only a substring is matched, since the regexes in the next test show that more text can
      // follow the field name.
      EXPECT_THAT(read.error_message(), HasSubstr(*c.error));
    }
  }
  auto full = read_authorize_response(
      R"({"commandAndControlChannel":{"channel":"c","token":"t"},"vantrelTunnel":{"consumerToken":"a","producerToken":"b"},)"
      R"("terminalTunnel":{"requestsToken":"q","responsesToken":"r","consumeWsUrl":"wss://x"}})");
  ASSERT_TRUE(full) << full.error_message();
  ASSERT_TRUE(full->terminal_tunnel);
  EXPECT_EQ(full->terminal_tunnel->requests_token, "q");
  EXPECT_EQ(full->terminal_tunnel->consume_ws_url, "wss://x");
  // A requestsChannel that the reply does not carry reads back empty.
  EXPECT_FALSE(full->terminal_tunnel->requests_channel);
}

// Each failed login returns an empty result and logs either nothing or one DEBUG line matching the
// case's regex.
TEST(AgentApiLogin, FailuresAreAbsentWithTheirDebugLine) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    FakeCloud::Transport transport = FakeCloud::Transport::Https;
    const char* line = "";  // regex of the whole log, "" for no line at all
    std::chrono::milliseconds deadline = kHangGuard;
  };
  // A 401 logs the cloud's message, or a parse error if there is none. Any other status logs the
  // status, E10002 and the destination. A slow reply or an untrusted certificate logs nothing.
  const std::vector<Case> cases{
      {"unauthorized", ScriptedReply::json(401, R"({"message":"Agent not known"})"),
       FakeCloud::Transport::Https, "DEBUG: Error: Agent not known\n"},
      {"unauthorized without message", ScriptedReply::json(401, R"({"msg":"x"})"),
       FakeCloud::Transport::Https, "DEBUG: Error: missing field `message`.*\n"},
      {"server error", ScriptedReply::text(500, "oops"), FakeCloud::Transport::Https,
       "DEBUG: Error: 500, KVL-E10002 - Unhandled/unknown authentication error\\.\\. "
       "Dest: https://127\\.0\\.0\\.1:[0-9]+\n"},
      {"no tunnel tokens",
       ScriptedReply::json(200, R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"),
       FakeCloud::Transport::Https, "DEBUG: Error: missing field `vantrelTunnel`.*\n"},
      // A reply whose body breaks off was still answered: its body fails like one that does not parse.
      {"accepted body cut off", ScriptedReply::cut(200, kAuthorized), FakeCloud::Transport::Https,
       "DEBUG: Error: could not read the reply body from https://127\\.0\\.0\\.1:[0-9]+: .*\n"},
      {"refusal body cut off", ScriptedReply::cut(401, R"({"message":"Agent not known"})"),
       FakeCloud::Transport::Https,
       "DEBUG: Error: could not read the reply body from https://127\\.0\\.0\\.1:[0-9]+: .*\n"},
      {"slow", ScriptedReply::silence(), FakeCloud::Transport::Https, "", kShortDeadline},
      {"untrusted certificate", ScriptedReply::json(200, kAuthorized), FakeCloud::Transport::UntrustedHttps},
  };
  FakeHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cloud for each case, because the transport differs between cases.
    FakeCloud cloud(c.transport);
    cloud.route("POST", "/agent/authenticate", c.reply);
    AgentApiSettings settings;
    settings.base_url = cloud.base_url();
    settings.login_deadline = c.deadline;
    settings.host_paths = host.paths;
    // Built by hand instead of through host.api so that each case can set its own login deadline.
    const AgentApi api(http::HttpClient{}, config::AgentConfig(host.dir / "default.yml"), settings);

    test::LogCapture log;
    EXPECT_FALSE(test::run_async(api.authorize()));
    const std::string out = log.messages();
    if (std::string_view(c.line).empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, ::testing::MatchesRegex(c.line));
    }
    // The secret from the config file must never appear in a failure log.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cr3t-value")));
  }
}

// The kernel configuration only informs the cloud: a missing or unreadable one leaves it empty, with a
// debug line, and the login goes out all the same. A read that fails after the open (a directory there,
// a failing card) once threw out of the login and ended the online check for good.
TEST(AgentApiLogin, UnreadableKernelConfigIsLoggedAndTheLoginStillGoesOut) {
  struct Case {
    const char* name;
    // Changes the FakeHost's kernel config file before the login runs.
    std::function<void(const FakeHost&)> plant;
    std::string line;
  };
  const std::vector<Case> cases{
      {"missing",
       [](const FakeHost& host) { std::filesystem::remove(host.dir / ("config-" + host.release)); },
       "DEBUG: Kernel config not found\n"},
      {"a directory",
       [](const FakeHost& host) {
         // Replaces the config file with a directory, so the read fails with "Is a directory"
         // instead of finding no file.
         const auto path = host.dir / ("config-" + host.release);
         std::filesystem::remove(path);
         std::filesystem::create_directories(path / "inner");
       },
       "DEBUG: Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    c.plant(host);
    FakeCloud cloud;
    cloud.route("POST", "/agent/authenticate", ScriptedReply::json(200, kAuthorized));

    test::LogCapture log;
    // The login still succeeds in both cases.
    EXPECT_TRUE(test::run_async(host.api(cloud).authorize()).has_value());

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The unreadable config is sent as an empty string.
    EXPECT_EQ(platform::json::Json::parse(requests[0].body)["kernelConfig"], "");
    const auto lines = log.lines();
    // Exactly one line is logged, ending with the reason the config could not be read.
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_THAT(lines[0], ::testing::EndsWith(c.line));
  }
}

// The fingerprint and the operating-system name are preconditions: an unreadable host file ends the
// process with their codes, never with an exception.
TEST(HostFilesDeathTest, UnreadableFingerprintAndSystemFilesEndTheProcessWithTheirCodes) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a-directory");
  system_info::HostPaths paths;
  // cpuinfo only adds the count and vendor text, so its read failure falls back to "2" and an
  // empty vendor; the id here gives "2id\n".
  paths.cpuinfo = dir / "a-directory";  // unreadable: two cores and no vendor, not a failure
  paths.dbus_machine_id = dir / "absent";
  paths.etc_machine_id = dir.write("etc-machine-id", "id\n");
  auto message = fingerprint_message(paths);
  ASSERT_TRUE(message) << message.error_message();
  EXPECT_EQ(*message, "2id\n");

  // A dbus path that exists but can't be read is still chosen over the readable etc id, and its
  // read error ends the process instead of falling back.
  paths.dbus_machine_id = dir / "a-directory";
  EXPECT_EXIT(
      get_machine_id(paths), ::testing::ExitedWithCode(1),
      "ERROR: Error: KVL-E10006 - Could not compute the machine fingerprint due to WMI or otherwise\\. "
      "Is a directory \\(os error 21\\)\n");
  // An unreadable ostype gives the same E10005 as a missing one.
  paths.ostype = dir / "a-directory";
  EXPECT_EXIT(get_operating_system_name(paths), ::testing::ExitedWithCode(1),
              "ERROR: Error: KVL-E10005 - Could not detect the operating system\\.\n");
}

// Device programs -----------------------------------------------------------------------------------------

TEST(AgentApiPrograms, ReadsProgramsWithHeadersInOrder) {
  // Programs are read from the reply, and the request carries the agent headers in a fixed order.
  FakeHost host;
  FakeCloud cloud;
  // The second program has no hardRealtime and an unknown key; it reads with hardRealtime false.
  cloud.route(
      "GET", "/agent/authenticated/programs",
      ScriptedReply::json(
          200,
          R"({"programs":[{"id":"p1","name":"One","hardRealtime":true},{"id":"p2","name":"Two","x":0}]})"));

  test::LogCapture log;
  auto programs = test::run_async(host.api(cloud).get_device_programs());

  // A successful fetch logs nothing.
  EXPECT_EQ(log.text(), "");
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->programs.size(), 2u);
  EXPECT_EQ(programs->programs[0].id, "p1");
  EXPECT_TRUE(programs->programs[0].hard_realtime);
  EXPECT_EQ(programs->programs[1].name, "Two");
  EXPECT_FALSE(programs->programs[1].hard_realtime);

  const auto sent = cloud.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  std::vector<std::pair<std::string, std::string>> headers;
  // The Host header is left out because its value depends on the fake cloud's address.
  for (const auto& h : sent.headers) {
    if (h.name != "Host") headers.emplace_back(h.name, h.value);
  }
  const std::vector<std::pair<std::string, std::string>> expected{{"content-type", "application/json"},
                                                                  {"accept", "application/json"},
                                                                  {"Agent-Id", "agent-7"},
                                                                  {"Agent-Secret", "s3cr3t-value"}};
  // Exactly these four headers in this order; here the secret goes in a header, unlike the login.
  EXPECT_EQ(headers, expected);
  // The GET carries no body.
  EXPECT_TRUE(sent.body.empty());
}

// Each failed fetch returns an empty result and logs exactly one ERROR line, never containing the
// secret.
TEST(AgentApiPrograms, FailuresAreAbsentWithOneErrorLine) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string line;
    std::chrono::milliseconds deadline = kHangGuard;
  };
  // A non-401 status, a body cut off after an error status, and a timeout all log this one
  // message. Unlike the login's DEBUG line, it has a single dot and no destination.
  const std::string unknown = "ERROR: Error: KVL-E10002 - Unhandled/unknown authentication error.\n";
  // An explicit null hardRealtime is a type error, even though a missing one reads as false.
  const std::vector<Case> cases{
      {"hardRealtime null",
       ScriptedReply::json(200, R"({"programs":[{"id":"p","name":"n","hardRealtime":null}]})"),
       "ERROR: Error: invalid type: null, expected a boolean"},
      {"not a programs object", ScriptedReply::json(200, "[]"), "ERROR: Error: "},
      {"unauthorized", ScriptedReply::json(401, R"({"message":"Secret mismatch"})"),
       "ERROR: Error: Secret mismatch\n"},
      {"server error", ScriptedReply::text(503, "busy"), unknown},
      {"server error body cut off", ScriptedReply::cut(503, "busy, come back later"), unknown},
      {"no reply before the deadline", ScriptedReply::silence(), unknown, kShortDeadline},
      // Answered, so no send failure: the body fails like one that does not parse.
      {"programs body cut off", ScriptedReply::cut(200, R"({"programs":[{"id":"p","name":"n"}]})"),
       "ERROR: Error: could not read the reply body from https://127.0.0.1:"},
      {"refusal body cut off", ScriptedReply::cut(401, R"({"message":"Secret mismatch"})"),
       "ERROR: Error: could not read the reply body from https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakeCloud cloud;
    cloud.route("GET", "/agent/authenticated/programs", c.reply);
    AgentApiSettings settings;
    settings.base_url = cloud.base_url();
    settings.programs_deadline = c.deadline;
    const AgentApi api(http::HttpClient{}, config::AgentConfig(host.dir / "default.yml"), settings);

    test::LogCapture log;
    auto programs = test::run_async(api.get_device_programs());
    const std::string out = log.messages();

    EXPECT_FALSE(programs);
    // StartsWith, because several expected lines are only the beginning of the message.
    EXPECT_THAT(out, ::testing::StartsWith(c.line));
    // Exactly one newline means exactly one log line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cr3t-value")));
  }
}

// A cloud that is gone logs the same unknown-error line as a server error.
TEST(AgentApiPrograms, UnreachableCloudLogsTheUnknownAuthenticationError) {
  FakeHost host;
  std::string base;
  {
    // The block ends the fake cloud, so its URL no longer answers when the call is made.
    FakeCloud gone;
    base = gone.base_url();
  }
  AgentApiSettings settings;
  settings.base_url = base;
  const AgentApi api(http::HttpClient{}, config::AgentConfig(host.dir / "default.yml"), settings);
  test::LogCapture log;
  EXPECT_FALSE(test::run_async(api.get_device_programs()));
  EXPECT_EQ(log.messages(), "ERROR: Error: KVL-E10002 - Unhandled/unknown authentication error.\n");
}

}  // namespace
}  // namespace tarquen::parts::api
