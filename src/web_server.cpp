#include "web_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/log.hpp"
#include "web_request_reader.hpp"

namespace tarquen::web_server {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
using parts::cc::SharedConnectionMode;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One accepted connection. `stream` is used on the connection's strand only; the other fields belong to
// the server's registry and are guarded by its mutex.
struct Connection {
  using Clock = std::chrono::steady_clock;
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Waiting for (the rest of) a request, with everything received so far parsed, so closing it loses no
  // work. A connection just accepted is not: bytes may be waiting for it that nobody has looked at.
  bool waiting = false;
  // Waiting after an answer with nothing of the next request received: closing it costs its client only
  // a new connection.
  bool idle = false;
  bool head = false;  // the head of the request it waits for has arrived whole
  // While idle, when the answer went out. Otherwise the date from which the connection counts as holding
  // its place: when its current run of requests began (the handshake, or the last byte received before
  // the accept, for the first run; the first byte after an idle spell for the others), less the time its
  // earlier runs held the place. Receiving and answering count alike, so neither bytes that keep coming
  // nor requests queued behind an answer ever move it, and a peer that sends request after request, each
  // quicker than the eviction time, gets no more time than one that sends one slow request.
  Clock::time_point since;
  Clock::duration held{};  // the time the connection's earlier runs of requests held its place, together
  // A request has arrived whole and is being answered. A connection just accepted is neither this nor
  // waiting: its task has not looked at its bytes yet.
  bool answering = false;
  std::optional<Clock::time_point> writing;  // when the answer being written began to go out
  // When its keep-alive was ended for a waiting client: the answer in hand is its last.
  std::optional<Clock::time_point> closing;
  bool evicted = false;
};

// When the peer of `socket` last sent a byte (or completed its handshake), as the kernel saw it: a
// connection that waited in the listen queue has been silent since then, whether or not bytes wait.
std::chrono::steady_clock::time_point last_received(auto& socket) {
  const auto now = std::chrono::steady_clock::now();
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return now;
  return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
  using Clock = std::chrono::steady_clock;

  explicit Impl(net::any_io_executor io)
      : executor(std::move(io)), accept_strand(net::make_strand(executor)), room_timer(accept_strand) {}

  net::any_io_executor executor;
  SharedConnectionMode connection_mode;
  WebServerSettings settings;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<std::size_t> open{0};
  // The accept loop runs here; a connection that ends wakes it through `room_timer` from any thread.
  net::strand<net::any_io_executor> accept_strand;
  net::steady_timer room_timer;
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connections;  // those counted in `open`
  bool waiting_for_room = false;                         // the accept loop sleeps on `room_timer`

  // The connection's task waits for a request from now on: the first since the accept (dated then), or
  // the next one after an answer, of which `received` says whether bytes are here already. A connection
  // that waits may be one to close for a new client, so the accept loop looks again. False when the
  // connection's keep-alive has ended: nothing more of its queue is read.
  bool start_waiting(Connection& connection, bool after_answer, bool received, bool head) {
    const std::lock_guard lock(mutex);
    connection.answering = false;
    if (connection.closing) return false;
    if (after_answer && !received) {
      const auto now = Clock::now();
      connection.idle = true;
      connection.held = now - connection.since;
      connection.since = now;
    }
    connection.waiting = true;
    connection.head = head;
    wake_accept_loop();
    return true;
  }

  // Bytes of the request arrived, the last of them at `last_byte`.
  void heard(Connection& connection, Clock::time_point last_byte, bool head) {
    const std::lock_guard lock(mutex);
    if (connection.idle) {
      connection.idle = false;
      connection.since = std::max(connection.since, last_byte) - connection.held;
    }
    connection.head = head;
  }

  // The request has arrived whole (or the connection ends): it is answered from now on.
  void stop_waiting(Connection& connection) {
    const std::lock_guard lock(mutex);
    connection.waiting = false;
    connection.idle = false;
    connection.answering = true;
  }

  // The answer begins to go out; yields whether the connection may be kept alive after it.
  bool start_writing(Connection& connection) {
    const std::lock_guard lock(mutex);
    connection.writing = Clock::now();
    return !connection.closing;
  }

  // The answer has gone out (or failed); yields whether it was the connection's last.
  bool written(Connection& connection) {
    const std::lock_guard lock(mutex);
    connection.writing.reset();
    return connection.closing.has_value();
  }

  // With the mutex held.
  void wake_accept_loop() {
    if (waiting_for_room) {
      waiting_for_room = false;
      net::post(accept_strand, [self = shared_from_this()] { self->room_timer.cancel(); });
    }
  }

  // Gives up the place of a connection whose task has ended.
  void release(const std::shared_ptr<Connection>& connection) {
    const std::lock_guard lock(mutex);
    if (connection->evicted) return;
    std::erase(connections, connection);
    open.fetch_sub(1);
    wake_accept_loop();
  }

  // The connection to close for a new client, with the mutex held: one that waits for a request and has
  // held its place for the eviction time (one that has not sent a whole head before one that waits for a
  // body, then the oldest), else one whose answer has been going out for the eviction time (the peer
  // does not read it), else the one idle longest between requests. None when no connection qualifies;
  // `deadline` then says when the first of those waiting or writing now will.
  std::vector<std::shared_ptr<Connection>>::iterator eviction_candidate(Clock::time_point now,
                                                                        Clock::time_point& deadline) {
    auto best = connections.end();
    int best_rank = 0;
    Clock::time_point best_date;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      const Connection& connection = **it;
      int rank = 0;
      Clock::time_point date = connection.since;
      if (connection.waiting && connection.idle) {
        rank = 3;
      } else if (connection.waiting) {
        rank = connection.head ? 1 : 0;
      } else if (connection.writing) {
        rank = 2;
        date = *connection.writing;
      } else {
        continue;
      }
      if (rank != 3 && date + settings.evict_idle_after > now) {
        deadline = std::min(deadline, date + settings.evict_idle_after);
        continue;
      }
      if (best == connections.end() || std::tie(rank, date) < std::tie(best_rank, best_date)) {
        best = it;
        best_rank = rank;
        best_date = date;
      }
    }
    return best;
  }

