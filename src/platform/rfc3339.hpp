#pragma once
// RFC 3339 date-times: our own parser and formatters, because GCC 12 ships no std::chrono::parse and the
// log times Docker writes carry nine fraction digits that strptime cannot read.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tarquen::platform {

// An instant in UTC. Kept apart from system_clock::time_point because that one is 64-bit nanoseconds and
// cannot hold every instant a valid RFC 3339 text names (years 0000-9999).
struct Timestamp {
  std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z, negative before it
  std::uint32_t nanoseconds = 0;  // 0..999'999'999, always added to `seconds` (also before 1970)

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Accepts "YYYY-MM-DD" "T"|"t" "hh:mm:ss" [ "." digits ] ( "Z"|"z" | ("+"|"-") "hh:mm" ), nothing more.
// Fraction digits beyond the ninth are dropped: the instant is truncated to the nanosecond.
// Day of month is checked against the month and leap years, offsets up to 23:59. A leap second (second 60)
// is accepted and counts as the first second of the next minute, since Unix time has no leap seconds.
Result<Timestamp> parse_rfc3339(std::string_view text);

// Whole microseconds since the epoch, rounded toward minus infinity (so 1969-12-31T23:59:59.9999995Z is
// -1, not 0). Never overflows for an instant that parse_rfc3339 can produce; other values saturate.
std::int64_t to_unix_micros(const Timestamp& ts);

// Whole nanoseconds since the epoch; nullopt when the count does not fit a signed 64-bit integer
// (before 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
std::optional<std::int64_t> to_unix_nanos(const Timestamp& ts);

// Inverse of to_unix_micros: floor semantics, so the nanoseconds stay within 0..999'999'999.
Timestamp from_unix_micros(std::int64_t micros);

Timestamp from_time_point(std::chrono::system_clock::time_point time);

// "2025-03-01T08:15:02Z": UTC, whole seconds (the fraction is dropped, rounding down), suffix "Z".
std::string format_rfc3339_seconds(const Timestamp& ts);
std::string format_rfc3339_seconds(std::chrono::system_clock::time_point time);

// "2025-03-01T08:15:02.5+00:00" style: UTC with the offset written "+00:00" and as many fraction digits as
// needed, in groups of three: none, 3, 6 or 9 ("…02+00:00", "…02.500+00:00", "…02.000001+00:00").
std::string format_rfc3339_auto(const Timestamp& ts);
std::string format_rfc3339_auto(std::chrono::system_clock::time_point time);

}  // namespace tarquen::platform
