#pragma once
// A local HTTP service on 127.0.0.1 that speaks raw bytes: it records each request exactly as it arrived
// and answers with whatever the test writes, including bytes and shapes a well-behaved server library
// would refuse to produce (non-ASCII header values, bodies that never end or break off).
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/text.hpp"

namespace tarquen::test {

class RawService {
 public:
  using tcp = boost::asio::ip::tcp;
  // Writes the answer to `socket`; the connection is closed afterwards.
  using Responder = std::function<void(tcp::socket& socket, const std::string& request)>;

  explicit RawService(Responder responder)
      : responder_(std::move(responder)),
        acceptor_(context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this] { serve(); }) {}

  // Answers every request with `reply` as it is.
  explicit RawService(std::string reply)
      : RawService(
            [reply = std::move(reply)](tcp::socket& socket, const std::string&) { write(socket, reply); }) {}

  ~RawService() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(context_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Each request's head and body, as received.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static bool write(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Waits until the client closes the connection or `limit` has passed; true when it closed.
  static bool wait_for_close(tcp::socket& socket, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      char byte = 0;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // A complete answer with a Content-Length.
  static std::string reply(unsigned status, std::string_view head_lines, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(head_lines) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(context_);
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      std::string request;
      if (!read_request(socket, request)) continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      responder_(socket, request);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  static bool read_request(tcp::socket& socket, std::string& out) {
    boost::asio::streambuf buffer;
    boost::system::error_code ec;
    const std::size_t head = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return false;
    std::string bytes(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
    std::size_t length = 0;
    const std::string lower = platform::ascii_lower(bytes.substr(0, head));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    if (bytes.size() < head + length) {
      std::string rest(head + length - bytes.size(), '\0');
      boost::asio::read(socket, boost::asio::buffer(rest), ec);
      if (ec) return false;
      bytes += rest;
    }
    out = std::move(bytes);
    return true;
  }

  Responder responder_;
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;  // last: it starts serving at once
};

}  // namespace tarquen::test
