// Against the real engine and registry that scripts/docker-harness brings up; TARQUEN_HARNESS_ENV names
// the env file it writes.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "parts/deploy/docker.hpp"
#include "support/harness_env.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::deploy::docker {
namespace {

namespace fs = std::filesystem;
using platform::docker::LogOutput;
using platform::docker::LogsOptions;

using test::harness_env;

using test::run_async;

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    env = harness_env();
    // ASSERT in SetUp ends SetUp at once and gtest then skips the test body, so an absent env file
    // fails cleanly rather than throwing from env.at on a missing key below.
    ASSERT_FALSE(env.empty()) << "TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`";
    client = std::make_shared<DockerClient>(env.at("TARQUEN_DOCKER_SOCKET"));
    flag = std::make_shared<platform::AsyncMutex<bool>>(true);
    // Each test's manager gets a zero duration and keeps its log positions under this test's own
    // temp directory, so position files from different tests never meet.
    manager.emplace(client, DockerManagerOptions{std::chrono::seconds(0), temp / "log_positions"});
  }

  void TearDown() override {
    for (const auto& name : created) {
      // Force removal with volumes; a 404 only means the container is already gone (removed by the
      // test itself, or never created), while any other error is recorded without stopping the
      // loop over the rest.
      auto removed = run_async(client->remove_container(name, {.force = true, .v = true, .link = false}));
      if (!removed && removed.error().status != 404) ADD_FAILURE() << name << ": " << removed.error().debug();
    }
  }

  // The name is registered before any container exists, so even a creation that fails halfway
  // still gets a removal attempt in TearDown.
  std::string unique_name(std::string_view what) {
    // The pid keeps names apart across test processes sharing one engine, and the counter keeps
    // them apart within a test. For example, pid 4321, what "running" and counter 0 give
    // "tarquen-test-4321-running-0".
    std::string name = fmt::format("tarquen-test-{}-{}-{}", ::getpid(), what, counter++);
    created.push_back(name);
    return name;
  }

  // A container of the harness image that sleeps; stopping it takes one second, since PID 1 ignores TERM.
  std::string make_container(std::string_view what, std::vector<std::string> cmd = {"sleep", "300"},
                             bool tty = false) {
    const std::string name = unique_name(what);
    nlohmann::json config = {{"Image", env.at("TARQUEN_TEST_IMAGE")},
                             {"Cmd", cmd},
                             {"Tty", tty},
                             {"StopTimeout", 1},
                             {"HostConfig", {{"NetworkMode", "none"}}}};
    // gtest builds the streamed message only when the expectation fails, so error() is never
    // called on a successful result. The name is returned either way so the caller's state check
    // reports the failure.
    auto id = run_async(client->create_container(name, config));
    EXPECT_TRUE(id) << id.error().debug();
    return name;
  }

  std::string state_of(const std::string& name) {
    auto inspected = run_async(client->inspect_container(name));
    // Any inspect failure reads as "absent", not only a 404.
    if (!inspected) return "absent";
    return (*inspected)["State"]["Status"].get<std::string>();
  }

  bool flag_value() {
    // The lock is expected to be free: every manager call has finished by the time run_async
    // returns.
    auto guard = flag->try_lock();
    EXPECT_TRUE(guard.has_value());
    return **guard;
  }

  // Keys read from the harness env file: socket, test image, registry and its credentials.
  std::map<std::string, std::string> env;
  std::shared_ptr<DockerClient> client;
  // Created as an AsyncMutex holding true; it is shared with every manager call, and tests read it
  // afterwards through flag_value.
  ProgramLogsCurrent flag;
  test::TempDir temp;
  std::optional<DockerManager> manager;
  // Names to force-remove in TearDown, whether or not creation succeeded.
  std::vector<std::string> created;
  int counter = 0;
};

TEST_F(RealEngine, NegotiatesTheEnginesOlderApiVersion) {
  auto version = run_async(client->api_version());
  ASSERT_TRUE(version) << version.error().debug();
  // The negotiated version must not exceed the client's own, and it must be at least 1.40.
  EXPECT_LE(*version, platform::docker::kClientApiVersion);
  EXPECT_GE(*version, (ApiVersion{1, 40}));
}

