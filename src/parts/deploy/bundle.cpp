#include "parts/deploy/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "parts/deploy/bundle_files.hpp"
#include "parts/log_positions.hpp"
#include "platform/file.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/zip.hpp"

namespace tarquen::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
using files::flush_directory;
using files::Place;
using files::place_of;
using files::remove_tree;
using files::something_at;
using platform::errno_error;
using platform::errno_text;
using platform::zip::ZipEntryReader;

// ---------------------------------------------------------------------------------------------------------
// Unpacking

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// `budget` is what the bundle may still unpack to; the entry's bytes are taken from it as they come.
Status copy_content(ZipEntryReader& entry, int fd, std::uint64_t& budget, std::uint64_t limit) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = entry.read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (*n > budget) return make_error(fmt::format("the bundle unpacks to more than {} bytes", limit));
    budget -= *n;
    if (auto written = platform::write_all(fd, std::string_view(buffer.data(), *n)); !written) return written;
  }
}

// Unpacks `body` into `directory`, which exists and is empty. Logs every step and failure.
bool unpack(std::string_view body, const std::string& directory, const std::string& program_id,
            std::uint64_t max_extracted_size) {
  auto index = platform::zip::read_zip_index(body);
  if (!index) {
    log::error(kLogTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               index.error_message());
    return false;
  }
  log::info(kLogTarget, "Starting file extraction to '{}' for program {}", directory, program_id);
  std::uint64_t budget = max_extracted_size;

  for (std::size_t i = 0; i < index->records.size(); ++i) {
    auto entry = ZipEntryReader::open(*index, i);
    if (!entry) {
      log::error(kLogTarget, "Failed to get file at index {} from zip for program {}: {}", i, program_id,
                 entry.error_message());
      return false;
    }
    const std::string_view name = index->records[i].name;
    if (!is_safe_entry_name(name)) {
      log::info(kLogTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name,
                program_id);
      continue;
    }
    const fs::path output = fs::path(directory) / fs::path(std::string(name));
    const std::string output_text = output.string();

    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      log::info(kLogTarget, "Creating directory: '{}' for program {}", output_text, program_id);
      std::error_code ec;
      fs::create_directories(output, ec);
      if (ec) {
        log::error(kLogTarget, "Failed to create directory '{}': {}", output_text, ec.message());
        return false;
      }
      continue;
    }

    if (const fs::path parent = output.parent_path(); !parent.empty()) {
      struct stat st {};
      if (::stat(parent.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
          log::error(kLogTarget, "Failed to create parent directory '{}': {}", parent.string(), ec.message());
          return false;
        }
      }
    }
    log::info(kLogTarget, "Extracting file: '{}' for program {}", output_text, program_id);
    // Nothing in a freshly made staging directory is a link, and O_NOFOLLOW keeps it that way for the
    // last component whatever the archive holds.
    FileDescriptor file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file.get() < 0) {
      log::error(kLogTarget, "Failed to create file '{}': {}", output_text, errno_text(errno));
      return false;
    }
    if (auto copied = copy_content(**entry, file.get(), budget, max_extracted_size); !copied) {
      log::error(kLogTarget, "Failed to copy content to file '{}': {}", output_text, copied.error_message());
      return false;
    }
  }
  log::info(kLogTarget, "File extraction complete for program {}", program_id);
  return true;
}

// The id names directories that are removed and made afresh: anything but one plain component could
// name the base itself or a directory elsewhere.
Error refuse_id(std::string_view program_id) {
  log::error(kLogTarget, "Refusing to unpack a bundle for program '{}': the id is not a safe directory name",
             program_id);
  return make_error(fmt::format("the program id '{}' is not a safe directory name", program_id));
}

}  // namespace

namespace files {

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log::warn(kLogTarget, "Failed to remove directory '{}': {}", path, ec.message());
}

void flush_directory(const std::string& path) {
  if (auto flushed = platform::sync_path(path); !flushed) {
    log::warn(kLogTarget, "Failed to flush directory '{}': {}", path, flushed.error_message());
  }
}

