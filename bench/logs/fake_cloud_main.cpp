// The cloud as a streaming agent sees it, on the loopback ports compiled into the agent: the REST service
// (login, device programs, channel grants, state reports), the broker, and one program log-channel
// endpoint for every program, all with TLS signed by the test CA.
//
//   tarquen_bench_logs_cloud --program NAME [--program NAME ...] --lines N
//
// Prints "ready <CA bundle>" once listening, then "received <frames>" every second. On SIGINT or SIGTERM
// it reads every frame the agent sent, expecting the bodies "<program> <i>\n" for i = 1..N per program,
// and prints per program the lines received, lost (never received) and repeated.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/loopback.hpp"
#include "platform/base64.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_log_channel.hpp"
#include "support/test_ca.hpp"

namespace {

using tarquen::test::FakeBroker;
using tarquen::test::FakeCloud;
using tarquen::test::FakeLogChannel;
using tarquen::test::ScriptedReply;
using tarquen::test::TestCa;

using tarquen::bench::loopback_port;

struct Tally {
  std::set<long> seen;
  long frames = 0;
  long foreign = 0;  // bodies that are no numbered line of this program
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs;
  long lines = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--program") programs.emplace_back(argv[i + 1]);
    if (flag == "--lines") lines = std::atol(argv[i + 1]);
  }
  const auto api_port = loopback_port(TARQUEN_BENCH_API_BASE_URL, "https");
  const auto broker_port = loopback_port(TARQUEN_BENCH_BROKER_CONSUMER_URL, "wss");
  const auto producer_port = loopback_port(TARQUEN_BENCH_BROKER_PRODUCER_URL, "wss");
  if (!api_port || !broker_port || producer_port != broker_port) {
    std::cerr
        << "the agent must be built for https://127.0.0.1:<port> and one wss://127.0.0.1:<port> broker\n";
    return 2;
  }
  if (programs.empty() || lines <= 0) {
    std::cerr << "usage: tarquen_bench_logs_cloud --program NAME [--program NAME ...] --lines N\n";
    return 2;
  }

  // Signals are taken by sigwait below, never by a handler, so every thread must block them first.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const TestCa& ca = TestCa::instance();
  FakeBroker broker(FakeBroker::Transport::Tls, *broker_port);
  FakeCloud cloud(FakeCloud::Transport::Https, *api_port);
  FakeLogChannel channel(FakeLogChannel::Transport::Tls);
  nlohmann::json device_programs = nlohmann::json::array();
  nlohmann::json grants = nlohmann::json::array();
  for (const auto& id : programs) {
    device_programs.push_back({{"id", id}, {"name", id}});
    grants.push_back({{"url", channel.url("/logs/" + id)},
                      {"channelName", "program-log-channel-" + id},
                      {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}});
  }
  cloud.route(
      "POST", "/agent/authenticate",
      ScriptedReply::json(200, R"({"commandAndControlChannel":{"channel":"persistent/bench/c2c/device",)"
                               R"("token":"bench-token"},"vantrelTunnel":{"consumerToken":"bench-consumer",)"
                               R"("producerToken":"bench-producer"}})"));
  cloud.route("GET", "/agent/authenticated/programs",
              ScriptedReply::json(200, nlohmann::json{{"programs", device_programs}}.dump()));
  cloud.route("GET", "/agent/authenticated/web-socket-channels", ScriptedReply::json(200, grants.dump()));
  cloud.route("POST", "/agent/authenticated/programs/report-status", ScriptedReply::json(200, "{}"));

  std::cout << "ready " << ca.bundle_path().string() << std::endl;
  std::atomic<bool> stopping{false};
  std::thread progress([&] {
    while (!stopping) {
      std::cout << "received " << channel.frames(tarquen::test::opcode::kText).size() << std::endl;
      for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  int signal = 0;
  sigwait(&stop, &signal);
  stopping = true;
  progress.join();

  const auto connections = channel.connections();
  std::map<std::string, Tally> tallies;
  for (const auto& frame : channel.frames(tarquen::test::opcode::kText)) {
    const std::string id = connections.at(frame.connection).target.substr(std::string_view("/logs/").size());
    Tally& tally = tallies[id];
    ++tally.frames;
    const auto outer = nlohmann::json::parse(frame.payload, nullptr, false);
    nlohmann::json message;
    if (outer.is_object() && outer.contains("payload") && outer["payload"].is_string()) {
      if (auto inner = tarquen::platform::base64::decode(outer["payload"].get<std::string>())) {
        message = nlohmann::json::parse(*inner, nullptr, false);
      }
    }
    std::string body;
    if (message.is_object() && message.contains("body") && message["body"].is_string()) {
      body = message["body"].get<std::string>();
    }
    const std::string prefix = id + " ";
    if (!body.starts_with(prefix) || !body.ends_with("\n")) {
      ++tally.foreign;
      continue;
    }
    const long number = std::atol(body.substr(prefix.size()).c_str());
    if (number < 1 || number > lines) {
      ++tally.foreign;
      continue;
    }
    tally.seen.insert(number);
  }
  long lost_total = 0;
  long repeated_total = 0;
  for (const auto& id : programs) {
    const Tally& tally = tallies[id];
    const long received = static_cast<long>(tally.seen.size());
    const long repeated = tally.frames - received - tally.foreign;
    lost_total += lines - received;
    repeated_total += repeated;
    std::cout << fmt::format("program {}: {} of {} lines, lost {}, repeated {}, other {}\n", id, received,
                             lines, lines - received, repeated, tally.foreign);
  }
  std::cout << fmt::format("lines lost: {}\nlines repeated: {}\n", lost_total, repeated_total);
  std::map<std::string, int> counts;
  for (const auto& request : cloud.requests()) ++counts[request.method + " " + request.path()];
  for (const auto& [what, count] : counts) std::cout << "cloud " << what << ": " << count << '\n';
  std::cout << "broker connections: " << broker.connection_count() << ", pings: " << broker.pings_received()
            << std::endl;
  return 0;
}
