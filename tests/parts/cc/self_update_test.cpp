/*
 * Tests of the agent's self-update: the compiled-in auto-update shell script must equal its source
 * file, rendering must quote the update host safely, and the unit name and systemd-run arguments
 * are checked. The handler is run with a fake systemd-run placed on PATH, which records its
 * arguments and a copy of the script so the test can check what was launched and with which mode,
 * and the self-update advisory is dispatched to it. Last, the rendered script runs under bash
 * against a loopback fake cloud, with dpkg, logger and service faked and the install and lock
 * paths moved into a temporary directory through environment variables.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc/dispatch.hpp"
#include "parts/cc/self_update.hpp"
#include "platform/process.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc::program_control {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// __FILE__ may be relative to the build directory, which is an ancestor of this test's executable.
fs::path script_source() {
  // When __FILE__ is relative, the path is tried under each ancestor of the test executable's
  // directory, starting with the nearest; if none has it, the relative path is returned as it is.
  const fs::path relative = fs::path(__FILE__).parent_path() / "../../../src/parts/cc/auto_update.sh";
  if (relative.is_absolute()) return relative;
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / relative)) return dir / relative;
    // A root's parent_path is the root itself, so without this stop the loop would never reach an
    // empty path.
    if (dir == dir.root_path()) break;
  }
  return relative;
}

fs::path make_executable(const test::TempDir& dir, std::string_view name, std::string_view body) {
  const auto path = dir.write(name, body);
  // Owner all, group read and execute: mode 0750, which the script tests expect the untouched
  // installed agent to keep.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// lstat reports a link's own mode rather than its target's; the mask keeps the permission and
// special bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The template built into the agent must match the script file byte for byte, shebang included.
TEST(AutoUpdateScript, CompiledInCopyIsTheScriptFile) {
  const std::string file = test::read_file(script_source());
  ASSERT_FALSE(file.empty()) << script_source();
  EXPECT_EQ(auto_update_script_template(), file);
  EXPECT_TRUE(file.starts_with("#!/bin/bash\n"));
}

// The host goes inside single quotes, and an embedded quote becomes '\'' so a "$(id)" in the value
// stays literal text for bash.
TEST(AutoUpdateScript, RenderingFillsEveryPlaceholderAndKeepsQuotesInside) {
  const std::string plain = render_auto_update_script("https://update.example");
  EXPECT_THAT(plain, Not(HasSubstr("{{UPGRADE_CHECK_HOST}}")));
  EXPECT_THAT(plain, HasSubstr("UPGRADE_CHECK_HOST='https://update.example'\n"));
  EXPECT_THAT(render_auto_update_script("https://x/'$(id)'"),
              HasSubstr(R"(UPGRADE_CHECK_HOST='https://x/'\''$(id)'\''')"));
}

// The unit name joins the pid and the milliseconds since the epoch; a time before the epoch, as in
// epoch minus 5 ms, gives 0 rather than a negative number.
TEST(AutoUpdateUnit, NameAndArguments) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(auto_update_unit_name(4321, epoch + milliseconds(1700000000123)),
            "tarquen-auto-update-4321-1700000000123");
  EXPECT_EQ(auto_update_unit_name(1, epoch - milliseconds(5)), "tarquen-auto-update-1-0");
  EXPECT_EQ(systemd_run_arguments("u-1", "/tmp/tarquen_auto_update.sh"),
            (std::vector<std::string>{"--unit=u-1", "--collect", "--description=Tarquen agent auto update",
                                      "/tmp/tarquen_auto_update.sh"}));
}

// Whatever sits at the path, the result must be a regular file of mode 0700 holding exactly the
// new text: a longer old file is fully replaced, and links are replaced rather than followed, so
// the victim keeps "precious" and the dangling target is never created.
TEST(AutoUpdateScriptFile, ReplacesWhateverIsThereWithAPrivateNewFile) {
  test::TempDir dir;
  const auto victim = dir.write("victim", "precious");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, ""},
      {"an old world-writable file",
       [](const fs::path& p) {
         std::ofstream(p) << "old content that is longer than the new";
         fs::permissions(p, fs::perms::all);
       },
       ""},
      {"a link to another file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, ""},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }, ""},
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inner"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / fmt::format("script-{}", c.name);
    c.plant(path);
    const Status status = write_auto_update_script(path, "#!/bin/bash\necho hi\n");
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(mode_of(path), 0700u);
      EXPECT_EQ(test::read_file(path), "#!/bin/bash\necho hi\n");
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error_message(), c.error);
    }
  }
  EXPECT_EQ(test::read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A missing parent directory fails with the system's text and creates nothing.
  const Status missing_dir = write_auto_update_script(dir / "absent" / "script.sh", "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error_message(), "No such file or directory");
}

// Puts a directory of fake commands first on the agent's PATH for one test.
class FakePath {
 public:
  // Prepends the directory to the process-wide PATH; an unset PATH is kept as an empty string.
  explicit FakePath(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  // Replaces PATH with that one directory, so no other command can be found; the flag only selects
  // this constructor.
  FakePath(const fs::path& only, bool exclusive) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    (void)exclusive;
    ::setenv("PATH", only.c_str(), 1);
  }
  // Restores the saved PATH, so a test's fake commands do not leak into the next test.
  ~FakePath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A fake systemd-run that records its arguments and the script it was given.
std::string fake_systemd_run(int status) {
  return fmt::format(
      "#!/bin/sh\n"
      "dir=\"${{0%/*}}\"\n"
      "printf '%s\\n' \"$@\" > \"$dir/systemd-run.args\"\n"
      "for last; do :; done\n"
      "/bin/cp \"$last\" \"$dir/script.copy\"\n"
      "/usr/bin/stat -c %a \"$last\" > \"$dir/script.mode\"\n"
      "echo '  unit output  '\n"
      "printf ' bad \\377 byte \\n' >&2\n"
      "exit {}\n",
      status);
}

// The unit name is taken from the log, with this process's pid and a 13-digit millisecond stamp,
// and then used to check the recorded arguments; the copy must equal the script rendered from
// update_base_url and keep mode 700.
TEST(SelfUpdateHandler, StartsTheUnitThroughSystemdRun) {
  test::TempDir dir;
  make_executable(dir, "bin/systemd-run", fake_systemd_run(0));
  FakePath path(dir / "bin");
  SelfUpdateSettings settings;
  settings.script_path = dir / "tarquen_auto_update.sh";
  settings.update_base_url = "http://127.0.0.1:9";

  test::LogCapture capture;
  handle_self_update_message(settings);
  const std::string log = capture.text();

  EXPECT_THAT(
      log,
      HasSubstr("INFO: Received self-update request. Writing update script and spawning systemd unit.\n"));
  std::smatch unit;
  ASSERT_TRUE(
      std::regex_search(log, unit,
                        std::regex("INFO: Auto-update systemd unit '(tarquen-auto-update-" +
                                   std::to_string(::getpid()) + "-[0-9]{13})' started successfully\\.\n")))
      << log;
  EXPECT_EQ(test::read_file(dir / "bin/systemd-run.args"),
            fmt::format("--unit={}\n--collect\n--description=Tarquen agent auto update\n{}\n", unit[1].str(),
                        settings.script_path.string()));
  EXPECT_EQ(test::read_file(dir / "bin/script.copy"), render_auto_update_script("http://127.0.0.1:9"));
  EXPECT_EQ(test::read_file(dir / "bin/script.mode"), "700\n");
}

// PATH holds only the test's bin directory, so a missing systemd-run cannot be found elsewhere;
// chmod stays reachable only through the link placed there.
TEST(SelfUpdateHandler, LogsEachFailureAndStartsNoUnit) {
  struct Case {
    const char* name;
    bool systemd_run_present;
    int systemd_run_status;
    bool script_dir_exists;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"systemd-run fails", true, 1, true,
       "ERROR: Failed to start auto-update systemd unit. status=exit status: 1 stdout='unit output' "
       "stderr='bad \xEF\xBF\xBD byte'\n"},
      {"systemd-run missing", false, 0, true,
       // The system's text once, with nothing of the process layer's own in front of it.
       "ERROR: Failed to run systemd-run for auto-update: No such file or directory\n"},
      {"script not writable", true, 0, false, "ERROR: Could not write auto-update script to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    if (c.systemd_run_present)
      make_executable(dir, "bin/systemd-run", fake_systemd_run(c.systemd_run_status));
    fs::create_symlink("/bin/chmod", dir / "bin/chmod");
    FakePath path(dir / "bin", /*exclusive=*/true);
    SelfUpdateSettings settings;
    settings.script_path = c.script_dir_exists ? dir / "update.sh" : dir / "absent" / "update.sh";

    test::LogCapture capture;
    handle_self_update_message(settings);
    const std::string log = capture.text();

    EXPECT_THAT(log, HasSubstr(c.line));
    EXPECT_THAT(log, Not(HasSubstr("started successfully")));
    // When the script cannot be written the log ends with the path and the system's text, and
    // systemd-run is never run, since it left no argument file.
    if (!c.script_dir_exists) {
      EXPECT_THAT(log, HasSubstr(settings.script_path.string() + ": No such file or directory\n"));
      EXPECT_FALSE(fs::exists(dir / "bin/systemd-run.args"));
    }
  }
}

