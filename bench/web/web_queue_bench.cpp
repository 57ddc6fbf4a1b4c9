// A client behind connections that each sent one byte: the local page's server (default settings: a cap
// of 128 connections, eviction after 5 s of silence) on a loopback port, N connections that connect and
// send one byte, then one client that sends "GET /state". Prints how long that client waited for its
// answer, counted from its request and from the first of the one-byte connections.
//
//   web_queue_bench [connections=600]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "web_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The whole answer, until the server closes the connection (at most 300 s).
std::string read_to_end(int fd) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  while (Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  boost::asio::io_context context;
  auto mode = tarquen::platform::make_shared_mutex<tarquen::parts::cc::ConnectionMode>(
      tarquen::parts::cc::ConnectionMode::Autonomous);
  tarquen::web_server::WebServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  auto server = std::make_shared<tarquen::web_server::WebServer>(context.get_executor(), mode, settings);
  auto port = server->bind();
  if (!port) return 1;
  boost::asio::co_spawn(context, tarquen::web_server::run(server), boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });

  const auto first = Clock::now();
  std::vector<int> one_byte;
  for (std::size_t i = 0; i < count; ++i) {
    one_byte.push_back(connect_loopback(*port));
    send_all(one_byte.back(), "G");
  }
  const int client = connect_loopback(*port);
  const auto asked = Clock::now();
  send_all(client, "GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = read_to_end(client);
  const auto answered = Clock::now();
  const bool ok = answer.starts_with("HTTP/1.1 200 ");

  std::printf("web queue: client behind %zu one-byte connections (cap %zu, eviction after %.0f s)\n", count,
              settings.max_connections, seconds(settings.evict_idle_after));
  std::printf("answered: %s\n", ok ? "yes" : "NO");
  std::printf("wait from its request: %.2f s\n", seconds(answered - asked));
  std::printf("wait from the first one-byte connection: %.2f s\n", seconds(answered - first));

  ::close(client);
  for (const int fd : one_byte) ::close(fd);
  context.stop();
  for (auto& thread : threads) thread.join();
  return ok ? 0 : 1;
}
