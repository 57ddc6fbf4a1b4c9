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
#include <type_traits>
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
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "web_request_reader.hpp"

namespace tarquen::web_server {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
using parts::cc::ConnectionMode;
using parts::cc::SharedConnectionMode;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view kLabelUrl = "kvl.app.appUrl";
constexpr std::string_view kLabelVisible = "kvl.app.isVisible";
constexpr std::string_view kLabelName = "kvl.app.appName";
constexpr std::string_view kLabelIcon = "kvl.app.appIcon";

std::string compact(const nlohmann::json& value) { return value.dump(); }

std::optional<std::string> label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto found = labels.find(std::string(key));
  if (found == labels.end()) return std::nullopt;
  return found->second;
}

// The engine may leave the label map out of a list entry; whether the client says so depends on how it
// models the entry, so read it either way.
template <class Labels>
const std::map<std::string, std::string>* label_map(const Labels& labels) {
  if constexpr (std::is_same_v<Labels, std::map<std::string, std::string>>) {
    return &labels;
  } else {
    return labels ? &*labels : nullptr;
  }
}

std::string names_for_log(const platform::docker::ContainerSummary& entry) {
  if (!entry.names) return "None";
  return nlohmann::json(*entry.names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string labels_for_log(const std::map<std::string, std::string>& labels) {
  return nlohmann::json(labels).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The path of the request target, as received: no percent-decoding, and the query left out. A client
// may send the absolute form ("http://host/state"), which names the same path.
std::string request_path(std::string_view target) {
  std::string path(target);
  if (!target.starts_with('/')) {
    if (auto url = platform::parse_url(target, {{"http", 80}, {"https", 443}}, "request target"))
      path = url->target;
  }
  path.resize(std::min(path.size(), path.find('?')));
  return path;
}

HttpResponse text_response(unsigned status, std::string body) {
  return HttpResponse{status, std::nullopt, std::move(body)};
}

}  // namespace

void to_json(nlohmann::json& out, const AppInfo& app) {
  out = nlohmann::json{
      {"appUrl", app.appUrl}, {"isVisible", app.isVisible}, {"name", app.name}, {"appIcon", app.appIcon}};
}

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
  auto url = label(labels, kLabelUrl);
  if (!url) return std::nullopt;
  auto visible = label(labels, kLabelVisible);
  if (!visible) return std::nullopt;
  return AppInfo{*url, *visible == "true", label(labels, kLabelName).value_or("Unnamed"),
                 label(labels, kLabelIcon).value_or("none")};
}

net::awaitable<Result<std::string>> get_visible_apps_json(WebServerSettings settings) {
  // The process's one client: it connects per call and asks the engine's version once, so an engine
  // that is down shows as a failed listing.
  const auto client = platform::docker::shared_client(settings.docker_socket);
  auto listed = co_await client->list_containers(false);
  if (!listed) co_return make_error(fmt::format("Failed to list containers: {}", listed.error().to_string()));

  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : *listed) {
    const auto* labels = label_map(entry.labels);
    if (labels == nullptr) {
      log::error(kLogTarget, "Container skipped (no labels): {}", names_for_log(entry));
      continue;
    }
    auto app = parse_app_labels(*labels);
    if (!app) {
      log::error(kLogTarget, "Container skipped due to missing required labels: {}", labels_for_log(*labels));
      continue;
    }
    list.push_back(*app);
  }

  const parts::config::AgentConfig config(settings.config_path);
  const std::string device_name = config.get_device_name().value_or("Tarquen");

  try {
    co_return compact(nlohmann::json{{"apps", {{"deviceName", device_name}, {"list", std::move(list)}}}});
  } catch (const nlohmann::json::exception& e) {
    co_return make_error(fmt::format("Failed to serialize app info: {}", e.what()));
  }
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (extension == "js") return "application/javascript";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "html") return "text/html";
  if (extension == "json") return "application/json";
  return "application/octet-stream";
}

const EmbeddedFile* find_build_dir_file(std::string_view path) {
  if (path.starts_with('/')) return nullptr;
  std::string normal;
  bool first = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return nullptr;
      continue;
    }
    if (!normal.empty()) normal += '/';
    normal += part;
    first = false;
  }
  const auto files = build_dir_files();
  auto found =
      std::lower_bound(files.begin(), files.end(), normal,
                       [](const EmbeddedFile& file, const std::string& key) { return file.path < key; });
  if (found == files.end() || found->path != normal) return nullptr;
  return &*found;
}

net::awaitable<HttpResponse> WebServer::handle_request(HttpRequest request,
                                                       SharedConnectionMode connection_mode,
                                                       WebServerSettings settings) {
  try {
    const std::string path = request_path(request.target);
    if (path == "/state") {
      auto guard = co_await connection_mode->lock();
      const bool online = *guard == ConnectionMode::Online;
      guard.unlock();
      co_return text_response(200, compact(nlohmann::json{{"state", online ? "online" : "offline"}}));
    }
    if (path == "/apps") {
      auto document = co_await get_visible_apps_json(std::move(settings));
      if (!document) {
        log::error(kLogTarget, "{}", document.error_message());
        co_return text_response(500, "Failed to fetch app info");
      }
      co_return HttpResponse{200, "application/json", std::move(*document)};
    }
    if (path == "/") {
      const EmbeddedFile* index = find_build_dir_file("index.html");
      if (index == nullptr) {
        log::error(kLogTarget, "Error reading index.html");
        co_return text_response(500, "Internal Server Error");
      }
      co_return text_response(200, platform::to_utf8_lossy(index->bytes));
    }
    const std::string_view relative =
        std::string_view(path).starts_with('/') ? std::string_view(path).substr(1) : std::string_view(path);
    if (const EmbeddedFile* file = find_build_dir_file(relative)) {
      co_return HttpResponse{200, std::string(content_type_for(path)), std::string(file->bytes)};
    }
    log::error(kLogTarget, "File not found: {}", path);
    co_return text_response(404, "Not Found");
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Request for {} failed: {}", request.target, e.what());
  }
  co_return text_response(500, "Internal Server Error");
}