// The advisory of type request:self-update, passed through dispatch_advisory, must start the unit
// as the direct handler call does.
TEST(SelfUpdateHandler, RunsForTheSelfUpdateAdvisory) {
  test::TempDir dir;
  make_executable(dir, "bin/systemd-run", fake_systemd_run(0));
  FakePath path(dir / "bin");
  DispatchSettings settings;
  settings.self_update.script_path = dir / "update.sh";

  test::LogCapture capture;
  test::run_async(dispatch_advisory(R"({"type":"request:self-update"})", nullptr,
                                    platform::make_shared_mutex<bool>(true), settings));
  const std::string log = capture.text();
  EXPECT_THAT(log, HasSubstr("' started successfully.\n"));
  EXPECT_TRUE(fs::exists(dir / "bin/systemd-run.args"));
}

// ---------------------------------------------------------------------------------------------------------
// The script itself, run with bash against a loopback update service, with dpkg, logger and service faked
// and the install paths moved into a temporary directory.

constexpr std::string_view kInstalledAgent =
    "#!/bin/sh\n[ \"$1\" = version ] && printf '1.0.24\\nvariant: base+x\\ncapabilities: \\n'\n";

// A fake downloaded binary that answers "version" with the given version and variant base.
std::string downloaded_agent(std::string_view version) {
  return fmt::format("#!/bin/sh\n[ \"$1\" = version ] && printf '{}\\nvariant: base\\n'\n", version);
}

