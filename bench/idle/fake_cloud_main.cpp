// The cloud as an idle agent sees it, on the loopback ports compiled into the agent: the REST service
// (login, device programs, channel grants, state reports) and the broker, both with TLS signed by the
// test CA. Prints "ready <CA bundle>" once listening and runs until SIGINT or SIGTERM, then prints how
// many requests of each kind it answered.
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/loopback.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_ca.hpp"

namespace {

using tarquen::test::FakeBroker;
using tarquen::test::FakeCloud;
using tarquen::test::ScriptedReply;
using tarquen::test::TestCa;

using tarquen::bench::loopback_port;

std::string programs_body(int count) {
  std::string programs;
  for (int i = 0; i < count; ++i) {
    if (i > 0) programs += ',';
    programs += fmt::format(R"({{"id":"bench-program-{}","name":"Bench program {}"}})", i, i);
  }
  return "{\"programs\":[" + programs + "]}";
}

std::string grants_body(int count, const std::string& broker_url) {
  std::string grants;
  for (int i = 0; i < count; ++i) {
    if (i > 0) grants += ',';
    grants += fmt::format(
        R"({{"url":"{}/ws/program-log-channel-bench-program-{}","channelName":"program-log-channel-bench-program-{}",)"
        R"("channelType":{{"type":"program-log-channel","programId":"bench-program-{}"}}}})",
        broker_url, i, i, i);
  }
  return "[" + grants + "]";
}

}  // namespace

int main(int argc, char** argv) {
  int programs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--programs") programs = std::atoi(argv[i + 1]);
  }
  const auto api_port = loopback_port(TARQUEN_BENCH_API_BASE_URL, "https");
  const auto broker_port = loopback_port(TARQUEN_BENCH_BROKER_CONSUMER_URL, "wss");
  const auto producer_port = loopback_port(TARQUEN_BENCH_BROKER_PRODUCER_URL, "wss");
  if (!api_port || !broker_port || producer_port != broker_port) {
    std::cerr
        << "the agent must be built for https://127.0.0.1:<port> and one wss://127.0.0.1:<port> broker\n";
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
  cloud.route(
      "POST", "/agent/authenticate",
      ScriptedReply::json(200, R"({"commandAndControlChannel":{"channel":"persistent/bench/c2c/device",)"
                               R"("token":"bench-token"},"vantrelTunnel":{"consumerToken":"bench-consumer",)"
                               R"("producerToken":"bench-producer"}})"));
  cloud.route("GET", "/agent/authenticated/programs", ScriptedReply::json(200, programs_body(programs)));
  cloud.route("GET", "/agent/authenticated/web-socket-channels",
              ScriptedReply::json(200, grants_body(programs, broker.base_url())));
  cloud.route("POST", "/agent/authenticated/programs/report-status", ScriptedReply::json(200, "{}"));

  std::cout << "ready " << ca.bundle_path().string() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);

  std::map<std::string, int> counts;
  for (const auto& request : cloud.requests()) ++counts[request.method + " " + request.path()];
  for (const auto& [what, count] : counts) std::cout << "cloud " << what << ": " << count << '\n';
  std::cout << "broker connections: " << broker.connection_count() << ", pings: " << broker.pings_received()
            << std::endl;
  return 0;
}
