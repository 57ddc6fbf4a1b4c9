/*
 * Checks parsing of RFC 3339 text into a Timestamp of whole UTC seconds plus a nanosecond part,
 * its conversion to and from Unix micro- and nanoseconds, and the two text forms it is written
 * back in. Parsing and formatting are tested against each other: every formatted text must parse
 * back to the same Timestamp, and a 400-year loop runs every day through both calendar routines.
 */
#include "platform/rfc3339.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarquen::platform {
namespace {

// On failure it records the text with the error and returns a default Timestamp, so the caller's
// checks fail instead of reading an error.
Timestamp parsed(const std::string& text) {
  const auto result = parse_rfc3339(text);
  EXPECT_TRUE(result.ok()) << text << ": " << result.error_message();
  return result.ok() ? *result : Timestamp{};
}

// The expected UTC instant; nanoseconds stays in [0, 999999999] even before the epoch, where
// seconds is negative.
struct Accepted {
  std::string text;
  std::int64_t seconds;
  std::uint32_t nanoseconds;
};

TEST(Rfc3339Parse, AcceptsValidTimesAndConvertsToUtc) {
  // The offset is subtracted from the local time: 12:00+02:00 and 10:00Z both give 1714557600, and
  // 19:00-05:00 on 1969-12-31 gives 0. In the -23:59 case, 23:30 local plus 23:59 is 23:29 UTC the
  // next day, which is 10:00 plus 13:30 plus 23:59 from the base.
  const Accepted cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01T00:00:01.5+00:00", 1, 500'000'000},
      {"1970-01-01T02:00:01+02:00", 1, 0},
      {"1969-12-31T19:00:00-05:00", 0, 0},
      {"2024-05-01T12:00:00+02:00", 1714557600, 0},
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01t10:00:00z", 1714557600, 0},
      {"2024-05-01T10:00:30.123456789Z", 1714557630, 123'456'789},
      {"2024-05-01T10:00:30.000000001Z", 1714557630, 1},
      {"2024-05-01T10:00:30.1Z", 1714557630, 100'000'000},
      {"2024-05-01T10:00:30.000Z", 1714557630, 0},
      // Digits below the nanosecond are dropped, never rounded up into the next second.
      {"2024-05-01T10:00:30.1234567891Z", 1714557630, 123'456'789},
      {"2024-05-01T10:00:30.999999999999999999999+00:00", 1714557630, 999'999'999},
      {"1969-12-31T23:59:59.00000000099Z", -1, 0},
      {"2024-05-01T23:30:00-23:59", 1714557600 + 13 * 3600 + 30 * 60 + 23 * 3600 + 59 * 60, 0},
      // Before 1970 the fraction still counts forward from the whole second below.
      {"1969-12-31T23:59:59.9999995Z", -1, 999'999'500},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"1600-01-01T00:00:00Z", -11676096000, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999},
      // A leap second is the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      {"2016-12-31T23:59:60.5Z", 1483228800, 500'000'000},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    const Timestamp ts = parsed(c.text);
    EXPECT_EQ(ts.seconds, c.seconds);
    EXPECT_EQ(ts.nanoseconds, c.nanoseconds);
  }
}

// Every text must fail; the list covers missing parts, wrong separators, signs and padding,
// out-of-range fields, impossible dates, and offsets not written as plus or minus HH:MM.
TEST(Rfc3339Parse, RejectsMalformedAndOutOfRangeTimes) {
  const std::string cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",   // no offset
      "2024-05-01 10:00:00Z",  // space separator
      "2024-05-01T10:00Z",     // no seconds
      "2024-5-01T10:00:00Z",   // one-digit month
      "+2024-05-01T10:00:00Z",
      " 2024-05-01T10:00:00Z",
      "2024-05-01T10:00:00Z ",
      "2024-05-01T10:00:00+02:00Z",
      "2024-00-01T10:00:00Z",
      "2024-13-01T10:00:00Z",
      "2024-01-00T10:00:00Z",
      "2024-01-32T10:00:00Z",
      "2024-04-31T10:00:00Z",
      "2023-02-29T10:00:00Z",  // not a leap year
      "1900-02-29T10:00:00Z",  // century, not a leap year
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:61Z",
      "2024-05-01T10:00:00.Z",  // a dot without digits
      "2024-05-01T10:00:00,5Z",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+02",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:60",
      "2024-05-01T10:00:00UTC",
      "2024-05-01T1a:00:00Z",
  };
  for (const std::string& text : cases) {
    const auto result = parse_rfc3339(text);
    ASSERT_FALSE(result.ok()) << "accepted '" << text << "'";
    // A rejection must always carry a reason.
    EXPECT_FALSE(result.error_message().empty());
  }
}

// 146097 days is one 400-year Gregorian cycle, so the loop runs from 1900-01-01 to 2300-01-01
// inclusive, taking in the century years 1900, 2000, 2100 and 2200.
TEST(Rfc3339Parse, EveryDayOfFourCenturiesSurvivesFormatAndParse) {
  // Two independent calendar routines (date to days, days to date) must agree on every day, leap days
  // and century years included.
  constexpr std::int64_t kFirstDay = -25567;  // 1900-01-01
  constexpr std::int64_t kLastDay = kFirstDay + 146097;
  for (std::int64_t day = kFirstDay; day <= kLastDay; ++day) {
    // 45296 seconds is 12:34:56, a fixed time of day, so only the date changes from one step to
    // the next.
    const Timestamp ts{day * 86400 + 45296, 0};
    const auto back = parse_rfc3339(format_rfc3339_seconds(ts));
    ASSERT_TRUE(back.ok()) << format_rfc3339_seconds(ts);
    ASSERT_EQ(back->seconds, ts.seconds) << format_rfc3339_seconds(ts);
  }
}