TEST_F(RealEngine, StartAndStopOutcomesForEveryState) {
  enum class Action { Start, Stop };
  struct Case {
    const char* state;
    Action action;
    std::optional<ContainerLifecycleOutcome> outcome;  // nullopt: the engine refuses
    // True when the call is expected to leave the flag false; each case resets it to true first.
    bool flag_written;
    std::vector<std::string> log_lines;  // with "{}" for the container name
    const char* state_after;
  };
  // One case for each engine state and action. The paused start shows the flag is written even
  // when the engine then refuses the start.
  const Case cases[] = {
      {"created",
       Action::Start,
       ContainerLifecycleOutcome::Started,
       true,
       {"INFO: Container with name {} exists, starting.", "INFO: Successfully started container {}."},
       "running"},
      {"created",
       Action::Stop,
       ContainerLifecycleOutcome::AlreadyStopped,
       false,
       {"INFO: Container with name {} is already stopped."},
       "created"},
      {"running",
       Action::Start,
       ContainerLifecycleOutcome::AlreadyRunning,
       false,
       {"INFO: Container with name {} is already running."},
       "running"},
      {"running",
       Action::Stop,
       ContainerLifecycleOutcome::Stopped,
       true,
       {"INFO: Container with name {} exists, stopping.", "INFO: Successfully stopped container {}."},
       "exited"},
      {"exited",
       Action::Start,
       ContainerLifecycleOutcome::Started,
       true,
       {"INFO: Container with name {} exists, starting.", "INFO: Successfully started container {}."},
       "running"},
      {"exited",
       Action::Stop,
       ContainerLifecycleOutcome::AlreadyStopped,
       false,
       {"INFO: Container with name {} is already stopped."},
       "exited"},
      {"paused",
       Action::Start,
       std::nullopt,
       true,
       {"INFO: Container with name {} exists, starting.", "ERROR: Failed to start container {}: "},
       "paused"},
      {"paused",
       Action::Stop,
       ContainerLifecycleOutcome::Stopped,
       true,
       {"INFO: Container with name {} exists, stopping.", "INFO: Successfully stopped container {}."},
       "exited"},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("{} x {}", c.state, c.action == Action::Start ? "start" : "stop");
    const std::string name = make_container(c.state);
    // Every state but "created" begins with a start; "exited" is then stopped, and "paused" is
    // then paused.
    if (std::string_view(c.state) != "created") {
      ASSERT_TRUE(run_async(client->start_container(name))) << label;
    }
    if (std::string_view(c.state) == "exited") {
      ASSERT_TRUE(run_async(client->stop_container(name))) << label;
    }
    if (std::string_view(c.state) == "paused") {
      // Pausing goes through the docker CLI at its default host, not through the client. The state
      // check that follows confirms the pause reached this same engine.
      ASSERT_EQ(std::system(fmt::format("docker pause {} >/dev/null", name).c_str()), 0) << label;
    }
    ASSERT_EQ(state_of(name), c.state) << label;
    *flag->try_lock().value() = true;

    // Taken before and after the call, these bound the timestamp a successful start must record.
    const auto before = std::chrono::system_clock::now();
    test::LogCapture capture;
    auto result = run_async(c.action == Action::Start ? manager->start_container(name, flag)
                                                      : manager->stop_container(name, flag));
    const std::string logged = capture.text();
    const auto after = std::chrono::system_clock::now();

    if (c.outcome) {
      ASSERT_TRUE(result) << label << ": " << result.error().debug();
      EXPECT_EQ(to_string(*result), to_string(*c.outcome)) << label;
    } else {
      ASSERT_FALSE(result) << label;
      // A refusal must come back as a Server error, not a transport or other kind.
      EXPECT_EQ(result.error().kind(), DockerError::Kind::Server) << label;
    }
    EXPECT_EQ(flag_value(), !c.flag_written) << label;
    for (const auto& line : c.log_lines) {
      // The pattern is only known at run time, hence fmt::runtime; "{}" becomes the container
      // name.
      const std::string expected = fmt::format(fmt::runtime(line), name);
      EXPECT_NE(logged.find(expected), std::string::npos) << label << " lacks \"" << expected << "\" in:\n"
                                                          << logged;
    }
    EXPECT_EQ(state_of(name), c.state_after) << label;

    // Only a successful start records its time as the program's log position.
    const fs::path position_file = temp / "log_positions" / (name + ".json");
    // Comparing the optional with Started is false for nullopt, so a refused start takes the
    // branch expecting no file.
    if (c.outcome == ContainerLifecycleOutcome::Started) {
      auto positions = program_logs::LogPositions::load(name, temp / "log_positions");
      ASSERT_TRUE(positions) << label;
      EXPECT_FALSE(positions->refresh_tailing);
      // The timestamp is a decimal string of microseconds since the epoch. at() throws if the
      // program's own entry is missing, which fails the test.
      const auto micros = std::stoll(positions->last_position.at(name).timestamp);
      const auto as_micros = [](auto t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
      };
      EXPECT_GE(micros, as_micros(before)) << label;
      EXPECT_LE(micros, as_micros(after)) << label;
    } else {
      EXPECT_FALSE(fs::exists(position_file)) << label;
    }
  }
}

