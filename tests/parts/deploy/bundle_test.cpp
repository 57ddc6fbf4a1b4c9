/*
 * Tests ZipManager, which downloads a program's zip bundle over HTTP, unpacks it into a staging
 * directory named ".<id>.tmp" beside the program's directory, and puts it in place through
 * install_staged_bundle. The handle that returns is settled with finish or roll_back;
 * discard_staged_bundle then clears what staging left. A FakeCloud serves scripted replies,
 * make_zip builds archives entry by entry, and checks compare whole directory trees and the exact
 * captured log lines. Some tests swap the rename hook in BundleSettings to fail chosen renames or
 * use TestMount's overlay and bind mounts, and the last tests cover recreate_directory, the path
 * helpers and is_safe_entry_name directly.
 */
#include "parts/deploy/bundle.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_mount.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
namespace method = test::zip_method;
using test::FakeCloud;
using test::ScriptedReply;
using test::ZipEntry;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Tree = std::map<std::string, std::string>;

// The path the fake server routes the bundle at; serve appends it to the server's base URL.
constexpr const char* kBundlePath = "/bundles/p1.zip";

// The umask can only be read by setting it, so it is set to 0 and at once set back; the value lets
// expected modes be computed.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Everything under `root`: files with their content, directories as "name/" with "", links as "name@".
Tree tree(const fs::path& root) {
  Tree out;
  // The iterator does not descend through directory links, and the link check comes first because
  // is_directory follows links, so a link is recorded by its target and never by what it points
  // at. Keys are relative to root, so trees under different roots compare equal.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    if (item.is_symlink()) {
      out[name + "@"] = fs::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = test::read_file(item.path());
    }
  }
  return out;
}

// Sets the Unix mode the zip writer records for the entry; its type bits can claim a link
// (0120000), a directory (040000) or a regular file (0100000).
ZipEntry with_mode(ZipEntry entry, std::uint32_t unix_mode) {
  entry.unix_mode = unix_mode;
  return entry;
}

// A regular file in the central directory whose local header says otherwise.
ZipEntry with_local(ZipEntry entry, std::string extra, std::optional<std::string> name = std::nullopt) {
  // Both fields change only the local header, so a test can make it disagree with the central
  // directory.
  entry.local_extra = std::move(extra);
  entry.local_name = std::move(name);
  return entry;
}

class BundleTest : public ::testing::Test {
 protected:
  // dir_ is declared before manager_, so it exists when base() is computed in the initializer; the
  // base directory is created before any test runs, as the manager never creates it.
  BundleTest() : manager_(BundleSettings{base().string()}) { fs::create_directory(base()); }

  fs::path base() const { return dir_ / "programs"; }
  fs::path program_dir() const { return base() / "p1"; }
  // Where a bundle is unpacked before it takes the program directory's place.
  std::string staging_text() const { return (base() / ".p1.tmp").string(); }

  // Each call replaces the reply for the one route, so a loop can serve a different body every
  // round.
  std::string serve(ScriptedReply reply) {
    cloud_.route("GET", kBundlePath, std::move(reply));
    return cloud_.base_url() + kBundlePath;
  }
  std::string serve_zip(const std::string& body) {
    return serve(ScriptedReply{200, {}, {{"Content-Type", "application/zip"}}, body});
  }

  // The bundle step, then, as a deployment goes on only when it succeeded, the bundle put in place.
  bool run(const std::string& url, const std::string& id = "p1") {
    // run_async drives the download to its end; a deployment only proceeds to install when this
    // returned true.
    const bool unpacked = test::run_async(manager_.download_and_extract_zip(url, id));
    if (unpacked) {
      auto installed = manager_.install_staged_bundle(id);
      EXPECT_TRUE(installed);
      if (installed) {
        EXPECT_TRUE(installed->finish());
      }
    }
    // Called after success and failure alike, so no staging directory carries over into the next
    // case.
    manager_.discard_staged_bundle(id);
    return unpacked;
  }

  // The captured lines without their time stamps: "INFO: text".
  std::vector<std::string> messages() const {
    // Each captured line is "[stamp] LEVEL: text" plus a newline. The substring starts after "] "
    // and drops the final character; for "[t] INFO: x\n" (12 characters) "] " is at 2, so it keeps
    // 12 - 2 - 3 = 7 characters, "INFO: x".
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      const auto start = line.find("] ");
      out.push_back(line.substr(start + 2, line.size() - start - 3));
    }
    return out;
  }

  // Order matters: dir_ must be built before manager_, whose settings are derived from it.
  test::TempDir dir_;
  FakeCloud cloud_;
  ZipManager manager_;
  test::LogCapture log_;
};

