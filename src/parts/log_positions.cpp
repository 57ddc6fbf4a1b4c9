#include "parts/cc/log_positions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/rfc3339.hpp"

namespace tarquen::parts::cc::program_logs {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::strerror(error); }

// One mutex per program id for the life of the process; ids are few and never removed.
std::mutex& program_mutex(std::string_view program_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(program_id);
  if (it == registry.end()) {
    it = registry.emplace(std::string(program_id), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

Error invalid_id(std::string_view program_id) {
  return make_error(fmt::format("Invalid program id for a log position file: {:?}", program_id));
}

Status ensure_directory(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) return {};  // an existing directory keeps its mode
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
  if (::chmod(dir.c_str(), 0750) != 0) {
    return make_error(fmt::format("Failed to set the mode of {}: {}", dir.string(), errno_text(errno)));
  }
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool is_valid_program_id(std::string_view id) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (id.empty() || !alnum(id.front())) return false;
  for (char c : id) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

fs::path log_position_path(std::string_view program_id, const fs::path& dir) {
  return dir / fmt::format("{}.json", program_id);
}

std::string to_file_text(const LogPositions& positions) {
  platform::json::OrderedJson map = platform::json::OrderedJson::object();
  for (const auto& [id, data] : positions.last_position) {
    platform::json::OrderedJson entry = platform::json::OrderedJson::object();
    entry["timestamp"] = data.timestamp;
    map[id] = std::move(entry);
  }
  platform::json::OrderedJson object = platform::json::OrderedJson::object();
  object["last_position"] = std::move(map);
  object["refresh_tailing"] = positions.refresh_tailing;
  return platform::json::dump_compact(object);
}

Result<LogPositions> LogPositions::load(std::string_view program_id, const fs::path& dir) {
  if (!is_valid_program_id(program_id)) return invalid_id(program_id);
  const fs::path path = log_position_path(program_id, dir);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    LogPositions fresh;
    if (auto saved = fresh.save(program_id, dir); !saved) return saved.error();
    return fresh;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(fmt::format("Failed to open {}: {}", path.string(), errno_text(errno)));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return make_error(fmt::format("Failed to read {}: {}", path.string(), errno_text(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return platform::json::read_record<LogPositions>(text);
}

Status LogPositions::save(std::string_view program_id, const fs::path& dir) const {
  if (!is_valid_program_id(program_id)) return invalid_id(program_id);
  if (auto made = ensure_directory(dir); !made) return made;
  const fs::path path = log_position_path(program_id, dir);
  static std::atomic<unsigned> counter{0};
  const fs::path temp = dir / fmt::format(".{}.json.{}.{}.tmp", program_id, ::getpid(), counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(fmt::format("Failed to open {}: {}", temp.string(), errno_text(errno)));
  const auto fail = [&](std::string message) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return make_error(std::move(message));
  };
  if (::fchmod(fd, 0640) != 0) {
    return fail(fmt::format("Failed to set the mode of {}: {}", temp.string(), errno_text(errno)));
  }
  if (auto written = write_all(fd, to_file_text(*this)); !written) {
    return fail(fmt::format("Failed to write {}: {}", temp.string(), written.error_message()));
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return make_error(fmt::format("Failed to write {}: {}", temp.string(), errno_text(error)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return make_error(fmt::format("Failed to replace {}: {}", path.string(), errno_text(error)));
  }
  return {};
}

void LogPositions::set_position(std::string program_id, LogPositionData data) {
  last_position.insert_or_assign(std::move(program_id), std::move(data));
}

Status modify_log_positions(std::string_view program_id, const std::function<void(LogPositions&)>& change,
                            const fs::path& dir) {
  if (!is_valid_program_id(program_id)) return invalid_id(program_id);
  std::lock_guard lock(program_mutex(program_id));
  auto loaded = LogPositions::load(program_id, dir);
  LogPositions positions = loaded ? std::move(loaded).value() : LogPositions{};
  change(positions);
  return positions.save(program_id, dir);
}

void update_log_position_now(std::string_view program_id, std::string_view timestamp, const fs::path& dir) {
  if (!is_valid_program_id(program_id)) {
    log::debug(kLogTarget, "Error saving log positions for program {}: {}", program_id,
               invalid_id(program_id).message);
    return;
  }
  std::lock_guard lock(program_mutex(program_id));
  auto loaded = LogPositions::load(program_id, dir);
  LogPositions positions = loaded ? std::move(loaded).value() : LogPositions{};
  auto parsed = platform::parse_rfc3339(timestamp);
  if (!parsed) {
    log::debug(kLogTarget, "Failed to parse log timestamp: {}", timestamp);
    return;
  }
  platform::Timestamp position = *parsed;
  position.seconds -= 60;
  positions.set_position(std::string(program_id), LogPositionData{std::to_string(platform::to_unix_micros(position))});
  positions.refresh_tailing = false;
  if (auto saved = positions.save(program_id, dir); !saved) {
    log::debug(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error_message());
  }
}

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp, fs::path dir) {
  update_log_position_now(program_id, timestamp, dir);
  co_return;
}

}  // namespace tarquen::parts::cc::program_logs
