// The arithmetic of the log tailer: where a restarted stream resumes and how long it waits after failures.
#include "parts/cc/program_logs.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tarquen::parts::cc::program_logs {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(ProgramLogsResume, SinceIsOneMinuteEarlierSaturatedAndClampedTo32Bits) {
  struct Case {
    std::int64_t seconds;
    std::int64_t since;
  };
  const Case cases[] = {
      {1718000000, 1717999940},
      {0, -60},
      {60, 0},
      {2147483707, 2147483647},
      {2147483708, 2147483647},
      {kI64Max, 2147483647},
      {-2147483588, -2147483648},
      {-2147483589, -2147483648},
      {kI64Min, -2147483648},
      {kI64Min + 59, -2147483648},
  };
  for (const auto& c : cases) EXPECT_EQ(backtrack_since(c.seconds), c.since) << c.seconds;
}

TEST(ProgramLogsResume, PositionTextsAsNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  const Case cases[] = {
      {"1718000000000000", 1718000000000000},
      {"-30000000", -30000000},
      {"+5", 5},
      {"9223372036854775807", kI64Max},
      {"-9223372036854775808", kI64Min},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_position_micros(c.text), c.micros) << c.text;
}

// A line goes on only when it is strictly later than the position, compared to the nanosecond.
TEST(ProgramLogsResume, OnlyLinesStrictlyAfterThePositionGoOn) {
  struct Case {
    const char* line_time;
    bool after;
  };
  const Case cases[] = {
      {"2024-06-10T06:13:20Z", false},          {"2024-06-10T06:13:20.000000000Z", false},
      {"2024-06-10T08:13:20+02:00", false},     {"2024-06-10T06:13:19.999999999Z", false},
      {"2024-06-10T06:13:20.000000001Z", true}, {"2024-06-10T06:13:20.000001Z", true},
  };
  const auto position = position_instant("1718000000000000");
  ASSERT_TRUE(position);
  for (const auto& c : cases) {
    const auto line = platform::parse_rfc3339(c.line_time);
    ASSERT_TRUE(line) << c.line_time;
    EXPECT_EQ(*line > *position, c.after) << c.line_time;
  }
  // No instant for a text that is no number or lies beyond the years a position may name.
  EXPECT_FALSE(position_instant("soon"));
  EXPECT_FALSE(position_instant("9223372036854775807"));
  EXPECT_FALSE(position_instant("-9223372036854775808"));
  EXPECT_TRUE(position_instant("8210298412799999999"));
}

TEST(ProgramLogsReopen, WaitsDoubleUpToTheMostAndStartOverAfterALine) {
  ReopenBackoff backoff(1s, 30s);
  for (const auto expected : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) EXPECT_EQ(backoff.next(), expected);
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1s);
  EXPECT_EQ(backoff.next(), 2s);
}

}  // namespace
}  // namespace tarquen::parts::cc::program_logs