TEST_F(BundleTest, UnpacksEveryMethodInCentralDirectoryOrderWithItsLogLines) {
  std::string binary;
  // 40000 bytes cycling through every byte value, far larger than the other entries, for the zstd
  // entry.
  for (int i = 0; i < 40000; ++i) binary += static_cast<char>(i * 7 % 256);
  const std::string url = serve_zip(test::make_zip({
      ZipEntry::directory("a/"),
      ZipEntry::file("a/stored.txt", "stored\n", method::kStored),
      ZipEntry::file("a/b/deflate.txt", std::string(5000, 'd'), method::kDeflate),
      ZipEntry::file("c/bzip2.txt", "bzip2 text\n", method::kBzip2),
      ZipEntry::file("c/d/e/zstd.bin", binary, method::kZstd),
      with_mode(ZipEntry::file("run.sh", "#!/bin/sh\n"), 0100755),
      ZipEntry::file("empty", "", method::kStored),
  }));

  // One call downloads, unpacks, installs and finishes, so the program directory holds the final
  // content.
  ASSERT_TRUE(run(url));

  // Only "a/" has its own entry; a/b, c, c/d and c/d/e exist because files inside them need their
  // parents.
  EXPECT_EQ(tree(program_dir()), (Tree{{"a/", ""},
                                       {"a/stored.txt", "stored\n"},
                                       {"a/b/", ""},
                                       {"a/b/deflate.txt", std::string(5000, 'd')},
                                       {"c/", ""},
                                       {"c/bzip2.txt", "bzip2 text\n"},
                                       {"c/d/", ""},
                                       {"c/d/e/", ""},
                                       {"c/d/e/zstd.bin", binary},
                                       {"run.sh", "#!/bin/sh\n"},
                                       {"empty", ""}}));
  // Expected modes come from the umask: with 022, directories are 0755 and files 0644, so run.sh
  // gets 0644 although 0755 was stored.
  const mode_t mask = current_umask();
  // Directories made for a file's parents, and files, take the usual modes, never the stored ones.
  EXPECT_EQ(fs::status(program_dir() / "c/d").permissions(), static_cast<fs::perms>(0777 & ~mask));
  EXPECT_EQ(fs::status(program_dir() / "run.sh").permissions(), static_cast<fs::perms>(0666 & ~mask));

  // Paths in the log name the staging directory, because unpacking happens there before the bundle
  // takes the program's name.
  const std::string dir = staging_text();
  // Only the explicit directory entry "a/" logs a creation line; parents made for files log
  // nothing.
  EXPECT_THAT(messages(), ElementsAreArray(std::vector<std::string>{
                              "INFO: About to process bundle file for program p1",
                              "INFO: Bundle downloaded successfully for program p1",
                              "INFO: Preparing bundle directory at '" + dir + "'",
                              "INFO: Starting file extraction to '" + dir + "' for program p1",
                              "INFO: Creating directory: '" + dir + "/a/' for program p1",
                              "INFO: Extracting file: '" + dir + "/a/stored.txt' for program p1",
                              "INFO: Extracting file: '" + dir + "/a/b/deflate.txt' for program p1",
                              "INFO: Extracting file: '" + dir + "/c/bzip2.txt' for program p1",
                              "INFO: Extracting file: '" + dir + "/c/d/e/zstd.bin' for program p1",
                              "INFO: Extracting file: '" + dir + "/run.sh' for program p1",
                              "INFO: Extracting file: '" + dir + "/empty' for program p1",
                              "INFO: File extraction complete for program p1",
                          }));
  // The bundle is fetched once, with GET.
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].method, "GET");
}

