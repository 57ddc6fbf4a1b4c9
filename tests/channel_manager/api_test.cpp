/*
 * Tests ChannelApiClient's fetch of channel grants against a FakeCloud that scripts the reply for
 * one route and records each request it receives. The fixture writes an agent config into a temp
 * dir, builds a client from that config and the fake's base URL, and runs get_channel_grants to
 * completion while capturing every log line. On success the grants are parsed and nothing is
 * logged. On failure no grants come back and exactly one ERROR line is logged. No case may log the
 * agent secret.
 */
#include "channel_manager/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::channel_manager {
namespace {

using test::FakeCloud;
using test::ScriptedReply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The deadline of a call the cloud answers: only a guard against a hang, since such a call ends well
// before it however loaded the machine is.
constexpr std::chrono::milliseconds kHangGuard = 20s;
// The target the client requests; each case routes its scripted reply to this method and path.
constexpr const char* kGrants = "/agent/authenticated/web-socket-channels";
constexpr const char* kGrant =
    R"({"url":"wss://logs.example/p1","channelName":"program-log-channel-p1","channelType":{"type":"program-log-channel","programId":"p1"}})";

class ChannelApiTest : public ::testing::Test {
 protected:
  // Every test starts from this config, and the client reads the id and the secret from it when it
  // is built.
  ChannelApiTest() {
    config_path_ = dir_.write("default.yml", "agent_id: agent-7\nagent_secret: s3cr3t-value\n");
  }

  // A case about the deadline itself passes a short one.
  ChannelApiClient client(const FakeCloud& cloud, std::chrono::milliseconds deadline = kHangGuard) {
    // Only the base URL and the deadline are set; every other field keeps its ChannelApiSettings
    // default.
    api::ChannelApiSettings settings;
    settings.base_url = cloud.base_url();
    settings.deadline = deadline;
    return ChannelApiClient(parts::config::AgentConfig(config_path_), settings);
  }

  // The grants and every log line, debug included, written while fetching them.
  std::pair<std::optional<std::vector<ChannelGrant>>, std::string> fetch(ChannelApiProvider& provider) {
    // Capture starts before the call, so every line logged while the request is sent and the reply
    // is read ends up in out. The secret check runs on every fetch, successful or failed.
    test::LogCapture log;
    auto grants = test::run_async(provider.get_channel_grants());
    std::string out = log.text();
    EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cr3t-value")));
    return {std::move(grants), std::move(out)};
  }

  test::TempDir dir_;
  std::filesystem::path config_path_;
};

TEST_F(ChannelApiTest, SendsOneGetWithItsHeadersAndReadsTheGrants) {
  FakeCloud cloud;
  cloud.route("GET", kGrants, ScriptedReply::json(200, std::string("[") + kGrant + "]"));
  auto provider = client(cloud);
  // Read once when built: a later change to the file is not seen.
  dir_.write("default.yml", "agent_id: other\nagent_secret: other\n");

  auto [grants, out] = fetch(provider);

  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].url, "wss://logs.example/p1");
  EXPECT_EQ((*grants)[0].channel_name, "program-log-channel-p1");
  EXPECT_EQ((*grants)[0].channel_type.type, "program-log-channel");
  EXPECT_EQ((*grants)[0].channel_type.program_id, "p1");
  EXPECT_EQ(out, "");

  // at(0) throws if no request reached the fake, so the test fails instead of reading past the
  // end.
  const auto sent = cloud.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, kGrants);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : sent.headers) {
    // Host is left out because it carries the fake's port, which changes from run to run. The rest
    // is compared as an ordered list, so the case of each name, the header order and any extra
    // header all count.
    if (h.name != "Host") headers.emplace_back(h.name, h.value);
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"accept", "application/json"}, {"Agent-ID", "agent-7"}, {"Agent-Secret", "s3cr3t-value"}};
  EXPECT_EQ(headers, expected);
}

