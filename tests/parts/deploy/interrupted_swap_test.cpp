// The agent killed in the mandatory sleep of a redeployment, while the old container runs on the previous
// bundle under whatever name the swap left it, and what the program's next deployment or removal makes of
// that: the running container's bundle back in the program directory's place, nothing else kept beside it.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "parts/cc/program_control.hpp"
#include "parts/deploy/deployment_world.hpp"
#include "support/test_mount.hpp"
#include "support/varied_bytes.hpp"
#include "support/zip_writer.hpp"

namespace tarquen::parts::deploy::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class InterruptedSwap : public DeploymentPaths {
 protected:
  InterruptedSwap() {
    world_.cloud.route("GET", kProgramsPath, test::ScriptedReply::json(200, R"({"programs":[]})"));
    world_.grant({});
  }

  // Every rename as the file system at hand allows it.
  void use_exchange(bool exchange) {
    settings_.bundle.rename = [exchange](const std::string& from, const std::string& to, unsigned flags) {
      return !exchange && (flags & RENAME_EXCHANGE) != 0 ? EINVAL : bundle::rename_path(from, to, flags);
    };
  }

  void serve(const std::string& hello, std::size_t padding = 0) {
    std::vector<test::ZipEntry> entries{test::ZipEntry::file("hello.txt", hello)};
    if (padding > 0) entries.push_back(test::ZipEntry::file("data.bin", test::varied_bytes(padding)));
    world_.cloud.route("GET", kBundlePath, test::ScriptedReply{200, {}, {}, test::make_zip(entries)});
  }

  // The engine holds the old container, running; `more` adds to or replaces its answers.
  void engine_with_old_container(std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> replies{{"GET /v1.41/containers/json", kOldContainerListed},
                                               {"GET /v1.41/containers/p1/json", kOldContainerRunning}};
    for (auto& [prefix, reply] : more) replies[prefix] = std::move(reply);
    engine_.set(std::move(replies));
  }

  std::string hello() const { return test::read_file(world_.dir / "programs/p1/hello.txt"); }

  // What the stand-in for the agent's removal advisory leaves.
  void remove_program() {
    cc::program_control::ProgramControlSettings settings;
    settings.docker_socket = settings_.docker_socket;
    settings.docker = settings_.docker;
    settings.bundle = settings_.bundle;
    world_.run(cc::program_control::handle_remove_program_message({{"programId", "p1"}},
                                                                  world_.program_logs_current, settings));
  }

  // A programs directory afresh on a file system that can exchange two names or not, the old bundle
  // deployed whole into it, and the old container running on that bundle.
  std::unique_ptr<HeldDirectory> old_container_running(bool exchange) {
    const fs::path programs = world_.dir / "programs";
    fs::remove_all(programs);
    fs::create_directory(programs);
    use_exchange(exchange);
    serve("old\n");
    engine_.set(replacing_the_old_container());
    deploy();
    EXPECT_EQ(hello(), "old\n");
    auto held = std::make_unique<HeldDirectory>(programs / "p1");
    run_old_container_on(*held);
    engine_with_old_container();
    return held;
  }
};

const std::vector<bool> kExchangeOrNot{true, false};

// One kill in the wait used to leave the old bundle kept and the killed one in the program directory, so
// that every later deployment needed room for a third bundle: on a disk with room for two and a half,
// none could unpack any more.
TEST_F(InterruptedSwap, AfterAKillInTheWaitTheNextDeploymentNeedsRoomForTwoBundles) {
  constexpr std::size_t kBundle = 804 * 1024;
  for (const bool exchange : kExchangeOrNot) {
    SCOPED_TRACE(exchange ? "the names are exchanged" : "moved aside");
    const fs::path programs = world_.dir / "programs";
    test::TestMount disk;
    if (auto refused = disk.tmpfs(2010 * 1024, programs); !refused.empty()) GTEST_SKIP() << refused;
    use_exchange(exchange);
    serve("v1\n", kBundle);
    engine_.set(replacing_the_old_container());
    deploy();
    serve("v2\n", kBundle);
    engine_.set(replacing_the_old_container());
    deploy();
    ASSERT_EQ(hello(), "v2\n");
    const HeldDirectory old_container(programs / "p1");
    run_old_container_on(old_container);

    engine_with_old_container();
    serve("v3\n", kBundle);
    ASSERT_TRUE(deploy_killed_in_the_wait()) << world_.log.messages();
    EXPECT_EQ(test::read_file(old_container.path() / "hello.txt"), "v2\n");

    const std::size_t from = world_.cloud.requests().size();
    serve("v4\n", kBundle);
    engine_with_old_container(replacing_the_old_container());
    deploy();
    EXPECT_EQ(count(kCompleted, from), 1u) << world_.log.messages();
    EXPECT_EQ(hello(), "v4\n");
    EXPECT_THAT(beside(), IsEmpty());
  }
}

