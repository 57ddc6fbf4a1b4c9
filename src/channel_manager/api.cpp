/*
 * Fetches the grants of the program log channels this device may open, through one authenticated
 * GET, and reads the reply as a grant list. The constructor reads the agent id, secret, base URL
 * and deadline once. Each call builds a new request from them and sends it with the client's
 * defaults, but with its own deadline. Any failure becomes an absent result after it is logged: a
 * send error, a status outside 2xx, or a body that was cut off or does not read.
 */
#include "channel_manager/api.hpp"

#include "parts/api.hpp"
#include "platform/log.hpp"

namespace tarquen::channel_manager::api {

ChannelApiClient::ChannelApiClient(parts::config::AgentConfig config, ChannelApiSettings settings)
    : client_(),
      base_url_(std::move(settings.base_url)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      deadline_(settings.deadline) {}

boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  parts::api::AuthenticatedHeaders headers;
  headers.content_type = false;
  headers.agent_id_name = "Agent-ID";
  http::HttpRequest request = parts::api::authenticated_request(
      "GET", base_url_, "/agent/authenticated/web-socket-channels", {agent_id_, agent_secret_}, {}, headers);
  http::HttpOptions options = client_.defaults();
  options.deadline = deadline_;
  auto reply = co_await client_.send(std::move(request), options);
  if (!reply) {
    log::error(kTarget, "Failed to send request: {}", reply.error_message());
    co_return std::nullopt;
  }
  if (reply->status >= 200 && reply->status <= 299) {
    // A body that was not read to its end fails with its own error, so a partial text is never
    // parsed as grants.
    auto grants = reply->body_error ? Result<std::vector<ChannelGrant>>(*reply->body_error)
                                    : api_response::read_channel_grants(reply->body);
    if (!grants) {
      log::error(kTarget, "Failed to deserialize response: {}", grants.error_message());
      co_return std::nullopt;
    }
    co_return std::move(*grants);
  }
  // An unreadable body is shown as empty: the status is what matters here.
  log::error(kTarget, "Get channel grants API call failed with status {}: Response body: {}",
             http::status_with_reason(reply->status), reply->body_error ? std::string() : reply->text());
  co_return std::nullopt;
}

}  // namespace tarquen::channel_manager::api
