/*
 * Implements the shared fixture for the Docker log-streaming suites. SetUp reads the harness env
 * file, builds manager_ from world_ and fills settings_ with short pauses. add_channel registers a
 * program's log grant with that manager. start_tailer spawns a tail_logs task and keeps its handle
 * in tasks_, and TearDown stops those tasks. position and channel_entries read back the position
 * the tailer stored and what reached the fake channel. gtest runs SetUp first, so manager_ and
 * settings_ are ready before any helper is called.
 */
#include "docker/streaming_fixture.hpp"

#include <chrono>
#include <utility>

#include "platform/base64.hpp"
#include "support/harness_env.hpp"
#include "support/tasks.hpp"

namespace tarquen::test {

using namespace std::chrono_literals;

void StreamingFixture::SetUp() {
  env_ = harness_env();
  // A fatal failure here returns from SetUp only; gtest then skips the test body and still runs
  // TearDown.
  ASSERT_FALSE(env_.empty()) << "TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`";
  socket_ = env_.at("TARQUEN_DOCKER_SOCKET");
  manager_ = world_.make_manager();

  settings_.api.base_url = world_.cloud.base_url();
  settings_.config_path = world_.config_path;
  settings_.log_positions_dir = world_.settings.log_positions_dir;
  settings_.docker_socket = socket_;
  // Milliseconds instead of the usual pauses, so a test's waits for the supervisor, backtracking,
  // sending and channel reopening stay short.
  settings_.supervisor_period = 5ms;
  settings_.backtrack_pause = 50ms;
  settings_.send_pause = 20ms;
  settings_.reopen_backoff_first = 20ms;
  settings_.reopen_backoff_most = 100ms;
}

void StreamingFixture::TearDown() {
  // TearDown runs even when the test failed, so no tailer task outlives the world_ and manager_ it
  // reads.
  for (auto& task : tasks_) stop(task);
}

void StreamingFixture::add_channel(const std::string& program_id) {
  const auto g = world_.log_grant(program_id);
  // Repacks the world's grant fields into the manager's grant type: url, name, and the channel
  // type with its program id.
  const channel_manager::ChannelGrant grant{g.url, g.name, {g.type, g.program_id}};
  // The lambda takes the grant by value, so it can be run under world_'s lock after this frame's
  // locals are out of the way.
  auto added = world_.locked(
      manager_, [grant](channel_manager::ChannelManager& m, channel_manager::SharedProgramLogsCurrent flag) {
        return m.add_managed_channel(grant, std::move(flag));
      });
  ASSERT_TRUE(added.ok()) << added.error().display();
}

void StreamingFixture::start_tailer(const std::string& program_id) {
  // Copied again at each start, so a test that points socket_ at its own engine after SetUp gets
  // that engine for this tailer.
  settings_.docker_socket = socket_;
  tasks_.push_back(platform::spawn_joinable(
      world_.runtime.executor(), parts::cc::program_logs::tail_logs(program_id, manager_, settings_)));
}

std::optional<std::string> StreamingFixture::position(const std::string& program_id) {
  const auto positions = world_.positions(program_id);
  const auto it = positions.last_position.find(program_id);
  // No stored position for this program yet, for example before the tailer has sent anything.
  if (it == positions.last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

std::vector<nlohmann::json> StreamingFixture::channel_entries(const std::string& program_id) const {
  const auto connections = world_.channel.connections();
  std::vector<nlohmann::json> out;
  for (const auto& frame : world_.channel.frames(opcode::kText)) {
    // Frames of every connection are recorded together; only those on the connection whose target
    // is "/logs/<program_id>" belong to this program.
    if (connections.at(frame.connection).target != "/logs/" + program_id) continue;
    // Each text frame is a JSON envelope whose "payload" is base64; the decoded bytes are
    // themselves the JSON log entry.
    const auto payload = nlohmann::json::parse(frame.payload).at("payload").get<std::string>();
    out.push_back(nlohmann::json::parse(platform::base64::decode(payload).value()));
  }
  return out;
}

}  // namespace tarquen::test
