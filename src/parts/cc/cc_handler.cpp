#include "parts/cc/cc_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/async/interval.hpp"
#include "platform/log.hpp"

namespace tarquen::parts::cc {

config::AgentConfig CcSettings::load_config() const {
  return config_path.empty() ? config::AgentConfig() : config::AgentConfig(config_path);
}

boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(const CcSettings& settings) {
  const api::AgentApi api(http::HttpClient(), settings.load_config(), settings.api);
  auto reply = co_await api.authorize();
  if (!reply) co_return std::nullopt;
  co_return ApiSocketCreds{std::move(reply->command_and_control_channel.channel),
                           std::move(reply->command_and_control_channel.token)};
}

boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode,
                                                             CcSettings settings) {
  platform::Interval every(co_await boost::asio::this_coro::executor, settings.online_check_period);
  for (;;) {
    co_await every.tick();
    const bool logged_in = (co_await authenticate_to_cloud(settings)).has_value();
    if (!logged_in) {
      auto mode = co_await connection_mode->lock();
      if (*mode == ConnectionMode::Online) {
        log::info(kHandlerTarget, "Transitioning from online mode to autonomous mode.");
      }
      *mode = ConnectionMode::Autonomous;
      continue;
    }
    // Two separate takings: another holder may get the lock between the read and the write.
    ConnectionMode seen = ConnectionMode::Autonomous;
    {
      auto mode = co_await connection_mode->lock();
      seen = *mode;
    }
    if (seen == ConnectionMode::Autonomous) {
      log::info(kHandlerTarget, "Transitioning from autonomous mode to online mode.");
    }
    auto mode = co_await connection_mode->lock();
    *mode = ConnectionMode::Online;
  }
}

}  // namespace tarquen::parts::cc
