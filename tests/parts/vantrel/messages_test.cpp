/*
 * Tests the tunnel message codec. It reads request and response messages from JSON in object or
 * positional array form, and unwraps them from consumer frames whose payload is Base64. It also
 * writes responses, producer frames and acknowledgements, and builds answer frames directly from
 * raw body bytes. Error substrings and output bytes are compared exactly, so the reader's wording
 * and the writer's key order are part of what is checked here. Round trips tie the writer to the
 * reader. The one-piece answer builder is checked against the two-step path of encoding the body
 * and then wrapping the response.
 */
#include "parts/vantrel/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"

namespace tarquen::parts::vantrel {
namespace {

using ::testing::HasSubstr;
namespace base64 = platform::base64;

// Wraps a tunnel message in a consumer frame with its Base64 text as payload; properties and
// publishTime are extra keys the unwrapper must tolerate. nlohmann::json objects are sorted by key
// by default, so the dumped frame is in alphabetical key order, not the order written here.
std::string frame_with(std::string_view tunnel_json) {
  return nlohmann::json{{"messageId", "CAEQAw=="},
                        {"payload", base64::encode(tunnel_json)},
                        {"properties", nlohmann::json::object()},
                        {"publishTime", "2024-05-01T12:00:00.000Z"}}
      .dump();
}

// Object-form request with every field set; the method stays lower-case and the body keeps its
// Base64 text, which the reader passes through without decoding it.
constexpr std::string_view kRequest =
    R"({"type":"request","request_id":"r-1","guid":"g-1","forward_url":"http://127.0.0.1:8080/","method":"post",)"
    R"("path":"/items?x=1","headers":{"Content-Type":"text/plain","X-A":"1"},"body":"aGk="})";

// The unwrapper returns the frame's messageId next to the decoded message; request() yields a
// non-null pointer only for the request variant.
TEST(TunnelMessages, UnwrapsARequestFromABrokerFrameWithExtraKeys) {
  auto unwrapped = unwrap_from_pulsar(frame_with(kRequest));
  ASSERT_TRUE(unwrapped) << unwrapped.error_message();
  EXPECT_EQ(unwrapped->message_id, "CAEQAw==");
  const TunnelRequest* request = unwrapped->message.request();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->request_id, "r-1");
  EXPECT_EQ(request->guid, "g-1");
  EXPECT_EQ(request->forward_url, "http://127.0.0.1:8080/");
  EXPECT_EQ(request->method, "post");
  EXPECT_EQ(request->path, "/items?x=1");
  EXPECT_EQ(request->headers, (HeaderMap{{"Content-Type", "text/plain"}, {"X-A", "1"}}));
  EXPECT_EQ(request->body, "aGk=");
}

// The type tag may come after the other fields, and a null body and an absent body both read as no
// body, while an empty string stays an empty body. In array form the fields follow declaration
// order. For a request that is tag, request_id, guid, forward_url, method, path, headers, body.
// For a response it is tag, request_id, status, headers, header_pairs, body.
TEST(TunnelMessages, ReadsTheAcceptedForms) {
  struct Case {
    std::string name;
    std::string json;
    bool request;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"type last",
       R"({"request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/",)"
       R"("headers":{},"type":"request"})",
       true, std::nullopt},
      {"null body",
       R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET",)"
       R"("path":"/","headers":{},"body":null})",
       true, std::nullopt},
      {"empty body",
       R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET",)"
       R"("path":"/","headers":{},"body":""})",
       true, ""},
      {"array form", R"(["request","r","g","u","GET","/",{},null])", true, std::nullopt},
      {"response",
       R"({"type":"response","request_id":"r","status":204,"headers":{},)"
       R"("body":null})",
       false, std::nullopt},
      {"response array", R"(["response","r",200,{"a":"b"},[["a","b"]],"eA=="])", false, "eA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = read_tunnel_message(c.json);
    ASSERT_TRUE(message) << message.error_message();
    EXPECT_EQ(message->is_request(), c.request);
    // The accessor for the wrong variant would give a null pointer, which is why is_request is
    // compared on the line before.
    EXPECT_EQ(c.request ? message->request()->body : message->response()->body, c.body);
  }
}

// Only a substring of each error is checked. headers is required even though body may be left out.
// The tag is case-sensitive, and a repeated key is refused rather than one copy winning. status
// must fit in 16 bits, so 65536 fails, and header values must be strings. The element count in the
// short-array errors counts fields after the tag: six fields given, seven expected for a request;
// four given, five expected for a response.
TEST(TunnelMessages, RejectsWhatTheReaderMustRefuse) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no headers",
       R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/"})",
       "missing field `headers`"},
      {"no type", R"({"request_id":"r"})", "missing field `type`"},
      {"capital tag",
       R"({"type":"Request","request_id":"r","guid":"g","forward_url":"u","method":"GET",)"
       R"("path":"/","headers":{}})",
       "unknown variant `Request`, expected `request` or `response`"},
      {"repeated field", R"({"type":"response","request_id":"r","request_id":"s","status":200,"headers":{}})",
       "duplicate field `request_id`"},
      {"status out of range", R"({"type":"response","request_id":"r","status":65536,"headers":{}})", "u16"},
      {"header not a string",
       R"({"type":"request","request_id":"r","guid":"g","forward_url":"u",)"
       R"("method":"GET","path":"/","headers":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {"short request array",
       R"(["request","r","g","u","GET",)"
       R"("/",{}])",
       "struct variant TunnelMessage::Request with 7 elements"},
      {"short response array",
       R"(["response",)"
       R"("r",200,{},null])",
       "struct variant TunnelMessage::Response with 5 elements"},
      {"not an object", R"("request")", "internally tagged enum TunnelMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = read_tunnel_message(c.json);
    // ASSERT_FALSE stops the case before error_message is read from a result that succeeded.
    ASSERT_FALSE(message);
    EXPECT_THAT(message.error_message(), HasSubstr(c.error));
  }
}

