/*
 * Talks to the Docker engine over its Unix socket in HTTP/1.1, opening a new connection for every
 * request. Each call first settles the API version once per client, caching it in version_, then
 * prefixes "/v<version>" to its path. Plain calls read the whole reply through round_trip, and a
 * non-success status becomes a Server error carrying the engine's message. Streaming calls (logs
 * and image pulls) read only the response head in open_stream and hand a BodyReader to LogStream
 * or ProgressStream, which pull body bytes into `pending` and cut them into log frames or JSON
 * lines. The registry-auth pull writes a prebuilt request instead and reads until the engine
 * closes the connection.
 */
#include "platform/docker_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/base64.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace tarquen::platform::docker {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = net::local::stream_protocol;
using boost::system::error_code;

constexpr std::string_view kTarget = log::kDockerClientTarget;
// Size of BodyReader::chunk, which caps the body bytes a single read can deliver.
constexpr std::size_t kReadChunk = 16 * 1024;

// Path segments: only unreserved characters stay, so a name can never add a segment or a query.
std::string encode_path_segment(std::string_view text) { return uri_encode(text, false); }

// Query flags are sent as the words "true" and "false".
const char* bool_text(bool value) { return value ? "true" : "false"; }

// Keeps the error code and prefixes its message with what was being attempted.
DockerError io_error(std::string_view what, const error_code& ec) {
  return DockerError::io(std::error_code(ec), fmt::format("{}: {}", what, ec.message()));
}

