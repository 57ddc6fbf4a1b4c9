// Added latency of the request tunnel: N requests through the real agent (fake cloud and broker on its
// compiled-in loopback addresses) to a local HTTP service, against the same requests sent directly, both
// with the same number in flight. Prints median and 99th-percentile latencies and requests per second.
//
//   tunnel_bench [requests=1000] [in_flight=16]
//   tunnel_bench --large [count=32] [megabytes=16] [--chunked]
//
// The second form sends `count` requests at once whose answers are `megabytes` MB each, checks that every
// answer arrives byte for byte, and prints how much the agent's peak resident set grew over its resident
// set before them: once with answers that have a Content-Length and once with chunked ones (only chunked
// ones with --chunked), each through an agent of its own, then the worse of the two.
//
// The agent must be built against loopback addresses, for instance
//   -DTARQUEN_API_BASE_URL=https://127.0.0.1:18443 -DTARQUEN_BROKER_CONSUMER_URL=wss://127.0.0.1:18444
//   -DTARQUEN_BROKER_PRODUCER_URL=wss://127.0.0.1:18444
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "support/agent_process.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/varied_bytes.hpp"
#include "tunnel/bench_agent.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tarquen::test::FakeBroker;
using tarquen::test::FakeCloud;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A small local service: answers every request with 200 and a short body, or, for "/large", with
// `large`, one request per connection.
class LocalService {
 public:
  explicit LocalService(std::string large = {}, bool chunked = false)
      : large_(std::move(large)),
        chunked_(chunked),
        acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~LocalService() {
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, kNoThrow); ec) co_return;
      if (request.target().starts_with("/large")) {
        // Shared by every answer: the bench must not hold a copy per request.
        bhttp::response<bhttp::span_body<const char>> response(bhttp::status::ok, 11);
        response.set(bhttp::field::content_type, "application/octet-stream");
        response.body() = {large_.data(), large_.size()};
        response.keep_alive(request.keep_alive());
        if (chunked_) {
          response.chunked(true);
        } else {
          response.prepare_payload();
        }
        if (auto [ec, n] = co_await bhttp::async_write(stream, response, kNoThrow); ec) co_return;
        if (!request.keep_alive()) co_return;
        continue;
      }
      bhttp::response<bhttp::string_body> response(bhttp::status::ok, 11);
      response.set(bhttp::field::content_type, "text/plain");
      response.body() = "hello from the device";
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      if (auto [ec, n] = co_await bhttp::async_write(stream, response, kNoThrow); ec) co_return;
      if (!request.keep_alive()) co_return;
    }
  }

  std::string large_;
  bool chunked_ = false;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct Figures {
  std::vector<double> latencies_ms;
  double seconds = 0;
  double percentile(double p) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1));
    return latencies_ms[at];
  }
  double rate() const { return static_cast<double>(latencies_ms.size()) / seconds; }
};

// The same requests straight to the service, with the agent's client and `in_flight` at a time.
Figures run_direct(const std::string& url, int requests, int in_flight) {
  Figures out;
  std::mutex mutex;
  std::atomic<int> next{0};
  asio::io_context context;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = next++; i < requests; i = next++) {
      tarquen::http::HttpRequest request;
      request.url = url + "/bench?n=" + std::to_string(i);
      const auto start = Clock::now();
      auto reply = co_await tarquen::http::request(std::move(request));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!reply || reply->status != 200) std::fprintf(stderr, "direct request %d failed\n", i);
      std::lock_guard lock(mutex);
      out.latencies_ms.push_back(ms);
    }
  };
  for (int i = 0; i < in_flight; ++i) asio::co_spawn(context, worker(), asio::detached);
  const auto start = Clock::now();
  context.run();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