  // When no connection can be closed at once, with the mutex held: every connection that has held its
  // place for the eviction time at least, while being answered, gets its current answer as its last. All
  // of them at once: their answers may all wait for the same thing (the connection mode), so ending them
  // one after another would make the last of several waiting clients wait once for each.
  void end_keep_alives(Clock::time_point now, Clock::time_point& deadline) {
    for (const auto& connection : connections) {
      if (connection->closing || !connection->answering) continue;
      const auto due = connection->since + settings.evict_idle_after;
      if (due > now) {
        deadline = std::min(deadline, due);
      } else {
        connection->closing = now;
      }
    }
  }

  // Returns once the client waiting in the listen queue can have a place. At the cap that is when a
  // connection ends, or when one is idle between requests, has held its place for `evict_idle_after` while
  // waiting for a request, or has had an answer going out for as long: it is then closed on its strand. Every
  // connection that has held its place that long while being answered has its keep-alive ended, so it ends
  // with its answer. One that began a moment ago keeps its place, so a burst of clients waits in the listen
  // queue instead of pushing out the requests on their way; whatever the holders of every place do, one of
  // them is closed or ends within the eviction time and an answer. Runs on `accept_strand`, and only while a
  // client waits to be accepted: nobody loses a place that nobody asked for.
  net::awaitable<void> make_room() {
    for (;;) {
      std::shared_ptr<Connection> victim;
      Clock::time_point deadline;
      {
        const std::lock_guard lock(mutex);
        waiting_for_room = false;
        if (open.load() < settings.max_connections) co_return;
        const auto now = Clock::now();
        deadline = now + settings.evict_idle_after;
        auto candidate = eviction_candidate(now, deadline);
        if (candidate != connections.end()) {
          victim = std::move(*candidate);
          connections.erase(candidate);
          victim->evicted = true;
          open.fetch_sub(1);
        } else {
          end_keep_alives(now, deadline);
        }
        waiting_for_room = !victim;
      }
      if (victim) {
        net::post(victim->stream.get_executor(), [victim] { victim->stream.close(); });
        co_return;
      }
      // A connection that starts waiting (idle, perhaps) from now on wakes this loop, and neither the date
      // of a place held nor that of an answer going out ever moves; one that begins from now on comes due
      // after `deadline` at the earliest, so waking then (or when a connection ends) misses no chance to
      // make room.
      room_timer.expires_at(deadline);
      (void)co_await room_timer.async_wait(kNoThrow);
    }
  }

