/*
 * Checks the broker message helpers with tables of inputs. They decode a MessageEnvelope payload
 * from strict standard Base64 into UTF-8 text, read an envelope from a JSON frame, build the
 * compact acknowledgement frame, build the consumer URL with its form-encoded query, and make
 * subscription names.
 */
#include "parts/cc/message.hpp"

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc/broker_link.hpp"

namespace tarquen::parts::cc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MessageEnvelope, DecodePayload) {
  struct Case {
    std::string payload;
    // An empty optional marks a case that must fail; error then holds the prefix its message has
    // to start with.
    std::optional<std::string> advisory;  // nothing: an error starting with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"eyJ0eXBlIjoieCJ9", R"({"type":"x"})", ""},
      {"", "", ""},
      {"w6k=", "\xC3\xA9", ""},
      {"eyJ0eXBlIjoieCJ", std::nullopt, "Message envelope base64 decode error: "},     // no "=" padding
      {"eyJ0eXBlIjoieCJ9\n", std::nullopt, "Message envelope base64 decode error: "},  // white space
      {"eyJ0eXBlIjoieCJ-", std::nullopt, "Message envelope base64 decode error: "},    // URL-safe alphabet
      {"w6l=", std::nullopt, "Message envelope base64 decode error: "},     // non-zero leftover bits
      {"//4=", std::nullopt, "Could not convert decoded bytes to utf8: "},  // FF FE
      {"7aCA", std::nullopt, "Could not convert decoded bytes to utf8: "},  // a surrogate
  };
  for (const auto& c : cases) {
    const MessageEnvelope envelope{"id", c.payload};
    // decode_payload reports two kinds of error, a Base64 decode error and a UTF-8 conversion
    // error, each a fixed prefix followed by a detail.
    auto decoded = envelope.decode_payload();
    if (c.advisory) {
      ASSERT_TRUE(decoded) << c.payload << ": " << decoded.error_message();
      EXPECT_EQ(*decoded, *c.advisory);
    } else {
      ASSERT_FALSE(decoded) << c.payload;
      EXPECT_THAT(decoded.error_message(), StartsWith(c.error)) << c.payload;
      // A message that is only the prefix fails, since the detail must follow it.
      EXPECT_GT(decoded.error_message().size(), c.error.size()) << "the detail is missing";
    }
  }
}

TEST(MessageEnvelope, ReadsTheBrokerFrame) {
  // Extra fields such as properties and publishTime are accepted beside the two required strings.
  auto envelope = platform::json::read_record<MessageEnvelope>(
      R"({"messageId":"CAEQAQ==","payload":"e30=","properties":{"k":"v"},"publishTime":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->messageId, "CAEQAQ==");
  EXPECT_EQ(envelope->payload, "e30=");
  // A missing field, a field of the wrong type, a repeated key or text that is not JSON yields no
  // record.
  for (const std::string bad :
       {R"({"messageId":"a"})", R"({"payload":"e30="})", R"({"messageId":1,"payload":"e30="})",
        R"({"messageId":"a","messageId":"b","payload":"e30="})", "not json"}) {
    EXPECT_FALSE(platform::json::read_record<MessageEnvelope>(bad)) << bad;
  }
}

TEST(Acknowledgement, FrameIsCompactWithAckFirst) {
  // The frame has no spaces, puts "ack" before "messageId" and escapes quotes and backslashes as
  // JSON does.
  EXPECT_EQ(acknowledgement_frame("CAEQAQ=="), R"({"ack":true,"messageId":"CAEQAQ=="})");
  EXPECT_EQ(acknowledgement_frame(R"(a"b\c)"), R"({"ack":true,"messageId":"a\"b\\c"})");
}

TEST(ConsumerUrl, FormEncodesTheQueryInOrder) {
  // The query always has subscriptionType, receiverQueueSize and token in that order; the token is
  // form-encoded, so a space becomes "+", "*-._" stay as they are, and "~", "%", "+", "/", "&" and
  // "=" are percent-encoded.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"persistent/t/ns/c2c", "tok",
       "wss://b.example:8443/persistent/t/ns/c2c/"
       "Sub0000001?subscriptionType=Key_Shared&receiverQueueSize=50&token=tok"},
      {"c2c", "a&b=c d",
       "wss://b.example:8443/c2c/"
       "Sub0000001?subscriptionType=Key_Shared&receiverQueueSize=50&token=a%26b%3Dc+d"},
      {"c2c", "x+y/z*-._~%",
       "wss://b.example:8443/c2c/"
       "Sub0000001?subscriptionType=Key_Shared&receiverQueueSize=50&token=x%2By%2Fz*-._%7E%25"},
      // What a path may not hold is percent-encoded; the channel is otherwise inserted as it is.
      {"my topic/\xC3\xA9", "t",
       "wss://b.example:8443/my%20topic/%C3%A9/"
       "Sub0000001?subscriptionType=Key_Shared&receiverQueueSize=50&token=t"},
  };
  for (const auto& [channel, token, expected] : cases) {
    auto url = consumer_url("wss://b.example:8443", channel, "Sub0000001", token);
    ASSERT_TRUE(url) << channel;
    EXPECT_EQ(*url, expected);
  }
  // A base with no scheme, or a scheme with no host, yields no URL.
  EXPECT_FALSE(consumer_url("no-scheme", "c", "s", "t"));
  EXPECT_FALSE(consumer_url("wss://", "c", "s", "t"));
}

TEST(ConsumerUrl, SubscriptionNamesAreTenLettersOrDigitsAndFresh) {
  const std::regex shape("[A-Za-z0-9]{10}");
  std::set<std::string> names;
  std::set<char> characters;
  // 2000 names of ten characters each make 20,000 draws, enough that every one of the 62 letters
  // and digits is expected to turn up.
  for (int i = 0; i < 2000; ++i) {
    const auto name = make_subscription_name();
    ASSERT_TRUE(std::regex_match(name, shape)) << name;
    names.insert(name);
    characters.insert(name.begin(), name.end());
  }
  // All 2000 names must differ from one another.
  EXPECT_EQ(names.size(), 2000u);
  EXPECT_EQ(characters.size(), 62u);  // every letter and digit turns up in 20,000 draws
}

}  // namespace
}  // namespace tarquen::parts::cc
