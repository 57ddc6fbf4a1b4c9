/*
 * Starts the agent as a forked child whose standard output and error go to two pipes, and gathers
 * both into strings as the parent polls them. `pump` is the only reader, and `wait`,
 * `wait_for_stderr` and `err` drive it. A pipe at end of file is closed and its descriptor set to
 * -1. `running` reaps the child with a non-blocking waitpid and caches the status, so later calls
 * and `kill` see it without waiting again.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tarquen::test {
namespace {

// Copies the test's environment into a map keyed by name, dropping entries without '='. Changes
// with a value override or add a variable, and an empty optional removes it. The result comes out
// sorted by name.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

AgentProcess::AgentProcess(std::vector<std::string> args, std::filesystem::path cwd,
                           std::map<std::string, std::optional<std::string>> env, std::string binary) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps stray copies of the pipe ends out of the executed agent. Only the copies that
  // dup2 makes onto stdout and stderr survive execve.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // execve takes argv[0] as the path to run, so `binary` must be a path, not a name looked up in
  // PATH.
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Both arrays point into strings built before fork, so the child allocates nothing between fork
  // and execve.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    // Exit 126 means the directory could not be entered and 127 means execve failed. `wait`
    // reports these as ordinary exit statuses.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Asio opens its sockets without close-on-exec: a fake's listening socket inherited here would keep
    // its port taken, and connections to it hanging, after the test has stopped that fake.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

AgentProcess::~AgentProcess() {
  kill();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void AgentProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // poll skips descriptors already set to -1. A timeout or error returns without reading anything.
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready <= 0) return;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is included because a closed writer with no data left may report only that. The read
    // then returns 0 and the pipe is closed.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    // Reads at most 64 KiB per pipe per call, and anything more waits for the next call.
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool AgentProcess::running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // Follows the shell convention, so a child killed by SIGKILL reports 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

AgentRun AgentProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Keeps going until both pipes are at end of file and the child is reaped. Once the pipes are
  // closed, it only checks waitpid every 10 ms.
  while (out_fd_ >= 0 || err_fd_ >= 0 || running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      break;
    }
    if (out_fd_ < 0 && err_fd_ < 0) {
      ::usleep(10000);
    } else {
      pump(std::chrono::milliseconds(50));
    }
  }
  (void)running();
  return AgentRun{status_, out_, err_};
}

bool AgentProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    // Gives up early only when standard error is closed and the child has exited, since no more
    // text can come.
    if (std::chrono::steady_clock::now() >= deadline || (err_fd_ < 0 && !running())) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

std::string AgentProcess::err() {
  // A zero timeout makes this a non-blocking drain of at most one read per pipe.
  pump(std::chrono::milliseconds(0));
  return err_;
}

void AgentProcess::kill() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Records 128 + SIGKILL without looking at the status waitpid returned.
    status_ = 128 + SIGKILL;
  }
}

AgentRun run_agent(std::vector<std::string> args, const std::filesystem::path& cwd,
                   std::map<std::string, std::optional<std::string>> env, std::chrono::milliseconds limit) {
  AgentProcess process(std::move(args), cwd, std::move(env));
  return process.wait(limit);
}

}  // namespace tarquen::test
