#pragma once
// Reads the agent's log inside a test: every line up to `level` (debug unless told), whatever
// LOG_FILTER_LEVEL says, while the capture lives. Lines still reach standard error as the filter allows.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace tarquen::test {

class LogCapture final : public log::Sink {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void line(std::string_view text) override;

  // Everything captured so far, lines whole with their newlines.
  std::string text() const;
  std::vector<std::string> lines() const;
  // How many captured lines contain `needle`.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Every captured line from its level word on ("INFO: ..."), the time stamp and the agent's name
  // dropped: what a test compares whole.
  std::string messages() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Sink* previous_;
};

}  // namespace tarquen::test