  // The handshake time of the connection accepted last without bytes: the listen queue is first in,
  // first out, so a later one cannot be older, whatever the rounding of the kernel's clock. Accept loop
  // only.
  Clock::time_point last_handshake;
};

namespace {

// Releases a connection's place under the cap when its task ends, unless an eviction took it already.
struct ConnectionSlot {
  std::shared_ptr<WebServer::Impl> impl;
  std::shared_ptr<Connection> connection;
  ~ConnectionSlot() { impl->release(connection); }
};

// The answer to a HEAD request has the headers of the GET answer, its Content-Length included, and no
// body: a kept-alive client reads the next answer right after the head.
http::response<http::string_body> to_beast(const HttpResponse& response, unsigned version, bool keep_alive,
                                           bool head = false) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  if (response.content_type) out.set(http::field::content_type, *response.content_type);
  if (!head) out.body() = response.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) out.content_length(response.body.size());
  return out;
}

net::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                      std::shared_ptr<WebServer::Impl> impl) {
  ConnectionSlot slot{impl, connection};
  const WebServerSettings& settings = impl->settings;
  beast::tcp_stream& stream = connection->stream;
  RequestReader reader(RequestLimits{settings.header_limit, settings.body_limit});
  for (bool after_answer = false;; after_answer = true) {
    // The whole request, head and body, must arrive within the idle time: a client that trickles bytes is
    // cut off too, and the reader's limits bound what it can send meanwhile.
    stream.expires_after(settings.idle_timeout);
    if (!impl->start_waiting(*connection, after_answer, reader.started(), reader.head_complete())) break;
    auto state = reader.state();
    while (state == RequestReader::State::NeedMore) {
      // A client that asked for it sends the body only once told to.
      if (reader.take_continue()) {
        auto [continue_error, sent] = co_await net::async_write(stream, net::buffer(kContinue), kNoThrow);
        (void)sent;
        if (continue_error) {
          state = RequestReader::State::Ended;
          break;
        }
      }
      const auto space = reader.space();
      auto [read_error, count] =
          co_await stream.async_read_some(net::buffer(space.data(), space.size()), kNoThrow);
      if (read_error) {
        state = read_error == net::error::eof ? reader.ended() : RequestReader::State::Ended;
        break;
      }
      state = reader.received(count);
      impl->heard(*connection, last_received(stream.socket()), reader.head_complete());
    }
    impl->stop_waiting(*connection);
    if (state == RequestReader::State::Refused) {
      const auto& refusal = reader.refusal();
      stream.expires_after(settings.idle_timeout);
      auto refused = to_beast(HttpResponse{refusal.status, std::nullopt, refusal.body}, 11, false);
      impl->start_writing(*connection);
      (void)co_await http::async_write(stream, refused, kNoThrow);
      break;
    }
    if (state != RequestReader::State::Complete) break;
    const ParsedRequest& request = reader.request();
    // A named request, not a braced temporary: GCC 12 destroys a braced temporary argument of a coroutine
    // twice.
    HttpRequest incoming{request.method, request.target};
    auto response = co_await WebServer::handle_request(std::move(incoming), impl->connection_mode, settings);
    const bool keep_alive = impl->start_writing(*connection) && request.keep_alive;
    auto message = to_beast(response, request.version, keep_alive, request.head);
    stream.expires_after(settings.idle_timeout);
    auto [write_error, sent] = co_await http::async_write(stream, message, kNoThrow);
    (void)sent;
    if (impl->written(*connection) || write_error || !keep_alive) break;
    reader.next();
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// Failures of one accept that say nothing about the listener itself.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::try_again ||
         ec == net::error::would_block || ec == net::error::interrupted || ec == net::error::connection_reset;
}

// Out of descriptors or memory: the listener is fine, the process must first free something.
bool resource_accept_error(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

WebServer::WebServer(net::any_io_executor executor, SharedConnectionMode connection_mode,
                     WebServerSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor))) {
  impl_->connection_mode = std::move(connection_mode);
  impl_->settings = std::move(settings);
}

