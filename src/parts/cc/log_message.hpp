#pragma once
// The program log message: how one container log line travels on its program's log channel.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tarquen::parts::cc::program_logs {

// The failure of create_payload for a time that is not RFC 3339.
inline constexpr std::string_view kFailedToParseTimestamp = "Failed to parse timestamp";

// {"payload": standard padded Base64 of {"body":<log>,"createdAt":<nanoseconds since the epoch>}}. The
// inner object is compact with its keys in that order; "createdAt" is null when the instant does not fit
// a signed 64-bit count of nanoseconds. `time` must be RFC 3339 with an offset.
Result<nlohmann::json> create_payload(std::string log, std::string time);

}  // namespace tarquen::parts::cc::program_logs
