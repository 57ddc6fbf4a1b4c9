#include "web_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/fake_unix_socket.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "web_request_reader.hpp"

namespace tarquen::web_server {
namespace {

using parts::cc::ConnectionMode;

// A blocking loopback client that sends bytes exactly as given, so targets like "//index.html" reach the
// server unchanged.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends `head`, then `filler` over and over until `limit` bytes are out or the server ends the
  // connection; yields how many bytes went out. A send that makes no progress for 10 s ends it too.
  std::size_t send_endless(std::string_view head, char filler, std::size_t limit) {
    const timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::size_t total = 0;
    auto put = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        total += static_cast<std::size_t>(sent);
      }
      return true;
    };
    if (!put(head)) return total;
    const std::string piece(64 * 1024, filler);
    while (total < limit && put(piece)) {
    }
    return total;
  }

  // Whether anything (bytes, or the end of the connection) arrives within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
  }

  // Reads what has arrived; false once the server has ended the connection.
  bool drain() {
    char chunk[4096];
    return ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) > 0;
  }

  // Sends what the socket takes now of `bytes`; yields how much.
  std::size_t send_some(std::string_view bytes) {
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }

  // At most `most` bytes of what arrives within `limit` (none when `most` is 0); none once the server has
  // ended the connection, which a peer that reads nothing learns too.
  std::optional<std::string> receive_some(std::size_t most, std::chrono::milliseconds limit) {
    pollfd ready{fd_, static_cast<short>(most > 0 ? POLLIN | POLLRDHUP : POLLRDHUP), 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::string();
    if (most == 0) return std::nullopt;
    std::string out(most, '\0');
    const auto got = ::recv(fd_, out.data(), most, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN)) return std::nullopt;
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // What arrives until `end` has (at most 10 s): an interim answer, read before the final one.
  std::string read_until(std::string_view end) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char chunk[1];
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) break;
      out += chunk[0];
    }
    return out;
  }

  // Everything until the server closes the connection (at most 10 s, so a fault cannot hang the suite).
  std::string read_to_end() {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char chunk[16384];
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    out += "<still open>";
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct Reply {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::optional<std::size_t> content_length;
  std::string body;
  std::string raw;
};

Reply parse_reply(const std::string& raw) {
  Reply reply;
  reply.raw = raw;
  const auto end_of_head = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12 || end_of_head == std::string::npos) return reply;
  reply.status = static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
  const std::string head = raw.substr(0, end_of_head);
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const auto line_end = head.find("\r\n", at + 2);
    const std::string line =
        head.substr(at + 2, line_end == std::string::npos ? std::string::npos : line_end - at - 2);
    if (line.rfind("Content-Type: ", 0) == 0) reply.content_type = line.substr(14);
    if (line.rfind("Content-Length: ", 0) == 0) reply.content_length = std::stoul(line.substr(16));
  }
  reply.body = raw.substr(end_of_head + 4);
  return reply;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string embedded(std::string_view path) {
  for (const auto& file : build_dir_files()) {
    if (file.path == path) return std::string(file.bytes);
  }
  ADD_FAILURE() << "not embedded: " << path;
  return {};
}

