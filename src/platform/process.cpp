#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/file.hpp"

extern char** environ;

namespace tarquen::platform {
namespace {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// O_CLOEXEC from the start: another thread spawning at the same moment must not inherit our pipe ends,
// or our reader would never see end of file.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int error = errno;
    return errno_error(error, fmt::format("Failed to create pipe: {}", errno_text(error)));
  }
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Builds the child's file actions and signal state. Returns 0 or an errno value.
int prepare(SpawnSettings& settings, const ProcessOptions& options, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t* actions = settings.actions();
  int rc = 0;
  if (!options.inherit_stdin) {
    rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc != 0) return rc;
  }
  if ((rc = ::posix_spawn_file_actions_adddup2(actions, stdout_fd, STDOUT_FILENO)) != 0) return rc;
  if ((rc = ::posix_spawn_file_actions_adddup2(actions, stderr_fd, STDERR_FILENO)) != 0) return rc;
  // Descriptors opened elsewhere without O_CLOEXEC (libraries, other threads) must not leak into the
  // child: a leaked socket or pipe end can keep a peer waiting for end of file long after we closed it.
  if ((rc = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)) != 0) return rc;
  if (options.working_directory) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions, options.working_directory->c_str());
    if (rc != 0) return rc;
  }

  // Threads of an event loop may block signals, and we ignore SIGPIPE; both would be inherited across
  // exec and make the child behave unlike one started from a shell.
  sigset_t empty;
  sigset_t all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  posix_spawnattr_t* attributes = settings.attributes();
  if ((rc = ::posix_spawnattr_setsigmask(attributes, &empty)) != 0) return rc;
  if ((rc = ::posix_spawnattr_setsigdefault(attributes, &all)) != 0) return rc;
  return ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes until both reach end of file. Returns 0 or an errno value.
int drain(FileDescriptor& stdout_fd, FileDescriptor& stderr_fd, ProcessOutput& output) {
  std::array<pollfd, 2> polled{{{stdout_fd.get(), POLLIN, 0}, {stderr_fd.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&output.stdout_text, &output.stderr_text};
  std::array<char, 65536> buffer;
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      // POLLHUP without POLLIN still has to be read: read() then reports end of file.
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        polled[i].fd = -1;  // poll() skips negative descriptors
        --open_count;
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

int wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  auto stdout_pipe = make_pipe();
  if (!stdout_pipe) return stdout_pipe.error();
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) return stderr_pipe.error();

  SpawnSettings settings;
  // A program that cannot be started fails with the system's text alone: every caller names the program
  // in its own line already.
  if (const int rc = prepare(settings, options, stdout_pipe->write_end.get(), stderr_pipe->write_end.get());
      rc != 0) {
    return errno_error(rc, errno_text(rc));
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = null_terminated(argv_texts);

  std::vector<std::string> env_texts = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = null_terminated(env_texts);

  pid_t pid = -1;
  // glibc's posix_spawnp reports a failed exec (missing program, no permission) as its return value, so
  // "cannot be started" is known here and never shows up as an exit status of 127.
  const int rc = ::posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attributes(), argv.data(),
                                options.environment ? envp.data() : environ);
  if (rc != 0) return errno_error(rc, errno_text(rc));

  // Our copies of the write ends must go, or the reads below never see end of file.
  stdout_pipe->write_end.reset();
  stderr_pipe->write_end.reset();

  ProcessOutput output;
  const int read_error = drain(stdout_pipe->read_end, stderr_pipe->read_end, output);
  if (read_error != 0) {
    // Do not leave a child (or, after it ends, a zombie) behind.
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  const int wait_error = wait_for(pid, status);
  if (read_error != 0) {
    return errno_error(read_error,
                       fmt::format("Failed to read the output of {}: {}", program, errno_text(read_error)));
  }
  if (wait_error != 0) {
    return errno_error(wait_error, fmt::format("Failed to wait for {}: {}", program, errno_text(wait_error)));
  }
  if (WIFEXITED(status)) {
    output.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.exit_status = -WTERMSIG(status);
  }
  return output;
}

std::string describe_exit_status(int exit_status) {
  if (exit_status >= 0) return fmt::format("exit status: {}", exit_status);
  const int signal = -exit_status;
  if (const char* name = ::sigabbrev_np(signal)) return fmt::format("signal: {} (SIG{})", signal, name);
  return fmt::format("signal: {}", signal);
}

}  // namespace tarquen::platform
