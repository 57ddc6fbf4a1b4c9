#pragma once
// The local web server: the device's app screen and the two documents it reads ("/state", "/apps").
// Beast stays inside web_server.cpp; callers see plain requests and responses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

namespace tarquen::web_server {

inline constexpr std::string_view kLogTarget = "halvern::web_server";

struct WebServerSettings {
  // Every IPv4 interface of the device.
  std::string address = "0.0.0.0";
  std::uint16_t port = parts::config::kDefaultHttpPort;
  std::string docker_socket = std::string(platform::docker::kDefaultSocketPath);
  std::filesystem::path config_path = std::string(parts::config::kConfigPath);

  // The server listens on every interface, so one client must not be able to exhaust it: requests are
  // small GETs. A request's head must fit in `header_limit` and 100 fields, and the whole request, chunk
  // framing and trailers included, in `header_limit + body_limit` bytes (413 or 431 and the connection
  // closed otherwise), and it must arrive whole within the idle time; an answer must go out within it.
  // A connection holds its place from its first byte (or the handshake) until it falls idle between
  // requests, receiving and answering alike, and adds the time of its earlier runs. Until a place is
  // free new clients wait in the listen queue, so a burst is served late rather than refused. While a
  // client waits at the cap, every way a peer can hold a place is bounded (E = `evict_idle_after`):
  //   - idle between requests: closed at once (the longest idle first);
  //   - silent before its first request, trickles a head or requests, or pipelines them a byte apart:
  //     closed once it has held E;
  //   - pipelines whole requests, keeps alive, or asks for slow answers ("/state" waits for the mode):
  //     once it has held E its keep-alive ends, its answer in hand is its last and nothing more of its
  //     queue is read; every such connection at once, so clients that wait together wait together;
  //   - reads its answers slowly or never: closed once an answer has been going out for E;
  //   - is the largest: answers and requests are bounded above, so size holds nothing longer.
  // So a client waits at most about E and one answer (one that waits for the mode, as long as its holder
  // keeps it), however many clients wait with it; without a waiting client nothing is closed early.
  std::size_t header_limit = 16 * 1024;  // also the most a connection's read buffer holds
  std::size_t body_limit = 64 * 1024;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::size_t max_connections = 128;
  std::chrono::milliseconds evict_idle_after = std::chrono::seconds(5);
};

// One request as the handler sees it: only the target counts.
struct HttpRequest {
  std::string method = "GET";
  std::string target;
};

struct HttpResponse {
  unsigned status = 200;
  std::optional<std::string> content_type;  // no "Content-Type" header when absent
  std::string body;

  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// One visible app, read from the labels of a running container.
struct AppInfo {
  std::string appUrl;
  bool isVisible = false;
  std::string name;
  std::string appIcon;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

void to_json(nlohmann::json& out, const AppInfo& app);

// None when "kvl.app.appUrl" or "kvl.app.isVisible" is missing.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// The "/apps" document as compact JSON, or a failure whose message is the text to log.
boost::asio::awaitable<Result<std::string>> get_visible_apps_json(WebServerSettings settings);

// The "Content-Type" of a static file, by the text after the last "." of the request path.
std::string_view content_type_for(std::string_view path);

// One file of the embedded web directory.
struct EmbeddedFile {
  std::string_view path;  // relative, "/" between components
  std::string_view bytes;
};

// The files compiled into the agent from web/, sorted by path.
std::span<const EmbeddedFile> build_dir_files();

// The file that `path` names (one leading "/" already dropped), matched component by component:
// doubled "/", a trailing "/" and "." components after the first do not count; ".." is never resolved;
// a path that still begins with "/" or "." names no file, and neither does a directory.
const EmbeddedFile* find_build_dir_file(std::string_view path);

class WebServer : public std::enable_shared_from_this<WebServer> {
 public:
  // Connections are served on strands of `executor`, concurrently when it runs on several threads.
  WebServer(boost::asio::any_io_executor executor, parts::cc::SharedConnectionMode connection_mode,
            WebServerSettings settings = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listener; start() does it when nobody did. Yields the bound port (useful with port 0), or
  // the error after logging "Web server error: {}".
  Result<std::uint16_t> bind();

  // Serves until the process ends or the listener fails; a bind or accept failure is logged as
  // "Web server error: {}" and ends the task.
  boost::asio::awaitable<void> start();

  // Always answers; never throws. The settings name the Docker socket and the configuration file.
  static boost::asio::awaitable<HttpResponse> handle_request(HttpRequest request,
                                                             parts::cc::SharedConnectionMode connection_mode,
                                                             WebServerSettings settings);
  // With the default settings.
  static boost::asio::awaitable<HttpResponse> handle_request(HttpRequest request,
                                                             parts::cc::SharedConnectionMode connection_mode);

  // Connections being served now (for tests of the cap).
  std::size_t open_connections() const;

  // The connections being served now, those among them that wait for (the rest of) a request, those of
  // the waiting ones that have sent the request's whole head, and those whose keep-alive was ended for a
  // waiting client (for tests of the cap).
  struct ConnectionCounts {
    std::size_t open = 0;
    std::size_t waiting = 0;
    std::size_t waiting_with_head = 0;
    std::size_t closing = 0;
    friend bool operator==(const ConnectionCounts&, const ConnectionCounts&) = default;
  };
  ConnectionCounts connection_counts() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs server->start(), holding the server for as long as it serves.
boost::asio::awaitable<void> run(std::shared_ptr<WebServer> server);

}  // namespace tarquen::web_server
