// The tunnel beside slow services and over a slow uplink, through the real agent at its production
// defaults (fake cloud and broker on its compiled-in loopback addresses, local services on loopback):
//
//   slow_bench [slowing|trickling|uplink]...   (all three when none is named)
//
// slowing:   a 17 MB download that slows to 500 KB/s once it holds 9.5 MB, three 9 MB answers beside it,
//            then five 2-byte answers of other services. Prints how long the small answers took (goal:
//            each within 2 s) and how many answers arrived whole.
// trickling: an answer that trickles a byte every 5 s after 12 MB, beside three 9 MB answers. Prints when
//            the 9 MB answers arrived whole (goal: within 100 s) and the trickling one's status (goal: 5xx).
// uplink:    the broker reads a steady 26 KB/s; 14 answers of 1 MB are queued. Prints when the first
//            answer arrived whole (goal: it does) and how many links were cut (goal: none).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "support/agent_process.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/raw_service.hpp"
#include "support/temp_dir.hpp"
#include "support/varied_bytes.hpp"
#include "tunnel/bench_agent.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarquen::test::FakeBroker;
using tarquen::test::FakeCloud;
using tarquen::test::RawService;
using namespace std::chrono_literals;

// The status and body of the answer a producer frame carries.
struct Answer {
  int status = 0;
  std::optional<std::string> body;
};

Answer read_answer(const std::string& frame) {
  Answer out;
  const auto outer = nlohmann::json::parse(frame, nullptr, false);
  if (!outer.is_object() || !outer.contains("payload")) return out;
  auto message = tarquen::platform::base64::decode(outer["payload"].get<std::string>());
  if (!message) return out;
  const auto inner = nlohmann::json::parse(*message, nullptr, false);
  if (!inner.is_object()) return out;
  out.status = inner.value("status", 0);
  if (inner.contains("body") && inner["body"].is_string()) {
    if (auto body = tarquen::platform::base64::decode(inner["body"].get<std::string>())) out.body = *body;
  }
  return out;
}

// A service that sends `head`, then `fast` bytes of `body` at once, then the rest `piece` bytes at a time
// every `period`; it counts what it has sent.
class PacedService {
 public:
  PacedService(std::string head, std::string body, std::size_t fast, std::size_t piece,
               std::chrono::milliseconds period)
      : state_(std::make_shared<State>()),
        service_([state = state_, head = std::move(head), body = std::move(body), fast, piece, period](
                     RawService::tcp::socket& socket, const std::string&) {
          if (!RawService::write(socket, head)) return;
          std::size_t at = 0;
          while (at < body.size()) {
            const std::size_t n = std::min(at < fast ? fast - at : piece, body.size() - at);
            if (!RawService::write(socket, std::string_view(body).substr(at, n))) return;
            at += n;
            state->sent = at;
            if (at < fast) continue;
            std::unique_lock lock(state->mutex);
            if (state->stop.wait_for(lock, period, [&] { return state->stopping; })) return;
          }
        }) {}
  ~PacedService() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->stop.notify_all();
  }
  std::string url() const { return service_.url(); }
  std::size_t sent() const { return state_->sent; }

 private:
  struct State {
    std::atomic<std::size_t> sent{0};
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
  RawService service_;
};

// One agent between the fakes, with the answers it publishes by request id.
class Rig {
 public:
  Rig(std::uint16_t cloud_port, std::uint16_t broker_port, std::optional<std::size_t> uplink_pace)
      : broker_(FakeBroker::Transport::Tls, broker_port), cloud_(FakeCloud::Transport::Https, cloud_port) {
    dir_.write("config/default.yml", std::string(tarquen::bench::kAgentConfig));
    broker_.set_producer_path("/vantrel-upstream");
    broker_.set_keep_frames(false);
    if (uplink_pace) broker_.set_frame_pace(*uplink_pace, 100ms);
    tarquen::bench::serve_tunnel_login(cloud_);
    broker_.set_frame_observer([this](std::size_t connection, const std::string& text) {
      const auto context = nlohmann::json::parse(text, nullptr, false);
      if (!context.is_object()) return;
      Arrived arrived{Clock::now(), read_answer(text)};
      std::lock_guard lock(mutex_);
      (void)connection;
      answers_[context.value("context", "")] = std::move(arrived);
      changed_.notify_all();
    });
    agent_.emplace(std::vector<std::string>{"start"}, dir_.path(),
                   std::map<std::string, std::optional<std::string>>{{"LOG_FILTER_LEVEL", "error"}});
  }

