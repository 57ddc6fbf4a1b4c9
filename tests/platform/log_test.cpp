/*
 * Checks three parts of the log module: reading a filter level from an optional text, formatting
 * one log line, and deciding which log targets are silenced.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace tarquen::log {
namespace {

TEST(Log, FilterLevelIsAnExactLowerCaseWord) {
  struct Case {
    std::optional<std::string_view> value;
    Level level;
  };
  // Only the five exact lower-case words pick a level; unset, empty, other case, leading space,
  // other words and a trailing newline all fall back to Info.
  const Case cases[] = {
      {"error", Level::Error},  {"warn", Level::Warn},    {"info", Level::Info},
      {"debug", Level::Debug},  {"trace", Level::Trace},  {std::nullopt, Level::Info},
      {"", Level::Info},        {"DEBUG", Level::Info},   {"Debug", Level::Info},
      {" info", Level::Info},   {"warning", Level::Info}, {"off", Level::Info},
      {"debug\n", Level::Info},
  };
  // value_or gives an unset case a printable label in the failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_filter_level(c.value), c.level) << c.value.value_or("(unset)");
}

TEST(Log, LineFormatIsUtcWholeSecondsLevelWordAndMessage) {
  using namespace std::chrono;
  // 2025-03-01T08:15:02.987Z: the fraction is dropped, never rounded up.
  const system_clock::time_point at =
      sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{2} + milliseconds{987};
  struct Case {
    Level level;
    std::string_view line;
  };
  const Case cases[] = {
      {Level::Error, "2025-03-01T08:15:02Z [Tarquen Agent] ERROR: a {} b\n"},
      {Level::Warn, "2025-03-01T08:15:02Z [Tarquen Agent] WARN: a {} b\n"},
      {Level::Info, "2025-03-01T08:15:02Z [Tarquen Agent] INFO: a {} b\n"},
      {Level::Debug, "2025-03-01T08:15:02Z [Tarquen Agent] DEBUG: a {} b\n"},
      {Level::Trace, "2025-03-01T08:15:02Z [Tarquen Agent] TRACE: a {} b\n"},
  };
  // The braces come back unchanged, so the message is written as given and never used as a format
  // string.
  for (const auto& c : cases) EXPECT_EQ(format_line(c.level, at, "a {} b"), c.line);
}

TEST(Log, ClientLibraryTargetsAreDroppedAtEveryLevel) {
  for (std::string_view target :
       {"http_client", "http_client::tls", "docker_client", "docker_client::stream"}) {
    EXPECT_TRUE(target_dropped(target)) << target;
    // Error is the most severe level here, so failing at Error means the target is dropped at
    // every level.
    EXPECT_FALSE(enabled(Level::Error, target)) << target;
  }
  // A dropped name further inside a target, as in halvern::http_client, does not drop it; only the
  // target's start is matched.
  for (std::string_view target : {"halvern", "halvern::parts::api", "halvern::http_client"}) {
    EXPECT_FALSE(target_dropped(target)) << target;
    EXPECT_TRUE(enabled(Level::Error, target)) << target;
  }
}

}  // namespace
}  // namespace tarquen::log
