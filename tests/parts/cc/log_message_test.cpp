#include "parts/cc/log_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/base64.hpp"

namespace tarquen::parts::cc::program_logs {
namespace {

// The inner text of a message, after checking that the message is exactly {"payload": <Base64>}.
std::string inner_text(const nlohmann::json& message) {
  EXPECT_TRUE(message.is_object());
  EXPECT_EQ(message.size(), 1u);
  auto decoded = platform::base64::decode(message.at("payload").get<std::string>());
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? decoded.value() : std::string();
}

TEST(CreatePayload, InnerTextForTimesAndBodies) {
  struct Case {
    std::string log;
    std::string time;
    std::string inner;
  };
  const Case cases[] = {
      {"hello", "1970-01-01T00:00:01.5+00:00", R"({"body":"hello","createdAt":1500000000})"},
      // The offset counts.
      {"x", "1970-01-01T02:00:01+02:00", R"({"body":"x","createdAt":1000000000})"},
      {"x", "1969-12-31T23:59:59.999999999Z", R"({"body":"x","createdAt":-1})"},
      // The ends of the signed 64-bit range, and one step past each.
      {"", "2262-04-11T23:47:16.854775807Z", R"({"body":"","createdAt":9223372036854775807})"},
      {"", "1677-09-21T00:12:43.145224192Z", R"({"body":"","createdAt":-9223372036854775808})"},
      {"", "2262-04-11T23:47:16.854775808Z", R"({"body":"","createdAt":null})"},
      {"", "1677-09-21T00:12:43.145224191Z", R"({"body":"","createdAt":null})"},
      {"old", "1600-01-01T00:00:00Z", R"({"body":"old","createdAt":null})"},
      // Escapes as JSON needs them, the trailing line break kept, non-ASCII written as UTF-8.
      {"say \"hi\" \\ \x01 tab\t\n", "1970-01-01T00:00:00Z",
       R"({"body":"say \"hi\" \\ \u0001 tab\t\n","createdAt":0})"},
      {"gr\xc3\xbc\xc3\x9f", "1970-01-01T00:00:00Z", "{\"body\":\"gr\xc3\xbc\xc3\x9f\",\"createdAt\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    auto message = create_payload(c.log, c.time);
    ASSERT_TRUE(message.ok());
    const std::string inner = inner_text(*message);
    EXPECT_EQ(inner, c.inner);
    EXPECT_EQ(nlohmann::json::parse(inner).at("body").get<std::string>(), c.log);
    // Standard, padded alphabet.
    EXPECT_EQ((*message)["payload"].get<std::string>(), platform::base64::encode(c.inner));
  }
}

TEST(CreatePayload, PayloadIsStandardPaddedBase64) {
  // The alphabet's "+" and "/" (not "-" and "_"), and "=" padding (not dropped).
  const std::pair<std::string, std::string> cases[] = {
      {"a?>", "eyJib2R5IjoiYT8+IiwiY3JlYXRlZEF0IjowfQ=="},
      {"a?>>", "eyJib2R5IjoiYT8+PiIsImNyZWF0ZWRBdCI6MH0="},
      {"ab", "eyJib2R5IjoiYWIiLCJjcmVhdGVkQXQiOjB9"},
  };
  for (const auto& [log, payload] : cases) {
    auto message = create_payload(log, "1970-01-01T00:00:00Z");
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->dump(), R"({"payload":")" + payload + R"("})");
  }
}

TEST(CreatePayload, RejectsTimesThatAreNotRfc3339) {
  for (const char* time :
       {"", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "yesterday", "2024-02-30T00:00:00Z"}) {
    SCOPED_TRACE(time);
    auto message = create_payload("line", time);
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().message, "Failed to parse timestamp");
  }
}

}  // namespace
}  // namespace tarquen::parts::cc::program_logs