Place place_of(const std::string& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return errno == ENOENT ? Place::Missing : Place::Taken;
  if (!S_ISDIR(st.st_mode)) return Place::Taken;
  std::error_code ec;
  const fs::directory_iterator it(directory, ec);
  return !ec && it == fs::directory_iterator() ? Place::Empty : Place::Taken;
}

bool something_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace files

boost::asio::awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                                  std::string program_id) const {
  log::info(kLogTarget, "About to process bundle file for program {}", program_id);
  if (!program_logs::is_valid_program_id(program_id)) {
    (void)refuse_id(program_id);
    co_return false;
  }

  http::HttpOptions options;
  options.max_body_size = settings_.max_bundle_size;
  options.idle_timeout = settings_.download_idle_timeout;
  const http::HttpClient client(options);
  http::HttpRequest request;
  request.method = "GET";
  request.url = bundle_url;
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    log::error(kLogTarget, "Failed to download ZIP from {}: {}", bundle_url, reply.error_message());
    co_return false;
  }
  if (reply->status < 200 || reply->status > 299) {
    log::error(kLogTarget, "Failed to download ZIP: {} returned status {}", bundle_url,
               http::status_with_reason(reply->status));
    co_return false;
  }
  if (reply->body_error) {
    log::error(kLogTarget, "Failed to read bytes from HTTP response: {}", reply->body_error->message);
    co_return false;
  }
  const std::string body = std::move(reply->body);
  log::info(kLogTarget, "Bundle downloaded successfully for program {}", program_id);

  const std::string directory = staging_directory(program_id);
  log::info(kLogTarget, "Preparing bundle directory at '{}'", directory);
  // What is at the staging name may be the content that the program's old container still runs on; it
  // never goes here, and when it cannot be kept, nothing is staged.
  if (const Status kept = keep_leftovers(program_id); !kept) {
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", directory, kept.error_message());
    co_return false;
  }
  const Status recreated = recreate_directory(directory);
  if (!recreated) {
    log::error(kLogTarget, "Failed to recreate directory '{}': {}", directory, recreated.error_message());
    co_return false;
  }
  if (!unpack(body, directory, program_id, settings_.max_extracted_size)) {
    discard_staged_bundle(program_id);
    co_return false;
  }
  co_return true;
}

std::string ZipManager::bundle_directory(std::string_view program_id) const {
  return (fs::path(get_program_base_path(settings_.programs_base)) / program_id).string();
}

std::string ZipManager::staging_directory(std::string_view program_id) const {
  // At most 255 bytes, a file name's limit, for the longest program id.
  return (fs::path(get_program_base_path(settings_.programs_base)) / fmt::format(".{}.tmp", program_id))
      .string();
}

