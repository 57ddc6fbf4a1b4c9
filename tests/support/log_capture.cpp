/*
 * Gathers the agent's log lines in memory while a capture lives: the constructor installs this
 * object as the log sink and keeps the one it replaced, the destructor reinstalls that one, and
 * each reader locks the same mutex as line(), so a test may read while other threads log.
 */
#include "support/log_capture.hpp"

namespace tarquen::test {

LogCapture::LogCapture(log::Level level) : log::Sink(level), previous_(log::set_sink(this)) {}

LogCapture::~LogCapture() { log::set_sink(previous_); }

void LogCapture::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
}

std::string LogCapture::text() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& line : lines_) all += line;
  return all;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    // Everything up to and including the first "] " is cut; a line without it is kept whole.
    const auto level = line.find("] ");
    out += level == std::string::npos ? line : line.substr(level + 2);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace tarquen::test
