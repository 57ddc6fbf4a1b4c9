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
#include <system_error>
#include <utility>
#include <vector>

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/result.hpp"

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

// The kinds of Docker failure, as the codes of the "docker" error category.
enum class DockerErrc {
  Server = 1,  // the engine answered with an HTTP error status
  Stream,      // an entry of a progress stream carried an error
  Io,          // the answer was not HTTP as expected (failures the OS reports keep the OS's code instead)
  Json,        // a body was not the JSON we expected
};

const std::error_category& docker_category();
inline std::error_code make_error_code(DockerErrc value) {
  return {static_cast<int>(value), docker_category()};
}

struct DockerError {
  using Kind = DockerErrc;

  // A DockerErrc, or the operating system's code of a failed connect, write or read, so that callers
  // can tell a time-out (std::errc::timed_out) or a refused connection without reading the text.
  std::error_code code = make_error_code(DockerErrc::Io);
  std::uint16_t status = 0;  // the HTTP status of a Server error
  std::string message;

  static DockerError server(std::uint16_t status, std::string message) {
    return {make_error_code(DockerErrc::Server), status, std::move(message)};
  }
  static DockerError stream(std::string message) {
    return {make_error_code(DockerErrc::Stream), 0, std::move(message)};
  }
  static DockerError io(std::string message) {
    return {make_error_code(DockerErrc::Io), 0, std::move(message)};
  }
  static DockerError io(std::error_code code, std::string message) { return {code, 0, std::move(message)}; }
  static DockerError json(std::string message) {
    return {make_error_code(DockerErrc::Json), 0, std::move(message)};
  }

  // Server, Stream, Json, or Io for every I/O failure whatever its code.
  Kind kind() const;
  bool is_timeout() const { return code == std::errc::timed_out; }
  // The text shown where a log line prints the error.
  std::string to_string() const;
  // The diagnostic rendering: the kind and every field.
  std::string debug() const;
};

template <class T>
using DockerResult = Result<T, DockerError>;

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

// An answer read whole from a connection the engine closed: the status and the body, de-chunked.
struct WholeReply {
  std::uint16_t status = 0;
  std::string body;

  friend bool operator==(const WholeReply&, const WholeReply&) = default;
};

// The bytes of the hand-written image creation that carries registry credentials. Its form is fixed
// byte for byte, "Connection: close" included, so that the answer simply runs until the engine closes.
std::string registry_auth_pull_request(std::string_view from_image, std::string_view registry_auth,
                                       ApiVersion version);

// Reads a whole answer: the head up to the first blank line (status from the status line's second
// word; header names trimmed and compared without case, the last of a name winning) and the body after
// it, decoded when the transfer encoding says chunked. Malformed answers are Io errors with the texts
// "Docker returned an invalid HTTP response", "... invalid HTTP status" and those of
// decode_chunked_response.
DockerResult<WholeReply> read_whole_reply(std::string_view bytes);

// A chunked body: sizes in hex (extensions after ";" ignored), data, an optional line end after the
// data, up to the zero-size chunk; what follows that chunk is ignored.
DockerResult<std::string> decode_chunked_response(std::string_view body);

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
  // next(), giving up at `deadline` with an error whose code is std::errc::timed_out. Giving up, like a
  // cancelled call, loses nothing: bytes already read stay buffered and the next call goes on from them.
  boost::asio::awaitable<DockerResult<std::optional<LogOutput>>> next_until(
      std::chrono::steady_clock::time_point deadline);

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

// One client per socket, shared by the whole process (see shared_client). Each call opens its own
// connection, so calls may run concurrently from any thread; only the negotiated API version is shared.
class DockerClient {
 public:
  // Connections are made on the executor of the calling coroutine.
  explicit DockerClient(std::string socket_path = std::string(kDefaultSocketPath));
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  const std::string& socket_path() const { return socket_path_; }

  // The version used in request paths: the lower of kClientApiVersion and the engine's, asked once
  // (a failed request is asked again by the next call).
  boost::asio::awaitable<DockerResult<ApiVersion>> api_version();

  boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(bool all);
  boost::asio::awaitable<DockerResult<nlohmann::json>> inspect_container(std::string name);
  // `config` is the engine's container configuration object; yields the new container's id.
  boost::asio::awaitable<DockerResult<std::string>> create_container(std::string name, nlohmann::json config);
  // An already running container counts as started, an already stopped one as stopped (status 304).
  boost::asio::awaitable<DockerResult<void>> start_container(std::string name);
  boost::asio::awaitable<DockerResult<void>> stop_container(std::string name);
  boost::asio::awaitable<DockerResult<void>> remove_container(std::string name,
                                                              RemoveContainerOptions options);
  boost::asio::awaitable<DockerResult<LogStream>> logs(std::string name, LogsOptions options);
  boost::asio::awaitable<DockerResult<ProgressStream>> create_image(
      std::string from_image, std::optional<DockerCredentials> credentials);
  // create_image read to its end.
  boost::asio::awaitable<DockerResult<void>> create_image_to_end(
      std::string from_image, std::optional<DockerCredentials> credentials);
  // The image creation with credentials as registry_auth_pull_request writes it, the answer read until
  // the engine closes the connection, however long the pull takes. Any status is a reply; only a
  // failure to connect, write, read or parse is an error.
  boost::asio::awaitable<DockerResult<WholeReply>> create_image_with_registry_auth(std::string from_image,
                                                                                   std::string registry_auth);

 private:
  enum class Method { Get, Post, Delete };

  // Every call whose answer is read whole goes through here: the versioned path, one connection, and
  // an error status turned into a Server error. Yields the body.
  boost::asio::awaitable<DockerResult<std::string>> call(Method method, std::string path,
                                                         std::optional<std::string> json_body = std::nullopt);
  boost::asio::awaitable<DockerResult<nlohmann::json>> call_json(
      Method method, std::string path, std::optional<std::string> json_body = std::nullopt);

  std::string socket_path_;
  std::mutex version_mutex_;
  std::optional<ApiVersion> version_;
};

// The process's client for `socket_path`, made on first use and kept for the life of the process, so
// that every user of one engine shares its negotiated version.
std::shared_ptr<DockerClient> shared_client(std::string_view socket_path = kDefaultSocketPath);

}  // namespace tarquen::platform::docker

template <>
struct std::is_error_code_enum<tarquen::platform::docker::DockerErrc> : std::true_type {};