// The advisory of a deployment the agent did not live through comes again, and the agent can be killed
// in its wait again and again: at most one bundle's worth ever waits beside the program directory, and
// the old container keeps its files throughout.
TEST_F(InterruptedSwap, KillsInARowLeaveAtMostOneBundleBesideTheProgramDirectory) {
  for (const bool exchange : kExchangeOrNot) {
    SCOPED_TRACE(exchange ? "the names are exchanged" : "moved aside");
    const auto old_container = old_container_running(exchange);
    serve("killed\n");
    for (int kill = 0; kill < 4; ++kill) {
      SCOPED_TRACE(kill);
      ASSERT_TRUE(deploy_killed_in_the_wait()) << world_.log.messages();
      EXPECT_THAT(beside(), ElementsAre(exchange ? ".p1.tmp" : ".p1.old"));
      EXPECT_EQ(hello(), "killed\n");
      EXPECT_EQ(test::read_file(old_container->path() / "hello.txt"), "old\n");
    }
    const std::size_t from = world_.cloud.requests().size();
    serve("good\n");
    engine_with_old_container(replacing_the_old_container());
    deploy();
    EXPECT_EQ(count(kCompleted, from), 1u);
    EXPECT_EQ(hello(), "good\n");
    EXPECT_THAT(beside(), IsEmpty());
  }
}

// A deployment that fails after a kill leaves the program directory holding what the running container
// runs, so that any restart of that container (the engine's, the device's) finds its own files there.
TEST_F(InterruptedSwap, AFailedDeploymentAfterAKillLeavesTheRunningContainersBundleInPlace) {
  enum class Cut { InTheWait, BetweenTheTwoRenames };
  struct Case {
    const char* name;
    bool exchange;
    Cut cut;
  };
  const Case cases[] = {{"exchanged, killed in the wait", true, Cut::InTheWait},
                        {"moved aside, killed in the wait", false, Cut::InTheWait},
                        {"moved aside, cut between the two renames", false, Cut::BetweenTheTwoRenames}};
  const fs::path programs = world_.dir / "programs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old_container = old_container_running(c.exchange);
    if (c.cut == Cut::InTheWait) {
      serve("killed\n");
      ASSERT_TRUE(deploy_killed_in_the_wait()) << world_.log.messages();
    } else {
      fs::rename(programs / "p1", programs / ".p1.old");
      world_.dir.write("programs/.p1.tmp/hello.txt", "killed\n");
    }

    const std::size_t from = world_.cloud.requests().size();
    world_.cloud.route("GET", kBundlePath, test::ScriptedReply::text(404, "gone"));
    deploy();
    EXPECT_EQ(count(kFailed, from), 1u);
    EXPECT_EQ(hello(), "old\n");
    EXPECT_TRUE(fs::equivalent(programs / "p1", old_container->path()));
    EXPECT_THAT(beside(), IsEmpty());
  }
}