// The real server on 127.0.0.1 and a port of the OS's choosing, served by two threads.
class WebServerOnSocket : public ::testing::Test {
 protected:
  void start(WebServerSettings settings = {}) {
    settings.address = "127.0.0.1";
    settings.port = 0;
    settings.docker_socket = "/nonexistent/tarquen-web-test/docker.sock";
    server_ = std::make_shared<WebServer>(context_.get_executor(), mode_, settings);
    auto bound = server_->bind();
    ASSERT_TRUE(bound) << bound.error_message();
    port_ = *bound;
    boost::asio::co_spawn(context_, run(server_), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }

  void TearDown() override {
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  void set_mode(ConnectionMode mode) {
    auto guard = mode_->try_lock();
    ASSERT_TRUE(guard.has_value());
    **guard = mode;
  }

  Reply exchange(std::string_view method, std::string_view target, std::string_view body = {}) {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.send(
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                    method, target, body.size(), body));
    return parse_reply(client.read_to_end());
  }

  // Waits until the server counts `count` open connections (the accept runs on its own threads).
  bool wait_for_open(std::size_t count) {
    for (int i = 0; i < 1000 && server_->open_connections() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_->open_connections() == count;
  }

  // Waits until the server counts `waiting` connections waiting for a request (all of those it has open),
  // `with_head` of them for the rest of one whose head has arrived.
  bool wait_for_waiting(std::size_t waiting, std::size_t with_head = 0) {
    const WebServer::ConnectionCounts wanted{waiting, waiting, with_head};
    for (int i = 0; i < 1000 && server_->connection_counts() != wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_->connection_counts() == wanted;
  }

  boost::asio::io_context context_;
  std::vector<std::thread> threads_;
  parts::cc::SharedConnectionMode mode_ =
      platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  std::shared_ptr<WebServer> server_;
  std::uint16_t port_ = 0;
};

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
  test::LogCapture log;
  for (const auto& c : cases) {
    const Reply reply = exchange(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << "\n" << reply.raw.substr(0, 300);
    EXPECT_EQ(reply.content_type, c.content_type) << c.target;
    EXPECT_TRUE(reply.body == c.body) << c.target << " body differs: " << reply.body.substr(0, 200);
  }
  EXPECT_EQ(log.count("ERROR: File not found: /state/\n"), 1u) << log.text();
  EXPECT_EQ(log.count("ERROR: File not found: //index.html\n"), 1u) << log.text();
  EXPECT_EQ(log.count("ERROR: File not found: "), 9u) << log.text();

  set_mode(ConnectionMode::Online);
  EXPECT_EQ(exchange("GET", "/state").body, R"({"state":"online"})");
}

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
    const Reply reply = parse_reply(raw.substr(0, end_of_head + 4));
    ASSERT_EQ(reply.status, step.status) << step.method << " " << step.target << "\n" << raw.substr(0, 200);
    EXPECT_EQ(reply.content_length, step.content_length) << step.method << " " << step.target;
    const std::size_t body_size = step.method == "HEAD" ? 0 : step.content_length;
    EXPECT_TRUE(raw.substr(end_of_head + 4, body_size) == step.body) << step.method << " " << step.target;
    raw.erase(0, end_of_head + 4 + body_size);
  }
  EXPECT_EQ(raw, "");
}

TEST_F(WebServerOnSocket, RefusesOversizedRequestsAndClosesTheConnection) {
  start(WebServerSettings{.header_limit = 1024, .body_limit = 64});
  struct Case {
    std::string request;
    std::string_view status_line;
  };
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
  const Case cases[] = {
      {"request line", "GET /", 'a', "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header", "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: ", 'a',
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"chunk-size line", chunked + "1", '0', "HTTP/1.1 413 Payload Too Large\r\n"},
      {"chunk extension", chunked + "1;name=", 'a', "HTTP/1.1 413 Payload Too Large\r\n"},
      {"trailer", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", 'a', "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  constexpr std::size_t kOffered = 64 * 1024 * 1024;
  for (const auto& c : cases) {
    const std::size_t before = resident_bytes();
    RawClient client(port_);
    const std::size_t sent = client.send_endless(c.head, c.filler, kOffered);
    // The socket buffers on both sides take a few MB before the client notices that the server stopped.
    EXPECT_LT(sent, kOffered / 2) << c.name;
    EXPECT_LT(resident_bytes(), before + 16 * 1024 * 1024) << c.name;
    const std::string raw = client.read_to_end();
    EXPECT_EQ(raw.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << raw.substr(0, 200);
    EXPECT_EQ(raw.find("<still open>"), std::string::npos) << c.name;
    EXPECT_EQ(exchange("GET", "/state").body, R"({"state":"offline"})") << c.name;
  }
  EXPECT_TRUE(wait_for_open(0));
}

TEST_F(WebServerOnSocket, ClosesIdleAndTricklingConnections) {
  start(WebServerSettings{.idle_timeout = std::chrono::milliseconds(200)});
  RawClient silent(port_);
  EXPECT_EQ(silent.read_to_end(), "");

  RawClient trickling(port_);
  trickling.send("GET /state HTTP/1.1\r\n");
  EXPECT_EQ(trickling.read_to_end(), "");

  // A kept-alive connection is closed once it has been idle after its answer.
  RawClient kept(port_);
  kept.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parse_reply(kept.read_to_end()).body, R"({"state":"offline"})");
  EXPECT_TRUE(wait_for_open(0));
}

TEST_F(WebServerOnSocket, AtTheCapTheConnectionThatWaitedLongestMakesRoom) {
  constexpr auto kEvictAfter = std::chrono::milliseconds(200);
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = kEvictAfter});
  RawClient first(port_);
  ASSERT_TRUE(wait_for_waiting(1));
  RawClient second(port_);
  ASSERT_TRUE(wait_for_waiting(2));
  // While nobody else asks for a place, both keep theirs however long they wait.
  std::this_thread::sleep_for(2 * kEvictAfter);
  EXPECT_EQ(server_->open_connections(), 2u);

  EXPECT_EQ(exchange("GET", "/state").status, 200u);
  EXPECT_EQ(first.read_to_end(), "");
  second.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(second.read_to_end()).status, 200u);
}