int rename_path(const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------------------------------------
// The swap
//
// A redeployment stages the new bundle under the staging name, puts it in the program directory's place
// (the two names exchanged, or the old content renamed aside and the new renamed in), removes the old
// container after its mandatory sleep, and only then deletes the old content. The agent can die at any
// line of that (the unit restarts it), and the old container, which mounts the old content by its inode
// whatever name it goes by, runs on. So no name is deleted for what it usually holds:
// - Before anything else, the deployment asks the engine what the program's container runs on and puts
//   that back under the program directory's name, removing every leftover that nothing runs on (see
//   `settle_interrupted_swap` and the table in bundle.hpp).
// - When the engine could not tell, the staging name may still hold the old content of an exchange whose
//   container was never removed, and the aside name that of a move aside: each is renamed into the
//   program's kept directory, and deleted only once the engine has confirmed that the program's
//   container is gone or shown that nothing runs on it.
// - An aside directory beside a missing or empty program directory is a move aside cut between its two
//   renames (starting the old container again, the engine makes its missing bind source as an empty
//   directory): it goes back under the program directory's name, and that empty directory, which the
//   container may mount, is kept.
// - Each step is one rename or the deletion of a name that this deployment filled after the leftovers
//   were kept, so a kill between any two steps leaves a state that the two rules above recover; a kill
//   in a deletion leaves part of what was to go anyway.

namespace {

Error move_failed(const std::string& from, const std::string& to, int error) {
  log::error(kLogTarget, "Failed to move the bundle from '{}' to '{}': {}", from, to, errno_text(error));
  return errno_error(error, errno_text(error));
}

Error move_back_failed(const std::string& from, const std::string& to, int error) {
  log::error(kLogTarget, "Failed to move the previous bundle back from '{}' to '{}': {}", from, to,
             errno_text(error));
  return errno_error(error, errno_text(error));
}

std::vector<fs::path> entries_of(const std::string& directory, std::error_code& ec) {
  std::vector<fs::path> out;
  for (fs::directory_iterator it(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// The directory itself stays where it is, since it cannot move: its old entries go, then the staged ones
// move in, copied where they cannot be renamed (a mount point is another file system).
Status replace_content(const std::string& staging, const std::string& directory,
                       const RenameFunction& rename) {
  std::error_code ec;
  for (const auto& old : entries_of(directory, ec)) {
    if (fs::remove_all(old, ec); ec) break;
  }
  if (ec) return move_failed(staging, directory, ec.value());
  for (const auto& entry : entries_of(staging, ec)) {
    const fs::path target = fs::path(directory) / entry.filename();
    const int error = rename(entry.string(), target.string(), 0);
    if (error == EXDEV) {
      if (fs::copy(entry, target, fs::copy_options::recursive, ec); ec) break;
    } else if (error != 0) {
      return move_failed(staging, directory, error);
    }
  }
  if (ec) return move_failed(staging, directory, ec.value());
  if (auto flushed = platform::sync_tree(directory); !flushed) {
    log::error(kLogTarget, "Failed to move the bundle from '{}' to '{}': {}", staging, directory,
               flushed.error_message());
    return flushed;
  }
  remove_tree(staging);
  return {};
}

}  // namespace

InstalledBundle::InstalledBundle(const ZipManager& manager, std::string program_id, Way way)
    : manager_(&manager), program_id_(std::move(program_id)), way_(way) {}

InstalledBundle::InstalledBundle(InstalledBundle&& other) noexcept
    : manager_(other.manager_),
      program_id_(std::move(other.program_id_)),
      way_(other.way_),
      pending_(std::exchange(other.pending_, false)) {}

InstalledBundle::~InstalledBundle() {
  if (!pending_) return;
  try {
    (void)roll_back();
  } catch (...) {
    // Only a failed allocation gets here; the previous content is still on disk under one of its names.
  }
}

Status InstalledBundle::finish() {
  pending_ = false;
  const std::string staging = manager_->staging_directory(program_id_);
  Status done;
  switch (way_) {
    case Way::Exchanged:
      remove_tree(staging);
      break;
    case Way::MovedAside:
      remove_tree(manager_->aside_directory(program_id_));
      break;
    case Way::Fresh:
      break;
    case Way::InPlace:
      done = replace_content(staging, manager_->bundle_directory(program_id_), manager_->settings_.rename);
      break;
  }
  manager_->drop_kept(program_id_);
  return done;
}

Status InstalledBundle::roll_back() {
  pending_ = false;
  const RenameFunction& rename = manager_->settings_.rename;
  const std::string staging = manager_->staging_directory(program_id_);
  const std::string directory = manager_->bundle_directory(program_id_);
  switch (way_) {
    case Way::Exchanged:
      if (const int error = rename(staging, directory, RENAME_EXCHANGE); error != 0) {
        return move_back_failed(staging, directory, error);
      }
      break;
    case Way::MovedAside: {
      const std::string aside = manager_->aside_directory(program_id_);
      if (const int error = rename(directory, staging, 0); error != 0) {
        return move_back_failed(directory, staging, error);
      }
      if (const int error = rename(aside, directory, 0); error != 0) {
        return move_back_failed(aside, directory, error);
      }
      break;
    }
    case Way::Fresh:
      if (const int error = rename(directory, staging, 0); error != 0) {
        return move_back_failed(directory, staging, error);
      }
      break;
    case Way::InPlace:
      break;
  }
  if (way_ != Way::InPlace) {
    flush_directory(ZipManager::get_program_base_path(manager_->settings_.programs_base));
  }
  remove_tree(staging);
  return {};
}

std::string ZipManager::aside_directory(std::string_view program_id) const {
  return (fs::path(get_program_base_path(settings_.programs_base)) / fmt::format(".{}.old", program_id))
      .string();
}

std::string ZipManager::kept_directory(std::string_view program_id) const {
  return (fs::path(get_program_base_path(settings_.programs_base)) / ".kept" / program_id).string();
}

Result<InstalledBundle> ZipManager::install_staged_bundle(std::string_view program_id) const {
  if (!program_logs::is_valid_program_id(program_id)) return refuse_id(program_id);
  const std::string id(program_id);
  const std::string staging = staging_directory(id);
  const std::string directory = bundle_directory(id);
  using Way = InstalledBundle::Way;

  // Once the swap is made the old files may go at any moment: a power cut must then find the new ones
  // whole, not as the empty files that unflushed writes leave behind.
  if (auto flushed = platform::sync_tree(staging); !flushed) {
    log::error(kLogTarget, "Failed to move the bundle from '{}' to '{}': {}", staging, directory,
               flushed.error_message());
    return flushed.error();
  }
  const auto installed = [&](Way way) -> Result<InstalledBundle> {
    if (way != Way::InPlace) flush_directory(get_program_base_path(settings_.programs_base));
    return InstalledBundle(*this, id, way);
  };
  const auto cannot_rename = [](int error) { return error == EXDEV || error == EBUSY; };

  int error = settings_.rename(staging, directory, RENAME_EXCHANGE);
  if (error == 0) return installed(Way::Exchanged);
  // A directory of an overlay's lower layer (EXDEV) or a mount point (EBUSY) keeps its name.
  if (cannot_rename(error)) return installed(Way::InPlace);
  if (error == EINVAL || error == ENOSYS) {
    // No exchange on this file system: the previous content is renamed aside, never deleted before the
    // new content is in place and the old container gone.
    const std::string aside = aside_directory(id);
    if (auto settled = settle_aside(id); !settled) {
      log::error(kLogTarget, "Failed to move the bundle from '{}' to '{}': {}", staging, directory,
                 settled.error_message());
      return settled.error();
    }
    error = settings_.rename(directory, aside, 0);
    if (cannot_rename(error)) return installed(Way::InPlace);
    if (error == 0) {
      if (const int moved = settings_.rename(staging, directory, 0); moved != 0) {
        Error failure = move_failed(staging, directory, moved);
        if (const int restored = settings_.rename(aside, directory, 0); restored != 0) {
          (void)move_back_failed(aside, directory, restored);
        }
        return failure;
      }
      return installed(Way::MovedAside);
    }
  }
  if (error != ENOENT) return move_failed(staging, directory, error);
  if (const int moved = settings_.rename(staging, directory, 0); moved != 0) {
    return move_failed(staging, directory, moved);
  }
  return installed(Way::Fresh);
}

void ZipManager::discard_staged_bundle(std::string_view program_id) const {
  if (!program_logs::is_valid_program_id(program_id)) {
    (void)refuse_id(program_id);
    return;
  }
  remove_tree(staging_directory(program_id));
}

Status ZipManager::recreate_directory(std::string_view path) {
  const std::string target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return errno_error(ec.value(), ec.message());
  }
  if (::mkdir(target.c_str(), 0777) != 0) {
    const int error = errno;
    return errno_error(error, errno_text(error));
  }
  return {};
}

std::string ZipManager::ensure_trailing_slash(std::string_view path) {
  if (path.empty() || path.back() == '/' || path.back() == '\\') return std::string(path);
  return std::string(path) + "/";
}

std::string ZipManager::get_program_base_path(std::string_view base) { return ensure_trailing_slash(base); }

}  // namespace tarquen::parts::deploy::bundle