// The engine's error bodies are {"message": "..."}; anything else is shown as it came.
std::string server_message(std::string_view body) {
  // A body that does not parse, or has no string "message", falls through to the raw text with its
  // trailing line breaks removed.
  const auto parsed = json::parse_json(body);
  if (parsed && parsed->is_object()) {
    const auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  std::string text(body);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// 304 counts as success alongside 2xx, so round_trip returns the body instead of a Server error;
// open_stream has its own check that accepts only 2xx.
bool is_success(unsigned status) { return (status >= 200 && status < 300) || status == 304; }

// registry_auth, when set, is sent as the X-Registry-Auth header.
struct Request {
  http::verb verb = http::verb::get;
  std::string target;
  std::optional<std::string> json_body;
  std::optional<std::string> registry_auth;
};

// HTTP/1.1 requires a Host header even over a Unix socket, so a fixed name is sent.
// prepare_payload sets the body length from whatever body is present.
http::request<http::string_body> make_request(const Request& spec) {
  http::request<http::string_body> req{spec.verb, spec.target, 11};
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "tarquen-agent");
  if (spec.registry_auth) req.set("X-Registry-Auth", *spec.registry_auth);
  if (spec.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *spec.json_body;
  }
  req.prepare_payload();
  return req;
}

// Every request gets a new connection from here; none is reused afterwards.
net::awaitable<DockerResult<local::socket>> connect(const std::string& path) {
  local::socket socket(co_await net::this_coro::executor);
  error_code ec;
  co_await socket.async_connect(local::endpoint(path), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error(fmt::format("Failed to connect to the Docker socket {}", path), ec);
  co_return std::move(socket);
}

net::awaitable<DockerResult<local::socket>> open_and_send(const std::string& path, const Request& spec) {
  auto socket = co_await connect(path);
  if (!socket) co_return socket.error();
  auto req = make_request(spec);
  error_code ec;
  co_await http::async_write(*socket, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error("Failed to write the Docker request", ec);
  log::trace(kTarget, "{} {}", std::string(http::to_string(spec.verb)), spec.target);
  co_return std::move(*socket);
}

// One request, its whole answer; an error status becomes a Server error. Yields the body.
net::awaitable<DockerResult<std::string>> round_trip(const std::string& path, const Request& spec) {
  auto socket = co_await open_and_send(path, spec);
  if (!socket) co_return socket.error();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default body limit so that large replies, such as long container lists, are not
  // cut off with an error.
  parser.body_limit(boost::none);
  error_code ec;
  co_await http::async_read(*socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error("Failed to read the Docker response", ec);
  auto& res = parser.get();
  if (!is_success(res.result_int())) {
    co_return DockerError::server(static_cast<std::uint16_t>(res.result_int()), server_message(res.body()));
  }
  co_return std::move(res.body());
}

// Writes `request` as it is, then reads until the engine closes the connection.
net::awaitable<DockerResult<std::string>> raw_exchange(const std::string& path, const std::string& request) {
  auto socket = co_await connect(path);
  if (!socket) co_return socket.error();
  error_code ec;
  co_await net::async_write(*socket, net::buffer(request), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error("Failed to write the Docker request", ec);
  log::trace(kTarget, "{}", request.substr(0, request.find("\r\n")));
  std::string answer;
  co_await net::async_read(*socket, net::dynamic_buffer(answer), net::redirect_error(net::use_awaitable, ec));
  // End of file is how this exchange ends, so it is not an error; the answer is everything
  // received before it.
  if (ec && ec != net::error::eof) co_return io_error("Failed to read the Docker response", ec);
  co_return answer;
}

DockerResult<nlohmann::json> parse_json(std::string_view text) {
  auto parsed = json::parse_json(text);
  if (!parsed) return DockerError::json(parsed.error_message());
  return std::move(*parsed);
}

// A missing or null member yields an empty optional. A member of the wrong type becomes a JSON
// error naming the key, instead of the exception escaping.
template <class T>
DockerResult<std::optional<T>> optional_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  try {
    return std::optional<T>{it->get<T>()};
  } catch (const nlohmann::json::exception& e) {
    return DockerError::json(fmt::format("container list member {}: {}", key, e.what()));
  }
}

// A missing Id becomes an empty string and missing Labels an empty map; the other members stay
// optional.
DockerResult<ContainerSummary> read_summary(const nlohmann::json& entry) {
  if (!entry.is_object()) return DockerError::json("container list entry is not an object");
  ContainerSummary summary;
  auto id = optional_member<std::string>(entry, "Id");
  if (!id) return id.error();
  summary.id = id->value_or("");
  auto names = optional_member<std::vector<std::string>>(entry, "Names");
  if (!names) return names.error();
  summary.names = std::move(*names);
  auto image = optional_member<std::string>(entry, "Image");
  if (!image) return image.error();
  summary.image = std::move(*image);
  auto created = optional_member<std::int64_t>(entry, "Created");
  if (!created) return created.error();
  summary.created = *created;
  auto state = optional_member<std::string>(entry, "State");
  if (!state) return state.error();
  summary.state = std::move(*state);
  auto status = optional_member<std::string>(entry, "Status");
  if (!status) return status.error();
  summary.status = std::move(*status);
  auto labels = optional_member<std::map<std::string, std::string>>(entry, "Labels");
  if (!labels) return labels.error();
  summary.labels = labels->value_or(std::map<std::string, std::string>{});
  return summary;
}

}  // namespace

// ---- streams ----

struct BodyReader {
  local::socket socket;
  beast::flat_buffer buffer;
  // With buffer_body the parser writes body bytes into the caller's data pointer and decrements
  // size by each byte it writes.
  http::response_parser<http::buffer_body> parser;
  std::string pending;
  // Where the parser puts body bytes; a member rather than a local, so the reading coroutines' frames
  // stay small. One read at a time uses it.
  std::array<char, kReadChunk> chunk;

  // No body limit, because a followed log stream can run without end.
  explicit BodyReader(local::socket s) : socket(std::move(s)) { parser.body_limit(boost::none); }

  // Appends what arrives to `pending`; false once the body has ended. With a deadline that passes first,
  // a timed_out error.
  //
  // Cancelling a read (the deadline, or the caller's own cancellation) is safe to go on from: the parser
  // consumes bytes only after the socket read has delivered them, and an aborted socket read delivers
  // none, so the parser, `buffer` and `pending` stay as they were. A read that completed in the same
  // instant as the deadline keeps its bytes.
  net::awaitable<DockerResult<bool>> read_more(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    // Each pass points the parser at the start of chunk again, so every byte counted below is new.
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      error_code ec;
      if (deadline) {
        // Bytes that are already there are taken without a wait: arming and cancelling a timer for each
        // read costs a thread wake-up or two, which is most of the cost of a busy stream. The socket is
        // non-blocking for this synchronous read only; asynchronous reads never block anyway.
        socket.non_blocking(true, ec);
        // Read errors from this synchronous attempt are sorted out below; would_block means
        // nothing is buffered yet.
        if (!ec) http::read_some(socket, buffer, parser, ec);
        // need_buffer only means chunk is full, and its bytes are counted below.
        if (ec == http::error::need_buffer) ec = {};
        if (!ec) {
          const std::size_t n = chunk.size() - parser.get().body().size;
          if (n > 0) {
            pending.append(chunk.data(), n);
            co_return true;
          }
          // Bytes were parsed without yielding body bytes, such as chunk framing, so read again.
          continue;
        }
        if (ec != net::error::would_block && ec != net::error::try_again) {
          co_return io_error("Failed to read the Docker response", ec);
        }
        ec = {};
        net::steady_timer timer(socket.get_executor(), *deadline);
        // wait_for_one cancels whichever operation is still pending once the first completes.
        auto [order, read_ec, read_bytes, timer_ec] =
            co_await net::experimental::make_parallel_group(
                http::async_read_some(socket, buffer, parser, net::deferred), timer.async_wait(net::deferred))
                .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
        (void)order;
        (void)read_bytes;
        ec = read_ec;
        // An aborted read with a timer that ended without error means the deadline came first. A
        // read that finished at the same moment reports success and its bytes are kept below.
        if (ec == net::error::operation_aborted && !timer_ec) {
          co_return DockerError::io(std::make_error_code(std::errc::timed_out),
                                    "Timed out waiting for the Docker response");
        }
      } else {
        co_await http::async_read_some(socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return io_error("Failed to read the Docker response", ec);
      const std::size_t n = chunk.size() - parser.get().body().size;
      if (n > 0) {
        pending.append(chunk.data(), n);
        co_return true;
      }
    }
    // The parser has seen the whole body, so there is nothing more to append.
    co_return false;
  }

  // Any bytes already in pending are part of the result, so nothing taken before is lost.
  net::awaitable<DockerResult<std::string>> read_to_end() {
    for (;;) {
      auto more = co_await read_more();
      if (!more) co_return more.error();
      if (!*more) break;
    }
    co_return std::move(pending);
  }
};

// Sends the request and reads the head; an error status reads the whole body into a Server error.
net::awaitable<DockerResult<std::unique_ptr<BodyReader>>> open_stream(const std::string& path,
                                                                      const Request& spec) {
  auto socket = co_await open_and_send(path, spec);
  if (!socket) co_return socket.error();
  auto reader = std::make_unique<BodyReader>(std::move(*socket));
  error_code ec;
  co_await http::async_read_header(reader->socket, reader->buffer, reader->parser,
                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error("Failed to read the Docker response", ec);
  const unsigned status = reader->parser.get().result_int();
  // Only 2xx continues as a stream; the error body is read in full to obtain the engine's message.
  if (status < 200 || status >= 300) {
    auto body = co_await reader->read_to_end();
    if (!body) co_return body.error();
    co_return DockerError::server(static_cast<std::uint16_t>(status), server_message(*body));
  }
  co_return std::move(reader);
}

struct LogStream::Impl {
  std::unique_ptr<BodyReader> reader;
  bool raw = false;
};

LogStream::LogStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;
LogStream::~LogStream() = default;

namespace {

// A frame is taken out of `pending` only once it is whole, and only in the step that returns it, so a
// call that gives up or is cancelled while it waits for bytes leaves every frame for the next call.
net::awaitable<DockerResult<std::optional<LogOutput>>> read_frame(
    LogStream::Impl& impl, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A raw stream has no framing: everything buffered goes out as one Console output, reading first
  // only when nothing is buffered.
  auto& reader = *impl.reader;
  if (impl.raw) {
    if (reader.pending.empty()) {
      auto more = co_await reader.read_more(deadline);
      if (!more) co_return more.error();
      if (!*more) co_return std::optional<LogOutput>{};
    }
    LogOutput out{LogOutput::Kind::Console, std::move(reader.pending)};
    // Clearing after the move leaves pending empty whatever the move left in it.
    reader.pending.clear();
    co_return std::optional<LogOutput>{std::move(out)};
  }
  // Multiplexed frames: one byte stream kind, three zero bytes, a big-endian 32-bit length, the payload.
  constexpr std::size_t kHeader = 8;
  std::size_t need = kHeader;
  for (;;) {
    if (reader.pending.size() >= kHeader) {
      const auto* h = reinterpret_cast<const unsigned char*>(reader.pending.data());
      // Example: header bytes 01 00 00 00 00 00 00 05 give a StdOut frame of length 5, so 13 bytes
      // must be buffered.
      const std::size_t length = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                                 (std::size_t{h[6]} << 8) | std::size_t{h[7]};
      need = kHeader + length;
      if (reader.pending.size() >= need) {
        LogOutput out;
        switch (h[0]) {
          case 0:
            out.kind = LogOutput::Kind::StdIn;
            break;
          case 1:
            out.kind = LogOutput::Kind::StdOut;
            break;
          case 2:
            out.kind = LogOutput::Kind::StdErr;
            break;
          default:
            // Returning here erases nothing, so the bad frame stays at the front of pending.
            co_return DockerError::io(fmt::format("Docker log frame has an unknown stream kind {}", h[0]));
        }
        out.bytes = reader.pending.substr(kHeader, length);
        reader.pending.erase(0, need);
        co_return std::optional<LogOutput>{std::move(out)};
      }
    }
    auto more = co_await reader.read_more(deadline);
    if (!more) co_return more.error();
    // A body that ends between frames is a normal end; one that ends partway through a frame is an
    // error.
    if (!*more) {
      if (reader.pending.empty()) co_return std::optional<LogOutput>{};
      co_return DockerError::io("Docker log stream ended inside a frame");
    }
  }
}

}  // namespace

// Waits as long as the stream takes; next_until stops at its deadline with the buffered frames
// kept.
net::awaitable<DockerResult<std::optional<LogOutput>>> LogStream::next() {
  return read_frame(*impl_, std::nullopt);
}

net::awaitable<DockerResult<std::optional<LogOutput>>> LogStream::next_until(
    std::chrono::steady_clock::time_point deadline) {
  return read_frame(*impl_, deadline);
}

// ended records that the body is finished, so the lines still buffered can be drained before the
// end is reported.
struct ProgressStream::Impl {
  std::unique_ptr<BodyReader> reader;
  bool ended = false;
};

ProgressStream::ProgressStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProgressStream::ProgressStream(ProgressStream&&) noexcept = default;
ProgressStream& ProgressStream::operator=(ProgressStream&&) noexcept = default;
ProgressStream::~ProgressStream() = default;

// Yields one JSON document per line. The last line may lack a newline, blank lines are skipped,
// and an object whose "error" member is a string becomes a Stream error.
net::awaitable<DockerResult<std::optional<nlohmann::json>>> ProgressStream::next() {
  auto& reader = *impl_->reader;
  for (;;) {
    std::string line;
    const auto newline = reader.pending.find('\n');
    if (newline != std::string::npos) {
      line = reader.pending.substr(0, newline);
      reader.pending.erase(0, newline + 1);
    } else if (impl_->ended) {
      if (reader.pending.empty()) co_return std::optional<nlohmann::json>{};
      line = std::move(reader.pending);
      reader.pending.clear();
    } else {
      auto more = co_await reader.read_more();
      if (!more) co_return more.error();
      if (!*more) impl_->ended = true;
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto entry = parse_json(line);
    if (!entry) co_return entry.error();
    if (entry->is_object()) {
      const auto it = entry->find("error");
      if (it != entry->end() && it->is_string()) co_return DockerError::stream(it->get<std::string>());
    }
    co_return std::optional<nlohmann::json>{std::move(*entry)};
  }
}

// ---- client ----

DockerClient::DockerClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}

// One client per socket path for the whole process, created on first use and kept from then on.
// The transparent comparator lets the string_view key be looked up without a copy.
std::shared_ptr<DockerClient> shared_client(std::string_view socket_path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<DockerClient>, std::less<>> clients;
  std::lock_guard lock(mutex);
  auto it = clients.find(socket_path);
  if (it == clients.end()) {
    it = clients.emplace(std::string(socket_path), std::make_shared<DockerClient>(std::string(socket_path)))
             .first;
  }
  return it->second;
}

// Concurrent first calls may each query the engine; the first to store its answer wins, and every
// caller returns that stored value.
net::awaitable<DockerResult<ApiVersion>> DockerClient::api_version() {
  {
    std::lock_guard lock(version_mutex_);
    if (version_) co_return *version_;
  }
  // Unversioned path: the engine answers in its own default version, whatever it is.
  const Request request{http::verb::get, "/version", {}, {}};
  auto reply = co_await round_trip(socket_path_, request);
  if (!reply) co_return reply.error();
  auto body = parse_json(*reply);
  if (!body) co_return body.error();
  std::optional<ApiVersion> engine;
  if (body->is_object()) {
    const auto it = body->find("ApiVersion");
    if (it != body->end() && it->is_string()) engine = ApiVersion::parse(it->get<std::string>());
  }
  if (!engine) co_return DockerError::json("Docker /version did not give a usable ApiVersion");
  // The lower of the engine's version and kClientApiVersion is spoken; an engine older than the
  // client is addressed at its own version.
  const ApiVersion chosen = std::min(*engine, kClientApiVersion);
  log::debug(kTarget, "engine API {}, speaking {}", engine->to_string(), chosen.to_string());
  std::lock_guard lock(version_mutex_);
  if (!version_) version_ = chosen;
  co_return *version_;
}

// path must start with "/". Example: "/containers/json" becomes "/v1.41/containers/json" when the
// chosen version is 1.41.
net::awaitable<DockerResult<std::string>> DockerClient::call(Method method, std::string path,
                                                             std::optional<std::string> json_body) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  Request request;
  switch (method) {
    case Method::Get:
      request.verb = http::verb::get;
      break;
    case Method::Post:
      request.verb = http::verb::post;
      break;
    case Method::Delete:
      request.verb = http::verb::delete_;
      break;
  }
  request.target = fmt::format("/v{}{}", version->to_string(), path);
  request.json_body = std::move(json_body);
  co_return co_await round_trip(socket_path_, request);
}

net::awaitable<DockerResult<nlohmann::json>> DockerClient::call_json(Method method, std::string path,
                                                                     std::optional<std::string> json_body) {
  auto body = co_await call(method, std::move(path), std::move(json_body));
  if (!body) co_return body.error();
  co_return parse_json(*body);
}

// Any malformed entry fails the whole list instead of being skipped.
net::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_containers(bool all) {
  auto body = co_await call_json(Method::Get, fmt::format("/containers/json?all={}", bool_text(all)));
  if (!body) co_return body.error();
  if (!body->is_array()) co_return DockerError::json("container list is not an array");
  std::vector<ContainerSummary> out;
  out.reserve(body->size());
  for (const auto& entry : *body) {
    auto summary = read_summary(entry);
    if (!summary) co_return summary.error();
    out.push_back(std::move(*summary));
  }
  co_return out;
}

net::awaitable<DockerResult<nlohmann::json>> DockerClient::inspect_container(std::string name) {
  co_return co_await call_json(Method::Get, fmt::format("/containers/{}/json", encode_path_segment(name)));
}

// The name goes into the query with form encoding. The body is dumped compactly, with invalid
// UTF-8 replaced rather than thrown on.
net::awaitable<DockerResult<std::string>> DockerClient::create_container(std::string name,
                                                                         nlohmann::json config) {
  auto body =
      co_await call_json(Method::Post, fmt::format("/containers/create?name={}", form_urlencode(name)),
                         config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!body) co_return body.error();
  // The create reply must be an object with a string Id, which is returned as the new container's
  // id.
  if (!body->is_object() || !body->contains("Id") || !(*body)["Id"].is_string()) {
    co_return DockerError::json("container create reply has no Id");
  }
  co_return (*body)["Id"].get<std::string>();
}

// Any success body is discarded; only the status matters.
net::awaitable<DockerResult<void>> DockerClient::start_container(std::string name) {
  auto body = co_await call(Method::Post, fmt::format("/containers/{}/start", encode_path_segment(name)));
  if (!body) co_return body.error();
  co_return DockerResult<void>{};
}

net::awaitable<DockerResult<void>> DockerClient::stop_container(std::string name) {
  auto body = co_await call(Method::Post, fmt::format("/containers/{}/stop", encode_path_segment(name)));
  if (!body) co_return body.error();
  co_return DockerResult<void>{};
}

net::awaitable<DockerResult<void>> DockerClient::remove_container(std::string name,
                                                                  RemoveContainerOptions options) {
  // Each removal option is sent explicitly as "true" or "false".
  auto body = co_await call(
      Method::Delete, fmt::format("/containers/{}?v={}&force={}&link={}", encode_path_segment(name),
                                  bool_text(options.v), bool_text(options.force), bool_text(options.link)));
  if (!body) co_return body.error();
  co_return DockerResult<void>{};
}
// The streaming request is built here rather than through call, since call reads the whole reply.
net::awaitable<DockerResult<LogStream>> DockerClient::logs(std::string name, LogsOptions options) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  // From API 1.42 the content type says whether the stream is framed; older engines call both kinds a
  // raw stream, so the container's own TTY setting has to decide.
  constexpr ApiVersion kTypedStreams{1, 42};
  std::optional<bool> tty;
  if (*version < kTypedStreams) {
    auto inspected = co_await inspect_container(name);
    if (!inspected) co_return inspected.error();
    // A missing or non-boolean Tty counts as false, so the stream is read as multiplexed frames.
    const auto& config = (*inspected)["Config"];
    tty = config.is_object() && config.contains("Tty") && config["Tty"].is_boolean() &&
          config["Tty"].get<bool>();
  }
  const std::string target = fmt::format(
      "/v{}/containers/{}/logs?follow={}&stdout={}&stderr={}&since={}&timestamps={}&tail={}",
      version->to_string(), encode_path_segment(name), bool_text(options.follow),
      bool_text(options.stdout_stream), bool_text(options.stderr_stream), options.since,
      bool_text(options.timestamps), options.tail ? std::to_string(*options.tail) : std::string("all"));
  const Request request{http::verb::get, target, {}, {}};
  auto reader = co_await open_stream(socket_path_, request);
  if (!reader) co_return reader.error();
  auto impl = std::make_unique<LogStream::Impl>();
  // tty is set only for engines older than 1.42. Newer engines are judged by a content type naming
  // "multiplexed-stream", compared in lower case.
  if (tty) {
    impl->raw = *tty;
  } else {
    const auto content_type = ascii_lower((*reader)->parser.get()[http::field::content_type]);
    impl->raw = content_type.find("multiplexed-stream") == std::string::npos;
  }
  impl->reader = std::move(*reader);
  co_return LogStream(std::move(impl));
}

net::awaitable<DockerResult<ProgressStream>> DockerClient::create_image(
    std::string from_image, std::optional<DockerCredentials> credentials) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target =
      fmt::format("/v{}/images/create?fromImage={}", version->to_string(), form_urlencode(from_image));
  Request request{http::verb::post, target, {}, {}};
  // Credentials travel in the X-Registry-Auth header, in the form encode_registry_auth produces.
  if (credentials) request.registry_auth = encode_registry_auth(*credentials);
  auto reader = co_await open_stream(socket_path_, request);
  if (!reader) co_return reader.error();
  auto impl = std::make_unique<ProgressStream::Impl>();
  impl->reader = std::move(*reader);
  co_return ProgressStream(std::move(impl));
}

// Drains the pull's progress lines and returns at the end of the stream, or at the first error,
// including an "error" line from the engine.
net::awaitable<DockerResult<void>> DockerClient::create_image_to_end(
    std::string from_image, std::optional<DockerCredentials> credentials) {
  auto stream = co_await create_image(std::move(from_image), std::move(credentials));
  if (!stream) co_return stream.error();
  for (;;) {
    auto entry = co_await stream->next();
    if (!entry) co_return entry.error();
    if (!*entry) co_return DockerResult<void>{};
  }
}

net::awaitable<DockerResult<WholeReply>> DockerClient::create_image_with_registry_auth(
    std::string from_image, std::string registry_auth) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  // This request is sent as written and the reply is read until the engine closes the connection,
  // then handed whole to read_whole_reply.
  auto answer =
      co_await raw_exchange(socket_path_, registry_auth_pull_request(from_image, registry_auth, *version));
  if (!answer) co_return answer.error();
  co_return read_whole_reply(*answer);
}

}  // namespace tarquen::platform::docker