TEST_F(WebServerOnSocket, AtTheCapAConnectionWithoutARequestHeadMakesRoomFirst) {
  constexpr auto kEvictAfter = std::chrono::milliseconds(200);
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = kEvictAfter});
  RawClient with_head(port_);
  with_head.send("POST /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(wait_for_waiting(1, 1));
  RawClient without_head(port_);
  without_head.send("P");
  ASSERT_TRUE(wait_for_waiting(2, 1));
  // Both have been silent for longer than the eviction time when the next client comes; the older one
  // only waits for the body of a request whose head it has sent.
  std::this_thread::sleep_for(2 * kEvictAfter);

  EXPECT_EQ(exchange("GET", "/state").status, 200u);
  EXPECT_EQ(without_head.read_to_end(), "");
  with_head.send("hello");
  EXPECT_EQ(parse_reply(with_head.read_to_end()).body, R"({"state":"offline"})");
}

TEST_F(WebServerOnSocket, AClientBehindQueuedOneByteConnectionsIsServedAfterOneEvictionTime) {
  // At the cap, connections that sent one byte wait in the listen queue in front of a real client. By
  // the time each is taken in, its byte is older than the eviction time, so it makes room at once; were it
  // dated from its acceptance, each pair would hold the client back for another eviction time (20 s here,
  // beyond what read_to_end waits).
  constexpr std::size_t kOneByte = 40;
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = std::chrono::seconds(1)});
  std::vector<std::unique_ptr<RawClient>> one_byte;
  for (std::size_t i = 0; i < kOneByte; ++i) {
    one_byte.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(one_byte.back()->connected()) << i;
    one_byte.back()->send("G");
  }
  RawClient client(port_);
  client.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(client.read_to_end()).body, R"({"state":"offline"})");
  // The one that came last keeps its place: nobody waits for it.
  EXPECT_TRUE(wait_for_open(1));
  one_byte.clear();
  EXPECT_TRUE(wait_for_open(0));
}