// The two payload cases expect an empty substring, which any message contains, so they check only
// that the frame is refused. A payload with a line break or without padding fails. The array form
// needs two elements. A payload that decodes but is not a tunnel message surfaces the inner
// reader's error.
TEST(TunnelMessages, RejectsBadConsumerFrames) {
  const std::string good_payload = base64::encode(kRequest);
  struct Case {
    std::string name;
    std::string frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"payload with a line break",
       nlohmann::json{{"messageId", "m"},
                      {"payload", good_payload.substr(0, 8) + "\n" + good_payload.substr(8)}}
           .dump(),
       ""},
      {"payload without padding", nlohmann::json{{"messageId", "m"}, {"payload", "aGk"}}.dump(), ""},
      {"no messageId", nlohmann::json{{"payload", good_payload}}.dump(), "missing field `messageId`"},
      {"short array", nlohmann::json::array({good_payload}).dump(),
       "struct PulsarConsumerMessage with 2 elements"},
      {"not an object", "5", "struct PulsarConsumerMessage"},
      {"payload not a tunnel message",
       nlohmann::json{{"messageId", "m"}, {"payload", base64::encode("{}")}}.dump(), "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unwrapped = unwrap_from_pulsar(c.frame);
    ASSERT_FALSE(unwrapped);
    EXPECT_THAT(unwrapped.error_message(), HasSubstr(c.error));
  }
  // The array form of a consumer frame is payload, then messageId.
  auto array = unwrap_from_pulsar(nlohmann::json::array({good_payload, "id-7"}).dump());
  ASSERT_TRUE(array) << array.error_message();
  EXPECT_EQ(array->message_id, "id-7");
}

