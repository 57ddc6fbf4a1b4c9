#pragma once
// Per-program log-position files: how far each program's container log has been streamed. Written by log
// streaming and by the container start of deployment and program control, so it sits beside both.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::program_logs {

inline constexpr std::string_view kLogTarget = "halvern::parts::cc::program_logs";
inline constexpr std::string_view kDefaultLogPositionsDir = "/opt/tarquen/programs/log_positions";

struct LogPositionData {
  std::string timestamp;  // whole microseconds since the epoch, decimal text

  friend bool operator==(const LogPositionData&, const LogPositionData&) = default;
};

struct LogPositions {
  std::map<std::string, LogPositionData> last_position;
  bool refresh_tailing = false;

  friend bool operator==(const LogPositions&, const LogPositions&) = default;

  // A missing file is created with the default content and that default is returned.
  static Result<LogPositions> load(
      std::string_view program_id,
      const std::filesystem::path& dir = std::filesystem::path(kDefaultLogPositionsDir));
  // Writes a temporary file and renames it over the program's file, so readers never see a partial file.
  // The first save into a directory in this process removes temporary files a crash left there.
  Status save(std::string_view program_id,
              const std::filesystem::path& dir = std::filesystem::path(kDefaultLogPositionsDir)) const;
  void set_position(std::string program_id, LogPositionData data);
};

// The longest id accepted: the longest whose file "{id}.json" still fits the file system's 255-byte name
// limit. A longer one could name no log-position file, and the directory and container named after it
// would be left without one.
inline constexpr std::size_t kMaxProgramIdLength = 250;

// Program ids become file names and container names: only one safe path component, of at most
// kMaxProgramIdLength characters, is accepted.
bool is_valid_program_id(std::string_view program_id);

// "{dir}/{program_id}.json"
std::filesystem::path log_position_path(std::string_view program_id, const std::filesystem::path& dir);

// The compact file text: {"last_position":{...},"refresh_tailing":false}.
std::string to_file_text(const LogPositions& positions);

// Load (default on any load error), change and save, with the program's lock held throughout so that
// concurrent writers of one program never lose each other's changes. Yields the save's outcome.
Status modify_log_positions(
    std::string_view program_id, const std::function<void(LogPositions&)>& change,
    const std::filesystem::path& dir = std::filesystem::path(kDefaultLogPositionsDir));

// Stores the RFC 3339 `timestamp` minus 60 seconds as the program's position and clears refresh_tailing.
// Failures are logged at debug level, never returned.
void update_log_position_now(
    std::string_view program_id, std::string_view timestamp,
    const std::filesystem::path& dir = std::filesystem::path(kDefaultLogPositionsDir));

// As update_log_position_now, but a position frozen by refresh_tailing stays as it is, and the flag is
// never changed: for positions of lines handed to a channel, which must not thaw a frozen one.
void store_log_position_unless_frozen(
    std::string_view program_id, std::string_view timestamp,
    const std::filesystem::path& dir = std::filesystem::path(kDefaultLogPositionsDir));

boost::asio::awaitable<void> update_log_position(
    std::string program_id, std::string timestamp,
    std::filesystem::path dir = std::filesystem::path(kDefaultLogPositionsDir));

}  // namespace tarquen::parts::program_logs

template <>
struct tarquen::platform::json::RecordTraits<tarquen::parts::program_logs::LogPositionData> {
  using T = tarquen::parts::program_logs::LogPositionData;
  static constexpr std::string_view name = "LogPositionData";
  static constexpr auto fields = std::make_tuple(required("timestamp", &T::timestamp));
};

template <>
struct tarquen::platform::json::RecordTraits<tarquen::parts::program_logs::LogPositions> {
  using T = tarquen::parts::program_logs::LogPositions;
  static constexpr std::string_view name = "LogPositions";
  static constexpr auto fields = std::make_tuple(required("last_position", &T::last_position),
                                                 required("refresh_tailing", &T::refresh_tailing));
};
