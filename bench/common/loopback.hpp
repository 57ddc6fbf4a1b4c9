#pragma once
// Shared by the benchmarks' fake clouds: they listen only where the agent was built to look, and only on
// loopback.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tarquen::bench {

// The port of "<scheme>://127.0.0.1:<port>"; nothing for any other address, so a fake never stands in
// for a real cloud.
inline std::optional<std::uint16_t> loopback_port(std::string_view url, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  const int port = std::atoi(std::string(url.substr(prefix.size())).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace tarquen::bench
