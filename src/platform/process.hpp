#pragma once
// Runs a child program to completion and captures its output. Blocking by design: callers that must not
// block an event loop run it on a worker thread.
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tarquen::platform {

struct ProcessOptions {
  // Replaces the whole environment of the child ("NAME=value" entries). Unset: the child inherits ours.
  // The program is still looked up through our own PATH either way.
  std::optional<std::vector<std::string>> environment;
  // Unset: the child starts in our working directory.
  std::optional<std::string> working_directory;
  // False: the child's standard input is /dev/null, so a program that reads it sees end of file at once
  // instead of stealing our own input.
  bool inherit_stdin = false;
};

struct ProcessOutput {
  int exit_status = 0;      // the exit code, or minus the signal number when a signal ended the child
  std::string stdout_text;  // raw bytes, not checked for UTF-8
  std::string stderr_text;  // raw bytes, not checked for UTF-8
};

// Starts `program` (looked up through PATH when it holds no "/") with `args` passed verbatim as argv[1..],
// never through a shell. Both output pipes are drained together, so a child that fills one of them while
// we wait on the other cannot dead-lock. Descriptors other than 0, 1 and 2 are not passed on.
// A program that cannot be started fails with the system's text alone ("No such file or directory"),
// for the caller to put in its own line; output that cannot be collected fails with a text naming the
// step and the program. Either way the code is the errno value. A non-zero exit status is not a failure.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// The exit status as text: "exit status: 1", or "signal: 9 (SIGKILL)" for -9.
std::string describe_exit_status(int exit_status);

}  // namespace tarquen::platform
