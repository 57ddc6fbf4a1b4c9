#pragma once
// What every tunnel benchmark that runs the real agent sets up alike: its configuration, the cloud's
// login that grants the tunnel (and no programs), and the loopback ports the agent was built for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"

namespace tarquen::bench {

inline constexpr std::string_view kAgentConfig = "agent_id: bench-agent\nagent_secret: s\nhttp_port: 18523\n";

// The port of "{scheme}://127.0.0.1:{port}", or nothing for any other address.
inline std::optional<std::uint16_t> loopback_port(std::string_view url, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(std::string(url.substr(prefix.size()))));
}

inline void serve_tunnel_login(test::FakeCloud& cloud) {
  cloud.route(
      "POST", "/agent/authenticate",
      test::ScriptedReply::json(
          200, nlohmann::json{{"commandAndControlChannel", {{"channel", "bench-c2c"}, {"token", "t"}}},
                              {"vantrelTunnel", {{"consumerToken", "ct"}, {"producerToken", "pt"}}}}
                   .dump()));
  cloud.route("GET", "/agent/authenticated/programs", test::ScriptedReply::json(200, R"({"programs":[]})"));
}

// The broker's frame of a GET of `path` at `url` through the tunnel, as request `id`.
inline std::string tunnel_request(const std::string& id, const std::string& url, const std::string& path) {
  const std::string tunnel = nlohmann::json{
      {"type", "request"},
      {"request_id", id},
      {"guid", id},
      {"forward_url", url},
      {"method", "GET"},
      {"path", path},
      {"headers",
       nlohmann::json::object()}}.dump();
  return test::broker_envelope(id, platform::base64::encode(tunnel));
}

}  // namespace tarquen::bench
