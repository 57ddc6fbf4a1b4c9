// A client behind the peers that hold the local page's places: the page's server (default settings: a cap
// of 128 connections, eviction after 5 s) on a loopback port, or an agent already listening on one
// (--port), and N peers that connect and keep on sending in one of these ways:
//
//   one-byte            send one byte and stay silent (N defaults to 600)
//   endless-head        a request head that never ends, a byte a second
//   trickled-requests   "GET / HTTP/1.1\r\n\r\n" a byte a second, again and again
//   pipelined-requests  the same, each request's last byte sent with the next one's first
//   poller              a whole "GET /state" every 3 s on a kept-alive connection, as the page polls
//   script-unread       10,000 requests for the page's script sent at once, no answer ever read
//   script-slow-read    the same, its answers read at 64 KB/s
//   state-pipeline      10,000 "GET /state" sent at once, every answer read as it comes
//
// A peer that the server closes connects again at once, behind the client. After the peers (the others
// than one-byte for --warm-up seconds, default 2), one client sends "GET /state"; prints how long it
// waited for its answer (giving up after --give-up seconds, default 300). With --peers burst, N clients
// (default 200) connect, then all send "GET /state"; prints how many were answered.
//
//   web_queue_bench [N] [--peers KIND] [--port PORT] [--warm-up SECONDS] [--give-up SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// The whole answer, until the server closes the connection (at most `give_up`).
std::string read_to_end(int fd, std::chrono::seconds give_up) {
  std::string out;
  const auto deadline = Clock::now() + give_up;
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

constexpr std::string_view kAsk = "GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

enum class Kind {
  OneByte,
  EndlessHead,
  TrickledRequests,
  PipelinedRequests,
  Poller,
  ScriptUnread,
  ScriptSlowRead,
  StatePipeline,
  Burst
};

struct KindName {
  Kind kind;
  std::string_view name;
  std::string_view says;  // what the peers do, for the first line
};

constexpr KindName kKinds[] = {
    {Kind::OneByte, "one-byte", "one-byte connections"},
    {Kind::EndlessHead, "endless-head", "peers that trickle an endless head, a byte a second"},
    {Kind::TrickledRequests, "trickled-requests", "peers that trickle whole requests, a byte a second"},
    {Kind::PipelinedRequests, "pipelined-requests", "peers that trickle pipelined requests, a byte a second"},
    {Kind::Poller, "poller", "keep-alive pollers, a whole GET every 3 s"},
    {Kind::ScriptUnread, "script-unread", "peers that pipeline 10,000 requests for the script, reading none"},
    {Kind::ScriptSlowRead, "script-slow-read",
     "peers that pipeline 10,000 requests for the script, read at 64 KB/s"},
    {Kind::StatePipeline, "state-pipeline", "peers that pipeline 10,000 GET /state, reading every answer"},
    {Kind::Burst, "burst", "clients at once"},
};

// The request for the page's script, as the page asks for it.
std::string script_request() {
  for (const auto& file : tarquen::web_server::build_dir_files()) {
    if (file.path.ends_with(".js")) return "GET /" + std::string(file.path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  std::fprintf(stderr, "no script among the page's files\n");
  std::exit(1);
}

constexpr std::size_t kPipelined = 10'000;
constexpr std::size_t kSlowReadRate = 64 * 1024;  // bytes a second

// Peers that keep on sending, each on a connection of its own, driven by one thread: every peer takes its
// next step when it is due, reads whatever arrives (at its pace), and connects again when the server
// closes it.
class BusyPeers {
 public:
  BusyPeers(std::uint16_t port, Kind kind, std::size_t count) : port_(port), kind_(kind), peers_(count) {
    if (kind == Kind::ScriptUnread || kind == Kind::ScriptSlowRead || kind == Kind::StatePipeline) {
      const std::string request = kind == Kind::StatePipeline
                                      ? std::string("GET /state HTTP/1.1\r\nHost: x\r\n\r\n")
                                      : script_request();
      // Whole requests only, so any offset into the stream of requests is one into this block.
      for (std::size_t i = 0; i < 1000; ++i) pipeline_ += request;
      pipeline_total_ = kPipelined * request.size();
    }
    for (auto& peer : peers_) connect(peer);
    thread_ = std::thread([this] { run(); });
  }
  ~BusyPeers() {
    stop_ = true;
    thread_.join();
    for (const auto& peer : peers_) ::close(peer.fd);
  }
  BusyPeers(const BusyPeers&) = delete;
  BusyPeers& operator=(const BusyPeers&) = delete;

  // How many times the server closed a peer's connection.
  std::size_t closed() const { return closed_; }

 private:
  struct Peer {
    int fd = -1;
    std::size_t at = 0;  // the next byte of its stream
    Clock::time_point due;
    double allowance = 0;  // bytes it may read now, when it reads slowly
    Clock::time_point refilled;
  };

  void connect(Peer& peer) {
    peer.fd = connect_loopback(port_);
    ::fcntl(peer.fd, F_SETFL, ::fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
    peer.at = 0;
    peer.due = Clock::now();
    peer.allowance = 0;
    peer.refilled = peer.due;
  }

  // Sends as much of the pipelined requests as the socket takes; yields when to try again.
  Clock::duration pipeline(Peer& peer) {
    while (peer.at < pipeline_total_) {
      const std::size_t offset = peer.at % pipeline_.size();
      const std::size_t size = std::min(pipeline_.size() - offset, pipeline_total_ - peer.at);
      const auto sent = ::send(peer.fd, pipeline_.data() + offset, size, MSG_NOSIGNAL);
      if (sent <= 0) return std::chrono::milliseconds(20);
      peer.at += static_cast<std::size_t>(sent);
    }
    return std::chrono::hours(1);
  }

  // Sends the peer's next piece; yields when the one after it is due.
  Clock::duration step(Peer& peer) {
    static constexpr std::string_view kHead = "GET / HTTP/1.1\r\nX-Pad: ";
    static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\n\r\n";
    // The page polls "/apps"; "/state" is answered alike without asking the Docker Engine each time.
    static constexpr std::string_view kPoll = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
    switch (kind_) {
      case Kind::EndlessHead:
        send_all(peer.fd, peer.at < kHead.size() ? kHead.substr(peer.at, 1) : "a");
        ++peer.at;
        return std::chrono::seconds(1);
      case Kind::TrickledRequests:
      case Kind::PipelinedRequests: {
        std::string piece(1, kRequest[peer.at++ % kRequest.size()]);
        if (kind_ == Kind::PipelinedRequests && peer.at % kRequest.size() == 0) {
          piece += kRequest[peer.at++ % kRequest.size()];
        }
        send_all(peer.fd, piece);
        return std::chrono::seconds(1);
      }
      case Kind::Poller:
        send_all(peer.fd, kPoll);
        return std::chrono::seconds(3);
      case Kind::ScriptUnread:
      case Kind::ScriptSlowRead:
      case Kind::StatePipeline:
        return pipeline(peer);
      default:
        return std::chrono::hours(1);
    }
  }

  // Reads what the peer may read now; false once the server has closed the connection.
  bool read(Peer& peer, short events, Clock::time_point now) {
    const bool ended = (events & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
    std::size_t most = 4096;
    if (kind_ == Kind::ScriptUnread) return !ended;
    if (kind_ == Kind::ScriptSlowRead) {
      peer.allowance =
          std::min<double>(kSlowReadRate, peer.allowance + kSlowReadRate * seconds(now - peer.refilled));
      peer.refilled = now;
      most = std::min<std::size_t>(most, static_cast<std::size_t>(peer.allowance));
      if (most == 0) return !ended;
    }
    char chunk[4096];
    const auto got = ::recv(peer.fd, chunk, most, 0);
    if (got > 0) {
      peer.allowance -= static_cast<double>(got);
      return true;
    }
    return got < 0 && errno == EAGAIN;
  }

  void run() {
    std::vector<pollfd> ready(peers_.size());
    while (!stop_) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i].due <= now) peers_[i].due = now + step(peers_[i]);
        // A peer that reads nothing now still learns that the server closed its connection.
        const bool reads =
            kind_ != Kind::ScriptUnread && (kind_ != Kind::ScriptSlowRead || peers_[i].allowance >= 1024 ||
                                            now - peers_[i].refilled > std::chrono::milliseconds(20));
        ready[i] = pollfd{peers_[i].fd, static_cast<short>(reads ? POLLIN | POLLRDHUP : POLLRDHUP), 0};
      }
      if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
      const auto polled = Clock::now();
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (ready[i].revents == 0 || read(peers_[i], ready[i].revents, polled)) continue;
        ::close(peers_[i].fd);
        ++closed_;
        connect(peers_[i]);
      }
    }
  }

  std::uint16_t port_;
  Kind kind_;
  std::vector<Peer> peers_;
  std::string pipeline_;  // whole requests, sent over and over
  std::size_t pipeline_total_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

struct Options {
  std::optional<std::size_t> count;
  Kind kind = Kind::OneByte;
  std::optional<std::uint16_t> port;
  double warm_up = 2;
  std::chrono::seconds give_up{300};
  double hold_mode = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: web_queue_bench [N] [--peers one-byte|endless-head|trickled-requests|"
               "pipelined-requests|poller|script-unread|script-slow-read|state-pipeline|burst] [--port PORT] "
               "[--warm-up SECONDS] [--give-up SECONDS] [--hold-mode SECONDS]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--peers" && has_value) {
      const std::string_view name = argv[++i];
      bool known = false;
      for (const auto& kind : kKinds) {
        if (kind.name == name) {
          options.kind = kind.kind;
          known = true;
        }
      }
      if (!known) usage();
    } else if (arg == "--port" && has_value) {
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--warm-up" && has_value) {
      options.warm_up = std::strtod(argv[++i], nullptr);
    } else if (arg == "--give-up" && has_value) {
      options.give_up = std::chrono::seconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--hold-mode" && has_value) {
      options.hold_mode = std::strtod(argv[++i], nullptr);
    } else if (!arg.starts_with("--") && !options.count) {
      options.count = std::strtoul(argv[i], nullptr, 10);
    } else {
      usage();
    }
  }
  return options;
}

