#pragma once
// A stand-in for the Docker Engine's socket: accepts connections one after another on a thread of its
// own, records each raw request, and answers with whatever the handler returns before closing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tarquen::test {

class FakeUnixSocket {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  FakeUnixSocket(std::filesystem::path path, Handler handler)
      : path_(std::move(path)), handler_(std::move(handler)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("fake socket: bind/listen failed");
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeUnixSocket() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // An engine with no containers: it tells its API version and lists nothing.
  static std::string empty_engine(const std::string& request) {
    if (request.starts_with("GET /version ")) return reply(200, R"({"ApiVersion":"1.41"})");
    if (request.find("/containers/json") != std::string::npos) return reply(200, "[]");
    return reply(404, R"({"message":"no such container"})");
  }

  // A complete answer with a Content-Length body; the connection closes afterwards.
  static std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

  // A 200 answer whose body comes in these chunks; the connection closes afterwards.
  static std::string chunked(const std::vector<std::string>& chunks, std::string_view content_type) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
    return out + "0\r\n\r\n";
  }

  // One frame of a multiplexed log stream: `kind` 1 is standard output, 2 standard error.
  static std::string log_frame(char kind, std::string_view payload) {
    std::string out{kind, 0, 0, 0};
    const auto n = static_cast<std::uint32_t>(payload.size());
    out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
    return out + std::string(payload);
  }

 private:
  // A request ends after its head and the Content-Length bytes that follow.
  static bool complete(const std::string& data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const auto at = data.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
    return data.size() >= end + 4 + length;
  }

  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string data;
      char buffer[4096];
      while (!complete(data)) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(data);
      }
      const std::string answer = handler_(data);
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::filesystem::path path_;
  Handler handler_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarquen::test
