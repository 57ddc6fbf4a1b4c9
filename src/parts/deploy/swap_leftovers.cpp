#include "parts/deploy/swap_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parts/deploy/bundle_files.hpp"
#include "parts/log_positions.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"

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

// What the directory at `path` is, following links as the kernel does through "/proc/{pid}/root"; 0 or
// the errno value.
int sight_of(const std::string& path, MountSight& sight) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  sight = {MountSight::Kind::Directory, static_cast<std::uint64_t>(st.st_dev),
           static_cast<std::uint64_t>(st.st_ino)};
  return 0;
}

// The pid of the inspected container's process; 0 for a stopped one, nullopt when the answer has none.
std::optional<long long> pid_of(const nlohmann::json& inspected) {
  const auto state = inspected.find("State");
  if (state == inspected.end() || !state->is_object()) return std::nullopt;
  const auto pid = state->find("Pid");
  if (pid == state->end() || !pid->is_number_integer()) return std::nullopt;
  return pid->get<long long>();
}

// Whether the container sees the directory at `path` (a name of ours, never followed if a link).
bool mounted_by(const std::string& path, const MountSight& sight) {
  if (sight.kind != MountSight::Kind::Directory) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == sight.device &&
         static_cast<std::uint64_t>(st.st_ino) == sight.inode;
}

// A directory under its own name, not a link to one elsewhere.
bool real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error rename_failed(const std::string& from, const std::string& to, int error) {
  return errno_error(error, fmt::format("could not move '{}' to '{}': {}", from, to, errno_text(error)));
}

}  // namespace

Status ZipManager::keep(const std::string& path, const std::string& program_id) const {
  const fs::path kept = kept_directory(program_id);
  for (const fs::path& directory : {kept.parent_path(), kept}) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      return errno_error(error,
                         fmt::format("could not make '{}': {}", directory.string(), errno_text(error)));
    }
    // A link planted there would take the bundle outside the programs directory.
    if (!real_directory(directory)) {
      return errno_error(ENOTDIR,
                         fmt::format("could not make '{}': {}", directory.string(), errno_text(ENOTDIR)));
    }
  }
  std::string target;
  for (unsigned n = 1;; ++n) {
    target = (kept / std::to_string(n)).string();
    if (!something_at(target)) break;
  }
  if (const int error = settings_.rename(path, target, 0); error != 0) {
    return errno_error(error,
                       fmt::format("could not keep '{}' as '{}': {}", path, target, errno_text(error)));
  }
  log::info(kLogTarget, "Keeping '{}' as '{}' until the program's previous container is gone", path, target);
  // Every directory that gained or lost a name: none of them may come back alone after a power cut.
  flush_directory(kept.string());
  flush_directory(kept.parent_path().string());
  flush_directory(get_program_base_path(settings_.programs_base));
  return {};
}

Status ZipManager::settle_aside(const std::string& program_id) const {
  const std::string aside = aside_directory(program_id);
  if (!something_at(aside)) return {};
  const std::string directory = bundle_directory(program_id);
  switch (place_of(directory)) {
    case Place::Taken:
      return keep(aside, program_id);
    case Place::Empty:
      if (auto kept = keep(directory, program_id); !kept) return kept;
      [[fallthrough]];
    case Place::Missing:
      if (const int error = settings_.rename(aside, directory, 0); error != 0) {
        return errno_error(error, fmt::format("could not move the previous bundle back from '{}' to '{}': {}",
                                              aside, directory, errno_text(error)));
      }
      log::info(kLogTarget, "Moved the previous bundle back from '{}' to '{}'", aside, directory);
      flush_directory(get_program_base_path(settings_.programs_base));
      return {};
  }
  return {};
}

Status ZipManager::keep_leftovers(const std::string& program_id) const {
  if (auto settled = settle_aside(program_id); !settled) return settled;
  const std::string staging = staging_directory(program_id);
  return something_at(staging) ? keep(staging, program_id) : Status{};
}

void ZipManager::drop_kept(const std::string& program_id) const {
  const fs::path kept = kept_directory(program_id);
  remove_tree(kept.string());
  // The shared directory goes with the last program's; another program's keeps it (ENOTEMPTY).
  (void)::rmdir(kept.parent_path().c_str());
}

