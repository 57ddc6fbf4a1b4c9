/*
 * Exercises the local web server at three depths: whole requests over a loopback socket, single
 * requests handed straight to the handler, and the pure helpers for app labels, static files and
 * request reading. Socket tests start the WebServerOnSocket fixture, send raw bytes with RawClient
 * or exchange, and compare what parse_reply extracts from the answer. Handler tests await
 * WebServer::handle_request, either through run_async or in their own io_context. Reader tests
 * write bytes into RequestReader::space(), report them with received(n) and check the state it
 * returns.
 */
#include "web_server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "web_request_reader.hpp"
#include "web_server_on_socket.hpp"

namespace tarquen::web_server {
namespace {

// Concatenates `count` copies of `piece`, so repeated("a:\r\n", 100) is 400 bytes; a count of 0
// gives an empty string.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Searches the embedded files for an exact match on a path written without its leading slash; on a
// miss it records a non-fatal failure and returns an empty string, so later body comparisons fail
// as well.
std::string embedded(std::string_view path) {
  for (const auto& file : build_dir_files()) {
    if (file.path == path) return std::string(file.bytes);
  }
  ADD_FAILURE() << "not embedded: " << path;
  return {};
}

// Each case opens its own connection through exchange, which sends "Connection: close", so every
// answer ends when the server closes.
TEST_F(WebServerOnSocket, RoutesByTheExactPathAsReceived) {
  start();
  const std::string index = embedded("index.html");
  const std::string script = embedded("assets/index-cd40f900.js");
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::optional<std::string> content_type;
    std::string body;
  };
  // Targets are matched exactly as sent: a query or an absolute-form target still reaches /state,
  // but a trailing slash, different case, "//", "." or ".." segments, or a percent escape give
  // 404. "/" returns the page without a Content-Type, and HEAD returns empty bodies.
  const Case cases[] = {
      {"GET", "/state", 200, std::nullopt, R"({"state":"offline"})"},
      {"POST", "/state", 200, std::nullopt, R"({"state":"offline"})"},
      {"GET", "/state?x=1", 200, std::nullopt, R"({"state":"offline"})"},
      {"GET", "http://device.local/state", 200, std::nullopt, R"({"state":"offline"})"},
      {"GET", "/state/", 404, std::nullopt, "Not Found"},
      {"GET", "/STATE", 404, std::nullopt, "Not Found"},
      {"GET", "/", 200, std::nullopt, index},
      {"GET", "/index.html", 200, "text/html", index},
      {"DELETE", "/index.html", 200, "text/html", index},
      {"GET", "//index.html", 404, std::nullopt, "Not Found"},
      {"GET", "/./index.html", 404, std::nullopt, "Not Found"},
      {"GET", "/assets/../index.html", 404, std::nullopt, "Not Found"},
      {"GET", "/index%2Ehtml", 404, std::nullopt, "Not Found"},
      {"GET", "/assets", 404, std::nullopt, "Not Found"},
      {"GET", "/assets/", 404, std::nullopt, "Not Found"},
      {"GET", "/assets/index-cd40f900.js", 200, "application/javascript", script},
      {"GET", "/assets//./index-cd40f900.js", 200, "application/javascript", script},
      // The type comes from the path as received, after its last ".", even where the file matches.
      {"GET", "/index.html/", 200, "application/octet-stream", index},
      {"GET", "/assets/index-6ecfd363.css", 200, "text/css", embedded("assets/index-6ecfd363.css")},
      {"GET", "/favicon-16x16.png", 200, "image/png", embedded("favicon-16x16.png")},
      {"GET", "/favicon.ico", 200, "application/octet-stream", embedded("favicon.ico")},
      {"HEAD", "/favicon-16x16.png", 200, "image/png", ""},
      {"HEAD", "/state", 200, std::nullopt, ""},
      {"HEAD", "/nothing", 404, std::nullopt, ""},
  };
  // Only log lines written after this point are counted, so the counts below cover just this
  // table's requests.
  test::LogCapture log;
  for (const auto& c : cases) {
    const Reply reply = exchange(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << "\n" << reply.raw.substr(0, 300);
    EXPECT_EQ(reply.content_type, c.content_type) << c.target;
    // Uses EXPECT_TRUE rather than EXPECT_EQ so that a mismatch prints at most 200 bytes of the
    // body instead of the whole embedded file.
    EXPECT_TRUE(reply.body == c.body) << c.target << " body differs: " << reply.body.substr(0, 200);
  }
  EXPECT_EQ(log.count("ERROR: File not found: /state/\n"), 1u) << log.text();
  EXPECT_EQ(log.count("ERROR: File not found: //index.html\n"), 1u) << log.text();
  // Nine of the cases above answer 404 (/state/, /STATE, //index.html, /./index.html,
  // /assets/../index.html, /index%2Ehtml, /assets, /assets/, HEAD /nothing), and each logs one
  // line naming the path as it was received.
  EXPECT_EQ(log.count("ERROR: File not found: "), 9u) << log.text();

  // set_mode asserts that try_lock succeeds; this holds because each exchange has finished before
  // the next call, so no request holds the lock.
  set_mode(ConnectionMode::Online);
  EXPECT_EQ(exchange("GET", "/state").body, R"({"state":"online"})");
}

// All five requests go out in one send. Only the last carries "Connection: close", so the server
// must answer them in order on one connection and close it after the fifth.
TEST_F(WebServerOnSocket, AnswersRequestsOnOneConnectionInOrder) {
  start();
  const std::string icon = embedded("favicon-16x16.png");
  struct Step {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::size_t content_length;
    std::string body;
  };
  // A HEAD answer has the length GET would have and no body: a kept-alive client reads the next answer
  // right after its head.
  const Step steps[] = {
      {"GET", "/state", 200, 19, R"({"state":"offline"})"},
      {"HEAD", "/favicon-16x16.png", 200, icon.size(), ""},
      {"GET", "/STATE", 404, 9, "Not Found"},
      {"HEAD", "/STATE", 404, 9, ""},
      {"GET", "/favicon-16x16.png", 200, icon.size(), icon},
  };
  std::string requests;
  for (const auto& step : steps) {
    // Finds the last step by comparing addresses, which works because the steps are elements of
    // the same array.
    const bool last = &step == &steps[std::size(steps) - 1];
    requests += fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n{}\r\n", step.method, step.target,
                            last ? "Connection: close\r\n" : "");
  }
  RawClient client(port_);
  client.send(requests);
  std::string raw = client.read_to_end();
  for (const auto& step : steps) {
    const auto end_of_head = raw.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << step.method << " " << step.target;
    // Parses only the head, then uses the step's expected Content-Length to cut the body from
    // `raw` and step to the next answer.
    const Reply reply = parse_reply(raw.substr(0, end_of_head + 4));
    ASSERT_EQ(reply.status, step.status) << step.method << " " << step.target << "\n" << raw.substr(0, 200);
    EXPECT_EQ(reply.content_length, step.content_length) << step.method << " " << step.target;
    // HEAD /STATE has Content-Length 9 but no body, so the loop advances only past its head;
    // counting 9 bytes here would eat into the next answer.
    const std::size_t body_size = step.method == "HEAD" ? 0 : step.content_length;
    EXPECT_TRUE(raw.substr(end_of_head + 4, body_size) == step.body) << step.method << " " << step.target;
    raw.erase(0, end_of_head + 4 + body_size);
  }
  // No bytes may follow the fifth answer.
  EXPECT_EQ(raw, "");
}

TEST_F(WebServerOnSocket, RefusesOversizedRequestsAndClosesTheConnection) {
  // Limits of 1024 header bytes and 64 body bytes, so every case below sits just over or just
  // under one of them.
  start(WebServerSettings{.header_limit = 1024, .body_limit = 64});
  struct Case {
    std::string request;
    std::string_view status_line;
  };
  // A 4096-byte header exceeds 1024, giving 431. Content-Length 65 exceeds 64, giving 413. A chunk
  // of size 0x100 (256 bytes) exceeds 64, giving 413. "Host x" has no colon, giving 400. The two
  // "a:" cases differ by one field: Host plus 100 fields is refused, while Host, Connection and 98
  // fields (100 in all) are answered.
  const Case cases[] = {
      {"GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /state HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"GET /state HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + std::string(256, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"GET /state HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Many tiny fields fit the header limit but each would cost far more than its bytes to keep.
      {"GET /state HTTP/1.1\r\nHost: x\r\n" + repeated("a:\r\n", 100) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + repeated("a:\r\n", 98) + "\r\n",
       "HTTP/1.1 200 OK\r\n"},
      // Chunk framing counts like the rest of the request: every chunk here is small, but their lines
      // together pass what a request may send.
      {[] {
         // Each iteration adds 4 + 100 + 2 + 3 = 109 bytes of framing around a single data byte.
         // Forty chunks make about 4360 bytes, yet only 40 body bytes, which is under the 64-byte
         // body limit.
         std::string request = "POST /state HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 40; ++i) request += "1;e=" + std::string(100, 'e') + "\r\nx\r\n";
         return request + "0\r\n\r\n";
       }(),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      // Within the limits, a body is read and ignored.
      {"POST /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 64\r\n\r\n" +
           std::string(64, 'd'),
       "HTTP/1.1 200 OK\r\n"},
  };
  // A new client for each case keeps one refusal from affecting the next request.
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    const std::string raw = client.read_to_end();
    EXPECT_EQ(raw.substr(0, c.status_line.size()), c.status_line) << raw.substr(0, 200);
    // Only "Connection: close" or a refusal closes the connection at once; otherwise it would wait for the
    // idle time-out and read_to_end would report it still open.
    EXPECT_EQ(raw.find("<still open>"), std::string::npos);
  }
}

// The resident memory of this process, which serves the requests.
std::size_t resident_bytes() {
  // Reads /proc/self/status word by word until the "VmRSS:" key; the number after it is in KiB. If
  // the key never appears, the result is 0.
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

TEST_F(WebServerOnSocket, ALineThatNeverEndsIsRefusedAndItsConnectionEnded) {
  start();
  const std::string chunked = "POST /state HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string head;
    char filler;
    std::string_view status_line;
  };
  // Each head leaves one line open, and send_endless keeps extending it with the filler: the
  // request target, a header value, the chunk-size digits ('0'), a chunk extension, and a trailer
  // value.
  const Case cases[] = {
      {"request line", "GET /", 'a', "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header", "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: ", 'a',
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"chunk-size line", chunked + "1", '0', "HTTP/1.1 413 Payload Too Large\r\n"},
      {"chunk extension", chunked + "1;name=", 'a', "HTTP/1.1 413 Payload Too Large\r\n"},
      {"trailer", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", 'a', "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  // 64 MiB offered. A server that buffered the whole line would pass both the half-sent bound and
  // the 16 MiB memory bound below.
  constexpr std::size_t kOffered = 64 * 1024 * 1024;
  for (const auto& c : cases) {
    const std::size_t before = resident_bytes();
    RawClient client(port_);
    // Returns as soon as the server ends the connection, or after a send that makes no progress
    // for 10 s.
    const std::size_t sent = client.send_endless(c.head, c.filler, kOffered);
    // The socket buffers on both sides take a few MB before the client notices that the server stopped.
    EXPECT_LT(sent, kOffered / 2) << c.name;
    // Resident memory may grow by less than 16 MiB while the line streams in, which shows the
    // server stopped reading instead of buffering.
    EXPECT_LT(resident_bytes(), before + 16 * 1024 * 1024) << c.name;
    const std::string raw = client.read_to_end();
    EXPECT_EQ(raw.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << raw.substr(0, 200);
    EXPECT_EQ(raw.find("<still open>"), std::string::npos) << c.name;
    // After each refusal the server still answers a fresh connection.
    EXPECT_EQ(exchange("GET", "/state").body, R"({"state":"offline"})") << c.name;
  }
  // Every refused connection must eventually be closed; wait_for_open polls for up to 10 s.
  EXPECT_TRUE(wait_for_open(0));
}

TEST_F(WebServerOnSocket, AnExpectedContinueIsAnsweredAtOnce) {
  start(WebServerSettings{.header_limit = 1024, .body_limit = 64});
  const std::string head = "POST /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n";
  RawClient read(port_);
  read.send(head + "Content-Length: 5\r\n\r\n");
  // read_until reads one byte at a time, so it stops right after the interim answer's blank line
  // and leaves the final answer unread.
  EXPECT_EQ(read.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // The 5 bytes of "hello" match the declared Content-Length and are sent only after 100 Continue
  // arrives.
  read.send("hello");
  EXPECT_EQ(parse_reply(read.read_to_end()).body, R"({"state":"offline"})");

  // One that will be refused is refused before its body comes.
  RawClient refused(port_);
  // Content-Length 65 exceeds the 64-byte body limit. No body is ever sent, yet the 413 and the
  // close must arrive within read_to_end's 10 s.
  refused.send(head + "Content-Length: 65\r\n\r\n");
  const std::string raw = refused.read_to_end();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << raw;
}

TEST_F(WebServerOnSocket, ASecondServerOnTheSamePortLogsOnceAndEnds) {
  start();
  test::LogCapture log;
  auto second = std::make_shared<WebServer>(context_.get_executor(), mode_,
                                            WebServerSettings{.address = "127.0.0.1", .port = port_});
  // The second server's port is already bound, so its run is expected to log exactly one error and
  // return. The first server keeps serving, as the exchange below checks.
  test::run_async(run(second));
  EXPECT_EQ(log.count("ERROR: Web server error: "), 1u) << log.text();
  EXPECT_EQ(exchange("GET", "/state").status, 200u);
}

TEST(WebServerRequest, AppsAsksTheProcessDockerClient) {
  struct Case {
    std::string_view name;
    std::optional<std::string> list_reply;  // no engine at all when absent
    HttpResponse response;
    std::string_view error;  // the one ERROR line of each request, when it fails
  };
  const Case cases[] = {
      {"engine down",
       std::nullopt,
       {500, std::nullopt, "Failed to fetch app info"},
       "ERROR: Failed to list containers: "},
      {"listing refused",
       test::FakeUnixSocket::reply(500, R"({"message":"engine busy"})"),
       {500, std::nullopt, "Failed to fetch app info"},
       "ERROR: Failed to list containers: "},
      {"nothing running",
       test::FakeUnixSocket::reply(200, "[]"),
       {200, "application/json", R"({"apps":{"deviceName":"Tarquen","list":[]}})"},
       ""},
  };
  // Three requests per case make the single version query distinguishable from a per-request one.
  constexpr std::size_t kRequests = 3;
  for (const auto& c : cases) {
    test::TempDir dir;
    WebServerSettings settings;
    // The socket lives in a fresh temporary directory; in the "engine down" case nothing listens
    // at this path.
    settings.docker_socket = (dir / "docker.sock").string();
    settings.config_path = dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
    std::optional<test::FakeUnixSocket> engine;
    if (c.list_reply) {
      // The fake engine answers /version with an API version and every other request with the
      // case's listing reply.
      engine.emplace(settings.docker_socket, [&](const std::string& request) {
        if (request.starts_with("GET /version "))
          return test::FakeUnixSocket::reply(200, R"({"ApiVersion":"1.41"})");
        return *c.list_reply;
      });
    }
    test::LogCapture log;
    auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
    for (std::size_t i = 0; i < kRequests; ++i) {
      HttpRequest request{"GET", "/apps"};
      // Calls the handler directly, with no socket; equal responses are required for every one of
      // the three requests.
      EXPECT_EQ(test::run_async(WebServer::handle_request(request, mode, settings)), c.response) << c.name;
    }
    // A failing case must log exactly one ERROR line per request, all of them with the case's
    // prefix; a succeeding case logs none.
    const std::size_t failures = c.error.empty() ? 0 : kRequests;
    EXPECT_EQ(log.count("ERROR: "), failures) << c.name << "\n" << log.text();
    if (!c.error.empty()) {
      EXPECT_EQ(log.count(c.error), failures) << c.name << "\n" << log.text();
    }
    if (engine) {
      // The engine's version is asked once for the process, not once per request.
      const auto requests = engine->requests();
      EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                              [](const std::string& r) { return r.starts_with("GET /version "); }),
                1)
          << c.name;
      // Three listings plus one version query make four requests.
      EXPECT_EQ(requests.size(), kRequests + 1) << c.name;
    }
  }
}

TEST(WebServerRequest, StateWaitsForTheConnectionModeLock) {
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  boost::asio::io_context context;
  std::optional<HttpResponse> answer;
  // The test holds the mode lock before the handler starts, so the handler has to wait for it.
  auto held = mode->try_lock();
  ASSERT_TRUE(held.has_value());
  // Named, so the captures outlive the coroutine that refers to them.
  auto ask = [&]() -> boost::asio::awaitable<void> {
    HttpRequest request{"GET", "/state"};
    answer = co_await WebServer::handle_request(request, mode);
  };
  boost::asio::co_spawn(context, ask(), boost::asio::detached);
  // poll runs only handlers that are ready and does not block; the request is still waiting for
  // the lock, so there is no answer yet.
  context.poll();
  EXPECT_FALSE(answer.has_value());
  **held = ConnectionMode::Online;
  held->unlock();
  // run drives the coroutine to completion now that the lock is free.
  context.run();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, R"({"state":"online"})");
}

TEST(AppLabels, RequireUrlAndVisibilityAndFillDefaults) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    Labels labels;
    std::optional<AppInfo> app;
  };
  // appUrl and isVisible are both required. A missing name becomes "Unnamed" and a missing icon
  // becomes "none", while empty values are kept as they are. Only the exact text "true" sets
  // visibility; "True", "1" and " true" all give false.
  const Case cases[] = {
      {{{"kvl.app.appUrl", "http://d:1"},
        {"kvl.app.isVisible", "true"},
        {"kvl.app.appName", "A"},
        {"kvl.app.appIcon", "iVBO"},
        {"other", "x"}},
       AppInfo{"http://d:1", true, "A", "iVBO"}},
      {{{"kvl.app.appUrl", "u"}, {"kvl.app.isVisible", "true"}}, AppInfo{"u", true, "Unnamed", "none"}},
      {{{"kvl.app.appUrl", ""},
        {"kvl.app.isVisible", "false"},
        {"kvl.app.appName", ""},
        {"kvl.app.appIcon", ""}},
       AppInfo{"", false, "", ""}},
      {{{"kvl.app.appUrl", "u"}, {"kvl.app.isVisible", "True"}}, AppInfo{"u", false, "Unnamed", "none"}},
      {{{"kvl.app.appUrl", "u"}, {"kvl.app.isVisible", "1"}}, AppInfo{"u", false, "Unnamed", "none"}},
      {{{"kvl.app.appUrl", "u"}, {"kvl.app.isVisible", " true"}}, AppInfo{"u", false, "Unnamed", "none"}},
      {{{"kvl.app.appUrl", "u"}, {"kvl.app.appName", "A"}}, std::nullopt},
      {{{"kvl.app.isVisible", "true"}, {"kvl.app.appName", "A"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The labels are dumped as JSON so a failure shows which case it was.
    EXPECT_EQ(parse_app_labels(c.labels), c.app) << nlohmann::json(c.labels).dump();
  }
}

TEST(AppLabels, AppInfoIsWrittenWithKeysInByteOrder) {
  const nlohmann::json app = AppInfo{"http://d:1/\"x\"", true, "Pump <1>", "none"};
  // Keys come out in byte order, with the name under "name". The quotes in the URL are escaped,
  // and "<" stays as it is.
  EXPECT_EQ(app.dump(),
            R"({"appIcon":"none","appUrl":"http://d:1/\"x\"","isVisible":true,"name":"Pump <1>"})");
}

TEST(StaticFiles, ContentTypeComesFromTheLastExtensionExactly) {
  // The type depends only on the text after the last "." and matches case-sensitively, so ".PNG",
  // ".map", ".ico", a bare "js" and a trailing "." all fall back to octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a.js", "application/javascript"},
      {"/a.css", "text/css"},
      {"/a.png", "image/png"},
      {"/a.jpg", "image/jpeg"},
      {"/a.jpeg", "image/jpeg"},
      {"/a.html", "text/html"},
      {"/a.json", "application/json"},
      {"/a.PNG", "application/octet-stream"},
      {"/a.min.js", "application/javascript"},
      {"/a.js.map", "application/octet-stream"},
      {"/js", "application/octet-stream"},
      {"/a.", "application/octet-stream"},
      {"/favicon.ico", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(StaticFiles, TheDirectoryHoldsThePageAndEverythingItReferences) {
  const auto files = build_dir_files();
  ASSERT_FALSE(files.empty());
  // Requires strictly ascending paths, which means the list is sorted and has no duplicates.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  const std::string index = embedded("index.html");
  for (std::string_view referenced :
       {"/assets/index-cd40f900.js", "/assets/index-6ecfd363.css", "/favicon-48x48.png", "/favicon-32x32.png",
        "/favicon-16x16.png", "/favicon.ico"}) {
    // Each referenced path must appear inside quotes in the page, and the lookup must find it once
    // the leading slash is removed.
    EXPECT_NE(index.find(fmt::format("\"{}\"", referenced)), std::string::npos) << referenced;
    EXPECT_NE(find_build_dir_file(referenced.substr(1)), nullptr) << referenced;
  }
  EXPECT_NE(index.find("<title>tarquen os</title>"), std::string::npos);
  EXPECT_NE(index.find(R"(<div id="root"></div>)"), std::string::npos);
}

}  // namespace
}  // namespace tarquen::web_server

namespace tarquen::web_server {
namespace {

// A chunked request that arrives a byte at a time, its last chunk included, is read whole: the reader
// must never hand the parser fewer bytes of a chunked body than it can take.
TEST(RequestReaderPieces, AChunkedRequestArrivingAByteAtATimeIsReadWhole) {
  const std::string request =
      "POST /state HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  // Default limits are used; the 3-byte chunk is far below any of them.
  RequestReader reader(RequestLimits{});
  RequestReader::State state = reader.state();
  for (const char c : request) {
    // Before every byte the reader must still want more, so it cannot report Complete early.
    ASSERT_EQ(state, RequestReader::State::NeedMore);
    // space() returns the writable buffer; the test fills one byte and reports it with
    // received(1).
    const auto space = reader.space();
    ASSERT_FALSE(space.empty());
    space[0] = c;
    state = reader.received(1);
  }
  // Only the final byte of the terminating "0\r\n\r\n" may complete the request.
  ASSERT_EQ(state, RequestReader::State::Complete);
  EXPECT_EQ(reader.request().method, "POST");
  EXPECT_EQ(reader.request().target, "/state");
}

}  // namespace
}  // namespace tarquen::web_server

namespace tarquen::web_server {
namespace {

TEST(RequestReaderPieces, OnlyARequestThatWillBeReadIsToldToContinue) {
  struct Case {
    std::string_view head;
    bool told;
  };
  // A continue is owed only for HTTP/1.1 with a nonzero body that fits the limits. The header name
  // and the value's case and padding do not matter, and a chunked body counts.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nexpect:  100-Continue \r\nTransfer-Encoding: chunked\r\n\r\n", true},
      // An HTTP/1.0 client knows no interim answer; a request without a body is read already.
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
      // Refused for its length before anything is read of it.
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 65\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    RequestReader reader(RequestLimits{.header_limit = 1024, .body_limit = 64});
    const auto space = reader.space();
    // The whole head is written in one piece and reported with a single received call.
    std::copy(c.head.begin(), c.head.end(), space.begin());
    reader.received(c.head.size());
    // take_continue reports true at most once; the second call confirms the flag was consumed.
    EXPECT_EQ(reader.take_continue(), c.told) << c.head;
    EXPECT_FALSE(reader.take_continue()) << c.head;
  }
}

}  // namespace
}  // namespace tarquen::web_server