net::awaitable<HttpResponse> WebServer::handle_request(HttpRequest request,
                                                       SharedConnectionMode connection_mode) {
  // A named value, not a default argument: GCC 12 destroys a temporary argument of a coroutine twice.
  WebServerSettings defaults;
  return handle_request(std::move(request), std::move(connection_mode), std::move(defaults));
}

namespace {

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
  // While idle, when the answer went out. Otherwise the date of the request on its way: when it began
  // (the handshake, or the last byte received before the accept, for the first; the first byte for the
  // others), less the time the connection's earlier requests took to arrive. So bytes that keep coming
  // never move it, and a peer that sends request after request, each quicker than the eviction time,
  // gets no more time than one that sends one slow request.
  Clock::time_point since;
  Clock::duration arriving{};  // the time the connection's answered requests took to arrive, together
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
  // that waits may be one to close for a new client, so the accept loop looks again.
  void start_waiting(Connection& connection, bool after_answer, bool received, bool head) {
    const std::lock_guard lock(mutex);
    if (after_answer) {
      connection.idle = !received;
      connection.since = Clock::now() - (received ? connection.arriving : Clock::duration{});
    }
    connection.waiting = true;
    connection.head = head;
    wake_accept_loop();
  }

  // Bytes of the request arrived, the last of them at `last_byte`.
  void heard(Connection& connection, Clock::time_point last_byte, bool head) {
    const std::lock_guard lock(mutex);
    if (connection.idle) {
      connection.idle = false;
      connection.since = std::max(connection.since, last_byte) - connection.arriving;
    }
    connection.head = head;
  }

  // The request has arrived whole (or the connection ends): it is answered from now on.
  void stop_waiting(Connection& connection) {
    const std::lock_guard lock(mutex);
    if (!connection.idle) connection.arriving = Clock::now() - connection.since;
    connection.waiting = false;
    connection.idle = false;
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

  // The connection to close for a new client, with the mutex held: one whose request has been on its way
  // for the eviction time (one that has not sent a whole head before one that waits for a body, then the
  // oldest), else the one idle longest between requests. A connection being answered is never one.
  // None when no connection qualifies; `deadline` then says when the first of those waiting now will.
  std::vector<std::shared_ptr<Connection>>::iterator eviction_candidate(Clock::time_point now,
                                                                        Clock::time_point& deadline) {
    auto best = connections.end();
    const auto rank = [](const Connection& connection) {
      return std::tuple(connection.idle, connection.head, connection.since);
    };
    deadline = now + settings.evict_idle_after;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      const Connection& connection = **it;
      if (!connection.waiting) continue;
      if (!connection.idle) {
        const auto due = connection.since + settings.evict_idle_after;
        if (due > now) {
          deadline = std::min(deadline, due);
          continue;
        }
      }
      if (best == connections.end() || rank(connection) < rank(**best)) best = it;
    }
    return best;
  }

  // Returns once the client waiting in the listen queue can have a place. At the cap that is when a
  // connection ends, or when one is idle between requests or has had a request on its way for
  // `evict_idle_after`: it is then closed on its strand. A connection whose request is being answered, or
  // began a moment ago, keeps its place, so a burst of clients waits in the listen queue instead of
  // pushing out the requests on their way; whatever the holders of every place send, one of them is
  // closed within the eviction time. Runs on `accept_strand`, and only while a client waits to be
  // accepted: nobody loses a place that nobody asked for.
  net::awaitable<void> make_room() {
    for (;;) {
      std::shared_ptr<Connection> victim;
      Clock::time_point deadline;
      {
        const std::lock_guard lock(mutex);
        waiting_for_room = false;
        if (open.load() < settings.max_connections) co_return;
        auto candidate = eviction_candidate(Clock::now(), deadline);
        if (candidate != connections.end()) {
          victim = std::move(*candidate);
          connections.erase(candidate);
          victim->evicted = true;
          open.fetch_sub(1);
        }
        waiting_for_room = !victim;
      }
      if (victim) {
        net::post(victim->stream.get_executor(), [victim] { victim->stream.close(); });
        co_return;
      }
      // A connection that starts waiting (idle, perhaps) from now on wakes this loop, and the date of a
      // request on its way never moves, so waking at `deadline` (or when a connection ends) misses no
      // chance to make room.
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
    impl->start_waiting(*connection, after_answer, reader.started(), reader.head_complete());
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
      auto refused = to_beast(text_response(refusal.status, refusal.body), 11, false);
      (void)co_await http::async_write(stream, refused, kNoThrow);
      break;
    }
    if (state != RequestReader::State::Complete) break;
    const ParsedRequest& request = reader.request();
    const bool keep_alive = request.keep_alive;
    // A named request, not a braced temporary: GCC 12 destroys a braced temporary argument of a coroutine
    // twice.
    HttpRequest incoming{request.method, request.target};
    auto response = co_await WebServer::handle_request(std::move(incoming), impl->connection_mode, settings);
    auto message = to_beast(response, request.version, keep_alive, request.head);
    stream.expires_after(settings.idle_timeout);
    auto [write_error, written] = co_await http::async_write(stream, message, kNoThrow);
    (void)written;
    if (write_error || !keep_alive) break;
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
  ConnectionCounts counts{impl_->connections.size(), 0, 0};
  for (const auto& connection : impl_->connections) {
    if (connection->waiting) ++counts.waiting;
    if (connection->waiting && connection->head) ++counts.waiting_with_head;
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