WebServer::~WebServer() = default;

std::size_t WebServer::open_connections() const { return impl_->open.load(); }

WebServer::ConnectionCounts WebServer::connection_counts() const {
  const std::lock_guard lock(impl_->mutex);
  ConnectionCounts counts{impl_->connections.size(), 0, 0, 0};
  for (const auto& connection : impl_->connections) {
    if (connection->waiting) ++counts.waiting;
    if (connection->waiting && connection->head) ++counts.waiting_with_head;
    if (connection->closing) ++counts.closing;
  }
  return counts;
}

Result<std::uint16_t> WebServer::bind() {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(impl_->settings.address, ec);
  tcp::acceptor acceptor(impl_->executor);
  const tcp::endpoint endpoint(address, impl_->settings.port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(kLogTarget, "Web server error: {}", ec.message());
    return make_error(ec, ec.message());
  }
  const auto port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  return port;
}

namespace {

// How long the peer of a connection accepted now has been silent: a client that queued behind the cap
// has been since its handshake or its last byte, which the kernel knows.
std::chrono::steady_clock::time_point silent_since(WebServer::Impl& impl, auto& socket) {
  boost::system::error_code ec;
  if (socket.available(ec) > 0 || ec) return last_received(socket);
  impl.last_handshake = std::max(impl.last_handshake, last_received(socket));
  return impl.last_handshake;
}

net::awaitable<void> accept_connections(std::shared_ptr<WebServer::Impl> impl) {
  auto& acceptor = *impl->acceptor;
  for (;;) {
    // At the cap nothing is accepted until there is room: new clients wait in the listen queue, and a
    // place is made only for one that is there.
    if (impl->open.load() >= impl->settings.max_connections) {
      (void)co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    }
    co_await impl->make_room();
    // Each connection runs on a strand of its own, so its socket is made there.
    auto strand = net::make_strand(impl->executor);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kNoThrow);
    if (ec) {
      if (transient_accept_error(ec)) continue;
      if (resource_accept_error(ec)) {
        net::steady_timer pause(impl->accept_strand, std::chrono::seconds(1));
        (void)co_await pause.async_wait(kNoThrow);
        continue;
      }
      log::error(kLogTarget, "Web server error: {}", ec.message());
      co_return;
    }
    const auto since = silent_since(*impl, socket);
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      const std::lock_guard lock(impl->mutex);
      connection->since = since;
      impl->connections.push_back(connection);
      impl->open.fetch_add(1);
    }
    net::co_spawn(strand, serve_connection(std::move(connection), impl), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log::error(kLogTarget, "Connection ended with an error: {}", e.what());
      }
    });
  }
}

}  // namespace

net::awaitable<void> WebServer::start() {
  if (!impl_->acceptor) {
    if (auto bound = bind(); !bound) co_return;
  }
  co_await net::co_spawn(impl_->accept_strand, accept_connections(impl_), net::use_awaitable);
}

net::awaitable<void> run(std::shared_ptr<WebServer> server) { co_await server->start(); }

}  // namespace tarquen::web_server