// Microseconds are floored, not truncated toward zero: 23:59:59.9999995 before the epoch is -500
// ns and becomes -1 µs, and 23:59:58.000001 is -2 s + 1 µs = -1999999.
TEST(Rfc3339Conversions, MicrosecondsRoundDownAlsoBeforeTheEpoch) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"1970-01-01T00:00:30Z", 30'000'000},
      {"2024-05-01T10:00:30.123456789Z", 1714557630'123456},
      {"2024-05-01T10:00:30.999999999Z", 1714557630'999999},
      {"1969-12-31T23:59:59.9999995Z", -1},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1969-12-31T23:59:59Z", -1'000'000},
      {"1969-12-31T23:59:58.000001Z", -1'999'999},
      {"0000-01-01T00:00:00Z", -62167219200'000000},
  };
  for (const auto& [text, micros] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_unix_micros(parsed(text)), micros);
    // Going back through from_unix_micros must give the same count, negative values included.
    EXPECT_EQ(to_unix_micros(from_unix_micros(micros)), micros);
  }
  // A stored position is the line's time minus 60 seconds; it may fall before the epoch.
  EXPECT_EQ(to_unix_micros(parsed("1970-01-01T00:00:30Z")) - 60'000'000, -30'000'000);
}

// A signed 64-bit nanosecond count reaches from 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z; one nanosecond beyond either end, or any earlier date such as
// 1600, gives no value.
TEST(Rfc3339Conversions, NanosecondsAreAbsentOutsideTheSigned64BitRange) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:01.5+00:00", 1'500'000'000}, {"1969-12-31T23:59:59.9999995Z", -500},
      {"1677-09-21T00:12:43.145224192Z", kMin},       {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", kMax},       {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, nanos] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_unix_nanos(parsed(text)), nanos);
  }
}

// The comparison uses the full nanosecond value, so the same instant written with +02:00 is equal,
// and one nanosecond either side is strictly after or before.
TEST(Rfc3339Conversions, PositionsCompareWithLineTimesToTheNanosecond) {
  const Timestamp position = from_unix_micros(1718000000'000000);
  EXPECT_FALSE(parsed("2024-06-10T06:13:20Z") > position);
  EXPECT_FALSE(parsed("2024-06-10T08:13:20+02:00") > position);
  EXPECT_TRUE(parsed("2024-06-10T06:13:20.000000001Z") > position);
  EXPECT_TRUE(parsed("2024-06-10T06:13:19.999999999Z") < position);
}

// The seconds form drops the fraction and ends in Z. The automatic form ends in +00:00 and writes
// the fraction only when it is non-zero, in 3, 6 or 9 digits as needed: 500 ms gives .500, 120 µs
// gives .000120, and 1 ns gives nine digits.
TEST(Rfc3339Format, WritesTheTwoForms) {
  struct Case {
    Timestamp ts;
    std::string seconds;
    std::string automatic;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {{1740816902, 0}, "2025-03-01T08:15:02Z", "2025-03-01T08:15:02+00:00"},
      {{1740816902, 500'000'000}, "2025-03-01T08:15:02Z", "2025-03-01T08:15:02.500+00:00"},
      {{1740816902, 120'000}, "2025-03-01T08:15:02Z", "2025-03-01T08:15:02.000120+00:00"},
      {{1740816902, 1}, "2025-03-01T08:15:02Z", "2025-03-01T08:15:02.000000001+00:00"},
      {{1740816902, 999'999'999}, "2025-03-01T08:15:02Z", "2025-03-01T08:15:02.999999999+00:00"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500+00:00"},
      {{951782400 + 86399, 0}, "2000-02-29T23:59:59Z", "2000-02-29T23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339_seconds(c.ts), c.seconds);
    EXPECT_EQ(format_rfc3339_auto(c.ts), c.automatic);
    const auto back = parse_rfc3339(c.automatic);
    ASSERT_TRUE(back.ok()) << back.error_message();
    // The automatic form must parse back to the exact Timestamp, nanoseconds included.
    EXPECT_EQ(*back, c.ts) << c.automatic;
  }
}

TEST(Rfc3339Format, TakesSystemClockTimes) {
  using namespace std::chrono;
  // One nanosecond before the epoch falls in the second before it, so the fraction is written as
  // .999999999 and never as a negative value.
  const system_clock::time_point before_epoch{-nanoseconds(1)};
  EXPECT_EQ(format_rfc3339_seconds(before_epoch), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_auto(before_epoch), "1969-12-31T23:59:59.999999999+00:00");
  const system_clock::time_point at{seconds(1740816902) + milliseconds(250)};
  EXPECT_EQ(format_rfc3339_seconds(at), "2025-03-01T08:15:02Z");
  EXPECT_EQ(format_rfc3339_auto(at), "2025-03-01T08:15:02.250+00:00");
}

}  // namespace
}  // namespace tarquen::platform