std::string request_frame(int i, const std::string& url, const std::string& path = "/bench") {
  return tarquen::bench::tunnel_request("bench-" + std::to_string(i), url, path + "?n=" + std::to_string(i));
}

}  // namespace

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(pid_t pid, std::string_view field) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!file) return -1;
  char line[256];
  long out = -1;
  while (std::fgets(line, sizeof line, file)) {
    const std::string_view text(line);
    if (text.starts_with(field) && text.size() > field.size() && text[field.size()] == ':') {
      out = std::strtol(line + field.size() + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(file);
  return out;
}

// The body of the answer a producer frame carries, or nothing when the frame is no 200 with a body.
std::optional<std::string> answer_body(const std::string& frame) {
  const auto outer = nlohmann::json::parse(frame, nullptr, false);
  if (!outer.is_object() || !outer.contains("payload")) return std::nullopt;
  auto message = tarquen::platform::base64::decode(outer["payload"].get<std::string>());
  if (!message) return std::nullopt;
  const auto inner = nlohmann::json::parse(*message, nullptr, false);
  if (!inner.is_object() || inner.value("status", 0) != 200 || !inner["body"].is_string())
    return std::nullopt;
  auto body = tarquen::platform::base64::decode(inner["body"].get<std::string>());
  if (!body) return std::nullopt;
  return std::move(*body);
}

struct Options {
  bool large = false;
  int requests = 1000;
  int in_flight = 16;
  std::size_t large_bytes = 16'000'000;
  std::uint16_t cloud_port = 0;
  std::uint16_t broker_port = 0;
};

// What one run of large answers measured.
struct LargeRun {
  int intact = 0;
  double seconds = 0;
  long before_kb = -1;
  long peak_kb = -1;
  double grown_mb() const { return static_cast<double>(peak_kb - before_kb) / 1024; }
};

// One agent between the fakes. Small requests: prints the figures. Large answers (`large` given, each
// answer `expected`, chunked or with a Content-Length): fills `large`.
int run_agent(const Options& options, bool chunked, const std::string& expected, LargeRun* large) {
  const int requests = options.requests;
  const int in_flight = options.in_flight;
  LocalService service(expected, chunked);
  const Figures direct = [&] {
    if (large) return Figures{};
    (void)run_direct(service.url(), std::min(requests, 100), in_flight);  // warm-up
    return run_direct(service.url(), requests, in_flight);
  }();

  tarquen::test::TempDir dir;
  dir.write("config/default.yml", std::string(tarquen::bench::kAgentConfig));
  FakeBroker broker(FakeBroker::Transport::Tls, options.broker_port);
  broker.set_producer_path("/vantrel-upstream");
  broker.set_keep_frames(!large);
  FakeCloud cloud(FakeCloud::Transport::Https, options.cloud_port);
  tarquen::bench::serve_tunnel_login(cloud);

  // Completion times by request id, filled on the broker's thread.
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, Clock::time_point> sent;
  Figures tunnel;
  int outstanding = 0;
  int intact = 0;  // large answers that arrived byte for byte
  std::optional<std::size_t> producer_connection;
  broker.set_frame_observer([&](std::size_t connection, const std::string& text) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (!producer_connection || connection != *producer_connection) return;
    const std::string context = nlohmann::json::parse(text).value("context", "");
    const auto at = sent.find(context);
    if (at == sent.end()) return;
    if (large && text.size() > 1'000'000) {
      const auto body = answer_body(text);
      if (body && *body == expected) ++intact;
    }
    tunnel.latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - at->second).count());
    sent.erase(at);
    --outstanding;
    done.notify_all();
  });

  tarquen::test::AgentProcess agent({"start"}, dir.path(), {{"LOG_FILTER_LEVEL", "error"}});
  if (!FakeBroker::wait_until([&] { return broker.newest_with_path("/vantrel-upstream").has_value(); },
                              std::chrono::seconds(30))) {
    std::fprintf(stderr, "the agent did not open the tunnel:\n%s\n", agent.err().c_str());
    return 1;
  }
  const std::size_t consumer = *broker.newest_with_path("/vantrel-requests-");
  {
    std::lock_guard lock(mutex);
    producer_connection = broker.newest_with_path("/vantrel-upstream");
  }

  auto run_tunnel = [&](int count, int first, const std::string& path = "/bench",
                        std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto start = Clock::now();
    for (int i = first; i < first + count; ++i) {
      {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return outstanding < in_flight; });
        ++outstanding;
      }
      // Timed from the moment the broker writes the request, as the direct requests are timed from the
      // moment the client starts them: the hop from this thread to the broker's is the bench's own.
      broker.send_text_to(consumer, request_frame(i, service.url(), path),
                          [&, id = "bench-" + std::to_string(i)] {
                            std::lock_guard lock(mutex);
                            sent[id] = Clock::now();
                          });
    }
    std::unique_lock lock(mutex);
    const bool finished = done.wait_for(lock, bound, [&] { return outstanding == 0; });
    if (!finished) std::fprintf(stderr, "%d tunnelled requests got no answer\n", outstanding);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (large) {
    run_tunnel(100, 1'000'000);  // warm-up: the agent's usual state before large answers come
    large->before_kb = status_kb(agent.pid(), "VmRSS");
    large->seconds = run_tunnel(requests, 0, "/large", std::chrono::seconds(600));
    large->peak_kb = status_kb(agent.pid(), "VmHWM");
    agent.kill();
    std::lock_guard lock(mutex);
    large->intact = intact;
    return 0;
  }
  run_tunnel(std::min(requests, 100), 1'000'000);  // warm-up
  {
    std::lock_guard lock(mutex);
    tunnel.latencies_ms.clear();
  }
  tunnel.seconds = run_tunnel(requests, 0);
  agent.kill();

  Figures direct_copy = direct;
  const double direct_median = direct_copy.percentile(0.5);
  const double direct_p99 = direct_copy.percentile(0.99);
  const double tunnel_median = tunnel.percentile(0.5);
  const double tunnel_p99 = tunnel.percentile(0.99);
  std::printf("requests: %d, in flight: %d\n", requests, in_flight);
  std::printf("direct:  median %.3f ms, p99 %.3f ms, %.0f requests/s\n", direct_median, direct_p99,
              direct.rate());
  std::printf("tunnel:  median %.3f ms, p99 %.3f ms, %.0f requests/s\n", tunnel_median, tunnel_p99,
              tunnel.rate());
  std::printf("added:   median %.3f ms, p99 %.3f ms\n", tunnel_median - direct_median,
              tunnel_p99 - direct_p99);
  const bool latency_goal = tunnel_median <= 1.2 * direct_median + 1.0;
  const bool rate_goal = tunnel.rate() >= 2000.0;
  std::printf("goal median <= 1.2 x direct + 1 ms: %s; goal >= 2000 requests/s: %s\n",
              latency_goal ? "met" : "missed", rate_goal ? "met" : "missed");
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool chunked_only = std::erase(args, "--chunked") > 0;
  Options options;
  options.large = std::erase(args, "--large") > 0;
  // Large mode: requests answered at once, and the size of each answer in MB.
  options.requests = !args.empty() ? std::stoi(args[0]) : options.large ? 32 : 1000;
  options.in_flight = options.large ? options.requests : args.size() > 1 ? std::stoi(args[1]) : 16;
  if (options.large && args.size() > 1) options.large_bytes = std::stoul(args[1]) * 1'000'000;
  const auto cloud_port = tarquen::bench::loopback_port(TARQUEN_BENCH_API_BASE_URL, "https");
  const auto broker_port = tarquen::bench::loopback_port(TARQUEN_BENCH_BROKER_CONSUMER_URL, "wss");
  const bool one_broker = std::string(TARQUEN_BENCH_BROKER_PRODUCER_URL) == TARQUEN_BENCH_BROKER_CONSUMER_URL;
  if (!cloud_port || !broker_port || !one_broker) {
    std::fprintf(stderr,
                 "the agent must be built against https://127.0.0.1:P and one wss://127.0.0.1:P broker\n");
    return 2;
  }
  options.cloud_port = *cloud_port;
  options.broker_port = *broker_port;
  if (!options.large) return run_agent(options, false, {}, nullptr);

  // Both kinds of answer, each with an agent of its own; the summary is the worse of them.
  const std::string expected = tarquen::test::varied_bytes(options.large_bytes);
  int fewest = options.requests;
  double most_grown = 0;
  for (const bool chunked : chunked_only ? std::vector<bool>{true} : std::vector<bool>{false, true}) {
    LargeRun run;
    if (const int status = run_agent(options, chunked, expected, &run); status != 0) return status;
    const char* kind = chunked ? "chunked" : "with Content-Length";
    std::printf("%s: large answers: %d of %.1f MB at once\n", kind, options.requests,
                static_cast<double>(options.large_bytes) / 1e6);
    std::printf("%s: arrived byte for byte: %d of %d in %.1f s\n", kind, run.intact, options.requests,
                run.seconds);
    std::printf("%s: agent rss before: %.1f MB, peak rss (VmHWM): %.1f MB, grew by %.1f MB\n", kind,
                static_cast<double>(run.before_kb) / 1024, static_cast<double>(run.peak_kb) / 1024,
                run.grown_mb());
    fewest = std::min(fewest, run.intact);
    most_grown = std::max(most_grown, run.grown_mb());
  }
  std::printf("arrived byte for byte: %d of %d (the fewer of the kinds)\n", fewest, options.requests);
  std::printf("agent grew by: %.1f MB (the more of the kinds)\n", most_grown);
  return fewest == options.requests ? 0 : 1;
}
