/*
 * Carries out a self-update request by writing a shell script and handing it to systemd-run.
 * render_auto_update_script fills the compiled-in template with a shell-quoted update address, and
 * write_auto_update_script puts the result at the script path as a freshly created owner-only
 * file. handle_self_update_message then runs chmod and systemd-run on that file in turn, stopping
 * at the first step that fails. auto_update_unit_name and systemd_run_arguments build the unit's
 * name and command line, and log_command_failure reports a command that ran but exited non-zero.
 */
#include "parts/cc/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace tarquen::parts::cc::program_control {
namespace {

// The failure of the system call just made, with the system's text.
Error last_os_error() {
  // errno is copied before errno_text runs, because any later library call may overwrite it.
  const int error = errno;
  return platform::errno_error(error, platform::errno_text(error));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that itself contains the
  // searched text, as the quoting one does, is never matched again. Example: a'b gives a'\''b, and
  // the search resumes past the four inserted characters and finds no further quote.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string render_auto_update_script(std::string_view update_base_url) {
  // Quoting happens before substitution, so only the address is escaped and the template's own
  // quotes stay as they are.
  std::string quoted(update_base_url);
  replace_all(quoted, "'", "'\\''");
  std::string script(auto_update_script_template());
  replace_all(script, kUpgradeCheckHostPlaceholder, quoted);
  return script;
}

Status write_auto_update_script(const std::filesystem::path& path, std::string_view text) {
  // /tmp is shared: a file or link left there by another user must never be written through, so the old
  // entry goes first and the new file is made by us alone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
  // O_EXCL makes the open fail if any entry has reappeared at the path since the unlink, rather
  // than writing into it, and O_NOFOLLOW refuses a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return last_os_error();
  Status status;
  // The creation mask may have taken the owner's execute bit; the mode must not depend on it.
  if (::fchmod(fd, 0700) != 0) status = last_os_error();
  if (status.ok()) status = platform::write_all(fd, text);
  // Once the open has succeeded, the descriptor is closed on every path; a close failure is
  // reported only when nothing failed before it.
  if (::close(fd) != 0 && status.ok()) status = last_os_error();
  return status;
}

std::string auto_update_unit_name(long pid, std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Example: pid 4242 at 1500 milliseconds after the epoch gives tarquen-auto-update-4242-1500.
  return fmt::format("tarquen-auto-update-{}-{}", pid, since_epoch < 0 ? 0 : since_epoch);
}

std::vector<std::string> systemd_run_arguments(std::string_view unit_name,
                                               const std::filesystem::path& script_path) {
  return {fmt::format("--unit={}", unit_name), "--collect", "--description=Tarquen agent auto update",
          script_path.string()};
}

void log_command_failure(std::string_view message, const platform::ProcessOutput& output) {
  const std::string out = platform::to_utf8_lossy(output.stdout_text);
  const std::string err = platform::to_utf8_lossy(output.stderr_text);
  log::error(kProgramControlTarget, "{}. status={} stdout='{}' stderr='{}'", message,
             platform::describe_exit_status(output.exit_status), platform::trim_whitespace(out),
             platform::trim_whitespace(err));
}

void handle_self_update_message(const SelfUpdateSettings& settings) {
  log::info(kProgramControlTarget,
            "Received self-update request. Writing update script and spawning systemd unit.");

  const std::string script = render_auto_update_script(settings.update_base_url);
  const std::string path = settings.script_path.string();
  if (auto written = write_auto_update_script(settings.script_path, script); !written) {
    log::error(kProgramControlTarget, "Could not write auto-update script to {}: {}", path,
               written.error_message());
    return;
  }

  // "u+x", not "+x": the file was made 0700 on purpose and must not become executable by others.
  auto chmod = platform::run_process("chmod", {"u+x", path});
  // A failure to start the command and a non-zero exit are checked separately, so the log tells
  // which of the two happened.
  if (!chmod) {
    log::error(kProgramControlTarget, "Failed to run chmod for auto-update script: {}",
               chmod.error_message());
    return;
  }
  if (chmod->exit_status != 0) {
    log_command_failure("Failed to make auto-update script executable", *chmod);
    return;
  }

  // The name is made only once the script is written and executable, right before the unit is
  // started.
  const std::string unit =
      auto_update_unit_name(static_cast<long>(::getpid()), std::chrono::system_clock::now());
  auto started = platform::run_process("systemd-run", systemd_run_arguments(unit, settings.script_path));
  if (!started) {
    log::error(kProgramControlTarget, "Failed to run systemd-run for auto-update: {}",
               started.error_message());
  } else if (started->exit_status != 0) {
    log_command_failure("Failed to start auto-update systemd unit", *started);
  } else {
    log::info(kProgramControlTarget, "Auto-update systemd unit '{}' started successfully.", unit);
  }
}

}  // namespace tarquen::parts::cc::program_control
