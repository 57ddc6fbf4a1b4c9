// The answers of the local web server: its routes and the documents behind them. No socket here: the
// server in web_server.cpp hands each request over and sends back what it gets.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "web_server.hpp"

namespace tarquen::web_server {
namespace net = boost::asio;
using parts::cc::ConnectionMode;
using parts::cc::SharedConnectionMode;

namespace {

// Labels a container carries to be listed as an app: parse_app_labels needs the URL and visibility
// ones, while the name and icon fall back to defaults.
constexpr std::string_view kLabelUrl = "kvl.app.appUrl";
constexpr std::string_view kLabelVisible = "kvl.app.isVisible";
constexpr std::string_view kLabelName = "kvl.app.appName";
constexpr std::string_view kLabelIcon = "kvl.app.appIcon";

std::string compact(const nlohmann::json& value) { return value.dump(); }

// Returns a copy of the value, or nullopt when the key is absent; a present but empty value still
// counts as found.
std::optional<std::string> label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto found = labels.find(std::string(key));
  if (found == labels.end()) return std::nullopt;
  return found->second;
}

// The engine may leave the label map out of a list entry; whether the client says so depends on how it
// models the entry, so read it either way.
template <class Labels>
const std::map<std::string, std::string>* label_map(const Labels& labels) {
  // A plain map is always present; any other form is treated as optional-like and yields null when
  // empty.
  if constexpr (std::is_same_v<Labels, std::map<std::string, std::string>>) {
    return &labels;
  } else {
    return labels ? &*labels : nullptr;
  }
}

// The replace handler turns invalid UTF-8 in a name into U+FFFD, so logging a skipped container
// cannot throw.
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
  // find gives npos when there is no '?', so min keeps the whole path; "/apps?x" is cut to its
  // first 5 characters, "/apps".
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

// Only the exact value "true" makes an app visible: "True" or "1" give false, not a skipped entry.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
  auto url = label(labels, kLabelUrl);
  if (!url) return std::nullopt;
  auto visible = label(labels, kLabelVisible);
  if (!visible) return std::nullopt;
  return AppInfo{*url, *visible == "true", label(labels, kLabelName).value_or("Unnamed"),
                 label(labels, kLabelIcon).value_or("none")};
}

// The listing fails as a whole only when the engine cannot list; containers with no labels, or
// without the URL or visibility label, are logged and left out.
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

  // The configuration is read anew on each call, so a changed device name shows on the next
  // listing.
  const parts::config::AgentConfig config(settings.config_path);
  const std::string device_name = config.get_device_name().value_or("Tarquen");

  // compact dumps with the strict handler, which throws on invalid UTF-8 in a label value; that
  // becomes an error here instead of escaping the coroutine.
  try {
    co_return compact(nlohmann::json{{"apps", {{"deviceName", device_name}, {"list", std::move(list)}}}});
  } catch (const nlohmann::json::exception& e) {
    co_return make_error(fmt::format("Failed to serialize app info: {}", e.what()));
  }
}

// Matching is case-sensitive and uses the text after the last dot: "/a.PNG" and "/a.b/c" both give
// application/octet-stream.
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

// Drops empty parts and ".", so "css//./a.css" looks up "css/a.css"; a path starting with '/' or
// with "." as its first part finds nothing, and ".." is kept as a literal part.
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
  // The binary search finds a file only if build_dir_files() is sorted by path in ascending order.
  auto found =
      std::lower_bound(files.begin(), files.end(), normal,
                       [](const EmbeddedFile& file, const std::string& key) { return file.path < key; });
  if (found == files.end() || found->path != normal) return nullptr;
  return &*found;
}

// Routes are tried in order: /state, /apps, /, then embedded files, then 404; any std::exception
// thrown on the way becomes a 500.
net::awaitable<HttpResponse> WebServer::handle_request(HttpRequest request,
                                                       SharedConnectionMode connection_mode,
                                                       WebServerSettings settings) {
  try {
    const std::string path = request_path(request.target);
    if (path == "/state") {
      // The lock is held only while the mode is read and is released before the answer is built.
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
      // The root is served from index.html as text with no stated content type, after lossy UTF-8
      // conversion of its bytes.
      const EmbeddedFile* index = find_build_dir_file("index.html");
      if (index == nullptr) {
        log::error(kLogTarget, "Error reading index.html");
        co_return text_response(500, "Internal Server Error");
      }
      co_return text_response(200, platform::to_utf8_lossy(index->bytes));
    }
    // Only one leading '/' is stripped, so "//x" still starts with '/' here and
    // find_build_dir_file refuses it, giving 404.
    const std::string_view relative =
        std::string_view(path).starts_with('/') ? std::string_view(path).substr(1) : std::string_view(path);
    if (const EmbeddedFile* file = find_build_dir_file(relative)) {
      // The content type comes from the path's extension; the file's bytes are sent unchanged.
      co_return HttpResponse{200, std::string(content_type_for(path)), std::string(file->bytes)};
    }
    log::error(kLogTarget, "File not found: {}", path);
    co_return text_response(404, "Not Found");
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Request for {} failed: {}", request.target, e.what());
  }
  // Reached only after an exception was caught above, since every route returns on its own.
  co_return text_response(500, "Internal Server Error");
}

net::awaitable<HttpResponse> WebServer::handle_request(HttpRequest request,
                                                       SharedConnectionMode connection_mode) {
  // A named value, not a default argument: GCC 12 destroys a temporary argument of a coroutine twice.
  WebServerSettings defaults;
  // Uses default-constructed settings.
  return handle_request(std::move(request), std::move(connection_mode), std::move(defaults));
}

}  // namespace tarquen::web_server
