// The cloud as an idle agent sees it, on the loopback ports compiled into the agent: the REST service
// (login, device programs, channel grants, state reports) and the broker, both with TLS signed by the
// test CA. Prints "ready <CA bundle>" once listening and runs until SIGINT or SIGTERM, then prints how
// many requests of each kind it answered.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/agent_cloud.hpp"

namespace {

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
  const sigset_t stop = tarquen::test::block_signals({SIGINT, SIGTERM});
  const auto cloud =
      tarquen::test::AgentCloud::listen(TARQUEN_BENCH_API_BASE_URL, TARQUEN_BENCH_BROKER_CONSUMER_URL,
                                        TARQUEN_BENCH_BROKER_PRODUCER_URL, std::cerr);
  if (!cloud) return 2;
  cloud->serve_programs(programs_body(programs), grants_body(programs, cloud->broker.base_url()));

  cloud->print_ready(std::cout);
  int signal = 0;
  sigwait(&stop, &signal);
  cloud->print_counts(std::cout);
  return 0;
}
