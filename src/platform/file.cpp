/*
 * POSIX file helpers that report failures as Status or Result carrying errno codes. replace_file
 * writes the new content to a randomly named file beside the target and renames it over the
 * target, so readers see either the old or the new whole file. sync_tree flushes every regular
 * file and directory under a root through sync_path, then the root itself.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tarquen::platform {

std::string errno_text(int error) {
  char buffer[256];
  // The GNU strerror_r, which g++ always selects: it returns the text, not necessarily in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

Error errno_error(int error, std::string message) {
  // The generic category lets callers compare the code with std::errc values.
  return make_error(std::error_code(error, std::generic_category()), std::move(message));
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interruption is retried; a short write advances the view and loops for the rest.
      if (errno == EINTR) continue;
      return errno_error(errno, errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status replace_file(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode,
                    std::string_view temp_prefix, Flush flush) {
  if (!mode) {
    struct stat st {};
    // An existing file keeps its permission bits, setuid, setgid and sticky included; a missing or
    // unreadable one gets 0644.
    mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  }
  // One generator per thread, seeded once, so no locking is needed; the name is the prefix plus 16
  // zero-padded hex digits.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::filesystem::path temp =
      path.parent_path() /
      fmt::format("{}{:016x}", temp_prefix, static_cast<unsigned long long>(generator()));
  // O_EXCL refuses an existing name and O_NOFOLLOW a symbolic link; 0600 holds until fchmod sets
  // the final mode after the content is written. Same directory, so rename stays on one file
  // system.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    return errno_error(error, fmt::format("Failed to create {}: {}", temp.string(), errno_text(error)));
  }
  // Closes and removes the temporary file so a failed step leaves no partial file behind.
  const auto fail = [&](int error, std::string_view step) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return errno_error(error, fmt::format("Failed to {} {}: {}", step, temp.string(), errno_text(error)));
  };
  if (auto written = write_all(fd, content); !written) return fail(written.error().code.value(), "write");
  if (::fchmod(fd, *mode) != 0) return fail(errno, "set the mode of");
  if (flush == Flush::ToDisk && ::fsync(fd) != 0) return fail(errno, "flush");
  // close is checked because a deferred write error may only show here.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return errno_error(error, fmt::format("Failed to close {}: {}", temp.string(), errno_text(error)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return errno_error(
        error, fmt::format("Failed to rename {} to {}: {}", temp.string(), path.string(), errno_text(error)));
  }
  return {};
}

Status sync_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return errno_error(error, fmt::format("Failed to open {}: {}", path.string(), errno_text(error)));
  }
  // errno is kept before close, which could overwrite it.
  const int flushed = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (flushed != 0) {
    return errno_error(flushed, fmt::format("Failed to flush {}: {}", path.string(), errno_text(flushed)));
  }
  return {};
}

Status sync_tree(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec);
  // symlink_status does not follow links, so links and other special files are skipped; a listing
  // error stops the loop and is reported below. The root is flushed last, after its contents.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory)
      continue;
    if (auto flushed = sync_path(it->path()); !flushed) return flushed;
  }
  if (ec) {
    return errno_error(ec.value(), fmt::format("Failed to list {}: {}", root.string(), ec.message()));
  }
  return sync_path(root);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return errno_error(error, errno_text(error));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    // Reads until read returns 0; an interrupted read is retried.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return errno_error(error, errno_text(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace tarquen::platform