TEST_F(WebServerOnSocket, AtTheCapANewClientWaitsWhileEveryConnectionIsBusy) {
  start(WebServerSettings{.max_connections = 1, .evict_idle_after = std::chrono::milliseconds(50)});
  auto held = mode_->try_lock();  // /state waits for the mode, so the request stays in hand
  ASSERT_TRUE(held.has_value());
  RawClient busy(port_);
  busy.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(wait_for_open(1));
  for (int i = 0; i < 1000 && mode_->waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(mode_->waiting(), 1u) << "the request never reached the handler";

  RawClient waiting(port_);
  waiting.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(waiting.readable_within(std::chrono::milliseconds(300)));
  EXPECT_EQ(server_->open_connections(), 1u);
  held.reset();
  EXPECT_EQ(parse_reply(busy.read_to_end()).body, R"({"state":"offline"})");
  EXPECT_EQ(parse_reply(waiting.read_to_end()).body, R"({"state":"offline"})");
}

// A peer that holds a place at the cap by what it sends, on a thread of its own, until the server closes
// its connection or the peer is dropped. None of them is ever silent for long.
class BusyPeer {
 public:
  enum class Kind {
    EndlessHead,        // a request head that never ends, a byte at a time
    TrickledRequests,   // whole requests, a byte at a time, one after the other
    PipelinedRequests,  // the same, each request's last byte sent with the next one's first
    Poller,             // a whole request at a time on a kept-alive connection
  };

  BusyPeer(std::uint16_t port, Kind kind, std::chrono::milliseconds pace)
      : client_(port), thread_([this, kind, pace] { run(kind, pace); }) {}
  ~BusyPeer() {
    stop_ = true;
    thread_.join();
  }
  BusyPeer(const BusyPeer&) = delete;
  BusyPeer& operator=(const BusyPeer&) = delete;

  // The server ended the connection.
  bool closed() const { return closed_; }

 private:
  void run(Kind kind, std::chrono::milliseconds pace) {
    const std::string request = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string stream = kind == Kind::EndlessHead ? "GET /state HTTP/1.1\r\nX-Pad: " : "";
    for (std::size_t at = 0; !stop_; ++at) {
      if (kind == Kind::Poller) {
        stream = request;
      } else if (kind == Kind::EndlessHead) {
        if (at > 0) stream = "a";
      } else {
        stream = request.substr(at % request.size(), 1);
        if (kind == Kind::PipelinedRequests && at % request.size() == request.size() - 1) {
          stream += request.front();
          ++at;
        }
      }
      client_.send(stream);
      // Answers are read as they come, so the peer sees the server end the connection.
      while (client_.readable_within(std::chrono::milliseconds(0))) {
        if (!client_.drain()) {
          closed_ = true;
          return;
        }
      }
      std::this_thread::sleep_for(pace);
    }
  }

  RawClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

TEST_F(WebServerOnSocket, AtTheCapAClientGetsAPlaceWhateverThePeersHoldingThemSend) {
  // The peers are never silent for the eviction time; each of their requests takes longer than it, or
  // comes whole, or (pipelined) is quicker than it but follows the last without a pause.
  constexpr auto kEvictAfter = std::chrono::seconds(1);
  constexpr std::size_t kCap = 2;
  struct Case {
    std::string_view name;
    BusyPeer::Kind kind;
    std::chrono::milliseconds pace;
  };
  const Case cases[] = {
      {"an endless head", BusyPeer::Kind::EndlessHead, std::chrono::milliseconds(50)},
      {"trickled requests", BusyPeer::Kind::TrickledRequests, std::chrono::milliseconds(50)},
      {"pipelined requests", BusyPeer::Kind::PipelinedRequests, std::chrono::milliseconds(10)},
      {"keep-alive pollers", BusyPeer::Kind::Poller, std::chrono::milliseconds(100)},
  };
  start(WebServerSettings{
      .idle_timeout = std::chrono::seconds(60), .max_connections = kCap, .evict_idle_after = kEvictAfter});
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<BusyPeer>> peers;
    for (std::size_t i = 0; i < kCap; ++i) {
      peers.push_back(std::make_unique<BusyPeer>(port_, c.kind, c.pace));
      ASSERT_TRUE(wait_for_open(i + 1)) << c.name;
    }
    // The client waits in the listen queue behind them; read_to_end gives it ten eviction times.
    RawClient client(port_);
    client.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parse_reply(client.read_to_end()).body, R"({"state":"offline"})") << c.name;
    // Its place was a peer's.
    const auto one_closed = [&] {
      return std::any_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->closed(); });
    };
    for (int i = 0; i < 1000 && !one_closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(one_closed()) << c.name;
    peers.clear();
    ASSERT_TRUE(wait_for_open(0)) << c.name;
  }
}

