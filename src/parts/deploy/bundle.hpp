#pragma once
// Program bundles of the legacy deployment path: a zip archive downloaded whole into memory and unpacked
// into the program's own directory under the programs base directory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"

namespace tarquen::parts::deploy::bundle {

inline constexpr std::string_view kLogTarget = "halvern::parts::deploy::bundle";
inline constexpr std::string_view kDefaultProgramsBase = "/opt/tarquen/programs";
// The whole bundle is held in memory while it is unpacked; a larger reply fails the download instead of
// exhausting the device's memory.
inline constexpr std::size_t kDefaultMaxBundleSize = std::size_t{512} * 1024 * 1024;
// A small archive can unpack to far more than its own size; the device's disk is bounded too.
inline constexpr std::uint64_t kDefaultMaxExtractedSize = std::uint64_t{2} * 1024 * 1024 * 1024;
// The download runs while the broker reader holds agent-wide locks: a server that stops sending must
// not hold them for ever.
inline constexpr std::chrono::seconds kDefaultDownloadIdleTimeout{60};

// Renames `from` to `to` as renameat2 does with `flags`; 0 or the errno value.
using RenameFunction = std::function<int(const std::string& from, const std::string& to, unsigned flags)>;
int rename_path(const std::string& from, const std::string& to, unsigned flags);

struct BundleSettings {
  // Must exist: only the program's own directory is created inside it.
  std::string programs_base = std::string(kDefaultProgramsBase);
  std::size_t max_bundle_size = kDefaultMaxBundleSize;
  // The sum of every entry's unpacked bytes.
  std::uint64_t max_extracted_size = kDefaultMaxExtractedSize;
  std::chrono::steady_clock::duration download_idle_timeout = kDefaultDownloadIdleTimeout;
  // Every rename of the swap goes through here, so that tests can stand in for file systems that cannot
  // exchange two names or fail half way.
  RenameFunction rename = rename_path;
  // Where the engine's processes show their file systems: a running container's view of its bundle
  // mount is "{proc_root}/{pid}/root/usr/src/app".
  std::string proc_root = "/proc";
};

class ZipManager;

// What the program's container sees at its bundle mount, as far as the engine lets the agent tell.
struct MountSight {
  enum class Kind {
    Unknown,    // the engine did not answer, gave no pid, or the container's view could not be read
    Nothing,    // no container, or a stopped one: its next start binds the program directory by its name
    Directory,  // the directory with this device and inode
  };
  Kind kind = Kind::Unknown;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A staged bundle put in the program directory's place while the old container may still use the
// previous content. Exactly one of `finish` or `roll_back` ends it; one that ends with neither is rolled
// back, so that an interrupted deployment never costs the old container its files.
class InstalledBundle {
 public:
  // How the previous content was put out of the way.
  enum class Way {
    Exchanged,   // the two names swapped in one step: the previous content is under the staging name
    MovedAside,  // no exchange on this file system: the previous content renamed aside, the new renamed in
    Fresh,       // there was no previous content
    // The program directory cannot be renamed (a mount point, or a directory of an overlay's lower
    // layer): nothing is moved until `finish`, which replaces the directory's content in place.
    InPlace,
  };

  InstalledBundle(const ZipManager& manager, std::string program_id, Way way);
  InstalledBundle(InstalledBundle&& other) noexcept;
  InstalledBundle& operator=(InstalledBundle&&) = delete;
  InstalledBundle(const InstalledBundle&) = delete;
  InstalledBundle& operator=(const InstalledBundle&) = delete;
  ~InstalledBundle();

  Way way() const { return way_; }

  // The old container is gone: the previous content goes for good. Logs a failure.
  Status finish();
  // A later step failed: the previous content is back under the program directory's name, untouched, and
  // the new bundle is discarded. Logs a failure.
  Status roll_back();

 private:
  const ZipManager* manager_;
  std::string program_id_;
  Way way_;
  bool pending_ = true;
};

// Whether an entry's stored name stays inside the directory it is unpacked into: no NUL, not absolute,
// and no ".." that climbs above the start (a ".." that stays inside, as in "a/../b", is allowed). A
// backslash is an ordinary character.
bool is_safe_entry_name(std::string_view name);

// What a kill at each step of a redeployment leaves beside the program directory, and what the next
// deployment or removal makes of it once the engine has shown what the program's container runs on (the
// old container runs on the directory it mounted, by its inode, whatever name that goes by now):
//
//   killed                          | left beside it                       | next deployment or removal
//   --------------------------------+--------------------------------------+-----------------------------
//   while unpacking                 | staging: part of a new bundle        | removed
//   exchanged, in the sleep         | staging: the running bundle          | exchanged back, new removed
//   moved aside, in the sleep       | aside: the running bundle            | renamed back, new removed
//   between the renames aside       | aside: the running bundle, staging,  | aside renamed back in (an
//                                   |   no program directory (or an empty  |   empty one the container
//                                   |   one the engine made)               |   sees waits), staging removed
//   after the removal, before the   | staging or aside: nothing runs on it | removed
//     deletion                      |                                      |
//   in a deletion                   | part of what was to go               | removed
//   in a put back without exchange  | aside: the running bundle, beside    | as a move aside: renamed
//                                   |   the program directory or staging   |   back, the other removed
//   in a settling, between removals | leftovers nothing runs on            | removed
//
// A stopped container, or none, runs on nothing: every leftover is removed. When the engine cannot tell,
// nothing is removed: leftovers are kept under `.kept/{id}` (see `keep_leftovers`) until a settling that
// can tell, the end of a deployment, or a removal the engine confirms. So, once the engine answers, at
// most one bundle waits beside the program directory, which holds what its running container runs on.
class ZipManager {
 public:
  ZipManager() = default;
  explicit ZipManager(BundleSettings settings) : settings_(std::move(settings)) {}

