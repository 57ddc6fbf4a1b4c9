/*
 * Decides which log records are kept, formats each kept record once, and sends it to up to two
 * places: the installed sink, up to that sink's own level, and standard error, up to the filter
 * level. A record passes only if its level is within the larger of the two levels and its target
 * is not dropped. The sink pointer is shared under one mutex, and an atomic copy of the sink's
 * level lets callers check levels without locking.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tarquen::log {
namespace {

std::mutex sink_mutex;
Sink* installed_sink = nullptr;  // guarded by sink_mutex
// Level 0 is below Error (1), so with no sink installed the max() in enabled() always comes down
// to the filter level.
std::atomic<int> sink_level{0};  // 0 while no sink is installed: the fast path

}  // namespace

Sink* set_sink(Sink* sink) {
  std::lock_guard lock(sink_mutex);
  Sink* previous = installed_sink;
  installed_sink = sink;
  // The level is stored while still holding the lock, so it changes together with the pointer that
  // write() checks again under the lock.
  sink_level.store(sink ? static_cast<int>(sink->level()) : 0, std::memory_order_release);
  return previous;
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for values outside the five enumerators.
  return "INFO";
}

Level parse_filter_level(std::optional<std::string_view> value) {
  if (!value) return Level::Info;
  if (*value == "error") return Level::Error;
  if (*value == "warn") return Level::Warn;
  if (*value == "info") return Level::Info;
  if (*value == "debug") return Level::Debug;
  if (*value == "trace") return Level::Trace;
  return Level::Info;
}

Level filter_level() {
  // A function-local static: computed once, thread-safe, never changes afterwards.
  static const Level level = [] {
    const char* value = std::getenv("LOG_FILTER_LEVEL");
    return parse_filter_level(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return level;
}

void init() { (void)filter_level(); }

bool target_dropped(std::string_view target) {
  return target.starts_with(kHttpClientTarget) || target.starts_with(kDockerClientTarget);
}

bool enabled(Level level, std::string_view target) {
  // Example: filter Info (3) and a sink at Trace (5) give wanted 5, so a Debug (4) record passes
  // here and reaches the sink, but the standard-error check below skips it.
  const int wanted = std::max(static_cast<int>(filter_level()), sink_level.load(std::memory_order_acquire));
  return static_cast<int>(level) <= wanted && !target_dropped(target);
}

std::string format_line(Level level, std::chrono::system_clock::time_point at, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line;
  line.reserve(n + message.size() + 32);
  line.append(stamp, n);
  line.append(" [Tarquen Agent] ");
  line.append(level_word(level));
  line.append(": ");
  line.append(message);
  line.push_back('\n');
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  const std::string line = format_line(level, std::chrono::system_clock::now(), message);
  // The lock-free check skips the mutex in most cases; the check under the lock is still needed
  // because another thread may swap the sink in between.
  if (static_cast<int>(level) <= sink_level.load(std::memory_order_acquire)) {
    std::lock_guard lock(sink_mutex);
    if (installed_sink && static_cast<int>(level) <= static_cast<int>(installed_sink->level())) {
      installed_sink->line(line);
    }
  }
  if (static_cast<int>(level) > static_cast<int>(filter_level())) return;
  // One write per line keeps lines of different threads whole; a failed write loses the record.
  const char* data = line.data();
  std::size_t left = line.size();
  // write() may write only part of the line; the loop moves past what was written and retries
  // after EINTR.
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace tarquen::log
