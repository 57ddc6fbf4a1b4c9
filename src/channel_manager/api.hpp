#pragma once
// The cloud's channel grants: which program log channels this device may open.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channel_manager/api_response.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "platform/http_client.hpp"

namespace tarquen::channel_manager {

using api_response::ChannelGrant;
using api_response::ChannelType;

// The channel manager's only view of the cloud, so that it can be given a fake. Implementations must be
// safe to call from several tasks at once.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The grants in the cloud's order; absent when they could not be obtained (already logged).
  virtual boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

namespace api {

inline constexpr std::string_view kTarget = "halvern::channel_manager::api";

struct ChannelApiSettings {
  std::string base_url = std::string(parts::constants::API_BASE_URL);  // no trailing slash
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
};

class ChannelApiClient final : public ChannelApiProvider {
 public:
  // Reads agent_id and agent_secret once, now; a missing key ends the process.
  explicit ChannelApiClient(parts::config::AgentConfig config, ChannelApiSettings settings = {});

  boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

 private:
  http::HttpClient client_;
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
  std::chrono::steady_clock::duration deadline_;
};

}  // namespace api

using api::ChannelApiClient;

}  // namespace tarquen::channel_manager