// Once the engine has confirmed that the program's container is gone, by a removal or by a deployment
// from an external image, nothing of its bundles stays beside its directory, whether the deployments in
// between could tell what the container runs on or had to keep everything.
TEST_F(InterruptedSwap, OnceTheEngineRemovedTheContainerNothingOfItsBundlesStaysBesideItsDirectory) {
  struct Case {
    const char* name;
    bool exchange;
    bool engine_cannot_tell;  // a failed deployment in between could not inspect the container
    bool external_image;      // the program is deployed from an external image instead of removed
  };
  const Case cases[] = {
      {"exchanged, removed", true, false, false},
      {"moved aside, removed", false, false, false},
      {"exchanged, kept by a deployment that could not tell, removed", true, true, false},
      {"moved aside, kept by a deployment that could not tell, removed", false, true, false},
      {"exchanged, kept by a deployment that could not tell, then an external image", true, true, true},
      {"moved aside, then an external image", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old_container = old_container_running(c.exchange);
    serve("killed\n");
    ASSERT_TRUE(deploy_killed_in_the_wait()) << world_.log.messages();
    if (c.engine_cannot_tell) {
      engine_with_old_container({{"GET /v1.41/containers/p1/json", engine_error(500, "busy")},
                                 {"POST /v1.41/images/create", engine_error(500, "pull access denied")}});
      serve("next\n");
      deploy();
      EXPECT_EQ(test::read_file(old_container->path() / "hello.txt"), "old\n");
      EXPECT_THAT(beside(), Not(IsEmpty()));
    }

    const std::size_t from = world_.cloud.requests().size();
    engine_with_old_container(replacing_the_old_container());
    if (c.external_image) {
      deploy(external("p1"));
      EXPECT_EQ(count(kCompleted, from), 1u) << world_.log.messages();
    } else {
      remove_program();
    }
    EXPECT_THAT(beside(), IsEmpty());
    EXPECT_TRUE(world_.log.contains("Successfully removed container p1.")) << world_.log.messages();
  }
}

// Each state that a kill at some step of a redeployment, or of a settling, leaves, as the next settling
// finds it: the program directory ends up holding what the container runs on (or, with none running, the
// bundle that was in place), nothing else waits beside it, and the container's files stay whole.
TEST(SwapLeftovers, EachStateAKillLeavesIsSettled) {
  using Files = std::map<std::string, std::string>;  // name beside "p1" -> its hello.txt; "" an empty dir
  using Kind = bundle::MountSight::Kind;
  struct Case {
    const char* name;
    Files before;
    std::string runs;  // the name whose directory the container runs on; empty: none runs
    std::string expected_hello;
    std::vector<std::string> expected_beside;
  };
  const std::vector<Case> cases{
      {"killed while unpacking", {{"p1", "old"}, {".p1.tmp", "part"}}, "p1", "old", {}},
      {"exchanged, in the mandatory sleep", {{"p1", "new"}, {".p1.tmp", "old"}}, ".p1.tmp", "old", {}},
      {"moved aside, in the mandatory sleep", {{"p1", "new"}, {".p1.old", "old"}}, ".p1.old", "old", {}},
      {"between the two renames aside", {{".p1.old", "old"}, {".p1.tmp", "new"}}, ".p1.old", "old", {}},
      {"between the two renames, restarted on the empty directory the engine made",
       {{"p1", ""}, {".p1.old", "old"}, {".p1.tmp", "new"}},
       "p1",
       "old",
       {".kept", ".kept/p1", ".kept/p1/1"}},
      {"after the removal, before deleting", {{"p1", "new"}, {".p1.tmp", "old"}}, "", "new", {}},
      {"in a put back without an exchange",
       {{".p1.old", "new"}, {".kept/p1/1", "old"}},
       ".kept/p1/1",
       "old",
       {}},
      {"kept by deployments that could not tell",
       {{"p1", "new"}, {".kept/p1/1", "older"}, {".kept/p1/2", "old"}, {".p1.tmp", "newer"}},
       ".kept/p1/2",
       "old",
       {}},
      {"stopped, between the two renames aside", {{".p1.old", "old"}, {".p1.tmp", "new"}}, "", "old", {}},
      {"running on none of the program's directories",
       {{"p1", "new"}, {".p1.tmp", "old"}, {"elsewhere", "other"}},
       "elsewhere",
       "new",
       {".p1.tmp", "elsewhere"}},
  };
  for (const bool exchange : kExchangeOrNot) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, exchange ? "exchanged" : "no exchange"));
      const test::TempDir dir;
      bundle::BundleSettings settings;
      settings.programs_base = dir.path().string();
      settings.rename = [exchange](const std::string& from, const std::string& to, unsigned flags) {
        return !exchange && (flags & RENAME_EXCHANGE) != 0 ? EINVAL : bundle::rename_path(from, to, flags);
      };
      for (const auto& [name, hello] : c.before) {
        if (hello.empty()) {
          fs::create_directories(dir / name);
        } else {
          dir.write(name + "/hello.txt", hello);
        }
      }
      std::optional<HeldDirectory> container;
      bundle::MountSight sight{Kind::Nothing};
      if (!c.runs.empty()) {
        container.emplace(dir / c.runs);
        struct stat st {};
        ASSERT_EQ(::stat(container->path().c_str(), &st), 0);
        sight = {Kind::Directory, st.st_dev, st.st_ino};
      }
      const auto seen = container ? tree(container->path()) : Files{};

      const bundle::ZipManager manager(settings);
      ASSERT_TRUE(manager.settle_interrupted_swap("p1", sight));
      EXPECT_EQ(test::read_file(dir / "p1/hello.txt"), c.expected_hello);
      std::vector<std::string> beside;
      for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
        const std::string name = item.path().lexically_relative(dir.path()).string();
        if (!name.starts_with("p1") && !name.ends_with("hello.txt")) beside.push_back(name);
      }
      std::sort(beside.begin(), beside.end());
      EXPECT_EQ(beside, c.expected_beside);
      if (container) {
        EXPECT_EQ(tree(container->path()), seen);
      }
      // Nothing tells the engine's view apart: an unknown one changes nothing.
      const auto settled = tree(dir.path());
      ASSERT_TRUE(manager.settle_interrupted_swap("p1", bundle::MountSight{}));
      EXPECT_EQ(tree(dir.path()), settled);
    }
  }
}

