#pragma once
// Build constants and compiled-in addresses.
#include <array>
#include <string_view>

#include "build_config.hpp"

namespace tarquen::parts::constants {

inline constexpr std::string_view BUILD_VERSION = "1.0.24";
inline constexpr std::string_view BUILD_VARIANT = "base";
// No capabilities in this build; kept as a list so the login and "version" can join it.
inline constexpr std::array<std::string_view, 0> BUILD_CAPABILITIES = {};

inline constexpr std::string_view API_BASE_URL = build::kApiBaseUrl;
inline constexpr std::string_view BROKER_CONSUMER_URL = build::kBrokerConsumerUrl;
inline constexpr std::string_view BROKER_PRODUCER_URL = build::kBrokerProducerUrl;
inline constexpr std::string_view UPDATE_BASE_URL = build::kUpdateBaseUrl;

}  // namespace tarquen::parts::constants