TEST_F(BundleTest, UnusualArchives) {
  // Built with an explicit length so the NUL inside the name is kept.
  const std::string nul_name("nul\0.txt", 8);
  struct Case {
    const char* name;
    std::string zip;
    Tree expected;
    std::vector<std::string> skipped;  // names logged as unsafe
  };
  // A one-file archive, reused below with bytes prepended before it.
  const std::string plain = test::make_zip({ZipEntry::file("f.txt", "data")});
  const Case cases[] = {
      {"no entries", test::make_zip({}), {}, {}},
      {"hostile names are skipped and extraction goes on",
       test::make_zip({ZipEntry::file("/abs.txt", "x"), ZipEntry::file("../up.txt", "x"),
                       ZipEntry::file("ok/../../up2.txt", "x"), ZipEntry::file("//twice.txt", "x"),
                       ZipEntry::file(nul_name, "x"), ZipEntry::directory("../updir/"),
                       ZipEntry::file("good.txt", "fine", method::kZstd)}),
       {{"good.txt", "fine"}},
       {"/abs.txt", "../up.txt", "ok/../../up2.txt", "//twice.txt", nul_name, "../updir/"}},
      {"a .. that stays inside is resolved by the file system",
       test::make_zip({ZipEntry::file("a/../b.txt", "b"), ZipEntry::file("./c/./d.txt", "d")}),
       {{"a/", ""}, {"b.txt", "b"}, {"c/", ""}, {"c/d.txt", "d"}},
       {}},
      {"a symbolic link entry becomes a regular file holding its target",
       test::make_zip({with_mode(ZipEntry::file("link", "../../../outside", method::kStored), 0120777),
                       with_mode(ZipEntry::file("dlink", "/nonexistent/tarquen-link-target"), 0120777)}),
       {{"link", "../../../outside"}, {"dlink", "/nonexistent/tarquen-link-target"}},
       {}},
      {"a local header that marks a link or a directory changes nothing",
       test::make_zip({with_local(ZipEntry::file("link", "link content", method::kStored),
                                  test::unix_extra_field(0120777)),
                       with_local(ZipEntry::file("marked", "dir content"), test::unix_extra_field(040755)),
                       with_local(ZipEntry::file("slash", "slash content"), "", "slash/")}),
       {{"link", "link content"}, {"marked", "dir content"}, {"slash", "slash content"}},
       {}},
      {"a later entry replaces an earlier one of the same name",
       test::make_zip({ZipEntry::file("f.txt", "one"), ZipEntry::file("f.txt", "two", method::kBzip2)}),
       {{"f.txt", "two"}},
       {}},
      {"the central directory, not the data, gives the order",
       test::make_zip({ZipEntry::file("f.txt", "one"), ZipEntry::file("f.txt", "two")}, {1, 0}),
       {{"f.txt", "one"}},
       {}},
      {"a backslash is part of a name and ends a directory entry",
       test::make_zip({ZipEntry::directory("win\\"), ZipEntry::file("x\\y.txt", "xy")}),
       {{"win\\/", ""}, {"x\\y.txt", "xy"}},
       {}},
      {"bytes in front of the archive", "#!/bin/sh\nexit 0\n" + plain, {{"f.txt", "data"}}, {}},
  };
  // Every case installs under the same id, so each run replaces the directory the previous case
  // left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the counts below cover only this case's lines.
    log_.clear();
    ASSERT_TRUE(run(serve_zip(c.zip)));
    EXPECT_EQ(tree(program_dir()), c.expected);
    // Nothing lands beside the program's directory or above the base.
    EXPECT_EQ(tree(base()).size(), c.expected.size() + 1);
    EXPECT_EQ(tree(dir_.path()).size(), c.expected.size() + 2);
    for (const auto& name : c.skipped) {
      EXPECT_EQ(log_.count("INFO: Skipping potentially unsafe or invalid path in zip: '" + name +
                           "' for program p1\n"),
                1u)
          << name;
    }
    // The total number of skip lines equals the listed names, so no other entry was skipped.
    EXPECT_EQ(log_.count("Skipping potentially unsafe"), c.skipped.size());
    EXPECT_TRUE(log_.contains("INFO: File extraction complete for program p1"));
  }
}

// The program's directory changes only when the staged bundle is installed, in one step; the previous
// content stays under the staging name until it is discarded. A staging directory that an unfinished
// deployment left does not stand in the way.
TEST_F(BundleTest, ReplacesThePreviousBundleOnlyWhenInstalled) {
  // An existing program directory with nested content, and a staging directory a cut-off
  // deployment left with a half-written file.
  dir_.write("programs/p1/old.txt", "old");
  dir_.write("programs/p1/old/nested.txt", "old");
  dir_.write("programs/.p1.tmp/half.txt", "half");
  const Tree old{{"old.txt", "old"}, {"old/", ""}, {"old/nested.txt", "old"}};
  const std::string url = serve_zip(test::make_zip({ZipEntry::file("new.txt", "new")}));

  // Downloading alone leaves the program directory untouched; the staging directory holds only the
  // new bundle, so the leftover half.txt is gone.
  ASSERT_TRUE(test::run_async(manager_.download_and_extract_zip(url, "p1")));
  EXPECT_EQ(tree(program_dir()), old);
  EXPECT_EQ(tree(staging_text()), (Tree{{"new.txt", "new"}}));
  // Installing exchanges the two names, so the previous content now sits under the staging name
  // until the handle is settled.
  auto installed = manager_.install_staged_bundle("p1");
  ASSERT_TRUE(installed);
  EXPECT_EQ(tree(program_dir()), (Tree{{"new.txt", "new"}}));
  EXPECT_EQ(tree(staging_text()), old);
  // finish removes the previous content, leaving only p1 in the base.
  ASSERT_TRUE(installed->finish());
  EXPECT_EQ(tree(base()), (Tree{{"p1/", ""}, {"p1/new.txt", "new"}}));

  // A file where the staging directory goes, and a first bundle with no directory to replace.
  fs::remove_all(program_dir());
  // A regular file occupies the staging name; extraction must still replace it with a directory.
  dir_.write("programs/.p1.tmp", "file");
  ASSERT_TRUE(run(url));
  EXPECT_EQ(tree(base()), (Tree{{"p1/", ""}, {"p1/new.txt", "new"}}));

  // Nothing staged: nothing changes.
  ASSERT_FALSE(manager_.install_staged_bundle("p1"));
  EXPECT_EQ(tree(base()), (Tree{{"p1/", ""}, {"p1/new.txt", "new"}}));
}

