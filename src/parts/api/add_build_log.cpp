/*
 * Reports a build deployment's progress to the cloud: each public call builds a JSON body holding
 * the build id, sends it as an authenticated POST through `post`, and turns the reply into a
 * Status. A call that could not be delivered, or a refusal whose body could not be read, comes
 * back as an error; any other refusal is logged and counts as success. The failed and completed
 * markers share `mark_build` and differ only in path and in the word logged. An error log line
 * chains the failed marker only after the cloud accepted the line.
 */
#include "parts/api/add_build_log.hpp"

#include "parts/api.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::api::add_build_log {
namespace {

namespace json = platform::json;

// Every call builds its own client and reads the configuration afresh, so it depends on no caller state.
boost::asio::awaitable<Result<http::HttpResponse>> post(const BuildApiSettings& settings,
                                                        std::string_view path,
                                                        const json::OrderedJson& body) {
  // The configuration is read from `settings.config_path` on every call, and `credentials_of` ends
  // the process when a key is missing, so a bad configuration shows up at the first report.
  const config::AgentConfig config(settings.config_path);
  http::HttpRequest request = authenticated_request("POST", settings.base_url, path, credentials_of(config),
                                                    json::dump_compact(body));
  // The deadline covers the whole send, reply included; on expiry `send` returns an error, which
  // the callers pass on unchanged.
  http::HttpOptions options;
  options.deadline = settings.deadline;
  co_return co_await http::HttpClient{}.send(std::move(request), options);
}

// Both status markers send only the build id, e.g. {"buildId":"b1"}.
json::OrderedJson status_change_body(const std::string& build_id) {
  json::OrderedJson body = json::OrderedJson::object();
  body["buildId"] = build_id;
  return body;
}

// `what` only fills the log text ("failure" or "completion"); the path alone decides which status
// the cloud records.
boost::asio::awaitable<Status> mark_build(std::string build_id, const BuildApiSettings& settings,
                                          std::string_view path, std::string_view what) {
  auto reply = co_await post(settings, path, status_change_body(build_id));
  if (!reply) co_return reply.error();
  if (reply->status == 200) {
    // An accepted call's body is never read, so it cannot fail.
    log::info(kTarget, "Informed cloud of build deployment {}.", what);
  } else {
    // A refusal whose body could not be read is returned as the error instead of being logged.
    if (reply->body_error) co_return *reply->body_error;
    log::error(kTarget, "Could not inform cloud of build deployment {}; {}, {}.", what, reply->status,
               reply->text());
  }
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Status> add_log_to_build_deployment(std::string build_id, std::string message,
                                                           bool is_error, BuildApiSettings settings) {
  json::OrderedJson body = json::OrderedJson::object();
  body["buildId"] = build_id;
  // Only two log types are sent: "error" when `is_error` is set, else "info".
  body["buildLogType"] = is_error ? "error" : "info";
  // The prefix marks the line as the agent's own, e.g. "disk full" is sent as "[Agent] disk full".
  body["message"] = "[Agent] " + message;
  auto reply = co_await post(settings, "/agent/authenticated/builds/add-log", body);
  if (!reply) co_return reply.error();
  if (reply->status != 200) {
    // 201 and 204 are refusals too: the cloud answers an accepted line with 200 only.
    if (reply->body_error) co_return *reply->body_error;
    log::error(kTarget, "Could not inform cloud of build log message; {}, {}: {}", reply->status,
               reply->text(), message);
    co_return Status{};
  }
  log::info(kTarget, "Informed cloud of build log message: {}", message);
  // Only now, so the cloud holds the error line before the failed status.
  if (is_error) (void)co_await mark_build_deployment_as_failed(build_id, settings);
  co_return Status{};
}

boost::asio::awaitable<Status> mark_build_deployment_as_failed(std::string build_id,
                                                               BuildApiSettings settings) {
  co_return co_await mark_build(std::move(build_id), settings,
                                "/agent/authenticated/builds/set-status/failed", "failure");
}

boost::asio::awaitable<Status> mark_build_deployment_as_completed(std::string build_id,
                                                                  BuildApiSettings settings) {
  co_return co_await mark_build(std::move(build_id), settings,
                                "/agent/authenticated/builds/set-status/completed", "completion");
}

}  // namespace tarquen::parts::api::add_build_log