TEST_F(WebServerOnSocket, AtTheCapTheConnectionIdleLongestBetweenRequestsMakesRoomAtOnce) {
  // Far beyond the test's time: only being idle between requests can make room here.
  start(WebServerSettings{.max_connections = 2, .evict_idle_after = std::chrono::seconds(600)});
  const std::string_view request = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient older(port_);
  older.send(request);
  EXPECT_EQ(parse_reply(older.read_until(R"("})")).body, R"({"state":"offline"})");
  // Idle from when the server is done with the answer, which may be after the client has read it.
  ASSERT_TRUE(wait_for_waiting(1));
  RawClient newer(port_);
  newer.send(request);
  EXPECT_EQ(parse_reply(newer.read_until(R"("})")).body, R"({"state":"offline"})");
  ASSERT_TRUE(wait_for_waiting(2));

  EXPECT_EQ(exchange("GET", "/state").body, R"({"state":"offline"})");
  EXPECT_EQ(older.read_to_end(), "");
  newer.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(newer.read_to_end()).body, R"({"state":"offline"})");
}

// A peer whose requests queue up at the server faster than it takes their answers, on a thread of its own,
// until the server closes its connection or the peer is dropped.
class QueuingPeer {
 public:
  enum class Kind {
    Unread,    // pipelines its requests and never reads an answer
    SlowRead,  // pipelines its requests and reads their answers at 64 KB/s
    ReadAll,   // pipelines its requests and reads every answer as it comes
    OneAhead,  // one request at a time, sent with the first byte of the next
  };

  QueuingPeer(std::uint16_t port, Kind kind, std::string request, std::size_t count)
      : client_(port),
        thread_([this, kind, request = std::move(request), count] { run(kind, request, count); }) {}
  ~QueuingPeer() {
    stop_ = true;
    thread_.join();
  }
  QueuingPeer(const QueuingPeer&) = delete;
  QueuingPeer& operator=(const QueuingPeer&) = delete;

  bool closed() const { return closed_; }
  std::size_t answers() const { return answers_; }
  const RawClient& client() const { return client_; }

 private:
  void run(Kind kind, const std::string& request, std::size_t count) {
    constexpr double kRate = 64 * 1024;  // bytes a second, when it reads slowly
    std::string out;
    if (kind == Kind::OneAhead) {
      out = request + request.front();
    } else {
      for (std::size_t i = 0; i < count; ++i) out += request;
    }
    std::size_t sent = 0;
    double allowance = 0;
    auto refilled = std::chrono::steady_clock::now();
    while (!stop_) {
      sent += client_.send_some(std::string_view(out).substr(sent));
      const auto now = std::chrono::steady_clock::now();
      allowance = std::min(kRate, allowance + kRate * std::chrono::duration<double>(now - refilled).count());
      refilled = now;
      std::size_t most = kind == Kind::Unread ? 0 : kind == Kind::SlowRead ? std::size_t(allowance) : 16384;
      const auto got = client_.receive_some(std::min<std::size_t>(most, 16384), std::chrono::milliseconds(5));
      if (!got) {
        closed_ = true;
        return;
      }
      allowance -= static_cast<double>(got->size());
      // Every "/state" answer's body, and nothing else of it, ends with "}".
      const auto ended = static_cast<std::size_t>(std::count(got->begin(), got->end(), '}'));
      answers_ += ended;
      if (kind == Kind::OneAhead && ended > 0) out += request.substr(1) + request.front();
    }
  }

  RawClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> answers_{0};
  std::thread thread_;
};

// Takes the connection mode again and again and holds it for `hold` each time, as the online check does
// through its pause while the agent is online, so that every "/state" waits about as long for it.
class BusyMode {
 public:
  BusyMode(parts::cc::SharedConnectionMode mode, std::chrono::milliseconds hold) {
    boost::asio::co_spawn(context_, hold_again_and_again(std::move(mode), hold), boost::asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  // Returns once the last hold has ended, so nothing is left queued for the mode.
  ~BusyMode() {
    stop_ = true;
    thread_.join();
  }
  BusyMode(const BusyMode&) = delete;
  BusyMode& operator=(const BusyMode&) = delete;

 private:
  boost::asio::awaitable<void> hold_again_and_again(parts::cc::SharedConnectionMode mode,
                                                    std::chrono::milliseconds hold) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!stop_) {
      auto guard = co_await mode->lock();
      pause.expires_after(hold);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }

  std::atomic<bool> stop_{false};
  boost::asio::io_context context_;
  std::thread thread_;
};

TEST_F(WebServerOnSocket, AtTheCapAClientGetsAPlaceFromPeersWhoseRequestsWaitInLine) {
  // Every peer's next request is there before its answer has gone; their answers take a while, or the
  // peers read them slowly or never. The time a place is held answering counts as much as the time its
  // request took to arrive.
  constexpr auto kEvictAfter = std::chrono::seconds(1);
  constexpr std::size_t kCap = 2;
  const std::string script = "GET /assets/index-cd40f900.js HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string state = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string_view name;
    QueuingPeer::Kind kind;
    const std::string& request;
    std::size_t count;
    bool slow_state;
  };
  const Case cases[] = {
      {"the script, never read", QueuingPeer::Kind::Unread, script, 10'000, false},
      {"the script, read at 64 KB/s", QueuingPeer::Kind::SlowRead, script, 10'000, false},
      {"a slow /state, every answer read", QueuingPeer::Kind::ReadAll, state, 10'000, true},
      {"a slow /state, one request ahead by a byte", QueuingPeer::Kind::OneAhead, state, 1, true},
  };
  start(WebServerSettings{
      .idle_timeout = std::chrono::seconds(60), .max_connections = kCap, .evict_idle_after = kEvictAfter});
  for (const auto& c : cases) {
    std::optional<BusyMode> busy;
    if (c.slow_state) busy.emplace(mode_, std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<QueuingPeer>> peers;
    for (std::size_t i = 0; i < kCap; ++i) {
      peers.push_back(std::make_unique<QueuingPeer>(port_, c.kind, c.request, c.count));
      ASSERT_TRUE(wait_for_open(i + 1)) << c.name;
    }
    // Both peers hold their places for longer than the eviction time before the client comes.
    for (auto& peer : peers) {
      for (int i = 0; i < 1000 && c.kind != QueuingPeer::Kind::Unread && peer->answers() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(kEvictAfter);
    ASSERT_EQ(server_->open_connections(), kCap) << c.name;
    // read_to_end gives the client ten eviction times.
    RawClient client(port_);
    client.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parse_reply(client.read_to_end()).body, R"({"state":"offline"})") << c.name;
    const auto one_closed = [&] {
      return std::any_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->closed(); });
    };
    for (int i = 0; i < 1000 && !one_closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(one_closed()) << c.name;
    peers.clear();
    busy.reset();
    ASSERT_TRUE(wait_for_open(0)) << c.name;
  }
}

TEST_F(WebServerOnSocket, APoliteKeepAliveClientKeepsItsPlaceBesidePeersThatNeverRead) {
  constexpr auto kEvictAfter = std::chrono::milliseconds(500);
  start(WebServerSettings{
      .idle_timeout = std::chrono::seconds(60), .max_connections = 3, .evict_idle_after = kEvictAfter});
  const std::string script = "GET /assets/index-cd40f900.js HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<QueuingPeer>> peers;
  for (std::size_t i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<QueuingPeer>(port_, QueuingPeer::Kind::Unread, script, 10'000));
    ASSERT_TRUE(wait_for_open(i + 1));
  }
  BusyPeer poller(port_, BusyPeer::Kind::Poller, std::chrono::milliseconds(100));
  ASSERT_TRUE(wait_for_open(3));
  // While nobody waits for a place, nobody loses one, however long the peers hold theirs.
  std::this_thread::sleep_for(4 * kEvictAfter);
  EXPECT_EQ(server_->open_connections(), 3u);
  EXPECT_FALSE(peers[0]->closed() || peers[1]->closed() || poller.closed());

  // A client that comes takes the place of a peer whose answers pile up unread, not the poller's.
  EXPECT_EQ(exchange("GET", "/state").body, R"({"state":"offline"})");
  for (int i = 0; i < 1000 && !peers[0]->closed() && !peers[1]->closed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peers[0]->closed() || peers[1]->closed());
  EXPECT_FALSE(poller.closed());
}

TEST_F(WebServerOnSocket, AnExpectedContinueIsAnsweredAtOnce) {
  start(WebServerSettings{.header_limit = 1024, .body_limit = 64});
  const std::string head = "POST /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n";
  RawClient read(port_);
  read.send(head + "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(read.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  read.send("hello");
  EXPECT_EQ(parse_reply(read.read_to_end()).body, R"({"state":"offline"})");

  // One that will be refused is refused before its body comes.
  RawClient refused(port_);
  refused.send(head + "Content-Length: 65\r\n\r\n");
  const std::string raw = refused.read_to_end();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << raw;
}

TEST_F(WebServerOnSocket, ABurstAboveTheCapIsServedWhole) {
  constexpr std::size_t kClients = 200;
  start();
  // Every client connects before any sends its request, so the server reaches its cap of 128 with
  // connections whose requests are still on their way.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  ASSERT_TRUE(wait_for_open(128));
  // Time for a server that would make room at the cap to do so before any request is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& client : clients) client->send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t failed = 0;
  for (auto& client : clients) {
    if (parse_reply(client->read_to_end()).body != R"({"state":"offline"})") ++failed;
  }
  EXPECT_EQ(failed, 0u);
  EXPECT_TRUE(wait_for_open(0));
}

// Restores the process's descriptor limit on the way out.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &now_);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t current() const { return now_.rlim_cur; }

 private:
  rlimit saved_{};
  rlimit now_{};
};

TEST_F(WebServerOnSocket, AThousandIdleConnectionsDoNotLockOutANewClient) {
  constexpr std::size_t kIdle = 1000;
  DescriptorLimit limit(4 * kIdle);
  ASSERT_GE(limit.current(), 2 * kIdle + 200) << "the test needs a descriptor per client and per server side";
  // Shorter than the default, still well beyond the time the idle clients take to connect.
  start(WebServerSettings{.evict_idle_after = std::chrono::seconds(2)});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const Reply reply = exchange("GET", "/state");
  EXPECT_EQ(reply.status, 200u) << reply.raw;
  EXPECT_EQ(reply.body, R"({"state":"offline"})");
  EXPECT_LE(server_->open_connections(), 128u);
  idle.clear();
  EXPECT_TRUE(wait_for_open(0));
}

TEST_F(WebServerOnSocket, ASecondServerOnTheSamePortLogsOnceAndEnds) {
  start();
  test::LogCapture log;
  auto second = std::make_shared<WebServer>(context_.get_executor(), mode_,
                                            WebServerSettings{.address = "127.0.0.1", .port = port_});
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
  constexpr std::size_t kRequests = 3;
  for (const auto& c : cases) {
    test::TempDir dir;
    WebServerSettings settings;
    settings.docker_socket = (dir / "docker.sock").string();
    settings.config_path = dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
    std::optional<test::FakeUnixSocket> engine;
    if (c.list_reply) {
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
      EXPECT_EQ(test::run_async(WebServer::handle_request(request, mode, settings)), c.response) << c.name;
    }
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
      EXPECT_EQ(requests.size(), kRequests + 1) << c.name;
    }
  }
}

TEST(WebServerRequest, StateWaitsForTheConnectionModeLock) {
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  boost::asio::io_context context;
  std::optional<HttpResponse> answer;
  auto held = mode->try_lock();
  ASSERT_TRUE(held.has_value());
  // Named, so the captures outlive the coroutine that refers to them.
  auto ask = [&]() -> boost::asio::awaitable<void> {
    HttpRequest request{"GET", "/state"};
    answer = co_await WebServer::handle_request(request, mode);
  };
  boost::asio::co_spawn(context, ask(), boost::asio::detached);
  context.poll();
  EXPECT_FALSE(answer.has_value());
  **held = ConnectionMode::Online;
  held->unlock();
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
    EXPECT_EQ(parse_app_labels(c.labels), c.app) << nlohmann::json(c.labels).dump();
  }
}

TEST(AppLabels, AppInfoIsWrittenWithKeysInByteOrder) {
  const nlohmann::json app = AppInfo{"http://d:1/\"x\"", true, "Pump <1>", "none"};
  EXPECT_EQ(app.dump(),
            R"({"appIcon":"none","appUrl":"http://d:1/\"x\"","isVisible":true,"name":"Pump <1>"})");
}

TEST(StaticFiles, ContentTypeComesFromTheLastExtensionExactly) {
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
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  const std::string index = embedded("index.html");
  for (std::string_view referenced :
       {"/assets/index-cd40f900.js", "/assets/index-6ecfd363.css", "/favicon-48x48.png", "/favicon-32x32.png",
        "/favicon-16x16.png", "/favicon.ico"}) {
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
  RequestReader reader(RequestLimits{});
  RequestReader::State state = reader.state();
  for (const char c : request) {
    ASSERT_EQ(state, RequestReader::State::NeedMore);
    const auto space = reader.space();
    ASSERT_FALSE(space.empty());
    space[0] = c;
    state = reader.received(1);
  }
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
    std::copy(c.head.begin(), c.head.end(), space.begin());
    reader.received(c.head.size());
    EXPECT_EQ(reader.take_continue(), c.told) << c.head;
    EXPECT_FALSE(reader.take_continue()) << c.head;
  }
}

}  // namespace
}  // namespace tarquen::web_server