// Output is compared byte for byte: type, request_id, status and headers come first. header_pairs
// is written only when set, and an unset value is omitted while an empty vector becomes []. body
// is always written, as null when absent. The repeated set-cookie values are carried in
// header_pairs, while headers holds a single value.
TEST(TunnelMessages, WritesResponsesInDeclarationOrder) {
  TunnelResponse plain{"r-1", 502, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(write_tunnel_message({plain}), R"({"type":"response","request_id":"r-1","status":502,)"
                                           R"("headers":{},"body":null})");

  TunnelResponse full{"r-2",
                      200,
                      {{"set-cookie", "b"}},
                      std::vector<HeaderPair>{{"set-cookie", "a"}, {"set-cookie", "b"}},
                      "aGk="};
  EXPECT_EQ(write_tunnel_message({full}),
            R"({"type":"response","request_id":"r-2","status":200,"headers":{"set-cookie":"b"},)"
            R"("header_pairs":[["set-cookie","a"],["set-cookie","b"]],"body":"aGk="})");

  TunnelResponse empty_pairs{"r-3", 204, {}, std::vector<HeaderPair>{}, std::nullopt};
  EXPECT_EQ(
      write_tunnel_message({empty_pairs}),
      R"({"type":"response","request_id":"r-3","status":204,"headers":{},"header_pairs":[],"body":null})");

  // The quote and the newline are escaped, while the non-ASCII UTF-8 bytes pass through as they
  // are.
  TunnelResponse escaped{"q\"\n\xc3\xa9", 200, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(write_tunnel_message({escaped}),
            "{\"type\":\"response\",\"request_id\":\"q\\\"\\n\xc3\xa9\",\"status\":200,\"headers\":{},"
            "\"body\":null}");
}

// The expected string fixes the producer frame as exactly payload then context, where payload is
// the Base64 of write_tunnel_message's output and context is the id passed in.
TEST(TunnelMessages, ProducerFrameCarriesTheMessageAndTheContext) {
  const TunnelMessage message{TunnelResponse{"r-9", 200, {}, std::nullopt, std::nullopt}};
  const std::string frame = wrap_for_pulsar(message, "r-9");
  const auto parsed = nlohmann::json::parse(frame);
  EXPECT_EQ(parsed.at("context"), "r-9");
  auto inner = base64::decode(parsed.at("payload").get<std::string>());
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, write_tunnel_message(message));
  EXPECT_EQ(frame,
            R"({"payload":")" + base64::encode(write_tunnel_message(message)) + R"(","context":"r-9"})");

  // Ids are written as JSON strings: the ones the broker and the cloud use keep their exact bytes, and
  // hostile ones cannot break the frame or add keys to it.
  struct IdCase {
    std::string name;
    std::string id;
    std::string written;  // between the quotes
  };
  // Parsing must give back each id unchanged, and the key counts of 2 and 1 show that no key was
  // injected; written is the escaped form between the quotes.
  const std::vector<IdCase> ids = {
      {"request id", "r-9", "r-9"},
      {"broker id", "CAEQAw==", "CAEQAw=="},
      {"uuid", "3f2b6c1e-9d7a-4e1b-8c2d-5a6b7c8d9e0f", "3f2b6c1e-9d7a-4e1b-8c2d-5a6b7c8d9e0f"},
      {"non-ASCII", "r-\xc3\xa9", "r-\xc3\xa9"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"injected key", R"(x","injected":"1)", R"(x\",\"injected\":\"1)"},
      {"control character", "a\nb", R"(a\nb)"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.name);
    const std::string frame = wrap_for_pulsar(message, c.id);
    EXPECT_THAT(frame, ::testing::EndsWith(R"(","context":")" + c.written + R"("})"));
    const auto parsed_frame = nlohmann::json::parse(frame);
    EXPECT_EQ(parsed_frame.size(), 2u);
    EXPECT_EQ(parsed_frame.at("context"), c.id);
    // The acknowledgement is a one-key object naming the messageId, escaped by the same rules as
    // context.
    const std::string ack = acknowledgement_frame(c.id);
    EXPECT_EQ(ack, R"({"messageId":")" + c.written + R"("})");
    const auto parsed_ack = nlohmann::json::parse(ack);
    EXPECT_EQ(parsed_ack.size(), 1u);
    EXPECT_EQ(parsed_ack.at("messageId"), c.id);
  }

  // What the agent writes, it reads back.
  auto round = read_tunnel_message(write_tunnel_message(
      {TunnelResponse{"r", 301, {{"location", "/x"}}, std::vector<HeaderPair>{{"location", "/x"}}, "eA=="}}));
  // Reading header_pairs back shows the reader accepts the optional field the writer emits.
  ASSERT_TRUE(round) << round.error_message();
  EXPECT_EQ(round->response()->header_pairs->at(0).second, "/x");
}

// The answer's frame, built in one piece from the body's raw bytes, is byte for byte the frame of the
// same response with its body Base64-encoded first, and its length is known before it is built.
TEST(TunnelMessages, AnswerFrameBuiltInOnePieceIsTheSameFrame) {
  // Every byte value from 0 to 255, which also supplies bytes that are not valid UTF-8.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string large;
  // 100000 bytes leave a remainder of 1 when divided by 3, so the encoded tail ends in two padding
  // characters; the zero- to three-byte cases cover no output, two pads, one pad and no pad.
  for (int i = 0; i < 100'000; ++i) large.push_back(static_cast<char>((i * 7919) >> 3));
  struct Case {
    std::string name;
    TunnelResponse head;
    std::optional<std::string> body;  // raw bytes
    std::string context;
  };
  const TunnelResponse plain{"r-1", 200, {}, std::vector<HeaderPair>{}, std::nullopt};
  const std::vector<Case> cases = {
      {"no body", plain, std::nullopt, "r-1"},
      {"empty body", plain, std::string(), "r-1"},
      {"one byte", plain, std::string("x"), "r-1"},
      {"two bytes", plain, std::string("xy"), "r-1"},
      {"three bytes", plain, std::string("xyz"), "r-1"},
      {"binary body", plain, binary, "r-1"},
      {"large body", plain, large, "r-1"},
      {"no header pairs", TunnelResponse{"r-2", 204, {}, std::nullopt, std::nullopt}, std::string("ab"),
       "r-2"},
      {"headers needing escapes",
       TunnelResponse{
           "r-\"3\"",
           302,
           {{"location", "/a\"b\\c"}, {"x-tab", "a\tb"}},
           std::vector<HeaderPair>{{"location", "/a\"b\\c"}, {"x-ctl", std::string("\x01\x1f", 2)}},
           std::nullopt},
       std::string("moved"), "r-\"3\""},
      {"invalid UTF-8 in headers and context",
       TunnelResponse{"r-\xff",
                      200,
                      {{"x-bad", "\xc3\x28\xff"}},
                      std::vector<HeaderPair>{{"x-\xfe", "\x80"}},
                      std::nullopt},
       binary, "r-\xff\xc3"},
      {"stale body field is ignored", TunnelResponse{"r-4", 200, {}, std::nullopt, std::string("ignored")},
       std::string("real"), "r-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected frame takes the two-step path: copy the head, drop any body it carries, and put
    // in the Base64 of the raw bytes. The stale-body case shows that the one-piece builder
    // likewise ignores head.body.
    TunnelResponse encoded = c.head;
    encoded.body.reset();
    if (c.body) encoded.body = base64::encode(*c.body);
    const std::string expected = wrap_for_pulsar({encoded}, c.context);
    const std::optional<std::string_view> raw =
        c.body ? std::optional<std::string_view>(*c.body) : std::nullopt;
    // answer_frame_length needs only the raw body's size, so the frame length is known without the
    // body bytes; it must equal the size of the two-step frame.
    EXPECT_EQ(answer_frame_length(c.head, c.body ? std::optional(c.body->size()) : std::nullopt, c.context),
              expected.size());
    const std::string built = wrap_answer_for_pulsar(c.head, raw, c.context);
    EXPECT_EQ(built, expected);
  }
}

}  // namespace
}  // namespace tarquen::parts::vantrel
