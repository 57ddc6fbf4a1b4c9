// The cloud as a streaming agent sees it, on the loopback ports compiled into the agent: the REST service
// (login, device programs, channel grants, state reports), the broker, and one program log-channel
// endpoint for every program, all with TLS signed by the test CA.
//
//   tarquen_bench_logs_cloud --program NAME [--program NAME ...] --lines N
//
// Prints "ready <CA bundle>" once listening, then "received <lines>" (distinct lines, all programs) every
// second. It expects the bodies "<program> <i>\n" for i = 1..N per program, after one "<program> 0\n"
// that only says the program's stream is through. On SIGUSR1 it prints "mark <k> <program> <lines>
// <newest> <through>" for every program (the distinct lines received so far, the highest line number
// among them, and 1 once its line 0 came), then "marked <k>", for the k-th mark. On SIGINT or SIGTERM it
// prints per program the lines received, lost (never received) and repeated.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "support/agent_cloud.hpp"
#include "support/fake_log_channel.hpp"

namespace {

using tarquen::test::FakeLogChannel;

// What reached the endpoint for one program.
struct Tally {
  std::vector<bool> seen;  // by line number, 1..lines
  long received = 0;       // distinct numbered lines
  long newest = 0;         // the highest line number received
  long frames = 0;
  long foreign = 0;    // bodies that are no numbered line of this program
  bool hello = false;  // line 0, which a program prints before its numbered lines
};

// The numbered lines of every program's channel, read as they arrive, so that a mark taken at any moment
// costs only the frames that came since the previous one.
class LineCounter {
 public:
  LineCounter(const FakeLogChannel& channel, const std::vector<std::string>& programs, long lines)
      : channel_(channel), lines_(lines) {
    for (const auto& id : programs) tallies_[id].seen.assign(static_cast<std::size_t>(lines) + 1, false);
  }

  // Reads what arrived since the last call. Callers hold `mutex`.
  void absorb() {
    auto frames = channel_.frames_from(next_);
    next_ += frames.size();
    const auto connections = channel_.connections();
    for (const auto& frame : frames) {
      if (frame.opcode != tarquen::test::opcode::kText) continue;
      const std::string id =
          connections.at(frame.connection).target.substr(std::string_view("/logs/").size());
      auto found = tallies_.find(id);
      if (found == tallies_.end()) continue;
      count(id, found->second, frame.payload);
    }
  }

  long received() const {
    long total = 0;
    for (const auto& [id, tally] : tallies_) total += tally.received;
    return total;
  }
  const std::map<std::string, Tally>& tallies() const { return tallies_; }

  std::mutex mutex;

 private:
  void count(const std::string& id, Tally& tally, const std::string& payload) const {
    ++tally.frames;
    const auto outer = nlohmann::json::parse(payload, nullptr, false);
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
      return;
    }
    const long number = std::atol(body.substr(prefix.size()).c_str());
    if (number == 0 && !tally.hello) {
      tally.hello = true;
      return;
    }
    if (number < 1 || number > lines_) {
      ++tally.foreign;
      return;
    }
    if (tally.seen[static_cast<std::size_t>(number)]) return;
    tally.seen[static_cast<std::size_t>(number)] = true;
    ++tally.received;
    tally.newest = std::max(tally.newest, number);
  }

  const FakeLogChannel& channel_;
  const long lines_;
  std::size_t next_ = 0;
  std::map<std::string, Tally> tallies_;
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
  if (programs.empty() || lines <= 0) {
    std::cerr << "usage: tarquen_bench_logs_cloud --program NAME [--program NAME ...] --lines N\n";
    return 2;
  }
  const sigset_t stop = tarquen::test::block_signals({SIGINT, SIGTERM, SIGUSR1});
  const auto cloud =
      tarquen::test::AgentCloud::listen(TARQUEN_BENCH_API_BASE_URL, TARQUEN_BENCH_BROKER_CONSUMER_URL,
                                        TARQUEN_BENCH_BROKER_PRODUCER_URL, std::cerr);
  if (!cloud) return 2;
  FakeLogChannel channel(FakeLogChannel::Transport::Tls);
  nlohmann::json device_programs = nlohmann::json::array();
  nlohmann::json grants = nlohmann::json::array();
  for (const auto& id : programs) {
    device_programs.push_back({{"id", id}, {"name", id}});
    grants.push_back({{"url", channel.url("/logs/" + id)},
                      {"channelName", "program-log-channel-" + id},
                      {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}});
  }
  cloud->serve_programs(nlohmann::json{{"programs", device_programs}}.dump(), grants.dump());

  LineCounter counter(channel, programs, lines);
  cloud->print_ready(std::cout);
  std::atomic<bool> stopping{false};
  std::thread progress([&] {
    for (int tick = 0; !stopping; ++tick) {
      {
        std::lock_guard lock(counter.mutex);
        counter.absorb();
        if (tick % 10 == 0) std::cout << "received " << counter.received() << std::endl;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // SIGUSR1 marks the moment: each program's distinct lines so far and its newest line number.
  for (long marks = 1;; ++marks) {
    int signal = 0;
    sigwait(&stop, &signal);
    if (signal != SIGUSR1) break;
    std::lock_guard lock(counter.mutex);
    counter.absorb();
    for (const auto& [id, tally] : counter.tallies()) {
      std::cout << fmt::format("mark {} {} {} {} {}\n", marks, id, tally.received, tally.newest,
                               tally.hello ? 1 : 0);
    }
    std::cout << "marked " << marks << std::endl;
  }
  stopping = true;
  progress.join();

  std::lock_guard lock(counter.mutex);
  counter.absorb();
  long lost_total = 0;
  long repeated_total = 0;
  for (const auto& [id, tally] : counter.tallies()) {
    const long repeated = tally.frames - tally.received - tally.foreign - (tally.hello ? 1 : 0);
    lost_total += lines - tally.received;
    repeated_total += repeated;
    std::cout << fmt::format("program {}: {} of {} lines, lost {}, repeated {}, other {}\n", id,
                             tally.received, lines, lines - tally.received, repeated, tally.foreign);
  }
  std::cout << fmt::format("lines lost: {}\nlines repeated: {}\n", lost_total, repeated_total);
  cloud->print_counts(std::cout);
  return 0;
}
