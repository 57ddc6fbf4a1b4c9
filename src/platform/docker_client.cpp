#include "platform/docker_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/log.hpp"

namespace tarquen::platform::docker {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = net::local::stream_protocol;
using boost::system::error_code;

constexpr std::string_view kTarget = log::kDockerClientTarget;
constexpr std::size_t kReadChunk = 16 * 1024;

// Lower case ASCII.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// Path segments: only unreserved characters stay, so a name can never add a segment or a query.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

DockerError io_error(std::string_view what, const error_code& ec) {
  return DockerError::io(fmt::format("{}: {}", what, ec.message()));
}

// The engine's error bodies are {"message": "..."}; anything else is shown as it came.
std::string server_message(std::string_view body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    const auto it = parsed.find("message");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  std::string text(body);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool is_success(unsigned status) { return (status >= 200 && status < 300) || status == 304; }

struct Request {
  http::verb verb = http::verb::get;
  std::string target;
  std::optional<std::string> json_body;
  std::optional<std::string> registry_auth;
};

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

net::awaitable<DockerResult<local::socket>> open_and_send(const std::string& path, const Request& spec) {
  local::socket socket(co_await net::this_coro::executor);
  error_code ec;
  co_await socket.async_connect(local::endpoint(path), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error(fmt::format("Failed to connect to the Docker socket {}", path), ec);
  auto req = make_request(spec);
  co_await http::async_write(socket, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error("Failed to write the Docker request", ec);
  log::trace(kTarget, "{} {}", std::string(http::to_string(spec.verb)), spec.target);
  co_return std::move(socket);
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

net::awaitable<DockerResult<Reply>> round_trip(const std::string& path, const Request& spec) {
  auto socket = co_await open_and_send(path, spec);
  if (!socket) co_return socket.error();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  error_code ec;
  co_await http::async_read(*socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error("Failed to read the Docker response", ec);
  auto& res = parser.get();
  co_return Reply{res.result_int(), std::move(res.body())};
}

net::awaitable<DockerResult<void>> expect_success(DockerResult<Reply> reply) {
  if (!reply) co_return reply.error();
  if (!is_success(reply->status)) {
    co_return DockerError::server(static_cast<std::uint16_t>(reply->status), server_message(reply->body));
  }
  co_return DockerResult<void>{};
}

DockerResult<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return DockerError::json(e.what());
  }
}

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

std::string ApiVersion::to_string() const { return fmt::format("{}.{}", major, minor); }

std::optional<ApiVersion> ApiVersion::parse(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  ApiVersion version;
  const auto major_text = text.substr(0, dot);
  const auto minor_text = text.substr(dot + 1);
  auto [p1, e1] = std::from_chars(major_text.data(), major_text.data() + major_text.size(), version.major);
  if (e1 != std::errc{} || p1 != major_text.data() + major_text.size()) return std::nullopt;
  auto [p2, e2] = std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), version.minor);
  if (e2 != std::errc{} || p2 != minor_text.data() + minor_text.size()) return std::nullopt;
  return version;
}

std::string DockerError::to_string() const {
  switch (kind) {
    case Kind::Server: return fmt::format("Docker responded with status code {}: {}", status, message);
    case Kind::Stream: return fmt::format("Docker stream error: {}", message);
    case Kind::Io: return fmt::format("Docker I/O error: {}", message);
    case Kind::Json: return fmt::format("Docker JSON error: {}", message);
  }
  return message;
}

std::string DockerError::debug() const {
  const nlohmann::json quoted = message;
  const std::string text = quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  switch (kind) {
    case Kind::Server: return fmt::format("DockerServerError {{ status_code: {}, message: {} }}", status, text);
    case Kind::Stream: return fmt::format("DockerStreamError {{ error: {} }}", text);
    case Kind::Io: return fmt::format("IOError {{ err: {} }}", text);
    case Kind::Json: return fmt::format("JsonDataError {{ message: {} }}", text);
  }
  return text;
}

std::string encode_registry_auth(const DockerCredentials& credentials) {
  nlohmann::json object = nlohmann::json::object();  // keys sorted by byte
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
  };
  put("username", credentials.username);
  put("password", credentials.password);
  put("auth", credentials.auth);
  put("email", credentials.email);
  put("serveraddress", credentials.serveraddress);
  put("identitytoken", credentials.identitytoken);
  put("registrytoken", credentials.registrytoken);
  return base64::encode_url_safe(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- streams ----

struct BodyReader {
  local::socket socket;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::string pending;

  explicit BodyReader(local::socket s) : socket(std::move(s)) { parser.body_limit(boost::none); }

  // Appends what arrives to `pending`; false once the body has ended.
  net::awaitable<DockerResult<bool>> read_more() {
    while (!parser.is_done()) {
      std::array<char, kReadChunk> chunk;
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      error_code ec;
      co_await http::async_read_some(socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return io_error("Failed to read the Docker response", ec);
      const std::size_t n = chunk.size() - parser.get().body().size;
      if (n > 0) {
        pending.append(chunk.data(), n);
        co_return true;
      }
    }
    co_return false;
  }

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
net::awaitable<DockerResult<std::unique_ptr<BodyReader>>> open_stream(const std::string& path, const Request& spec) {
  auto socket = co_await open_and_send(path, spec);
  if (!socket) co_return socket.error();
  auto reader = std::make_unique<BodyReader>(std::move(*socket));
  error_code ec;
  co_await http::async_read_header(reader->socket, reader->buffer, reader->parser,
                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return io_error("Failed to read the Docker response", ec);
  const unsigned status = reader->parser.get().result_int();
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

net::awaitable<DockerResult<std::optional<LogOutput>>> LogStream::next() {
  auto& reader = *impl_->reader;
  if (impl_->raw) {
    if (reader.pending.empty()) {
      auto more = co_await reader.read_more();
      if (!more) co_return more.error();
      if (!*more) co_return std::optional<LogOutput>{};
    }
    LogOutput out{LogOutput::Kind::Console, std::move(reader.pending)};
    reader.pending.clear();
    co_return std::optional<LogOutput>{std::move(out)};
  }
  // Multiplexed frames: one byte stream kind, three zero bytes, a big-endian 32-bit length, the payload.
  constexpr std::size_t kHeader = 8;
  std::size_t need = kHeader;
  for (;;) {
    if (reader.pending.size() >= kHeader) {
      const auto* h = reinterpret_cast<const unsigned char*>(reader.pending.data());
      const std::size_t length = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                                 (std::size_t{h[6]} << 8) | std::size_t{h[7]};
      need = kHeader + length;
      if (reader.pending.size() >= need) {
        LogOutput out;
        switch (h[0]) {
          case 0: out.kind = LogOutput::Kind::StdIn; break;
          case 1: out.kind = LogOutput::Kind::StdOut; break;
          case 2: out.kind = LogOutput::Kind::StdErr; break;
          default:
            co_return DockerError::io(fmt::format("Docker log frame has an unknown stream kind {}", h[0]));
        }
        out.bytes = reader.pending.substr(kHeader, length);
        reader.pending.erase(0, need);
        co_return std::optional<LogOutput>{std::move(out)};
      }
    }
    auto more = co_await reader.read_more();
    if (!more) co_return more.error();
    if (!*more) {
      if (reader.pending.empty()) co_return std::optional<LogOutput>{};
      co_return DockerError::io("Docker log stream ended inside a frame");
    }
  }
}

struct ProgressStream::Impl {
  std::unique_ptr<BodyReader> reader;
  bool ended = false;
};

ProgressStream::ProgressStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProgressStream::ProgressStream(ProgressStream&&) noexcept = default;
ProgressStream& ProgressStream::operator=(ProgressStream&&) noexcept = default;
ProgressStream::~ProgressStream() = default;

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

net::awaitable<DockerResult<ApiVersion>> DockerClient::api_version() {
  {
    std::lock_guard lock(version_mutex_);
    if (version_) co_return *version_;
  }
  // Unversioned path: the engine answers in its own default version, whatever it is.
  const Request request{http::verb::get, "/version", {}, {}};
  auto reply = co_await round_trip(socket_path_, request);
  if (!reply) co_return reply.error();
  if (!is_success(reply->status)) {
    co_return DockerError::server(static_cast<std::uint16_t>(reply->status), server_message(reply->body));
  }
  auto body = parse_json(reply->body);
  if (!body) co_return body.error();
  std::optional<ApiVersion> engine;
  if (body->is_object()) {
    const auto it = body->find("ApiVersion");
    if (it != body->end() && it->is_string()) engine = ApiVersion::parse(it->get<std::string>());
  }
  if (!engine) co_return DockerError::json("Docker /version did not give a usable ApiVersion");
  const ApiVersion chosen = std::min(*engine, kClientApiVersion);
  log::debug(kTarget, "engine API {}, speaking {}", engine->to_string(), chosen.to_string());
  std::lock_guard lock(version_mutex_);
  if (!version_) version_ = chosen;
  co_return *version_;
}

net::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_containers(bool all) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target = fmt::format("/v{}/containers/json?all={}", version->to_string(), bool_text(all));
  const Request request{http::verb::get, target, {}, {}};
  auto reply = co_await round_trip(socket_path_, request);
  if (!reply) co_return reply.error();
  if (!is_success(reply->status)) {
    co_return DockerError::server(static_cast<std::uint16_t>(reply->status), server_message(reply->body));
  }
  auto body = parse_json(reply->body);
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
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target =
      fmt::format("/v{}/containers/{}/json", version->to_string(), encode_path_segment(name));
  const Request request{http::verb::get, target, {}, {}};
  auto reply = co_await round_trip(socket_path_, request);
  if (!reply) co_return reply.error();
  if (!is_success(reply->status)) {
    co_return DockerError::server(static_cast<std::uint16_t>(reply->status), server_message(reply->body));
  }
  co_return parse_json(reply->body);
}

net::awaitable<DockerResult<std::string>> DockerClient::create_container(std::string name, nlohmann::json config) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target =
      fmt::format("/v{}/containers/create?name={}", version->to_string(), form_urlencode(name));
  Request request{http::verb::post, target,
                  config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  auto reply = co_await round_trip(socket_path_, request);
  if (!reply) co_return reply.error();
  if (!is_success(reply->status)) {
    co_return DockerError::server(static_cast<std::uint16_t>(reply->status), server_message(reply->body));
  }
  auto body = parse_json(reply->body);
  if (!body) co_return body.error();
  if (!body->is_object() || !body->contains("Id") || !(*body)["Id"].is_string()) {
    co_return DockerError::json("container create reply has no Id");
  }
  co_return (*body)["Id"].get<std::string>();
}

net::awaitable<DockerResult<void>> DockerClient::start_container(std::string name) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target =
      fmt::format("/v{}/containers/{}/start", version->to_string(), encode_path_segment(name));
  const Request request{http::verb::post, target, {}, {}};
  auto reply = co_await round_trip(socket_path_, request);
  co_return co_await expect_success(std::move(reply));
}

net::awaitable<DockerResult<void>> DockerClient::stop_container(std::string name) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target =
      fmt::format("/v{}/containers/{}/stop", version->to_string(), encode_path_segment(name));
  const Request request{http::verb::post, target, {}, {}};
  auto reply = co_await round_trip(socket_path_, request);
  co_return co_await expect_success(std::move(reply));
}

net::awaitable<DockerResult<void>> DockerClient::remove_container(std::string name, RemoveContainerOptions options) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target =
      fmt::format("/v{}/containers/{}?v={}&force={}&link={}", version->to_string(), encode_path_segment(name),
                  bool_text(options.v), bool_text(options.force), bool_text(options.link));
  const Request request{http::verb::delete_, target, {}, {}};
  auto reply = co_await round_trip(socket_path_, request);
  co_return co_await expect_success(std::move(reply));
}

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
    const auto& config = (*inspected)["Config"];
    tty = config.is_object() && config.contains("Tty") && config["Tty"].is_boolean() && config["Tty"].get<bool>();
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
  if (tty) {
    impl->raw = *tty;
  } else {
    const auto content_type = lower((*reader)->parser.get()[http::field::content_type]);
    impl->raw = content_type.find("multiplexed-stream") == std::string::npos;
  }
  impl->reader = std::move(*reader);
  co_return LogStream(std::move(impl));
}

net::awaitable<DockerResult<ProgressStream>> DockerClient::create_image(std::string from_image,
                                                                        std::optional<DockerCredentials> credentials) {
  auto version = co_await api_version();
  if (!version) co_return version.error();
  const std::string target =
      fmt::format("/v{}/images/create?fromImage={}", version->to_string(), form_urlencode(from_image));
  Request request{http::verb::post, target, {}, {}};
  if (credentials) request.registry_auth = encode_registry_auth(*credentials);
  auto reader = co_await open_stream(socket_path_, request);
  if (!reader) co_return reader.error();
  auto impl = std::make_unique<ProgressStream::Impl>();
  impl->reader = std::move(*reader);
  co_return ProgressStream(std::move(impl));
}

net::awaitable<DockerResult<void>> DockerClient::create_image_to_end(std::string from_image,
                                                                     std::optional<DockerCredentials> credentials) {
  auto stream = co_await create_image(std::move(from_image), std::move(credentials));
  if (!stream) co_return stream.error();
  for (;;) {
    auto entry = co_await stream->next();
    if (!entry) co_return entry.error();
    if (!*entry) co_return DockerResult<void>{};
  }
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace tarquen::platform::docker
