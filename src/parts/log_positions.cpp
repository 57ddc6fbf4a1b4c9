#include "parts/log_positions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"

namespace tarquen::parts::program_logs {
namespace {

namespace fs = std::filesystem;
using platform::errno_text;

// Short and free of the program id, so that every valid id's file can be saved: the file name limit
// leaves no room for an id that long plus a suffix. No position file starts with a dot.
constexpr std::string_view kTempPrefix = ".tmp-";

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

// A crash between writing and renaming leaves a temporary file behind; nothing else would ever remove
// it. Done once per directory and process, before this process has temporary files of its own there.
void remove_stale_temporaries(const fs::path& dir) {
  static std::mutex mutex;
  static std::set<fs::path> cleaned;
  std::lock_guard lock(mutex);
  if (!cleaned.insert(dir).second) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kTempPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

Status ensure_directory(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error(ec, fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
    if (::chmod(dir.c_str(), 0750) != 0) {
      const int error = errno;
      return platform::errno_error(
          error, fmt::format("Failed to set the mode of {}: {}", dir.string(), errno_text(error)));
    }
  }  // an existing directory keeps its mode
  remove_stale_temporaries(dir);
  return {};
}

}  // namespace

bool is_valid_program_id(std::string_view id) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > kMaxProgramIdLength || !alnum(id.front())) return false;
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
  auto text = platform::read_file(path);
  if (!text) {
    return make_error(text.error().code,
                      fmt::format("Failed to read {}: {}", path.string(), text.error_message()));
  }
  return platform::json::read_record<LogPositions>(*text);
}

Status LogPositions::save(std::string_view program_id, const fs::path& dir) const {
  if (!is_valid_program_id(program_id)) return invalid_id(program_id);
  if (auto made = ensure_directory(dir); !made) return made;
  const fs::path path = log_position_path(program_id, dir);
  // A position is rewritten after every batch that a program's channel takes; one lost to a power cut
  // only makes the next tailer send its last lines again (or, with no file, the whole log).
  return platform::replace_file(path, to_file_text(*this), 0640, kTempPrefix, platform::Flush::Lazy);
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

namespace {

// The position a line's RFC 3339 time leaves: that instant minus 60 seconds, in whole microseconds.
std::optional<LogPositionData> position_before(std::string_view timestamp) {
  auto parsed = platform::parse_rfc3339(timestamp);
  if (!parsed) {
    log::debug(kLogTarget, "Failed to parse log timestamp: {}", timestamp);
    return std::nullopt;
  }
  platform::Timestamp position = *parsed;
  position.seconds -= 60;
  return LogPositionData{std::to_string(platform::to_unix_micros(position))};
}

void log_save_failure(std::string_view program_id, const Status& saved) {
  if (!saved) {
    log::debug(kLogTarget, "Error saving log positions for program {}: {}", program_id,
               saved.error_message());
  }
}

}  // namespace

void update_log_position_now(std::string_view program_id, std::string_view timestamp, const fs::path& dir) {
  if (!is_valid_program_id(program_id)) {
    log_save_failure(program_id, invalid_id(program_id));
    return;
  }
  std::lock_guard lock(program_mutex(program_id));
  auto loaded = LogPositions::load(program_id, dir);
  LogPositions positions = loaded ? std::move(loaded).value() : LogPositions{};
  auto position = position_before(timestamp);
  if (!position) return;
  positions.set_position(std::string(program_id), std::move(*position));
  positions.refresh_tailing = false;
  log_save_failure(program_id, positions.save(program_id, dir));
}

void store_log_position_unless_frozen(std::string_view program_id, std::string_view timestamp,
                                      const fs::path& dir) {
  auto position = position_before(timestamp);
  if (!position) return;
  log_save_failure(program_id, modify_log_positions(
                                   program_id,
                                   [&](LogPositions& positions) {
                                     if (!positions.refresh_tailing) {
                                       positions.set_position(std::string(program_id), std::move(*position));
                                     }
                                   },
                                   dir));
}

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp,
                                                 fs::path dir) {
  update_log_position_now(program_id, timestamp, dir);
  co_return;
}

}  // namespace tarquen::parts::program_logs