// The start's log position never decides the start's outcome: a file that cannot be read is replaced by
// one holding only the started program, and one that cannot be written is only logged.
TEST_F(RealEngine, StartWithAPositionsFileThatCannotBeReadOrWritten) {
  const auto as_micros = [](auto t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  {
    const std::string name = make_container("unreadable");
    // A truncated JSON document that names another program, "other", so the test can see whether
    // that entry survives.
    temp.write("log_positions/" + name + ".json", R"({"last_position":{"other":{"timestamp":"7"}},"refr)");
    const auto before = as_micros(std::chrono::system_clock::now());
    auto started = run_async(manager->start_container(name, flag));
    const auto after = as_micros(std::chrono::system_clock::now());
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(*started, ContainerLifecycleOutcome::Started);
    const std::string text = test::read_file(temp / "log_positions" / (name + ".json"));
    // Braces are doubled to escape them in fmt. The whole file must be this prefix, a number, then
    // the suffix, so the entry for "other" has not survived. For a name N, the text is
    // {"last_position":{"N":{"timestamp":"<micros>"}},"refresh_tailing":false}.
    const std::string prefix = fmt::format(R"({{"last_position":{{"{}":{{"timestamp":")", name);
    const std::string suffix = R"("}},"refresh_tailing":false})";
    ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
    const auto micros = std::stoll(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
    EXPECT_GE(micros, before);
    EXPECT_LE(micros, after);
  }
  {
    // A regular file where the positions directory should be: nothing can be written below it.
    const std::string name = make_container("unwritable");
    temp.write("not-a-directory", "x");
    // A second manager whose positions directory path is that regular file; every write under it
    // fails.
    DockerManager blocked(client, DockerManagerOptions{std::chrono::seconds(0), temp / "not-a-directory"});
    test::LogCapture capture;
    auto started = run_async(blocked.start_container(name, flag));
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(*started, ContainerLifecycleOutcome::Started);
    EXPECT_EQ(state_of(name), "running");
    EXPECT_TRUE(capture.contains(fmt::format("DEBUG: Error saving log positions for program {}: ", name)))
        << capture.text();
    EXPECT_TRUE(capture.contains(fmt::format("INFO: Successfully started container {}.\n", name)))
        << capture.text();
    // The failed save neither overwrote nor removed the file standing in the directory's place.
    EXPECT_EQ(test::read_file(temp / "not-a-directory"), "x");
  }
}