struct ScriptWorld {
  // The cloud speaks plain HTTP for the script's curl; fake dpkg prints FAKE_ARCH, while logger
  // and service append their arguments to files under FAKE_DIR for the test to read.
  ScriptWorld() : cloud(test::FakeCloud::Transport::Http) {
    make_executable(dir, "bin/dpkg", "#!/bin/sh\n[ \"$1\" = --print-architecture ] && echo \"$FAKE_ARCH\"\n");
    make_executable(dir, "bin/logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_DIR/syslog\"\n");
    make_executable(dir, "bin/service", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_DIR/service.calls\"\n");
    agent = make_executable(dir, "opt/agent/agent", kInstalledAgent);
    lock = dir / "run/updater.lock";
    fs::create_directories(lock.parent_path());
  }

  // The script is rendered again on each run, and the environment is replaced whole by these
  // variables: fakes come first on PATH, and the TARQUEN_UPDATER variables point the script at the
  // temporary agent and lock file.
  platform::ProcessOutput run(std::string_view update_base_url, std::string_view arch = "amd64") {
    const auto script = dir.write("update.sh", render_auto_update_script(update_base_url));
    const std::string path = (dir / "bin").string() + ":/usr/bin:/bin";
    platform::ProcessOptions options;
    options.environment = std::vector<std::string>{
        "PATH=" + path,
        "TARQUEN_UPDATER_PATH=" + path,
        "TARQUEN_UPDATER_AGENT_PATH=" + agent.string(),
        "TARQUEN_UPDATER_LOCK_FILE=" + lock.string(),
        "FAKE_DIR=" + dir.path().string(),
        "FAKE_ARCH=" + std::string(arch),
    };
    auto out = platform::run_process("bash", {script.string()}, options);
    EXPECT_TRUE(out) << out.error_message();
    // A process that could not be run yields exit status -1 with no output, so the test's later
    // checks still have a value to compare.
    return out ? *out : platform::ProcessOutput{-1, {}, {}};
  }

