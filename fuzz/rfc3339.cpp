// RFC 3339 date-times. An instant that parses is written back (UTC, fraction to the nanosecond) to a
// text that parses to the same instant whenever its year still has four digits, and its microsecond and
// nanosecond counts agree with the instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/rfc3339.hpp"

namespace platform = tarquen::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = platform::parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    (void)parsed.error_message().size();
    return 0;
  }
  const platform::Timestamp ts = *parsed;
  if (ts.nanoseconds > 999'999'999) std::abort();

  const std::string written = platform::format_rfc3339_auto(ts);
  (void)platform::format_rfc3339_seconds(ts);
  if (written.size() > 4 && written[4] == '-' && written[0] != '-') {
    auto again = platform::parse_rfc3339(written);
    if (!again || *again != ts) std::abort();
  }

  const __int128 exact_nanos = static_cast<__int128>(ts.seconds) * 1'000'000'000 + ts.nanoseconds;
  const std::int64_t micros = platform::to_unix_micros(ts);
  const __int128 floor_micros = exact_nanos >= 0 ? exact_nanos / 1000 : -((-exact_nanos + 999) / 1000);
  if (micros != floor_micros) std::abort();
  if (platform::from_unix_micros(micros) > ts) std::abort();
  const bool fits = exact_nanos >= INT64_MIN && exact_nanos <= INT64_MAX;
  const auto nanos = platform::to_unix_nanos(ts);
  if (nanos.has_value() != fits || (nanos && *nanos != exact_nanos)) std::abort();
  return 0;
}