TEST_F(RealEngine, MissingContainers) {
  // Built by hand rather than through unique_name, so nothing is created and TearDown does not try
  // to remove it.
  const std::string name = fmt::format("tarquen-test-{}-never-created", ::getpid());
  // A wait would show as a test that never ends; the remove must come back without waiting at all.
  DockerManager slow(client, DockerManagerOptions{std::chrono::hours(1), temp / "log_positions"});
  test::LogCapture capture;
  // Removing a container that does not exist still counts as success.
  EXPECT_TRUE(run_async(slow.remove_container(name, flag)));
  auto started = run_async(slow.start_container(name, flag));
  auto stopped = run_async(slow.stop_container(name, flag));
  const std::string logged = capture.text();
  ASSERT_TRUE(started && stopped);
  EXPECT_EQ(*started, ContainerLifecycleOutcome::NotFound);
  EXPECT_EQ(*stopped, ContainerLifecycleOutcome::NotFound);
  // Nothing is written to the flag when the container is missing, in any of the three calls.
  EXPECT_TRUE(flag_value());
  EXPECT_NE(logged.find(fmt::format("INFO: Attempting to remove container {}.\n", name)), std::string::npos);
  EXPECT_NE(logged.find(fmt::format("INFO: No container with name {} found.\n", name)), std::string::npos);
  // No sleep was logged, which together with the hour-long setting shows the missing-container
  // remove returns without waiting.
  EXPECT_EQ(logged.find("Mandatory sleep"), std::string::npos);
}

TEST_F(RealEngine, RemoveWritesTheFlagThenRemoves) {
  const std::string name = make_container("remove");
  ASSERT_TRUE(run_async(client->start_container(name)));
  test::LogCapture capture;
  // The container is running here, so removal must work on a live container.
  auto removed = run_async(manager->remove_container(name, flag));
  const std::string logged = capture.text();
  ASSERT_TRUE(removed) << removed.error().debug();
  EXPECT_EQ(state_of(name), "absent");
  EXPECT_FALSE(flag_value());
  // Each line is searched on its own, so their order in the log is not checked.
  for (const auto& line : {fmt::format("INFO: Attempting to remove container {}.\n", name),
                           fmt::format("INFO: Container with name {} exists, starting removal.\n", name),
                           std::string("INFO: Mandatory sleep of 8 seconds\n"),
                           fmt::format("INFO: Successfully removed container {}.\n", name)}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << " in:\n" << logged;
  }
}

