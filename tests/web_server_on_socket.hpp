#pragma once
// The local web server on a loopback socket, and a client that sends bytes exactly as given: the tests
// of its routes and of its connection cap share them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "web_server.hpp"

namespace tarquen::web_server {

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

inline Reply parse_reply(const std::string& raw) {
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

  // A client that waits in the listen queue behind `peers` is answered (read_to_end gives it ten eviction
  // times in the tests of the cap), and the place it got was a peer's.
  template <class Peers>
  void expect_a_place_from(const Peers& peers, std::string_view name) {
    RawClient client(port_);
    client.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parse_reply(client.read_to_end()).body, R"({"state":"offline"})") << name;
    const auto one_closed = [&] {
      return std::any_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->closed(); });
    };
    for (int i = 0; i < 1000 && !one_closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(one_closed()) << name;
  }

  boost::asio::io_context context_;
  std::vector<std::thread> threads_;
  parts::cc::SharedConnectionMode mode_ =
      platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  std::shared_ptr<WebServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tarquen::web_server