std::vector<std::string> ZipManager::leftovers(const std::string& program_id) const {
  std::vector<std::string> out;
  for (const std::string& path : {staging_directory(program_id), aside_directory(program_id)}) {
    if (something_at(path)) out.push_back(path);
  }
  std::vector<std::string> kept;
  std::error_code ec;
  const fs::path held = kept_directory(program_id);
  if (!real_directory(held.parent_path()) || !real_directory(held)) return out;
  for (fs::directory_iterator it(held, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    kept.push_back(it->path().string());
  }
  std::sort(kept.begin(), kept.end());
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

Status ZipManager::put_back(const std::string& path, const std::string& program_id) const {
  const std::string directory = bundle_directory(program_id);
  const fs::path base = fs::path(directory).parent_path();
  const fs::path holder = fs::path(path).parent_path();
  const auto done = [&](const std::string& displaced) {
    log::info(kLogTarget, "Put '{}', which program {}'s container runs on, back in the place of '{}'", path,
              program_id, directory);
    flush_directory(base.string());
    if (holder != base) flush_directory(holder.string());
    if (!displaced.empty()) remove_tree(displaced);
    return Status{};
  };
  int error = settings_.rename(path, directory, RENAME_EXCHANGE);
  if (error == 0) return done(path);
  if (error == ENOENT && !something_at(directory)) {
    if (error = settings_.rename(path, directory, 0); error != 0) {
      return rename_failed(path, directory, error);
    }
    return done({});
  }
  if (error != EINVAL && error != ENOSYS) return rename_failed(path, directory, error);
  // No exchange here. The running bundle goes under the aside name first, then the displaced content
  // under the staging name, then the running bundle in: every cut leaves what a move aside leaves (the
  // aside name holding the running bundle), which the next settling puts back whatever runs by then.
  const std::string aside = aside_directory(program_id);
  const std::string displaced = staging_directory(program_id);
  if (path != aside) {
    if (error = settings_.rename(path, aside, 0); error != 0) return rename_failed(path, aside, error);
    flush_directory(base.string());
    if (holder != base) flush_directory(holder.string());
  }
  if (error = settings_.rename(directory, displaced, 0); error != 0) {
    return rename_failed(directory, displaced, error);
  }
  if (error = settings_.rename(aside, directory, 0); error != 0) {
    const Error failure = rename_failed(aside, directory, error);
    if (const int restored = settings_.rename(displaced, directory, 0); restored != 0) {
      log::error(kLogTarget, "Failed to move the previous bundle back from '{}' to '{}': {}", displaced,
                 directory, errno_text(restored));
    }
    return failure;
  }
  return done(displaced);
}

Status ZipManager::settle_interrupted_swap(const std::string& program_id, const MountSight& sight) const {
  if (!program_logs::is_valid_program_id(program_id)) {
    return make_error(fmt::format("the program id '{}' is not a safe directory name", program_id));
  }
  if (sight.kind == MountSight::Kind::Unknown) return {};
  // A move aside cut between its two renames first: the program directory's name is filled again.
  if (auto settled = settle_aside(program_id); !settled) return settled;
  const std::string directory = bundle_directory(program_id);
  const std::vector<std::string> left = leftovers(program_id);
  const auto seen = [&](const std::string& path) { return mounted_by(path, sight); };
  // A view that is none of the program's directories is not one this agent can judge (a mount the image
  // moved, say): it is kept as an unknown one is, since a wrong guess would cost the container its files.
  if (sight.kind == MountSight::Kind::Directory && !seen(directory) &&
      std::none_of(left.begin(), left.end(), seen)) {
    log::warn(kLogTarget, "The container of program {} runs on none of its bundle directories; keeping them",
              program_id);
    return {};
  }
  // An empty directory that the container sees is one the engine made for a missing bind source: the
  // bundle is better in place, and the empty directory costs nothing where it waits.
  std::optional<std::string> running;
  if (!seen(directory)) {
    for (const auto& path : left) {
      if (seen(path) && place_of(path) != Place::Empty) running = path;
    }
  }
  for (const auto& path : left) {
    if (path == running || seen(path)) continue;
    log::info(kLogTarget, "Removing '{}', on which no container of program {} runs", path, program_id);
    remove_tree(path);
  }
  Status done;
  if (running) done = put_back(*running, program_id);
  const fs::path kept = kept_directory(program_id);
  if (::rmdir(kept.c_str()) == 0) (void)::rmdir(kept.parent_path().c_str());
  return done;
}

namespace {

// What the engine's answer to the inspect of the program's container shows of its bundle mount. Says why
// when it cannot tell.
MountSight sight_in(const platform::docker::DockerResult<nlohmann::json>& inspected,
                    const std::string& proc_root, std::string& why) {
  if (!inspected) {
    if (inspected.error().status == 404) return MountSight{MountSight::Kind::Nothing};
    why = inspected.error().to_string();
    return {};
  }
  const auto pid = pid_of(*inspected);
  if (!pid) {
    why = "the engine gave no pid";
    return {};
  }
  // A stopped container mounts nothing: its next start binds the program directory by its name.
  if (*pid <= 0) return MountSight{MountSight::Kind::Nothing};
  const std::string view = fmt::format("{}/{}/root/usr/src/app", proc_root, *pid);
  MountSight sight;
  if (const int error = sight_of(view, sight); error != 0) {
    why = fmt::format("'{}': {}", view, errno_text(error));
    return {};
  }
  return sight;
}

void warn_if_failed(const Status& settled, const std::string& program_id) {
  if (settled) return;
  log::warn(kLogTarget, "Failed to settle what an interrupted deployment of program {} left: {}", program_id,
            settled.error_message());
}

}  // namespace

boost::asio::awaitable<void> settle_interrupted_swap(const ZipManager& manager,
                                                     std::shared_ptr<platform::docker::DockerClient> engine,
                                                     std::string program_id) {
  // Most deployments find nothing left: the engine need not be asked.
  if (!program_logs::is_valid_program_id(program_id) || !manager.has_leftovers(program_id)) co_return;
  std::string why;
  const MountSight sight =
      sight_in(co_await engine->inspect_container(program_id), manager.settings().proc_root, why);
  if (sight.kind == MountSight::Kind::Unknown) {
    log::warn(kLogTarget, "Could not tell what the container of program {} runs on: {}", program_id, why);
    co_return;
  }
  if (auto settled = manager.settle_interrupted_swap(program_id, sight); !settled) {
    log::warn(kLogTarget, "Failed to settle what an interrupted deployment of program {} left: {}",
              program_id, settled.error_message());
  }
}

void drop_leftovers(const ZipManager& manager, const std::string& program_id) {
  warn_if_failed(manager.settle_interrupted_swap(program_id, MountSight{MountSight::Kind::Nothing}),
                 program_id);
}

}  // namespace tarquen::parts::deploy::bundle
