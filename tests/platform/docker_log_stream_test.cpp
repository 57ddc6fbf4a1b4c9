// A followed log stream that gives up at a deadline, or is cancelled, while a frame is only half there:
// the next read must still deliver that frame whole.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/select.hpp"
#include "platform/docker_client.hpp"
#include "support/fake_unix_socket.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::platform::docker {
namespace {

using namespace std::chrono_literals;

// Reads only up to the blank line that ends the request head, or until the peer closes or fails;
// any body is left unread.
std::string read_request(int fd) {
  std::string data;
  char buffer[1024];
  while (data.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Loops because a write may take only part of the bytes; on an error or a zero-byte write it gives
// up silently, and the test then sees a short stream.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An engine whose log body is written in two parts: `first` at once, `rest` when release() is called,
// then the connection closes.
class SlowLogEngine {
 public:
  SlowLogEngine(std::filesystem::path path, std::string first, std::string rest)
      : path_(std::move(path)), first_(std::move(first)), rest_(std::move(rest)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zeroed addr keeps a terminating nul even
    // for a long temp path.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("slow engine: bind/listen failed");
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: release() frees a serve() blocked on go_, shutdown makes accept4 fail so
  // the loop returns, and only then is the thread joined and the descriptor closed.
  ~SlowLogEngine() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  // The flag keeps set_value from running twice, once from the test and once from the destructor.
  void release() {
    if (!released_) {
      released_ = true;
      go_.set_value();
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const std::string request = read_request(client);
      // The version probe gets a complete, length-framed reply; every other request is answered as
      // the log stream.
      if (request.starts_with("GET /version ")) {
        const std::string body = R"({"ApiVersion":"1.45"})";
        write_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
      } else {
        // No length: the body runs until the connection closes.
        write_all(client,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                  "Connection: close\r\n\r\n" +
                      first_);
        // This blocks the serving thread, so no further connection is accepted until release().
        go_.get_future().wait();
        write_all(client, rest_);
      }
      ::close(client);
    }
  }

  std::filesystem::path path_;
  std::string first_;
  std::string rest_;
  int fd_ = -1;
  // Fulfilled once; it is what holds `rest_` back until the test has interrupted its read.
  std::promise<void> go_;
  bool released_ = false;
  std::thread thread_;
};

// Both interruptions run against a fresh engine and client, and each asserts the same text.
TEST(DockerLogStream, AReadThatGivesUpOrIsCancelledMidFrameLosesNothing) {
  const std::string one = test::FakeUnixSocket::log_frame(1, "2024-01-01T00:00:00Z first\n");
  const std::string two = test::FakeUnixSocket::log_frame(2, "2024-01-01T00:00:01Z second\n");
  enum class Interruption { Deadline, Cancellation };
  for (const auto how : {Interruption::Deadline, Interruption::Cancellation}) {
    test::TempDir temp;
    // The first frame whole, then the second cut inside its header and again inside its payload.
    SlowLogEngine engine(temp / "d.sock", one + two.substr(0, 5), two.substr(5));
    DockerClient client(engine.path().string());
    const auto outcome = test::run_async([&]() -> boost::asio::awaitable<std::string> {
      LogsOptions options;
      options.follow = true;
      auto stream = co_await client.logs("app", options);
      if (!stream) co_return "open: " + stream.error().to_string();
      std::string seen;
      auto first = co_await stream->next_until(std::chrono::steady_clock::now() + 10s);
      if (!first || !*first) co_return "no first frame";
      seen += (*first)->bytes;
      if (how == Interruption::Deadline) {
        auto early = co_await stream->next_until(std::chrono::steady_clock::now() + 50ms);
        // Only a timeout error passes: a frame, an end of stream or any other error means the
        // deadline did not cut the read short.
        if (early || !early.error().is_timeout()) co_return "the deadline did not end the read";
      } else {
        auto raced = co_await platform::select(stream->next(), platform::sleep_for(50ms));
        // Index 1 means the 50ms sleep won, so next() was abandoned with the head of the second
        // frame already received.
        if (raced.index() != 1) co_return "the read was not cancelled";
      }
      // The rest of the second frame is sent only now, so it must be joined to the five bytes
      // taken in before the interruption.
      engine.release();
      auto second = co_await stream->next_until(std::chrono::steady_clock::now() + 10s);
      if (!second) co_return "second: " + second.error().to_string();
      if (!*second) co_return "the stream ended early";
      // The frame was built with 2, and it must come back as StdErr, which shows its header was
      // put back together correctly.
      if ((*second)->kind != LogOutput::Kind::StdErr) co_return "second frame of the wrong kind";
      seen += (*second)->bytes;
      auto end = co_await stream->next();
      // The engine closes after `rest_`, so the next read must succeed with no frame rather than
      // fail.
      if (!end || *end) co_return "no clean end";
      co_return seen;
    }());
    // Any failing step returns its own message in place of the joined text, so a mismatch names
    // the step that went wrong.
    EXPECT_EQ(outcome, "2024-01-01T00:00:00Z first\n2024-01-01T00:00:01Z second\n")
        << (how == Interruption::Deadline ? "deadline" : "cancellation");
  }
}

}  // namespace
}  // namespace tarquen::platform::docker