  bool connected() {
    if (!FakeBroker::wait_until([&] { return broker_.newest_with_path("/vantrel-upstream").has_value(); },
                                30s)) {
      std::fprintf(stderr, "the agent did not open the tunnel:\n%s\n", agent_->err().c_str());
      return false;
    }
    consumer_ = *broker_.newest_with_path("/vantrel-requests-");
    return true;
  }

  // Sends a request for `url` as `id`; returns when the broker wrote it.
  Clock::time_point send(const std::string& id, const std::string& url) {
    Clock::time_point at;
    broker_.send_text_to(consumer_, tarquen::bench::tunnel_request(id, url, "/"), [&] { at = Clock::now(); });
    return at;
  }

  struct Arrived {
    Clock::time_point at;
    Answer answer;
  };
  // The answer to `id` once it arrived, waiting at most `bound`.
  std::optional<Arrived> wait(const std::string& id, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return answers_.contains(id); })) return std::nullopt;
    return answers_[id];
  }

  FakeBroker& broker() { return broker_; }

 private:
  tarquen::test::TempDir dir_;
  FakeBroker broker_;
  FakeCloud cloud_;
  std::optional<tarquen::test::AgentProcess> agent_;
  std::size_t consumer_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Arrived> answers_;
};

std::string head_for(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Three answers of 9 MB, each from a service of its own.
struct NineMegabytes {
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<RawService>> services;
  NineMegabytes() {
    for (unsigned i = 0; i < 3; ++i) {
      bodies.push_back(tarquen::test::varied_bytes(9'000'000, 10 + i));
      services.push_back(std::make_unique<RawService>(RawService::reply(200, "", bodies.back())));
    }
  }
  // How many arrived whole within `bound` of `start`, and when the last of them did.
  std::pair<int, double> whole(Rig& rig, Clock::time_point start, std::chrono::seconds bound) {
    int whole = 0;
    double last = 0;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const auto arrived = rig.wait("nine-" + std::to_string(i), bound);
      if (!arrived) continue;
      last = std::max(last, std::chrono::duration<double>(arrived->at - start).count());
      if (arrived->answer.status == 200 && arrived->answer.body == bodies[i]) ++whole;
    }
    return {whole, last};
  }
};

