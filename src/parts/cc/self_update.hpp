#pragma once
// Self-update: the agent never replaces itself in its own process. It writes the updater script compiled
// into it and starts that as a transient systemd unit, which outlives the restart of the agent's service.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "parts/constants.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::cc::program_control {

inline constexpr std::string_view kProgramControlTarget = "halvern::parts::cc::program_control";

inline constexpr std::string_view kAutoUpdateScriptPath = "/tmp/tarquen_auto_update.sh";
inline constexpr std::string_view kUpgradeCheckHostPlaceholder = "{{UPGRADE_CHECK_HOST}}";

struct SelfUpdateSettings {
  std::filesystem::path script_path = std::filesystem::path(kAutoUpdateScriptPath);
  // "https://host": no path, no trailing slash.
  std::string update_base_url = std::string(constants::UPDATE_BASE_URL);
};

// The script as compiled in, placeholder included.
std::string_view auto_update_script_template();

// The template with every placeholder replaced by `update_base_url`. The placeholder sits inside single
// quotes in the script, so a quote in the address is written as '\'' and can never end the string.
std::string render_auto_update_script(std::string_view update_base_url);

// Replaces whatever is at `path` (a file, or a link planted there by someone else) with a new file of mode
// 0700 holding `text`: the old entry is removed first, then the file is created exclusively without
// following links. Fails with the system's error text.
Status write_auto_update_script(const std::filesystem::path& path, std::string_view text);

// "tarquen-auto-update-{pid}-{milliseconds since the epoch}"; 0 milliseconds before the epoch.
std::string auto_update_unit_name(long pid, std::chrono::system_clock::time_point now);

// --unit=<unit> --collect --description=... <script>, in this order.
std::vector<std::string> systemd_run_arguments(std::string_view unit_name,
                                               const std::filesystem::path& script_path);

// Logs "{message}. status={} stdout='{}' stderr='{}'" at error level; the outputs are read as lossy UTF-8
// and trimmed.
void log_command_failure(std::string_view message, const platform::ProcessOutput& output);

// Writes the script, makes it executable and starts the unit; every failure is logged and ends it.
// Blocks the calling thread until chmod and systemd-run have finished (not until the script has).
void handle_self_update_message(const SelfUpdateSettings& settings = {});

}  // namespace tarquen::parts::cc::program_control
