#pragma once
// Docker Engine API client over the engine's Unix socket. Beast stays inside docker_client.cpp; this
// header is all the rest of the agent sees.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tarquen::platform::docker {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/docker.sock";

struct ApiVersion {
  unsigned major = 0;
  unsigned minor = 0;

  friend auto operator<=>(const ApiVersion&, const ApiVersion&) = default;
  // "1.41"
  std::string to_string() const;
  // Accepts "<major>.<minor>" in decimal and nothing else.
  static std::optional<ApiVersion> parse(std::string_view text);
};

// The newest API version the agent is written against. Engines refuse clients newer than themselves, so
// the version actually spoken is the lower of this and the engine's own.
inline constexpr ApiVersion kClientApiVersion{1, 53};

struct DockerError {
  enum class Kind {
    Server,  // the engine answered with an HTTP error status
    Stream,  // an entry of a progress stream carried an error
    Io,      // connect, write or read failed, or the answer was not HTTP as expected
    Json,    // a body was not the JSON we expected
  };
  Kind kind = Kind::Io;
  std::uint16_t status = 0;  // Server only
  std::string message;

  static DockerError server(std::uint16_t status, std::string message) {
    return {Kind::Server, status, std::move(message)};
  }
  static DockerError stream(std::string message) { return {Kind::Stream, 0, std::move(message)}; }
  static DockerError io(std::string message) { return {Kind::Io, 0, std::move(message)}; }
  static DockerError json(std::string message) { return {Kind::Json, 0, std::move(message)}; }

  // The text shown where a log line prints the error.
  std::string to_string() const;
  // The diagnostic rendering: the kind and every field.
  std::string debug() const;
};

template <class T>
class [[nodiscard]] DockerResult {
 public:
  DockerResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  DockerResult(DockerError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const DockerError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DockerError> state_;
};

template <>
class [[nodiscard]] DockerResult<void> {
 public:
  DockerResult() = default;
  DockerResult(DockerError error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const DockerError& error() const { return *error_; }

 private:
  std::optional<DockerError> error_;
};

// The engine's authentication configuration (the "X-Registry-Auth" object). Absent fields are left out.
struct DockerCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;
  std::optional<std::string> identitytoken;
  std::optional<std::string> registrytoken;

  friend bool operator==(const DockerCredentials&, const DockerCredentials&) = default;
};

// URL-safe padded Base64 of the compact JSON object of the present fields, keys in byte order.
std::string encode_registry_auth(const DockerCredentials& credentials);

// The application/x-www-form-urlencoded byte serializer of the WHATWG URL standard: letters, digits and
// "*-._" stay, a space becomes "+", every other byte "%XX" in upper case.
std::string form_urlencode(std::string_view text);

// One entry of the container list. Every field the engine may leave out is optional.
struct ContainerSummary {
  std::string id;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> image;
  std::optional<std::int64_t> created;
  std::optional<std::string> state;
  std::optional<std::string> status;
  std::map<std::string, std::string> labels;
};

struct RemoveContainerOptions {
  bool force = false;
  bool v = false;
  bool link = false;
};

struct LogsOptions {
  bool follow = false;
  bool stdout_stream = true;
  bool stderr_stream = true;
  bool timestamps = false;
  std::int64_t since = 0;  // seconds since the epoch; 0 means from the start
  // Last lines only; none means all. Kept trivially destructible on purpose: GCC 12 destroys a braced
  // temporary argument of a coroutine twice when it owns memory.
  std::optional<std::uint32_t> tail;
};

struct LogOutput {
  enum class Kind { StdIn, StdOut, StdErr, Console };
  Kind kind = Kind::StdOut;
  std::string bytes;

  friend bool operator==(const LogOutput&, const LogOutput&) = default;
};

// A response body read as it arrives: the log frames of a container, or the JSON entries of a progress
// stream. Destroying it closes the connection.
class LogStream {
 public:
  struct Impl;
  explicit LogStream(std::unique_ptr<Impl> impl);
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;
  ~LogStream();

  // The next frame; nullopt at the end of the stream. A TTY container's raw stream comes as Console
  // entries, one per read, since it has no frames.
  boost::asio::awaitable<DockerResult<std::optional<LogOutput>>> next();

 private:
  std::unique_ptr<Impl> impl_;
};

class ProgressStream {
 public:
  struct Impl;
  explicit ProgressStream(std::unique_ptr<Impl> impl);
  ProgressStream(ProgressStream&&) noexcept;
  ProgressStream& operator=(ProgressStream&&) noexcept;
  ~ProgressStream();

  // The next progress entry; nullopt at the end. An entry with an "error" text ends the stream with a
  // Stream error carrying that text.
  boost::asio::awaitable<DockerResult<std::optional<nlohmann::json>>> next();

 private:
  std::unique_ptr<Impl> impl_;
};

// One client per socket. Each call opens its own connection, so calls may run concurrently from any
// thread; only the negotiated API version is shared.
class DockerClient {
 public:
  // Connections are made on the executor of the calling coroutine.
  explicit DockerClient(std::string socket_path = std::string(kDefaultSocketPath));

  const std::string& socket_path() const { return socket_path_; }

  // The version used in request paths: the lower of kClientApiVersion and the engine's, asked once.
  boost::asio::awaitable<DockerResult<ApiVersion>> api_version();

  boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(bool all);
  boost::asio::awaitable<DockerResult<nlohmann::json>> inspect_container(std::string name);
  // `config` is the engine's container configuration object; yields the new container's id.
  boost::asio::awaitable<DockerResult<std::string>> create_container(std::string name, nlohmann::json config);
  // An already running container counts as started, an already stopped one as stopped (status 304).
  boost::asio::awaitable<DockerResult<void>> start_container(std::string name);
  boost::asio::awaitable<DockerResult<void>> stop_container(std::string name);
  boost::asio::awaitable<DockerResult<void>> remove_container(std::string name, RemoveContainerOptions options);
  boost::asio::awaitable<DockerResult<LogStream>> logs(std::string name, LogsOptions options);
  boost::asio::awaitable<DockerResult<ProgressStream>> create_image(
      std::string from_image, std::optional<DockerCredentials> credentials);
  // create_image read to its end.
  boost::asio::awaitable<DockerResult<void>> create_image_to_end(std::string from_image,
                                                                 std::optional<DockerCredentials> credentials);

 private:
  std::string socket_path_;
  std::mutex version_mutex_;
  std::optional<ApiVersion> version_;
};

}  // namespace tarquen::platform::docker