  const BundleSettings& settings() const { return settings_; }

  // Downloads the bundle at `bundle_url` and unpacks it into the program's staging directory, made
  // afresh; the bundle directory, which a running container may have mounted, is not touched, and what
  // an unfinished swap left beside it is put back or kept (see `keep_leftovers`), never deleted. A
  // failure removes the staging directory again. Every failure is logged here; the result says only
  // whether it succeeded. A program id that is not one safe path component is refused before anything
  // is downloaded or removed.
  [[nodiscard]] boost::asio::awaitable<bool> download_and_extract_zip(std::string bundle_url,
                                                                      std::string program_id) const;

  // Flushes the unpacked bundle to disk and puts it in the place of the program's bundle directory, in
  // one step where the file system allows it; the previous content is kept until the result is finished.
  // A failure leaves the program's directory as it was. Logs a failure.
  Result<InstalledBundle> install_staged_bundle(std::string_view program_id) const;

  // Before a deployment or a removal does anything else, and once the engine has confirmed that the
  // program has no container: the leftover that the running container sees (staging, aside or kept) is
  // put back in the program directory's place, and every leftover that no running container sees goes.
  // An unknown sight changes nothing. Logs what it moves and removes; a failure is for the caller to log.
  Status settle_interrupted_swap(const std::string& program_id, const MountSight& sight) const;
  // Whether a swap left anything of the program's beside its directory (staging, aside or kept).
  bool has_leftovers(const std::string& program_id) const { return !leftovers(program_id).empty(); }

  // Removes the program's staging directory, whatever it holds; nothing there is no error.
  void discard_staged_bundle(std::string_view program_id) const;

  // The programs base directory joined with the id.
  std::string bundle_directory(std::string_view program_id) const;
  // Beside the bundle directory, so that the two swap by a rename. No program id starts with a dot, so
  // the name is no program's bundle directory.
  std::string staging_directory(std::string_view program_id) const;
  // Where the previous content waits on a file system that cannot exchange two names.
  std::string aside_directory(std::string_view program_id) const;
  // Where what an unfinished swap left under the staging or the aside name waits until the engine has
  // confirmed that the program has no container any more: it may be the content that the program's old
  // container still mounts. One directory holds every program's, so that the names stay within a file
  // name's limit for the longest id.
  std::string kept_directory(std::string_view program_id) const;

  // Removes whatever is at `path` (a symbolic link itself, not its target), then creates a directory
  // there with mode 0777 as reduced by the umask, without creating missing parents.
  static Status recreate_directory(std::string_view path);

  // `path` followed by "/", unless it is empty or already ends in "/" or a backslash.
  static std::string ensure_trailing_slash(std::string_view path);

  // The programs base directory with its trailing slash ("/opt/tarquen/programs/").
  static std::string get_program_base_path(std::string_view base = kDefaultProgramsBase);

 private:
  friend class InstalledBundle;

  // Before a new bundle is staged: a leftover aside directory goes back in the program directory's place
  // when that place is missing or empty, and is kept otherwise; a leftover staging directory is kept.
  Status keep_leftovers(const std::string& program_id) const;
  // The aside half of `keep_leftovers`.
  Status settle_aside(const std::string& program_id) const;
  // Moves `path` into the program's kept directory, under a name of its own.
  Status keep(const std::string& path, const std::string& program_id) const;
  // Only once the engine has confirmed that the program has no container: nothing kept is mounted.
  void drop_kept(const std::string& program_id) const;
  // The staging, aside and kept directories of the program that exist, in that order.
  std::vector<std::string> leftovers(const std::string& program_id) const;
  // Puts `path` in the program directory's place and removes what was there.
  Status put_back(const std::string& path, const std::string& program_id) const;

  BundleSettings settings_;
};

// Discards the program's staged bundle when it goes, however the deployment that staged it ended, unless
// an installed bundle took the staging name over (it may hold the previous content then). Made only once
// this deployment's bundle step has succeeded: before that, the staging name may still hold what an
// earlier deployment left there.
class StagingGuard {
 public:
  StagingGuard(const ZipManager& manager, std::string program_id)
      : manager_(manager), program_id_(std::move(program_id)) {}
  ~StagingGuard() {
    if (!released_) manager_.discard_staged_bundle(program_id_);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

  void release() { released_ = true; }

 private:
  const ZipManager& manager_;
  std::string program_id_;
  bool released_ = false;
};

}  // namespace tarquen::parts::deploy::bundle