// A burst of clients against the cap: every one connects before any sends its request.
bool burst(std::uint16_t port, std::size_t count, std::chrono::seconds give_up) {
  std::vector<int> clients;
  for (std::size_t i = 0; i < count; ++i) clients.push_back(connect_loopback(port));
  const auto asked = Clock::now();
  for (const int fd : clients) send_all(fd, kAsk);
  std::size_t answered = 0;
  for (const int fd : clients) {
    if (read_to_end(fd, give_up).starts_with("HTTP/1.1 200 ")) ++answered;
    ::close(fd);
  }
  std::printf("answered: %zu of %zu\n", answered, count);
  std::printf("all answers within: %.2f s\n", seconds(Clock::now() - asked));
  return answered == count;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::size_t count = options.count.value_or(options.kind == Kind::OneByte ? 600
                                                   : options.kind == Kind::Burst ? 200
                                                                                 : 128);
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
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  if (options.port) {
    port = *options.port;
  } else {
    auto server = std::make_shared<tarquen::web_server::WebServer>(context.get_executor(), mode, settings);
    auto bound = server->bind();
    if (!bound) return 1;
    port = *bound;
    boost::asio::co_spawn(context, tarquen::web_server::run(server), boost::asio::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  }
  // As the online check does while the agent is online: it takes the connection mode and holds it through
  // its pause, again and again, so every "/state" waits for it. In process only.
  std::atomic<bool> stopping{false};
  boost::asio::io_context holder;
  if (options.hold_mode > 0 && !options.port) {
    const auto hold =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.hold_mode));
    boost::asio::co_spawn(
        holder,
        [&stopping, mode, hold]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
          while (!stopping) {
            auto guard = co_await mode->lock();
            pause.expires_after(hold);
            co_await pause.async_wait(boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
  }
  std::thread holding([&] { holder.run(); });
  const auto stop_server = [&] {
    stopping = true;
    holding.join();
    context.stop();
    for (auto& thread : threads) thread.join();
  };

  std::string_view says;
  for (const auto& kind : kKinds) {
    if (kind.kind == options.kind) says = kind.says;
  }
  const std::string where =
      options.port
          ? "an agent on port " + std::to_string(port)
          : "in process, cap " + std::to_string(settings.max_connections) + ", eviction after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(settings.evict_idle_after).count()) +
                " s" + (options.hold_mode > 0 && !options.port ? ", the mode held for /state" : "");
  if (options.kind == Kind::Burst) {
    std::printf("web queue: a burst of %zu %s (%s)\n", count, says.data(), where.c_str());
    const bool ok = burst(port, count, options.give_up);
    stop_server();
    return ok ? 0 : 1;
  }

  const auto first = Clock::now();
  std::vector<int> one_byte;
  std::unique_ptr<BusyPeers> peers;
  if (options.kind == Kind::OneByte) {
    for (std::size_t i = 0; i < count; ++i) {
      one_byte.push_back(connect_loopback(port));
      send_all(one_byte.back(), "G");
    }
  } else {
    peers = std::make_unique<BusyPeers>(port, options.kind, count);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warm_up));
  }
  const int client = connect_loopback(port);
  const auto asked = Clock::now();
  send_all(client, kAsk);
  const std::string answer = read_to_end(client, options.give_up);
  const auto answered = Clock::now();
  const bool ok = answer.starts_with("HTTP/1.1 200 ");

  if (options.kind == Kind::OneByte) {
    std::printf("web queue: client behind %zu one-byte connections (%s)\n", count, where.c_str());
  } else {
    std::printf("web queue: client behind %zu %s, after %.1f s of them (%s)\n", count, says.data(),
                options.warm_up, where.c_str());
  }
  std::printf("answered: %s\n", ok ? "yes" : "NO");
  std::printf("wait from its request: %.2f s\n", seconds(answered - asked));
  if (options.kind == Kind::OneByte) {
    std::printf("wait from the first one-byte connection: %.2f s\n", seconds(answered - first));
  } else {
    std::printf("peers closed by the server: %zu\n", peers->closed());
  }

  ::close(client);
  for (const int fd : one_byte) ::close(fd);
  peers.reset();
  stop_server();
  return ok ? 0 : 1;
}