  std::string syslog() const { return test::read_file(dir / "syslog"); }

  // Lists files named .agent.update.* beside the agent; every case expects none, whether the
  // update succeeded or failed.
  std::vector<std::string> staged_leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(agent.parent_path())) {
      if (entry.path().filename().string().starts_with(".agent.update."))
        out.push_back(entry.path().string());
    }
    return out;
  }

  test::TempDir dir;
  test::FakeCloud cloud;
  fs::path agent;
  fs::path lock;
};

// Matches one line from the fake logger, which writes the script's logger arguments joined by
// spaces.
std::string info(std::string_view text) {
  return fmt::format("-t tarquen-updater -p user.info -- [Tarquen Updater] {}\n", text);
}
std::string error(std::string_view text) {
  return fmt::format("-t tarquen-updater -p user.err -- [Tarquen Updater] {}\n", text);
}

TEST(AutoUpdateScriptRun, ExitStatusesAndTheInstalledAgent) {
  struct Case {
    const char* name;
    std::string check_reply;    // with {} for the service's base address; empty: no check expected
    std::string download_body;  // served at /downloads/agent
    std::string arch = "amd64";
    bool hold_lock = false;
    int exit_status;
    std::vector<std::string> lines;  // syslog lines that must appear
    bool replaced = false;
  };
  const std::vector<Case> cases = {
      {"already latest",
       R"({"hasLatest":true,"downloadUrl":null,"latestVersion":"1.0.24"})",
       "",
       "amd64",
       false,
       0,
       {info("Agent is already on the latest version. No update required.")}},
      {"null download address",
       R"({"hasLatest":false,"downloadUrl":null,"latestVersion":"1.0.25"})",
       "",
       "amd64",
       false,
       1,
       {info("Parsed upgrade check. hasLatest='false', latestVersion='1.0.25', downloadUrl='null'"),
        error("Upgrade is required, but Wendmark returned no usable download URL")}},
      {"download answered 404",
       R"({"hasLatest":false,"downloadUrl":"{}/downloads/missing","latestVersion":"1.0.25"})",
       "",
       "amd64",
       false,
       1,
       {error("Agent binary download failed: curl: (22) The requested URL returned error: 404")}},
      {"version mismatch",
       R"({"hasLatest":false,"downloadUrl":"{}/downloads/agent","latestVersion":"1.0.25"})",
       downloaded_agent("1.0.99"),
       "amd64",
       false,
       1,
       {error("Downloaded agent binary version '1.0.99' does not match expected '1.0.25'")}},
      {"unsupported architecture",
       "",
       "",
       "s390x",
       false,
       1,
       {error("Unsupported package architecture: s390x")}},
      {"lock held",
       "",
       "",
       "amd64",
       true,
       0,
       {info("Another updater already holds the lock. Nothing to do.")}},
      {"success",
       R"({"hasLatest":false,"downloadUrl":"{}/downloads/agent","latestVersion":"1.0.25"})",
       downloaded_agent("1.0.25"),
       "aarch64",
       false,
       0,
       {info("Mapped package architecture 'aarch64' to agent architecture 'arm64'"),
        info("Current agent version: 1.0.24 (variant: base+x)"),
        info("Downloaded agent binary verified as version 1.0.25"),
        info("Agent binary replaced successfully"), info("Restarting tarquen service"),
        info("Update to 1.0.25 completed successfully. Tarquen service restarted.")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptWorld world;
    const std::string base = world.cloud.base_url();
    // JSON may escape the slashes of the address; the script removes the backslashes.
    std::string reply = c.check_reply;
    if (const auto at = reply.find("{}"); at != std::string::npos) {
      std::string escaped = base;
      for (std::size_t i = escaped.find('/'); i != std::string::npos; i = escaped.find('/', i + 2))
        escaped.insert(i, "\\");
      reply.replace(at, 2, escaped);
    }
    world.cloud.route("GET", "/api/agents/upgrade-agent/check", test::ScriptedReply::json(200, reply));
    world.cloud.route(
        "GET", "/downloads/agent",
        test::ScriptedReply{200, {}, {{"Content-Type", "application/octet-stream"}}, c.download_body});

    int lock_fd = -1;
    // The test process takes an exclusive flock on the lock file, so the script finds the lock
    // held; O_CLOEXEC keeps the descriptor out of the bash child.
    if (c.hold_lock) {
      lock_fd = ::open(world.lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    }
    const auto out = world.run(base, c.arch);
    if (lock_fd >= 0) ::close(lock_fd);
    const std::string syslog = world.syslog();

    EXPECT_EQ(out.exit_status, c.exit_status) << syslog << out.stderr_text;
    for (const auto& line : c.lines) EXPECT_THAT(syslog, HasSubstr(line));
    EXPECT_TRUE(world.staged_leftovers().empty());

    const auto requests = world.cloud.requests();
    // The unsupported-architecture and held-lock cases stop before any request; otherwise the
    // first request carries the installed version and variant, with "+" encoded as %2B and aarch64
    // mapped to arm64.
    if (c.check_reply.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_FALSE(requests.empty());
      const std::string arch = c.arch == "aarch64" ? "arm64" : c.arch;
      EXPECT_EQ(requests[0].target, "/api/agents/upgrade-agent/check?currentVersion=1.0.24&architecture=" +
                                        arch + "&variant=base%2Bx");
      EXPECT_THAT(syslog, HasSubstr(info("Checking for update using " + base + requests[0].target)));
    }

    // Only the success case installs the download and restarts the service once; every other case
    // leaves the installed agent's content and its 0750 mode as they were and calls no service.
    if (c.replaced) {
      EXPECT_EQ(test::read_file(world.agent), c.download_body);
      EXPECT_EQ(test::read_file(world.dir / "service.calls"), "tarquen restart\n");
    } else {
      EXPECT_EQ(test::read_file(world.agent), kInstalledAgent);
      EXPECT_EQ(mode_of(world.agent), 0750u);
      EXPECT_FALSE(fs::exists(world.dir / "service.calls"));
    }
  }
}

// Nothing listens on loopback port 1, so curl fails to connect, the script exits 1 and logs the
// curl error, and the installed agent is unchanged.
TEST(AutoUpdateScriptRun, AnUnreachableServiceFailsTheCheck) {
  ScriptWorld world;
  // Nothing listens on loopback port 1.
  const auto out = world.run("http://127.0.0.1:1");
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_THAT(
      world.syslog(),
      HasSubstr("-t tarquen-updater -p user.err -- [Tarquen Updater] Upgrade check request failed: curl: (7) "
                "Failed to connect to 127.0.0.1 port 1 "));
  EXPECT_EQ(test::read_file(world.agent), kInstalledAgent);
}

}  // namespace
}  // namespace tarquen::parts::cc::program_control
