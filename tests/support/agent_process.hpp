#pragma once
// Runs the agent binary as a child process, as a user would, and watches its output.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarquen::test {

struct AgentRun {
  std::optional<int> exit_status;  // absent while it is still running
  std::string out;
  std::string err;
};

class AgentProcess {
 public:
  // Starts `binary` (the agent by default) with `args` in `cwd`; `env` entries are added to (or, with
  // an empty optional, removed from) the test's own environment.
  AgentProcess(std::vector<std::string> args, std::filesystem::path cwd,
               std::map<std::string, std::optional<std::string>> env = {},
               std::string binary = TARQUEN_AGENT_BINARY);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits for the process to end, at most `limit`; kills it when the limit is reached.
  AgentRun wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until standard error contains `text` (true) or the process ends or `limit` passes (false).
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  std::string err();
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// Runs the agent to its end (at most `limit`).
AgentRun run_agent(std::vector<std::string> args, const std::filesystem::path& cwd,
                   std::map<std::string, std::optional<std::string>> env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarquen::test
