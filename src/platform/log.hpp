#pragma once
// The process-wide logger: one line per record on standard error,
// "<UTC time> [Tarquen Agent] <LEVEL>: <message>".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarquen::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets of our own HTTP-client and Docker-client layers. Records carrying them (or a target that
// begins with them) are dropped whatever the level.
inline constexpr std::string_view kHttpClientTarget = "http_client";
inline constexpr std::string_view kDockerClientTarget = "docker_client";

// The level word printed for a level ("ERROR", "WARN", ...).
std::string_view level_word(Level level);

// Maps a LOG_FILTER_LEVEL value to a level: exact, case-sensitive, anything else is info.
Level parse_filter_level(std::optional<std::string_view> value);

// The filter level of the process, read from LOG_FILTER_LEVEL the first time it is asked for.
Level filter_level();

// Installs the process-wide logger (reads the filter level). Safe to call more than once.
void init();

bool target_dropped(std::string_view target);

// Whether a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// The complete line, newline included.
std::string format_line(Level level, std::chrono::system_clock::time_point at, std::string_view message);

// Writes one record if it passes the filter; one write(2) per line.
void write(Level level, std::string_view target, std::string_view message);

// A second destination that sees every line up to its own level, whatever LOG_FILTER_LEVEL says; lines
// of dropped targets stay dropped. At most one is installed at a time (tests install it to read the log).
class Sink {
 public:
  explicit Sink(Level level) : level_(level) {}
  virtual ~Sink() = default;
  Level level() const { return level_; }
  // The complete line, newline included. Called from any thread, one line at a time.
  virtual void line(std::string_view text) = 0;

 private:
  Level level_;
};

// Installs `sink` (nullptr removes it); returns the one it replaces.
Sink* set_sink(Sink* sink);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tarquen::log