// Without an exchange a put back takes three renames. Whichever the agent dies after (and whether or not
// the engine then starts the old container again on the empty directory it makes for a missing bind
// source), the next settling leaves the program directory holding what the container runs on: the old
// container's own bundle when the engine had to make the directory, never the one the put back displaced.
TEST(SwapLeftovers, ACutInAPutBackWithoutAnExchangeNeverCostsTheRunningBundle) {
  struct Killed {};
  using Kind = bundle::MountSight::Kind;
  const auto sight_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return bundle::MountSight{Kind::Directory, static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
  };
  // No exchange here; the agent dies right after rename number `kill_after` (0: never).
  const auto no_exchange = [](int kill_after) {
    return [kill_after, count = std::make_shared<int>(0)](const std::string& from, const std::string& to,
                                                          unsigned flags) {
      if ((flags & RENAME_EXCHANGE) != 0) return EINVAL;
      const int error = bundle::rename_path(from, to, flags);
      if (error == 0 && kill_after > 0 && ++*count == kill_after) throw Killed{};
      return error;
    };
  };
  for (int cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE(fmt::format("cut after rename {}", cut));
    const test::TempDir dir;
    // Kept by a deployment whose engine could not tell; the old container runs on it.
    dir.write("p1/hello.txt", "new");
    dir.write(".kept/p1/1/hello.txt", "old");
    bundle::BundleSettings settings;
    settings.programs_base = dir.path().string();
    settings.rename = no_exchange(cut);
    bool killed = false;
    {
      const HeldDirectory container(dir / ".kept/p1/1");
      try {
        (void)bundle::ZipManager(settings).settle_interrupted_swap("p1", sight_of(container.path()));
      } catch (const Killed&) {
        killed = true;
      }
    }
    if (!killed) continue;  // the put back had fewer renames

    // The reboot: the engine starts the old container again, binding the program directory by its name.
    const bool made_empty = !fs::exists(dir / "p1");
    if (made_empty) fs::create_directory(dir / "p1");
    const HeldDirectory restarted(dir / "p1");
    settings.rename = no_exchange(0);
    ASSERT_TRUE(bundle::ZipManager(settings).settle_interrupted_swap("p1", sight_of(restarted.path())));
    if (made_empty) {
      // As after a move aside cut between its renames: the old container's own bundle goes back.
      EXPECT_EQ(test::read_file(dir / "p1/hello.txt"), "old");
    } else {
      // The container started on what the program directory held: that stays, whole.
      EXPECT_TRUE(fs::equivalent(dir / "p1", restarted.path()));
      EXPECT_FALSE(test::read_file(restarted.path() / "hello.txt").empty());
    }
  }
}

// A link planted at the program's kept directory is not followed: nothing it points to is removed or
// moved.
TEST(SwapLeftovers, ALinkAtTheKeptDirectoryIsNeverFollowed) {
  const test::TempDir dir;
  const test::TempDir outside;
  outside.write("precious/data.txt", "keep me");
  dir.write("p1/hello.txt", "new");
  dir.write(".p1.tmp/hello.txt", "old");
  fs::create_directory(dir / ".kept");
  fs::create_directory_symlink(outside.path(), dir / ".kept/p1");
  bundle::BundleSettings settings;
  settings.programs_base = dir.path().string();
  const bundle::ZipManager manager(settings);
  (void)manager.settle_interrupted_swap("p1", bundle::MountSight{bundle::MountSight::Kind::Nothing});
  EXPECT_EQ(test::read_file(outside / "precious/data.txt"), "keep me");
  EXPECT_EQ(test::read_file(dir / "p1/hello.txt"), "new");
}
}  // namespace
}  // namespace tarquen::parts::deploy::service::testing
