#pragma once
// Numbered error messages, their "KVL-E1xxxx" codes, and the agent's fatal exit.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarquen::parts::errors {

inline constexpr std::string_view kTarget = "halvern::parts::errors";

enum class ErrorCode : std::uint8_t {
  Unknown = 0,
  UnexpectedServerReply = 1,
  UnhandledAuthenticationError = 2,
  NetworkUnavailable = 3,
  OperatingSystemIncompatible = 4,
  OperatingSystemUndetected = 5,
  FingerprintFailed = 6,
  ConfigMalformedOrMissing = 7,
  ConfigMissingAgentId = 8,
  ConfigMissingAgentSecret = 9,
  DockerUnavailable = 10,
  StateNotificationFailed = 11,
  DeploymentFailed = 12,
  ChannelUnavailable = 13,
  BrokerUnavailable = 14,
  SelfUpdateFailed = 15,
  TunnelUnavailable = 16,
};

inline constexpr std::size_t kErrorCodeCount = 17;

// The message of the code's index (its text form).
std::string_view message(ErrorCode code);

// "KVL-E" followed by 10000 plus the index.
std::string code_text(ErrorCode code);

// "{} - {}": code text and message.
std::string describe(ErrorCode code);

// "{} - {} {}": code text, message and the underlying failure.
std::string describe(ErrorCode code, std::string_view detail);

// "{} - {} You had {}.": code text, message and the operating-system name that was found.
std::string describe_os(ErrorCode code, std::string_view os_name);

// Logs "Error: {}" at error level and ends the process with status 1 at once: no static destructors,
// no waiting for other threads.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace tarquen::parts::errors