TEST_F(RealEngine, ListAndFindMatchExactNames) {
  const std::string name = make_container("list");
  // A name that extends the first one, to show that matching compares whole names.
  const std::string longer = name + "2";
  // Registered before creation so TearDown removes it even if the test stops early.
  created.push_back(longer);
  nlohmann::json config = {{"Image", env.at("TARQUEN_TEST_IMAGE")},
                           {"HostConfig", {{"NetworkMode", "none"}}}};
  ASSERT_TRUE(run_async(client->create_container(longer, config)));

  auto listed = run_async(manager->list_containers());
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_TRUE(listed->contains(name));
  EXPECT_EQ(listed->at(name).name, name);
  EXPECT_EQ(listed->at(name).state, "created");
  EXPECT_TRUE(listed->at(name).created.has_value());

  auto found = run_async(manager->find_container_by_name(name));
  ASSERT_TRUE(found && *found);
  // The engine reports names with a leading "/", and find returns them in that form.
  EXPECT_EQ((*found)->names, (std::vector<std::string>{"/" + name}));
  // The name minus its last character is a prefix of both containers, yet it must find neither.
  auto none = run_async(manager->find_container_by_name(name.substr(0, name.size() - 1)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(RealEngine, LogStreamsTellFramesFromTheRawTtyStream) {
  const std::string framed = make_container("framed", {"sh", "-c", "echo out; echo err >&2"});
  // With Tty set the engine sends one raw stream instead of stdout and stderr frames.
  const std::string tty = make_container("tty", {"echo", "console"}, true);
  for (const auto& name : {framed, tty}) {
    ASSERT_TRUE(run_async(client->start_container(name)));
  }
  const auto collect = [&](const std::string& name) {
    // A coroutine that reads the followed stream until an error or the end of the stream. Either
    // one returns whatever has been collected so far.
    return run_async([&]() -> boost::asio::awaitable<std::vector<LogOutput>> {
      std::vector<LogOutput> out;
      auto stream = co_await client->logs(name, LogsOptions{.follow = true});
      EXPECT_TRUE(stream) << stream.error().debug();
      if (!stream) co_return out;
      for (;;) {
        auto next = co_await stream->next();
        EXPECT_TRUE(next) << next.error().debug();
        // An empty optional marks the end of the stream; an error has already been recorded by the
        // EXPECT above.
        if (!next || !*next) co_return out;
        out.push_back(std::move(**next));
      }
    }());
  };
  // Following a container ends when it exits, so these reads finish on their own.
  auto framed_out = collect(framed);
  std::string out_text, err_text;
  for (const auto& entry : framed_out) {
    if (entry.kind == LogOutput::Kind::StdOut) out_text += entry.bytes;
    if (entry.kind == LogOutput::Kind::StdErr) err_text += entry.bytes;
    // A framed stream must never be reported as console output.
    EXPECT_NE(entry.kind, LogOutput::Kind::Console);
  }
  EXPECT_EQ(out_text, "out\n");
  EXPECT_EQ(err_text, "err\n");

  std::string console;
  for (const auto& entry : collect(tty)) {
    EXPECT_EQ(entry.kind, LogOutput::Kind::Console);
    console += entry.bytes;
  }
  // The terminal turns the program's "\n" into "\r\n".
  EXPECT_EQ(console, "console\r\n");
}

// The same fixture under its own suite name, for the tests that need the harness registry.
class RealRegistry : public RealEngine {};

TEST_F(RealRegistry, AuthenticatedPullNeedsTheRightPassword) {
  const std::string image = env.at("TARQUEN_TEST_IMAGE");
  const std::string registry = env.at("TARQUEN_TEST_REGISTRY");
  // Everything but the password comes from the env file, so only the password differs between the
  // good and bad pulls.
  const auto credentials = [&](std::string password) {
    RegistryCredentials c;
    c.username = env.at("TARQUEN_TEST_REGISTRY_USER");
    c.password = std::move(password);
    c.serveraddress = registry;
    return c;
  };

  test::LogCapture capture;
  auto good =
      run_async(manager->pull_image_reference(image, credentials(env.at("TARQUEN_TEST_REGISTRY_PASSWORD"))));
  auto bad = run_async(manager->pull_image_reference(image, credentials("wrong-password-123")));
  auto anonymous = run_async(manager->pull_image_reference(image, std::nullopt));
  // The older entry point takes the image, a registry prefix ending in "/", a user and a password.
  auto legacy =
      run_async(manager->pull_image("busybox:1", registry + "/", env.at("TARQUEN_TEST_REGISTRY_USER"),
                                    env.at("TARQUEN_TEST_REGISTRY_PASSWORD")));
  auto legacy_bad = run_async(manager->pull_image(
      "busybox:1", registry + "/", env.at("TARQUEN_TEST_REGISTRY_USER"), "wrong-password-123"));
  const std::string logged = capture.text();

  EXPECT_TRUE(good) << good.error().debug();
  EXPECT_TRUE(legacy) << legacy.error().debug();
  // A wrong or missing login must fail as a refusal from the engine or registry, never as an Io
  // error.
  for (const auto* failed : {&bad, &anonymous, &legacy_bad}) {
    ASSERT_FALSE(*failed);
    EXPECT_NE(failed->error().kind(), DockerError::Kind::Io) << failed->error().debug();
  }
  EXPECT_NE(logged.find(fmt::format("INFO: Successfully pulled image: {}\n", image)), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("INFO: Attempting to pull image: busybox:1\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("INFO: Successfully pulled image: busybox:1\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(fmt::format("ERROR: Failed to pull image: {}.", image)), std::string::npos) << logged;
  // Neither the real password nor the wrong one may appear anywhere in the captured log.
  EXPECT_EQ(logged.find(env.at("TARQUEN_TEST_REGISTRY_PASSWORD")), std::string::npos);
  EXPECT_EQ(logged.find("wrong-password-123"), std::string::npos);
}

}  // namespace
}  // namespace tarquen::parts::deploy::docker
