#pragma once
// Small file jobs shared by every layer: the text of an errno value, writing a whole buffer, replacing a
// file atomically, and reading a whole file without exceptions.
#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tarquen::platform {

// The operating system's text for an errno value ("No such file or directory").
std::string errno_text(int error);

// An Error whose code is the errno value (generic category) and whose message is `what`.
Error errno_error(int error, std::string message);

// Writes all of `data` to `fd`, retrying short writes and EINTR. The failure's code is the errno value.
Status write_all(int fd, std::string_view data);

// Whether replace_file waits for the new content to reach the disk before the rename.
enum class Flush {
  ToDisk,  // survives a power cut once the call has returned
  // Readers still see the old or the new content, never a part; after a power cut the file may hold
  // older content (or, on file systems without rename ordering, none). For files rewritten many times
  // a second, where a flush each time would cost more than an older content after a crash, and would
  // wear out flash storage.
  Lazy,
};

// Replaces `path` with `content`: a temporary file in the same directory (its name short and fixed in
// length, starting with `temp_prefix`), written, given `mode` (or the old file's mode when `mode` is
// absent and the file exists, else 0644), flushed as `flush` says and renamed over `path`. The temporary
// file never survives a failure. The message names what failed and the operating system's text.
Status replace_file(const std::filesystem::path& path, std::string_view content,
                    std::optional<mode_t> mode = std::nullopt, std::string_view temp_prefix = ".tmp-",
                    Flush flush = Flush::ToDisk);

// Flushes `path` (a file or a directory, following a link) to the disk: a directory's entries survive a
// power cut once the call has returned. The message names the path and the operating system's text.
Status sync_path(const std::filesystem::path& path);

// Flushes every regular file and directory under `root`, and `root` itself; links under `root` are
// neither followed nor flushed.
Status sync_tree(const std::filesystem::path& root);

// Reads a whole regular file. The failure's code is the errno value (EISDIR for a directory, EIO for a
// failing medium); the message is the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tarquen::platform