// Where two names cannot be exchanged, the previous content is renamed aside before the new one is
// renamed in, and stays there until the deployment finishes or rolls back; a failure between the two
// renames puts it back, and so does the next deployment after a cut there, even when the engine has made
// an empty directory in its place for the old container it started again.
TEST_F(BundleTest, WithoutAnExchangeThePreviousContentWaitsAside) {
  // How the install handle is settled: finish, roll_back, or neither, letting it go out of scope.
  enum class End { Finish, RollBack, None };
  // An earlier swap was cut between its two renames: the content is aside and nothing in its place.
  enum class Cut {
    None,
    AfterTheDownload,
    // Before the next deployment, the engine started the old container again and made its missing
    // directory as an empty one.
    ThenAnEmptyDirectory,
  };
  struct Case {
    const char* name;
    // Both EINVAL and ENOSYS are used as exchange failures below, so either one must lead to the
    // two-rename path.
    int exchange_error;
    int into_place_error;  // of the rename of the staged bundle to the program's name
    bool installed;
    Tree after_install;
    End end;
    Tree after_end;
    Cut cut = Cut::None;
  };
  // The previous content includes a subdirectory and binary bytes with a NUL, so what is moved
  // aside and back keeps structure and content.
  const Tree old{
      {"p1/", ""}, {"p1/old.txt", "old"}, {"p1/data/", ""}, {"p1/data/kept.bin", std::string("\0\1\2", 3)}};
  Tree old_aside;
  // substr(2) drops "p1" and keeps the slash, so "p1/old.txt" becomes ".p1.old/old.txt" and "p1/"
  // becomes ".p1.old/".
  for (const auto& [name, content] : old) old_aside[".p1.old" + name.substr(2)] = content;
  // After a two-rename install the old content waits under ".p1.old" while p1 holds the new bundle
  // and no staging directory remains.
  Tree installed_tree = old_aside;
  installed_tree.insert({{"p1/", ""}, {"p1/new.txt", "new"}});
  // When the new bundle cannot take the name, the old content is back at p1 and the bundle stays
  // staged.
  Tree staged = old;
  staged.insert({{".p1.tmp/", ""}, {".p1.tmp/new.txt", "new"}});
  const Tree fresh{{"p1/", ""}, {"p1/new.txt", "new"}};
  // The engine's empty directory may be mounted by the old container: it waits until that one is gone.
  const auto with_empty_kept = [](Tree t) {
    // The engine's empty directory is moved under .kept/p1/1 instead of being removed.
    t.insert({{".kept/", ""}, {".kept/p1/", ""}, {".kept/p1/1/", ""}});
    return t;
  };
  // "dropped without an end" ends like "rolled back": destroying an unsettled handle puts the
  // previous content back.
  const std::vector<Case> cases{
      {"finished", EINVAL, 0, true, installed_tree, End::Finish, fresh},
      {"rolled back", ENOSYS, 0, true, installed_tree, End::RollBack, old},
      {"dropped without an end", EINVAL, 0, true, installed_tree, End::None, old},
      {"the new one cannot take the name", EINVAL, EIO, false, staged, End::None, staged},
      {"after a power cut between the two renames", EINVAL, 0, true, installed_tree, End::Finish, fresh,
       Cut::AfterTheDownload},
      {"after a cut between the two renames and an empty directory in its place, rolled back", EINVAL, 0,
       true, with_empty_kept(installed_tree), End::RollBack, with_empty_kept(old), Cut::ThenAnEmptyDirectory},
      {"after a cut between the two renames and an empty directory in its place, finished", EINVAL, 0, true,
       with_empty_kept(installed_tree), End::Finish, fresh, Cut::ThenAnEmptyDirectory},
  };
  const std::string url = serve_zip(test::make_zip({ZipEntry::file("new.txt", "new")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty base, because earlier cases leave content aside or kept.
    fs::remove_all(base());
    fs::create_directory(base());
    for (const auto& [name, content] : old) {
      // Only files are written; their directories, including p1/data, come from write creating
      // parents.
      if (name.back() != '/') dir_.write("programs/" + name, content);
    }
    BundleSettings settings{base().string()};
    // Every exchange fails with the case's errno, the rename of the staging directory into place
    // can fail with its own, and all other renames go through to rename_path.
    settings.rename = [&](const std::string& from, const std::string& to, unsigned flags) {
      if (flags & RENAME_EXCHANGE) return c.exchange_error;
      if (c.into_place_error != 0 && from == staging_text()) return c.into_place_error;
      return rename_path(from, to, flags);
    };
    // A new manager is needed for the hook to take effect; the lambda captures c by reference and
    // is rebuilt each round.
    manager_ = ZipManager(settings);
    if (c.cut == Cut::ThenAnEmptyDirectory) {
      // Simulates a swap cut between its two renames before this deployment, followed by the
      // engine making an empty directory at the program's name.
      fs::rename(program_dir(), base() / ".p1.old");
      fs::create_directory(program_dir());
    }
    ASSERT_TRUE(test::run_async(manager_.download_and_extract_zip(url, "p1")));
    // Here the cut falls after the download, so the bundle is staged while the old content sits
    // aside and nothing has the program's name.
    if (c.cut == Cut::AfterTheDownload) fs::rename(program_dir(), base() / ".p1.old");
    {
      auto installed = manager_.install_staged_bundle("p1");
      ASSERT_EQ(static_cast<bool>(installed), c.installed);
      EXPECT_EQ(tree(base()), c.after_install);
      if (installed && c.end == End::Finish) {
        EXPECT_TRUE(installed->finish());
      }
      if (installed && c.end == End::RollBack) {
        EXPECT_TRUE(installed->roll_back());
      }
    }
    EXPECT_EQ(tree(base()), c.after_end);
  }
}

// What an unfinished swap left under the staging name may be what the old container runs on: it is kept
// until a removal of that container is confirmed, and when it cannot be kept, nothing is staged and it
// stays where it is.
TEST_F(BundleTest, ALeftoverStagingDirectoryIsKeptNeverDeleted) {
  // A swap that was exchanged but never settled: p1 holds the interrupted new content and the
  // staging name holds the old, which the old container may still use.
  dir_.write("programs/p1/new.txt", "interrupted");
  dir_.write("programs/.p1.tmp/old.txt", "old");
  const std::string url = serve_zip(test::make_zip({ZipEntry::file("new.txt", "new")}));
  const std::string kept_prefix = (base() / ".kept").string();
  int refusals = 0;
  BundleSettings settings{base().string()};
  // While refusals is positive, each rename into .kept fails with EIO and counts down, so a test
  // can refuse a set number of them.
  settings.rename = [&](const std::string& from, const std::string& to, unsigned flags) {
    if (refusals > 0 && to.starts_with(kept_prefix)) {
      --refusals;
      return EIO;
    }
    return rename_path(from, to, flags);
  };
  manager_ = ZipManager(settings);

  refusals = 1;
  // The first attempt cannot keep the leftover, so it stages nothing; .kept/p1 exists, but the old
  // content stays under the staging name and p1 is untouched.
  EXPECT_FALSE(test::run_async(manager_.download_and_extract_zip(url, "p1")));
  EXPECT_EQ(messages().back(), "ERROR: Failed to recreate directory '" + staging_text() +
                                   "': could not keep '" + staging_text() + "' as '" + kept_prefix +
                                   "/p1/1': Input/output error");
  EXPECT_EQ(tree(base()), (Tree{{".kept/", ""},
                                {".kept/p1/", ""},
                                {".p1.tmp/", ""},
                                {".p1.tmp/old.txt", "old"},
                                {"p1/", ""},
                                {"p1/new.txt", "interrupted"}}));

  // With renames allowed again, the leftover moves to .kept/p1/1 and the new bundle is staged; p1
  // is still the interrupted content until install.
  ASSERT_TRUE(test::run_async(manager_.download_and_extract_zip(url, "p1")));
  EXPECT_TRUE(log_.contains("INFO: Keeping '" + staging_text() + "' as '" + kept_prefix +
                            "/p1/1' until the program's previous container is gone"));
  EXPECT_EQ(tree(base()), (Tree{{".kept/", ""},
                                {".kept/p1/", ""},
                                {".kept/p1/1/", ""},
                                {".kept/p1/1/old.txt", "old"},
                                {".p1.tmp/", ""},
                                {".p1.tmp/new.txt", "new"},
                                {"p1/", ""},
                                {"p1/new.txt", "interrupted"}}));
  auto installed = manager_.install_staged_bundle("p1");
  ASSERT_TRUE(installed);
  // Rolling back the swap does not remove the kept directory: its old content stays under .kept
  // until the previous container's removal is confirmed.
  ASSERT_TRUE(installed->roll_back());
  EXPECT_EQ(tree(base() / ".kept"), (Tree{{"p1/", ""}, {"p1/1/", ""}, {"p1/1/old.txt", "old"}}));
}

// A program directory that cannot be renamed (it comes from an overlay's lower layer, as on a read-only
// root with an overlay, or it is a mount point) keeps its name and gets the new content in place, once the
// deployment finishes; until then, and after a roll back, it is as it was.
TEST_F(BundleTest, ADirectoryThatCannotBeRenamedGetsItsContentReplacedInPlace) {
  struct Case {
    const char* name;
    bool overlay;
    bool finish;
  };
  const Case cases[] = {
      {"an overlay's lower layer, finished", true, true},
      {"an overlay's lower layer, rolled back", true, false},
      {"a mount point, finished", false, true},
  };
  const std::string url =
      serve_zip(test::make_zip({ZipEntry::file("new.txt", "new"), ZipEntry::file("sub/deep.txt", "deep")}));
  const Tree old{{"old.txt", "old"}, {"old/", ""}, {"old/nested.txt", "nested"}};
  const Tree fresh{{"new.txt", "new"}, {"sub/", ""}, {"sub/deep.txt", "deep"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root and mount per case, so a mount from one case never shows in the next.
    const test::TempDir root;
    test::TestMount mount;
    fs::path programs = root / "programs";
    std::string refused;
    if (c.overlay) {
      root.write("lower/p1/old.txt", "old");
      root.write("lower/p1/old/nested.txt", "nested");
      // Both mount calls return an empty text on success, or the reason the mount could not be
      // made.
      refused = mount.overlay(root / "lower", root / "upper", root / "work", programs);
    } else {
      root.write("elsewhere/old.txt", "old");
      root.write("elsewhere/old/nested.txt", "nested");
      fs::create_directories(programs / "p1");
      refused = mount.bind(root / "elsewhere", programs / "p1");
    }
    // Environments that cannot make the mount skip the test with the reason instead of failing it.
    if (!refused.empty()) GTEST_SKIP() << refused;
    // The manager's base is the mounted or overlay view, so renames of p1 hit the case being
    // tested.
    manager_ = ZipManager(BundleSettings{programs.string()});
    ASSERT_TRUE(test::run_async(manager_.download_and_extract_zip(url, "p1")));
    {
      auto installed = manager_.install_staged_bundle("p1");
      ASSERT_TRUE(installed) << installed.error_message();
      // Installation alone leaves the directory as it was; the content is only replaced once the
      // deployment finishes.
      EXPECT_EQ(tree(programs / "p1"), old);
      if (c.finish) {
        EXPECT_TRUE(installed->finish());
      } else {
        EXPECT_TRUE(installed->roll_back());
      }
    }
    EXPECT_EQ(tree(programs / "p1"), c.finish ? fresh : old);
    // Whether finished or rolled back, no staging directory remains beside the program's
    // directory.
    EXPECT_FALSE(fs::exists(programs / ".p1.tmp"));
    if (!c.overlay) {
      // The new content landed in the bind mount's source, so it was written into the existing
      // directory rather than renamed over it.
      EXPECT_EQ(tree(root / "elsewhere"), fresh);
    }
  }
}

// Each failure logs one error line, stops there, and leaves the program's directory as it was.
TEST_F(BundleTest, Failures) {
  // Address of a server that has already gone out of scope, so the download cannot reach it.
  std::string closed_url;
  {
    FakeCloud gone;
    closed_url = gone.base_url() + kBundlePath;
  }
  const std::string dir = staging_text();
  const Tree old{{"old.txt", "old"}};
  const ZipEntry first = ZipEntry::file("a.txt", "first");
  const ZipEntry later = ZipEntry::file("z.txt", "never written");
  ZipEntry bad_crc = ZipEntry::file("b.txt", std::string(100000, 'b'), method::kZstd);
  // XOR with 1 flips one bit of the correct CRC, so the mismatch is only found after all 100000
  // bytes are decoded.
  bad_crc.stored_crc = test::crc32(bad_crc.content) ^ 1;
  // The local header claims a link; the bad CRC must still be caught, so the mark opens no path
  // around the check.
  ZipEntry marked_bad_crc =
      with_local(ZipEntry::file("b.txt", "linked", method::kStored), test::unix_extra_field(0120777));
  marked_bad_crc.stored_crc = test::crc32(marked_bad_crc.content) ^ 1;
  ZipEntry encrypted = ZipEntry::file("b.txt", "secret", method::kStored);
  // Bit 0 of the general purpose flags marks an entry as encrypted in the zip format.
  encrypted.flags |= 1;
  struct Case {
    const char* name;
    std::string url;  // empty: the fake's bundle address
    ScriptedReply reply;
    std::string error;  // the error line's text, or its start when `prefix_only`
    bool prefix_only;
    // Defaults keep each case at the manager's usual bounds unless it sets its own.
    std::size_t max_bundle_size = kDefaultMaxBundleSize;
    std::uint64_t max_extracted_size = kDefaultMaxExtractedSize;
    std::chrono::steady_clock::duration idle_timeout = kDefaultDownloadIdleTimeout;
  };
  // A 200 reply with no headers whose body is the archive.
  const auto zip = [](std::vector<ZipEntry> entries) {
    return ScriptedReply{200, {}, {}, test::make_zip(entries)};
  };
  const Case cases[] = {
      {"an error status leaves the old bundle", "", ScriptedReply::text(404, "no such bundle"),
       "ERROR: Failed to download ZIP: {url} returned status 404 Not Found", false},
      {"an unknown status shows its code", "", ScriptedReply::text(520, ""),
       "ERROR: Failed to download ZIP: {url} returned status 520 <unknown status code>", false},
      {"no server", closed_url, {}, "ERROR: Failed to download ZIP from " + closed_url + ": ", true},
      {"an address that does not parse",
       "bundle.zip",
       {},
       "ERROR: Failed to download ZIP from bundle.zip: ",
       true},
      {"a body over the size bound", "",
       zip({ZipEntry::file("big", std::string(8192, 'x'), method::kStored)}),
       "ERROR: Failed to read bytes from HTTP response: the reply from " + cloud_.base_url() +
           " is larger than 4096 bytes",
       false, 4096},
      {"a body cut off after the headers", "", ScriptedReply::cut(200, test::make_zip({first})),
       "ERROR: Failed to read bytes from HTTP response: could not read the reply body from " +
           cloud_.base_url(),
       true},
      {"a server that stops sending", "", ScriptedReply::silence(),
       "ERROR: Failed to download ZIP from {url}: timed out", false, kDefaultMaxBundleSize,
       kDefaultMaxExtractedSize, std::chrono::milliseconds(200)},
      {"entries that unpack to more than the bound", "",
       zip({first, ZipEntry::file("b.txt", std::string(100, 'b')), later}),
       "ERROR: Failed to copy content to file '" + dir + "/b.txt': the bundle unpacks to more than 50 bytes",
       false, kDefaultMaxBundleSize, 50},
      {"a body that is not a zip", "", ScriptedReply::text(200, "<html>not a zip</html>"),
       "ERROR: Failed to open ZIP archive for program p1: not a zip archive: no end of central directory "
       "record",
       false},
      {"a CRC mismatch", "", zip({first, bad_crc, later}),
       "ERROR: Failed to copy content to file '" + dir + "/b.txt': ZIP bad CRC", true},
      {"a CRC mismatch behind a local link mark", "", zip({first, marked_bad_crc, later}),
       "ERROR: Failed to copy content to file '" + dir + "/b.txt': ZIP bad CRC", true},
      {"an encrypted entry", "", zip({first, encrypted, later}),
       "ERROR: Failed to get file at index 1 from zip for program p1: the entry is encrypted", false},
      {"a method the reader could decode but bundles may not use", "",
       zip({first, ZipEntry::file("b.txt", "lzma", method::kLzma), later}),
       "ERROR: Failed to get file at index 1 from zip for program p1: compression method 14 is not supported",
       false},
      {"an unknown method", "", zip({ZipEntry::file("b.txt", "aes", method::kAes)}),
       "ERROR: Failed to get file at index 0 from zip for program p1: compression method 99 is not supported",
       false},
      {"a file where a directory must be", "", zip({first, ZipEntry::file("a.txt/b", "x"), later}),
       "ERROR: Failed to create file '" + dir + "/a.txt/b': Not a directory", false},
      {"a file where a parent directory must be made", "",
       zip({first, ZipEntry::file("a.txt/b/c", "x"), later}),
       "ERROR: Failed to create parent directory '" + dir + "/a.txt/b': Not a directory", false},
      {"a file where a directory entry goes", "", zip({first, ZipEntry::directory("a.txt/"), later}),
       "ERROR: Failed to create directory '" + dir + "/a.txt/': ", true},
  };
  // Each case restores the old program directory and builds a manager with its own size and time
  // bounds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_dir());
    dir_.write("programs/p1/old.txt", "old");
    manager_ =
        ZipManager(BundleSettings{base().string(), c.max_bundle_size, c.max_extracted_size, c.idle_timeout});
    // An empty url means the case's reply is served on the fake's bundle route.
    const std::string url = c.url.empty() ? serve(c.reply) : c.url;
    log_.clear();

    EXPECT_FALSE(run(url));

    // Only the old program directory remains: the failure changed nothing and the staging
    // directory was discarded.
    EXPECT_EQ(tree(base()), (Tree{{"p1/", ""}, {"p1/old.txt", "old"}}));
    const auto lines = messages();
    ASSERT_FALSE(lines.empty());
    std::string error = c.error;
    // "{url}" stands for the address, known only after serve, and is replaced with it before
    // comparing.
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, url);
    if (c.prefix_only) {
      EXPECT_THAT(lines.back(), StartsWith(error));
    } else {
      EXPECT_EQ(lines.back(), error);
    }
    // Exactly one error line per failure, and no completion line, so processing stopped at the
    // first error.
    EXPECT_EQ(log_.count("ERROR"), 1u);
    EXPECT_FALSE(log_.contains("File extraction complete"));
  }
}

TEST_F(BundleTest, TheBundleDirectoryIsMadeOnlyInsideAnExistingBase) {
  dir_.write("victim/keep.txt", "keep");
  dir_.write("programs/other/keep.txt", "keep");
  const std::string url = serve_zip(test::make_zip({ZipEntry::file("f.txt", "x")}));
  const std::string absent = (dir_ / "absent").string();
  manager_ = ZipManager(BundleSettings{absent});
  EXPECT_FALSE(run(url, "p1"));
  // The staging directory cannot be made because the base does not exist, and the base is not
  // created to make room for it.
  EXPECT_EQ(messages().back(),
            "ERROR: Failed to recreate directory '" + absent + "/.p1.tmp': No such file or directory");
  EXPECT_FALSE(fs::exists(absent));

  // Ids that would name the base itself, a directory above it or one elsewhere are refused before the
  // download, so nothing is fetched and nothing removed.
  const std::size_t fetched = cloud_.requests().size();
  manager_ = ZipManager(BundleSettings{base().string()});
  // The absolute id names a directory of the test's own: should the guard ever fail, only test data is
  // at stake.
  const std::vector<std::string> ids{
      "../victim", "..", ".", "", (dir_ / "victim").string(), "x/y", "-rf", std::string("p\0", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    log_.clear();
    EXPECT_FALSE(test::run_async(manager_.download_and_extract_zip(url, id)));
    EXPECT_FALSE(manager_.install_staged_bundle(id));
    manager_.discard_staged_bundle(id);
    const std::string refusal =
        "ERROR: Refusing to unpack a bundle for program '" + id + "': the id is not a safe directory name";
    // Download, install and discard each refuse once and log the same line, after the one line
    // announcing the bundle.
    EXPECT_EQ(messages(), std::vector<std::string>({"INFO: About to process bundle file for program " + id,
                                                    refusal, refusal, refusal}));
  }
  EXPECT_EQ(cloud_.requests().size(), fetched);
  // Nothing outside the base or inside it was removed or added by any refused id.
  EXPECT_EQ(tree(dir_.path()), (Tree{{"programs/", ""},
                                     {"programs/other/", ""},
                                     {"programs/other/keep.txt", "keep"},
                                     {"victim/", ""},
                                     {"victim/keep.txt", "keep"}}));
}

TEST(RecreateDirectory, ReplacesWhateverIsThereWithAnEmptyDirectory) {
  test::TempDir dir;
  dir.write("tree/a/b.txt", "b");
  dir.write("target/kept.txt", "kept");
  fs::create_directory_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  dir.write("file", "f");

  // An absent name, a non-empty tree, a link to a directory and a regular file all end as an empty
  // real directory; symlink_status checks the entry itself, not a link target.
  for (const char* name : {"new", "tree", "link", "file"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    EXPECT_TRUE(ZipManager::recreate_directory(path));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
    EXPECT_TRUE(fs::is_empty(path));
  }
  // A link is removed, never what it points at.
  EXPECT_EQ(test::read_file(dir / "target/kept.txt"), "kept");

  // A dangling link cannot be read through, so it stays and the directory cannot be made.
  const Status dangling = ZipManager::recreate_directory((dir / "dangling").string());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code, std::errc::file_exists);
  // A missing parent is not created; the error message is the system's text for ENOENT.
  const Status orphan = ZipManager::recreate_directory((dir / "missing/child").string());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error_message(), "No such file or directory");
}

// An empty string stays empty, a trailing backslash counts as an ending separator, and otherwise
// one slash is added; get_program_base_path gives its default without an argument or the given
// path with a trailing slash.
TEST(BundlePaths, TrailingSlashAndProgramBase) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", "/"},
      {"registry.example", "registry.example/"},
      {"registry.example/", "registry.example/"},
      {"registry.example\\", "registry.example\\"},
      {"a/b", "a/b/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ZipManager::ensure_trailing_slash(in), out) << in;
  EXPECT_EQ(ZipManager::get_program_base_path(), "/opt/tarquen/programs/");
  EXPECT_EQ(ZipManager::get_program_base_path("/tmp/p"), "/tmp/p/");
}

// A name is refused when it is absolute, holds a NUL, or at any point climbs above the top:
// "a/b/../../c" goes down 2 and back to 0, so it passes, while "a/../../b" reaches -1.
TEST(SafeEntryName, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"a.txt", true},
      {"a/b/c.txt", true},
      {"dir/", true},
      {"a/../b.txt", true},
      {"a/b/../../c", true},
      {"./a", true},
      {"a\\..\\..\\b", true},  // a backslash is no separator here
      {"", true},
      {"../a", false},
      {"..", false},
      {"a/../../b", false},
      {"./../a", false},
      {"/a", false},
      {"//a", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_entry_name(name), safe) << name;
}

}  // namespace
}  // namespace tarquen::parts::deploy::bundle