int slowing(std::uint16_t cloud, std::uint16_t broker) {
  Rig rig(cloud, broker, std::nullopt);
  if (!rig.connected()) return 1;
  const std::string large = tarquen::test::varied_bytes(17'000'000, 3);
  // 500 KB/s: 50 KB every 100 ms.
  PacedService slow(head_for(large.size()), large, 9'500'000, 50'000, 100ms);
  NineMegabytes nine;
  const auto start = rig.send("slowing", slow.url());
  for (std::size_t i = 0; i < nine.services.size(); ++i)
    rig.send("nine-" + std::to_string(i), nine.services[i]->url());
  FakeBroker::wait_until([&] { return slow.sent() >= 9'500'000; }, 60s);
  std::vector<std::unique_ptr<RawService>> small;
  double slowest = 0;
  int small_arrived = 0;
  for (int i = 0; i < 5; ++i) small.push_back(std::make_unique<RawService>(RawService::reply(200, "", "hi")));
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(rig.send("small-" + std::to_string(i), small[i]->url()));
  for (int i = 0; i < 5; ++i) {
    const auto arrived = rig.wait("small-" + std::to_string(i), 120s);
    if (!arrived || arrived->answer.body != "hi") continue;
    ++small_arrived;
    slowest = std::max(slowest, std::chrono::duration<double>(arrived->at - sent[i]).count());
  }
  const auto [whole, last] = nine.whole(rig, start, 180s);
  const auto large_arrived = rig.wait("slowing", 180s);
  const bool large_whole = large_arrived && large_arrived->answer.body == large;
  std::printf("slowing: small answers beside it: %d of 5, the slowest in %.2f s (goal: each within 2 s)\n",
              small_arrived, slowest);
  std::printf("slowing: 9 MB answers whole: %d of 3, the last after %.1f s\n", whole, last);
  std::printf("slowing: the 17 MB answer whole: %s, after %.1f s\n", large_whole ? "yes" : "no",
              large_arrived ? std::chrono::duration<double>(large_arrived->at - start).count() : -1.0);
  return 0;
}

int trickling(std::uint16_t cloud, std::uint16_t broker) {
  Rig rig(cloud, broker, std::nullopt);
  if (!rig.connected()) return 1;
  // 12 MB at once, then a byte every 5 s of a body announced a megabyte longer.
  const std::string body = tarquen::test::varied_bytes(13'000'000, 4);
  PacedService trickle(head_for(body.size()), body, 12'000'000, 1, 5s);
  NineMegabytes nine;
  const auto start = rig.send("trickling", trickle.url());
  FakeBroker::wait_until([&] { return trickle.sent() >= 12'000'000; }, 60s);
  for (std::size_t i = 0; i < nine.services.size(); ++i)
    rig.send("nine-" + std::to_string(i), nine.services[i]->url());
  const auto [whole, last] = nine.whole(rig, start, 150s);
  const auto cut = rig.wait("trickling", 30s);
  std::printf("trickling: 9 MB answers whole: %d of 3, the last after %.1f s (goal: within 100 s)\n", whole,
              last);
  std::printf("trickling: the trickling answer: status %d after %.1f s (goal: 5xx)\n",
              cut ? cut->answer.status : 0,
              cut ? std::chrono::duration<double>(cut->at - start).count() : -1.0);
  return 0;
}

int uplink(std::uint16_t cloud, std::uint16_t broker) {
  // 26 KB/s: 2,600 bytes every 100 ms.
  Rig rig(cloud, broker, 2'600);
  if (!rig.connected()) return 1;
  const std::size_t links = rig.broker().connection_count();
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<RawService>> services;
  Clock::time_point start;
  for (unsigned i = 0; i < 14; ++i) {
    bodies.push_back(tarquen::test::varied_bytes(1'000'000, 20 + i));
    services.push_back(std::make_unique<RawService>(RawService::reply(200, "", bodies.back())));
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    const auto at = rig.send("mega-" + std::to_string(i), services[i]->url());
    if (i == 0) start = at;
  }
  // The first answer to arrive, whichever it is.
  std::optional<std::pair<std::size_t, Rig::Arrived>> first;
  const auto until = Clock::now() + 240s;
  while (!first && Clock::now() < until) {
    for (std::size_t i = 0; i < services.size() && !first; ++i) {
      if (auto arrived = rig.wait("mega-" + std::to_string(i), 0s)) first.emplace(i, *arrived);
    }
    if (!first) std::this_thread::sleep_for(100ms);
  }
  const bool whole = first && first->second.answer.body == bodies[first->first];
  std::size_t cut = rig.broker().connection_count() - links;
  for (const auto& record : rig.broker().connections()) cut += record.open ? 0 : 1;
  std::printf("uplink: first answer whole: %s, after %.1f s\n", whole ? "yes" : "no",
              first ? std::chrono::duration<double>(first->second.at - start).count() : -1.0);
  std::printf("uplink: links cut: %zu (goal: none)\n", cut);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> runs(argv + 1, argv + argc);
  if (runs.empty()) runs = {"slowing", "trickling", "uplink"};
  const auto cloud = tarquen::bench::loopback_port(TARQUEN_BENCH_API_BASE_URL, "https");
  const auto broker = tarquen::bench::loopback_port(TARQUEN_BENCH_BROKER_CONSUMER_URL, "wss");
  if (!cloud || !broker ||
      std::string(TARQUEN_BENCH_BROKER_PRODUCER_URL) != TARQUEN_BENCH_BROKER_CONSUMER_URL) {
    std::fprintf(stderr,
                 "the agent must be built against https://127.0.0.1:P and one wss://127.0.0.1:P broker\n");
    return 2;
  }
  for (const auto& run : runs) {
    const int status = run == "slowing"     ? slowing(*cloud, *broker)
                       : run == "trickling" ? trickling(*cloud, *broker)
                       : run == "uplink"    ? uplink(*cloud, *broker)
                                            : 2;
    std::fflush(stdout);
    if (status != 0) return status;
  }
  return 0;
}
