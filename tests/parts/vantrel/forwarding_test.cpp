/*
 * Tests how a cloud request is forwarded to a local HTTP service and how the service's answer
 * comes back as one queued frame. Each test builds a TunnelRequest with request_to and passes it
 * to forward, which runs handle_forwarded_request to its end and decodes the frame. The test then
 * compares that frame with what a RawService or FakeCloud recorded on the wire and with what
 * LogCapture caught. Tests that pass one ForwardingClient to several forward calls check
 * connection reuse; the others get a new client per call. Stall and size bounds are given through
 * the client's constructor or forward's max_frame.
 */
#include "parts/vantrel/forwarding.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "parts/vantrel/forwarded_frames.hpp"
#include "platform/base64.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/raw_service.hpp"
#include "support/run_async.hpp"
#include "support/varied_bytes.hpp"

namespace tarquen::parts::vantrel {
namespace {

using test::RawService;
using ::testing::HasSubstr;
using ::testing::Not;
namespace base64 = platform::base64;

// Every request gets id "req-1", which is why the log lines checked below name req-1. A body of
// std::nullopt means no body at all, which is not the same as an empty string.
TunnelRequest request_to(std::string url, std::string method = "GET", std::string path = "/",
                         HeaderMap headers = {}, std::optional<std::string> body = std::nullopt) {
  return TunnelRequest{"req-1",         "guid-1",           std::move(url), std::move(method),
                       std::move(path), std::move(headers), std::move(body)};
}

// Runs one forwarded request to its end, with `client` or a new one of its own, and decodes the single
// frame it queued.
Forwarded forward(const TunnelRequest& request, std::size_t max_frame = kMaxProducerFrame,
                  SharedForwardingClient client = nullptr) {
  // A fresh client per call means calls share no connection unless the caller passes the same
  // client.
  if (!client) client = std::make_shared<const ForwardingClient>(max_frame);
  auto [sender, receiver] = make_queue<OutgoingMessage>(kResponseQueueCapacity);
  // The queue is read only after run_async returns, so the handler must have queued its frame by
  // then for the checks below to see it.
  test::run_async(handle_forwarded_request(request.request_id, request.forward_url, request.method,
                                           request.path, request.headers, request.body, std::move(sender),
                                           std::move(client)));
  auto message = receiver.try_receive();
  EXPECT_TRUE(message.has_value());
  // A second message would mean the handler answered one request twice.
  EXPECT_FALSE(receiver.try_receive().has_value()) << "exactly one frame per request";
  // Returns a default Forwarded when nothing was queued, so the failed expectation is reported
  // instead of decoding a missing message.
  if (!message) return {};
  return decode_frame(*message);
}

// The head of the single request the service saw, lower-cased for header checks.
std::string seen_head(const RawService& service) {
  const auto requests = service.requests();
  EXPECT_EQ(requests.size(), 1u);
  if (requests.empty()) return {};
  // Keeping two bytes past the end of the head keeps the CR LF of the last header, so checks of
  // the form "\r\nname: value\r\n" also match the last header. Lower-casing makes the checks
  // independent of the case the client writes.
  return platform::ascii_lower(requests[0].substr(0, requests[0].find("\r\n\r\n") + 2));
}

TEST(TunnelForwarding, JoinsTheAddressWithoutAddingOrLosingSlashes) {
  // Trailing slashes of the base and leading slashes of the path collapse to one: "//" plus
  // "/a?b=1" gives a single slash.
  EXPECT_EQ(join_forward_url("http://h:1//", "/a?b=1"), "http://h:1/a?b=1");
  // No slash is inserted when neither side has one, so "/api" plus "x" gives "/apix".
  EXPECT_EQ(join_forward_url("http://h:1/api", "x"), "http://h:1/apix");
  // Only the base's trailing slash goes; the path's own "//b/" is kept whole.
  EXPECT_EQ(join_forward_url("http://h:1/a/", "//b/"), "http://h:1/a//b/");

  struct Case {
    std::string path;
    std::string line;  // the request line the service sees
  };
  const std::vector<Case> cases = {
      {"/items?id=7", "GET /items?id=7 HTTP/1.1\r\n"},
      // Bytes above ASCII pass as they are: only those that end or split the line are refused.
      {"/caf\xc3\xa9?q=\xe2\x82\xac", "GET /caf\xc3\xa9?q=\xe2\x82\xac HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawService service(ok_reply());
    // The extra "//" on the real address checks that the request line still starts with the path's
    // single slash.
    const auto answer = forward(request_to(service.url() + "//", "GET", c.path));
    EXPECT_EQ(answer.response.status, 200);
    ASSERT_EQ(service.requests().size(), 1u);
    // Only the request line is checked, so added headers don't affect this case.
    EXPECT_THAT(service.requests()[0], ::testing::StartsWith(c.line));
  }
}

TEST(TunnelForwarding, MethodsAreUpperCasedOrRefusedWithoutContactingTheService) {
  struct Case {
    std::string method;
    std::optional<std::string> sent;  // nothing: refused with 400
  };
  // Lower- and mixed-case names are upper-cased. An empty name, a blank, CR LF, or a separator
  // such as '(' gets 400.
  const std::vector<Case> cases = {{"get", "GET"},       {"Delete", "DELETE"},   {"purge", "PURGE"},
                                   {"", std::nullopt},   {"GE T", std::nullopt}, {"GET\r\n", std::nullopt},
                                   {"G(T", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    RawService service(ok_reply());
    const auto answer = forward(request_to(service.url(), c.method));
    if (!c.sent) {
      expect_failure_form(answer.response, 400);
      // A refused method must be caught before any connection is made.
      EXPECT_TRUE(service.requests().empty());
      continue;
    }
    EXPECT_EQ(answer.response.status, 200);
    // The method is compared together with the following space, so "PURGE" must be followed
    // directly by the path.
    EXPECT_EQ(service.requests().at(0).substr(0, c.sent->size() + 1), *c.sent + " ");
  }
}

TEST(TunnelForwarding, RequestHeadersAndBodyReachTheServiceAsTheirRealLength) {
  RawService service(ok_reply());
  // The cloud's own length does not match the decoded body: forwarding it would let the service read
  // part of the body as the next request.
  const HeaderMap headers = {{"HOST", "cloud.example"}, {"Transfer-Encoding", "chunked"},
                             {"Connection", "close"},   {"keep-alive", "5"},
                             {"Content-Length", "40"},  {"Content-Type", "text/plain"},
                             {"X-Trace", "abc"}};
  // The body travels Base64-encoded. The service must receive the decoded five bytes, which gives
  // the content-length of 5 checked below.
  const auto answer = forward(request_to(service.url(), "POST", "/in", headers, base64::encode("hello")));
  EXPECT_EQ(answer.response.status, 200);
  const std::string head = seen_head(service);
  EXPECT_THAT(head, HasSubstr("\r\ncontent-type: text/plain\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nx-trace: abc\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\ncontent-length: 5\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("content-length: 40")));
  // Header names match regardless of case: "HOST" is dropped and the service's own address is sent
  // instead.
  EXPECT_THAT(head, Not(HasSubstr("cloud.example")));
  EXPECT_THAT(head, Not(HasSubstr("transfer-encoding")));
  EXPECT_THAT(head, Not(HasSubstr("keep-alive")));
  EXPECT_THAT(head, HasSubstr("\r\nhost: 127.0.0.1:"));
  // The body follows the blank line as raw bytes, with no chunk framing around it.
  EXPECT_THAT(service.requests().at(0), ::testing::EndsWith("\r\n\r\nhello"));
}

TEST(TunnelForwarding, EmptyBodyIsSentAndAbsentBodyIsNot) {
  {
    RawService service(ok_reply());
    (void)forward(request_to(service.url(), "GET", "/", {}, ""));
    EXPECT_THAT(seen_head(service), HasSubstr("\r\ncontent-length: 0\r\n"));
  }
  {
    RawService service(ok_reply());
    (void)forward(request_to(service.url(), "GET", "/", {{"Content-Length", "12"}}, std::nullopt));
    const std::string head = seen_head(service);
    EXPECT_THAT(head, Not(HasSubstr("content-length")));
    EXPECT_THAT(head, Not(HasSubstr("transfer-encoding")));
  }
}

TEST(TunnelForwarding, RefusalsAndSendFailuresAnswerWithoutHeadersOrBody) {
  struct Case {
    std::string name;
    std::string method;
    HeaderMap headers;
    std::optional<std::string> body;
    unsigned status;
    std::string log;
    std::string path = "/";
  };
  const std::string failed = "ERROR: Vantrel tunnel: forward failed for req-1: ";
  // Body strings are given as the cloud sends them, in Base64. The two malformed ones get 400 and
  // a WARN line. The rest decode but cannot be written as a request, so they get 502 and an ERROR
  // line. Some log strings omit the level and match as substrings.
  const std::vector<Case> cases = {
      {"bad Base64", "POST", {}, "aGk", 400, "WARN: Vantrel tunnel: bad body encoding for req-1: "},
      {"Base64 with a line break",
       "POST",
       {},
       "aG\nk=",
       400,
       "Vantrel tunnel: bad body encoding for req-1: "},
      {"header name with a blank",
       "GET",
       {{"X Bad", "1"}},
       std::nullopt,
       502,
       "ERROR: Vantrel tunnel: forward failed for req-1: "},
      {"header value with CR LF",
       "GET",
       {{"X-A", "1\r\nX-Injected: 2"}},
       std::nullopt,
       502,
       "Vantrel tunnel: forward failed for req-1: "},
      {"TRACE with a body", "TRACE", {}, "eA==", 502, "Vantrel tunnel: forward failed for req-1: "},
      {"header value with NUL",
       "GET",
       {{"X-A", std::string("1\0", 2)}},
       std::nullopt,
       502,
       "Vantrel tunnel: forward failed for req-1: "},
      // Bytes that end or split the request line would let the path carry headers or whole requests.
      {"path with CR LF", "GET", {}, std::nullopt, 502, failed, "/a\r\nX-Injected: yes"},
      {"path with a lone CR", "GET", {}, std::nullopt, 502, failed, "/a\rb"},
      {"path with a lone LF", "GET", {}, std::nullopt, 502, failed, "/a\nb"},
      {"path with a space", "GET", {}, std::nullopt, 502, failed, "/a b"},
      {"path with DEL", "GET", {}, std::nullopt, 502, failed, "/a\x7f"},
      {"path with NUL", "GET", {}, std::nullopt, 502, failed, std::string("/a\0b", 4)},
      {"path with a tab", "GET", {}, std::nullopt, 502, failed, "/a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    RawService service(ok_reply());
    const auto answer = forward(request_to(service.url(), c.method, c.path, c.headers, c.body));
    expect_failure_form(answer.response, c.status);
    EXPECT_EQ(answer.context, "req-1");
    // Every refusal here happens before connecting, whether the fault is in the body, a header or
    // the path.
    EXPECT_TRUE(service.requests().empty()) << "the service must not be contacted";
    EXPECT_TRUE(log.contains(c.log)) << log.text();
  }
}

TEST(TunnelForwarding, UnreachableServiceAndBadAddressAnswer502) {
  std::string closed_url;
  {
    // The service is destroyed at the end of the block, leaving an address with no service behind
    // it.
    RawService gone(ok_reply());
    closed_url = gone.url();
  }
  for (const std::string& url :
       {closed_url, std::string("not an address"), std::string("ftp://127.0.0.1:1")}) {
    SCOPED_TRACE(url);
    test::LogCapture log;
    const auto answer = forward(request_to(url));
    expect_failure_form(answer.response, 502);
    EXPECT_TRUE(log.contains("Vantrel tunnel: forward failed for req-1: ")) << log.text();
  }
}

TEST(TunnelForwarding, AnswersAreReturnedAsTheServiceGaveThem) {
  struct Case {
    std::string name;
    std::string reply;
    unsigned status;
    HeaderMap headers;  // of the answer, without content-length and connection
    std::vector<HeaderPair> pairs;
    std::optional<std::string> body;
  };
  // headers is a map with one value per name, so a repeated name keeps its last value, "b=2".
  // header_pairs keeps every value, grouped by lower-cased name, so X-One, which arrived between
  // the two cookies, comes after them.
  const std::vector<Case> cases = {
      {"redirect not followed",
       RawService::reply(302, "Location: /elsewhere\r\n", "moved"),
       302,
       {{"location", "/elsewhere"}},
       {{"location", "/elsewhere"}},
       "moved"},
      {"repeated headers grouped by name",
       RawService::reply(200, "Set-Cookie: a=1\r\nX-One: 1\r\nset-cookie: b=2\r\n", "x"),
       200,
       {{"set-cookie", "b=2"}, {"x-one", "1"}},
       {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-one", "1"}},
       "x"},
      {"non-ASCII value dropped from both",
       RawService::reply(200, "X-Name: caf\xc3\xa9\r\nX-Tab: a\tb\r\n", "x"),
       200,
       {{"x-tab", "a\tb"}},
       {{"x-tab", "a\tb"}},
       "x"},
      {"empty 204",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
       204,
       {{"x-a", "1"}},
       {{"x-a", "1"}},
       std::nullopt},
      {"error status is an answer", RawService::reply(503, "", "busy"), 503, {}, {}, "busy"},
      // Interim replies come before the answer and are not it; their headers are not the answer's.
      {"100 Continue first",
       "HTTP/1.1 100 Continue\r\n\r\n" + RawService::reply(201, "X-A: 1\r\n", "made"),
       201,
       {{"x-a", "1"}},
       {{"x-a", "1"}},
       "made"},
      {"100 Continue and 103 Early Hints first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" +
           RawService::reply(200, "", "page"),
       200,
       {},
       {},
       "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    RawService service(c.reply);
    const auto answer = forward(request_to(service.url()));
    EXPECT_EQ(answer.response.status, c.status);
    HeaderMap headers = answer.response.headers;
    // These two are removed before comparing, so each case lists only the headers it set itself.
    headers.erase("content-length");
    headers.erase("connection");
    EXPECT_EQ(headers, c.headers);
    ASSERT_TRUE(answer.response.header_pairs.has_value());
    std::vector<HeaderPair> pairs;
    for (const auto& pair : *answer.response.header_pairs) {
      if (pair.first != "content-length" && pair.first != "connection") pairs.push_back(pair);
    }
    EXPECT_EQ(pairs, c.pairs);
    // The body comes back Base64-encoded; an answer without a body stays std::nullopt.
    EXPECT_EQ(answer.response.body, c.body ? std::optional(base64::encode(*c.body)) : std::nullopt);
    EXPECT_TRUE(log.contains("DEBUG: Vantrel tunnel: response " + std::to_string(c.status) +
                             " for request_id=req-1"));
    // The logged byte count equals the size of the frame actually queued.
    EXPECT_TRUE(log.contains("INFO: Vantrel tunnel: response sent for req-1 (" +
                             std::to_string(answer.frame.size()) + " bytes)"))
        << log.text();
  }
}

// A service that gives no whole answer gets 502; one that is slow but never silent for as long as the
// bound is waited for.
TEST(TunnelForwarding, ServicesWithoutAWholeAnswerGet502) {
  using namespace std::chrono_literals;
  // The stall bound limits silence, not total time. trickle pauses 100 ms, a quarter of the bound,
  // before each of its seven pieces, about 700 ms in all, and still gets 200.
  static constexpr auto kStallBound = 400ms;
  using Socket = RawService::tcp::socket;
  const auto trickle = [](std::vector<std::string> pieces) {
    return [pieces = std::move(pieces)](Socket& socket, const std::string&) {
      for (const auto& piece : pieces) {
        std::this_thread::sleep_for(kStallBound / 4);
        if (!RawService::write(socket, piece)) return;
      }
    };
  };
  // Writes `bytes`, then says nothing more until the client gives up (or far longer than the bound).
  const auto then_silent = [](std::string bytes) {
    return [bytes = std::move(bytes)](Socket& socket, const std::string&) {
      // Waits up to 5 s, far beyond the 400 ms bound, so only the client's timeout can end the
      // exchange.
      if (RawService::write(socket, bytes)) RawService::wait_for_close(socket, 5s);
    };
  };
  const auto repeat = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string name;
    RawService::Responder service;
    unsigned status;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"body breaks off",
       [](Socket& socket, const std::string&) {
         // Announces 100 bytes but sends only ten, so the body read fails.
         RawService::write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
       },
       502, "ERROR: Vantrel tunnel: failed to read response body for req-1: "},
      {"protocol switched",
       then_silent("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"), 502,
       "ERROR: Vantrel tunnel: forward failed for req-1: "},
      {"interim replies without end", then_silent(repeat("HTTP/1.1 100 Continue\r\n\r\n", 100)), 502,
       "ERROR: Vantrel tunnel: forward failed for req-1: too many interim replies from http://127.0.0.1:"},
      {"never answers", then_silent(""), 502, "ERROR: Vantrel tunnel: forward failed for req-1: timed out"},
      {"silent in the middle of the body", then_silent("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcd"),
       502, "ERROR: Vantrel tunnel: failed to read response body for req-1: timed out"},
      {"slow but steady",
       trickle({"HTTP/1.1 200 OK\r\n", "Content-Length: 8\r\n", "\r\n", "ab", "cd", "ef", "gh"}), 200,
       "INFO: Vantrel tunnel: response sent for req-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    RawService service(c.service);
    const auto answer = forward(request_to(service.url()), kMaxProducerFrame,
                                std::make_shared<const ForwardingClient>(kMaxProducerFrame, kStallBound));
    if (c.status == 200) {
      EXPECT_EQ(answer.response.status, 200);
      EXPECT_EQ(answer.response.body, base64::encode("abcdefgh"));
    } else {
      expect_failure_form(answer.response, c.status);
    }
    EXPECT_TRUE(log.contains(c.log)) << log.text();
  }
}

// A frame exactly at the limit goes out; one byte more is replaced by a 502 frame.
TEST(TunnelForwarding, FrameLimitIsInclusive) {
  RawService service(ok_reply("0123456789"));
  // The size of a normal answer's frame, measured with the default limit, serves as the exact
  // limit for the next two calls.
  const std::size_t exact = forward(request_to(service.url())).frame.size();

  auto at_limit = forward(request_to(service.url()), exact);
  EXPECT_EQ(at_limit.response.status, 200);
  EXPECT_EQ(at_limit.frame.size(), exact);

  test::LogCapture log;
  // One byte under the frame size triggers the replacement. The log line names both the frame's
  // size and the limit, and appears exactly once.
  auto over = forward(request_to(service.url()), exact - 1);
  expect_failure_form(over.response, 502);
  EXPECT_EQ(log.count("Vantrel tunnel: response too large (" + std::to_string(exact) + " bytes, limit " +
                      std::to_string(exact - 1) + ") for req-1, sending 502"),
            1u)
      << log.text();
  // The replaced frame must not also log the usual sending line.
  EXPECT_FALSE(log.contains("Vantrel tunnel: sending response")) << "no further line for the replaced frame";
}

TEST(TunnelForwarding, BodyThatNeverEndsIsCutOffAt502) {
  constexpr std::size_t kLimit = 64 * 1024;
  RawService service([](RawService::tcp::socket& socket, const std::string&) {
    if (!RawService::write(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // Each chunk announces "1000" in hex, 4096 bytes, and the loop goes on until a write fails.
    // Only the size cap can end this answer.
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'z') + "\r\n";
    while (RawService::write(socket, chunk)) {
    }
  });
  test::LogCapture log;
  const auto answer = forward(request_to(service.url()), kLimit);
  expect_failure_form(answer.response, 502);
  EXPECT_TRUE(log.contains("Vantrel tunnel: response too large (")) << log.text();
  // The limit passed as 64 * 1024 appears in the log as 65536.
  EXPECT_TRUE(log.contains(", limit 65536) for req-1, sending 502")) << log.text();

  // The cap never cuts a body whose frame could still fit.
  EXPECT_EQ(largest_body_for_frame(kMaxProducerFrame), 17'694'720u);
  const std::size_t body = largest_body_for_frame(kLimit);
  // Applies the Base64 length rule, (n + 2) / 3 * 4, twice. For 65536 the two checks pin the body
  // to 36864: it grows to 49152 and then exactly 65536, while 36865 grows to 49156 and then 65544.
  EXPECT_LE((((body + 2) / 3 * 4) + 2) / 3 * 4, kLimit);
  EXPECT_GT((((body + 3) / 3 * 4) + 2) / 3 * 4, kLimit);
}

// A chunk-size line that never ends never reaches the body cap, and bytes that keep coming keep the
// stall bound from firing: the bound of the answer's framing ends it with a 502 long before the service
// runs out of bytes.
TEST(TunnelForwarding, ChunkSizeLineThatNeverEndsGets502) {
  constexpr std::size_t kServiceSends = 64 * 1024 * 1024;
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  RawService service([sent](RawService::tcp::socket& socket, const std::string&) {
    // The chunk-size line starts with "1" and is then followed only by '0' bytes, never a CR LF,
    // so it never ends.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1";
    if (!RawService::write(socket, head)) return;
    *sent += head.size();
    const std::string zeros(64 * 1024, '0');
    while (*sent < kServiceSends && RawService::write(socket, zeros)) *sent += zeros.size();
  });
  test::LogCapture log;
  const auto answer = forward(request_to(service.url()));
  expect_failure_form(answer.response, 502);
  // The service would send up to 64 MiB. Stopping under 16 MiB shows that the line-length bound,
  // not the sender running out, ended the read.
  EXPECT_LT(*sent, 16u * 1024 * 1024);
  EXPECT_TRUE(
      log.contains("ERROR: Vantrel tunnel: failed to read response body for req-1: the reply from "
                   "http://127.0.0.1:"))
      << log.text();
  EXPECT_TRUE(log.contains("has a chunk-size line, chunk extension or trailer longer than")) << log.text();
}

// Every request to a service used to cost a connection of its own; the client keeps them open instead,
// and a service that closes its idle ones is still reached.
TEST(TunnelForwarding, RequestsToAServiceShareItsConnection) {
  test::FakeCloud service(test::FakeCloud::Transport::Http);
  service.route("GET", "/a", test::ScriptedReply::text(200, "from a"));
  service.route("PUT", "/b", test::ScriptedReply::text(204, ""));
  // One client for all three calls, so any connection it keeps open can be reused.
  const auto client = std::make_shared<const ForwardingClient>();

  const auto first = forward(request_to(service.base_url(), "GET", "/a"), kMaxProducerFrame, client);
  const auto second =
      forward(request_to(service.base_url(), "PUT", "/b", {{"Connection", "close"}}, base64::encode("x")),
              kMaxProducerFrame, client);
  const auto third = forward(request_to(service.base_url(), "GET", "/a?again"), kMaxProducerFrame, client);

  EXPECT_EQ(first.response.status, 200);
  EXPECT_EQ(first.response.body, base64::encode("from a"));
  EXPECT_EQ(second.response.status, 204);
  EXPECT_EQ(third.response.status, 200);
  EXPECT_EQ(service.requests().size(), 3u);
  // Three requests over one connection shows the client reused it, including after the request
  // that carried "Connection: close".
  EXPECT_EQ(service.connections(), 1u);
}

// A path that carries a second request must never reach the service: on a kept-alive connection the
// answer to the hidden request would be taken for the answer to the next one.
TEST(TunnelForwarding, ARequestHiddenInThePathNeverAnswersTheNextOne) {
  test::FakeCloud service(test::FakeCloud::Transport::Http);
  service.route("GET", "/a", test::ScriptedReply::text(200, "a"));
  service.route("GET", "/hidden", [](const test::RecordedRequest&) {
    // Late enough that the next request is already on its way over the same connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return test::ScriptedReply::text(200, "hidden");
  });
  service.route("GET", "/victim", test::ScriptedReply::text(200, "victim"));
  const auto client = std::make_shared<const ForwardingClient>();

  // The path embeds CR LF and a second request line. The client refuses it with 502, so the hidden
  // request never reaches the service and cannot leave an answer on the shared connection.
  const auto smuggler =
      forward(request_to(service.base_url(), "GET", "/a HTTP/1.1\r\nHost: x\r\n\r\nGET /hidden"),
              kMaxProducerFrame, client);
  const auto victim = forward(request_to(service.base_url(), "GET", "/victim"), kMaxProducerFrame, client);

  expect_failure_form(smuggler.response, 502);
  EXPECT_EQ(victim.response.status, 200);
  EXPECT_EQ(victim.response.body, base64::encode("victim"));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Only the victim request reached the service, and its answer is its own.
  EXPECT_EQ(seen[0].target, "/victim");
}

TEST(TunnelForwarding, ClosedQueueIsLoggedAsChannelClosed) {
  RawService service(ok_reply());
  auto [sender, receiver] = make_queue<OutgoingMessage>(kResponseQueueCapacity);
  // Closing the receiver first makes the handler's send fail after the service has answered.
  receiver.close();
  test::LogCapture log;
  HeaderMap no_headers;
  // The id req-2 keeps this log line apart from the req-1 lines of other tests.
  test::run_async(handle_forwarded_request("req-2", service.url(), "GET", "/", no_headers, std::nullopt,
                                           std::move(sender), std::make_shared<const ForwardingClient>()));
  EXPECT_TRUE(
      log.contains("ERROR: Vantrel tunnel: failed to send response for req-2: "
                   "channel closed"))
      << log.text();
}

}  // namespace
}  // namespace tarquen::parts::vantrel