TEST_F(ChannelApiTest, SuccessfulReplies) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t count;
  };
  // These are bodies the parser must accept. Keys it doesn't know are skipped. The type string is
  // kept as sent, since the manager, not this client, rejects an unknown type. A grant may also
  // come as a positional array of url, name and a [type, programId] pair.
  const std::vector<Case> cases{
      {"empty list", "[]", 0},
      {"unknown key ignored",
       R"([{"url":"wss://a","channelName":"n","channelType":{"type":"program-log-channel","programId":"p","x":1},"extra":[]}])",
       1},
      {"other type is read here",
       R"([{"url":"wss://a","channelName":"n","channelType":{"type":"Program-Log-Channel","programId":"p"}}])",
       1},
      {"array form", R"([["wss://a","n",["program-log-channel","p"]]])", 1},
      {"two grants in order", std::string("[") + kGrant + "," + kGrant + "]", 2},
  };
  // Both 200 and 203 count as success. Each case gets a fresh cloud and client, so no state
  // carries over between runs.
  for (unsigned status : {200u, 203u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeCloud cloud;
      cloud.route("GET", kGrants, ScriptedReply::json(status, c.body));
      auto provider = client(cloud);
      auto [grants, out] = fetch(provider);
      ASSERT_TRUE(grants) << out;
      EXPECT_EQ(grants->size(), c.count);
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(ChannelApiTest, FailuresAreAbsentWithOneErrorLine) {
  // Bodies of non-2xx replies are decoded to UTF-8 using the charset in Content-Type, and a byte
  // order mark takes precedence over that charset. Bytes that don't decode become the replacement
  // character. A status with no known reason phrase is printed as "<unknown status code>".
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string line;  // the whole line after the level word
    // Only the silent-reply case shortens this, to 300ms, so its time-out fires quickly; every
    // other case keeps the hang guard.
    std::chrono::milliseconds deadline = kHangGuard;
  };
  // A cut-off body is not a send failure. At 200 it shows up as a deserialize error naming the
  // reply's URL, and at 401 as an empty body. The 302 is followed to its Location, which has no
  // route on the fake, and the resulting 404 is what gets reported. The silent reply is the only
  // case that ends as a send failure.
  const std::vector<Case> cases{
      {"object instead of list", ScriptedReply::json(200, R"({"url":"x"})"),
       "Failed to deserialize response: "},
      {"grant without programId",
       ScriptedReply::json(200, R"([{"url":"a","channelName":"n","channelType":{"type":"t"}}])"),
       "Failed to deserialize response: missing field `programId`"},
      {"repeated key",
       ScriptedReply::json(
           200, R"([{"url":"a","url":"b","channelName":"n","channelType":{"type":"t","programId":"p"}}])"),
       "Failed to deserialize response: duplicate field `url`"},
      {"short array form", ScriptedReply::json(200, R"([["wss://a","n"]])"),
       "Failed to deserialize response: invalid length 2, expected struct ChannelGrant with 3 elements"},
      {"short nested array form", ScriptedReply::json(200, R"([["wss://a","n",["t"]]])"),
       "Failed to deserialize response: invalid length 1, expected struct ChannelType with 2 elements"},
      {"unauthorized", ScriptedReply::text(401, "bad secret"),
       "Get channel grants API call failed with status 401 Unauthorized: Response body: bad secret\n"},
      {"utf-16 body with BOM",
       ScriptedReply{
           500, {}, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string("\xff\xfeo\0k\0", 6)},
       "Get channel grants API call failed with status 500 Internal Server Error: Response body: ok\n"},
      {"latin-1 body",
       ScriptedReply{403, {}, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xe9"},
       "Get channel grants API call failed with status 403 Forbidden: Response body: caf\xc3\xa9\n"},
      {"invalid utf-8 body",
       ScriptedReply::text(502,
                           "a\xff"
                           "b"),
       "Get channel grants API call failed with status 502 Bad Gateway: Response body: a\xef\xbf\xbd"
       "b\n"},
      {"shift_jis body",
       ScriptedReply{500, {}, {{"Content-Type", "text/plain; charset=Shift_JIS"}}, "\x82\xa0"},
       "Get channel grants API call failed with status 500 Internal Server Error: Response body: "
       "\xe3\x81\x82\n"},
      {"koi8-r body", ScriptedReply{400, {}, {{"Content-Type", "text/plain; charset=KOI8-R"}}, "\xc1"},
       "Get channel grants API call failed with status 400 Bad Request: Response body: \xd0\xb0\n"},
      {"vendor status 444", ScriptedReply::text(444, "closed"),
       "Get channel grants API call failed with status 444 <unknown status code>: Response body: closed\n"},
      {"vendor status 499", ScriptedReply::text(499, "gone"),
       "Get channel grants API call failed with status 499 <unknown status code>: Response body: gone\n"},
      {"vendor status 599", ScriptedReply::text(599, ""),
       "Get channel grants API call failed with status 599 <unknown status code>: Response body: \n"},
      {"registry name of 422", ScriptedReply::text(422, "no"),
       "Get channel grants API call failed with status 422 Unprocessable Content: Response body: no\n"},
      // A body that breaks off is no send failure: it is read as a failed body, or shown empty.
      {"body cut off at 200", ScriptedReply::cut(200, std::string("[") + kGrant + "]"),
       "Failed to deserialize response: could not read the reply body from https://127.0.0.1:"},
      {"body cut off at 401", ScriptedReply::cut(401, "bad secret, try again"),
       "Get channel grants API call failed with status 401 Unauthorized: Response body: \n"},
      {"redirect not followed further", ScriptedReply{302, {}, {{"Location", "/elsewhere"}}, {}},
       "Get channel grants API call failed with status 404 Not Found: Response body: \n"},
      {"no reply before the deadline", ScriptedReply::silence(), "Failed to send request: timed out\n",
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.route("GET", kGrants, c.reply);
    auto provider = client(cloud, c.deadline);
    auto [grants, out] = fetch(provider);
    EXPECT_FALSE(grants);
    EXPECT_THAT(out, HasSubstr("ERROR: " + c.line));
    // There is exactly one newline in the whole capture, so the failure logs one line and nothing
    // else, debug lines included.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST_F(ChannelApiTest, UnreachableCloudIsAbsent) {
  std::string base;
  {
    FakeCloud gone;
    base = gone.base_url();
  }
  api::ChannelApiSettings settings;
  settings.base_url = base;
  // The client is built directly rather than through client() because no FakeCloud is left to
  // supply the URL; the deadline keeps its default.
  ChannelApiClient provider(parts::config::AgentConfig(config_path_), settings);
  auto [grants, out] = fetch(provider);
  EXPECT_FALSE(grants);
  EXPECT_THAT(out, HasSubstr("ERROR: Failed to send request: could not connect to " + base));
}

TEST_F(ChannelApiTest, OverlappingCallsSendIndependentRequests) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeCloud cloud;
  cloud.route("GET", kGrants, ScriptedReply::json(200, std::string("[") + kGrant + "]"));
  auto provider = client(cloud);
  auto both = test::run_async([&]() -> boost::asio::awaitable<bool> {
    // The && operator runs both calls concurrently and resumes with both results. The two recorded
    // requests show that overlapping calls share no in-flight request.
    auto [a, b] = co_await (provider.get_channel_grants() && provider.get_channel_grants());
    co_return a.has_value() && b.has_value();
  }());
  EXPECT_TRUE(both);
  EXPECT_EQ(cloud.requests().size(), 2u);
}

}  // namespace
}  // namespace tarquen::channel_manager
