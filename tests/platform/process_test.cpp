#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarquen::platform {
namespace {

ProcessOutput run_ok(const std::string& program, const std::vector<std::string>& args,
                     const ProcessOptions& options = {}) {
  auto result = run_process(program, args, options);
  EXPECT_TRUE(result.ok()) << result.error_message();
  return result.ok() ? std::move(result).value() : ProcessOutput{};
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"printf 'to out\\n'; printf 'to err' >&2", "to out\n", "to err", 0},
      {"printf x; exit 3", "x", "", 3},
      {"exit 255", "", "", 255},
      {"printf partial; kill -TERM $$", "partial", "", -15},
      {"kill -KILL $$", "", "", -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessOutput output = run_ok("sh", {"-c", c.script});
    EXPECT_EQ(output.stdout_text, c.out);
    EXPECT_EQ(output.stderr_text, c.err);
    EXPECT_EQ(output.exit_status, c.status);
  }
}

TEST(RunProcess, DrainsLargeOutputOnBothStreamsWhateverTheOrder) {
  // Far beyond a pipe's buffer, first on stderr, then on stdout, then on stderr again: a reader that
  // waits for either stream to end before reading the other blocks forever.
  const std::string script =
      "head -c 1572864 /dev/zero | tr '\\0' e >&2;"
      "head -c 1572864 /dev/zero | tr '\\0' o;"
      "printf tail >&2";
  const ProcessOutput output = run_ok("sh", {"-c", script});
  EXPECT_EQ(output.exit_status, 0);
  EXPECT_EQ(output.stdout_text, std::string(1572864, 'o'));
  EXPECT_EQ(output.stderr_text, std::string(1572864, 'e') + "tail");
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"%s|", "a b", "\"double\"", "'single'", "$HOME",
                                         "*",   "",    "x;y",        "é\\n"};
  const ProcessOutput output = run_ok("printf", args);
  EXPECT_EQ(output.stdout_text, "a b|\"double\"|'single'|$HOME|*||x;y|é\\n|");
}

// The system's text alone: callers put it into lines of their own that already name the program.
TEST(RunProcess, ReportsProgramsThatCannotBeStarted) {
  struct Case {
    std::string program;
    std::string message;
    std::errc code;
  };
  const Case cases[] = {
      {"tarquen-no-such-program", "No such file or directory", std::errc::no_such_file_or_directory},
      {"/nonexistent/dir/prog", "No such file or directory", std::errc::no_such_file_or_directory},
      {"/dev/null", "Permission denied", std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    const auto result = run_process(c.program, {"arg"});
    ASSERT_FALSE(result.ok()) << c.program;
    EXPECT_EQ(result.error_message(), c.message);
    EXPECT_EQ(result.error().code, c.code);
  }
}

TEST(RunProcess, AppliesOptions) {
  ProcessOptions env_only;
  env_only.environment = std::vector<std::string>{"ONLY=1", "SECOND=two words"};
  // The program is still found through our own PATH although the child gets none.
  EXPECT_EQ(run_ok("env", {}, env_only).stdout_text, "ONLY=1\nSECOND=two words\n");

  ProcessOptions in_root;
  in_root.working_directory = "/";
  EXPECT_EQ(run_ok("pwd", {}, in_root).stdout_text, "/\n");

  // With standard input at /dev/null, "cat" ends at once instead of waiting for our input.
  const ProcessOutput cat = run_ok("cat", {});
  EXPECT_EQ(cat.exit_status, 0);
  EXPECT_EQ(cat.stdout_text, "");
}

TEST(RunProcess, DoesNotPassOnOtherDescriptors) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  const std::string probe = "/proc/self/fd/" + std::to_string(inheritable);
  const ProcessOutput output =
      run_ok("sh", {"-c", "if [ -e " + probe + " ]; then echo leaked; else echo closed; fi"});
  ::close(inheritable);
  EXPECT_EQ(output.stdout_text, "closed\n");
}

TEST(RunProcess, DescribesExitStatuses) {
  EXPECT_EQ(describe_exit_status(0), "exit status: 0");
  EXPECT_EQ(describe_exit_status(1), "exit status: 1");
  EXPECT_EQ(describe_exit_status(-9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit_status(-15), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace tarquen::platform
