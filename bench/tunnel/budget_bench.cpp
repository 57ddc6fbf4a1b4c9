// What forwards waiting for room in the answer budget cost the forward that reads: the forwarding
// thread's CPU time for an answer of 1,000,000 one-byte chunks (six bytes each on the wire), read past
// the budget by the forward that holds the most, once with no other forward waiting and once with
// `waiters` forwards waiting beside it. In process, against local services on loopback.
//
//   budget_bench [waiters=60]
//
// Prints both CPU times and their ratio; the goal is a ratio of at most 2.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "parts/vantrel/forwarding.hpp"
#include "platform/base64.hpp"
#include "support/fake_broker.hpp"
#include "support/raw_service.hpp"

namespace {

namespace asio = boost::asio;
namespace vantrel = tarquen::parts::vantrel;
using tarquen::test::FakeBroker;
using tarquen::test::RawService;

constexpr std::size_t kChunks = 1'000'000;
// Small enough that the reading forward passes it at once and every waiting answer is larger.
constexpr std::size_t kBudget = 1024;
constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kSmallBody = 2048;

// A one-shot signal between threads.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
  timespec at{};
  clock_gettime(clock, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

struct Run {
  double cpu_seconds = -1;
  double wall_seconds = -1;
  std::size_t answered = 0;  // forwards answered 200 in the end, the reading one included
};

Run run(std::size_t waiters) {
  static const std::string chunks = [] {
    std::string out;
    out.reserve(kChunks * 6 + 5);
    for (std::size_t i = 0; i < kChunks; ++i) out += "1\r\nx\r\n";
    return out + "0\r\n\r\n";
  }();
  auto go = std::make_shared<Gate>();
  RawService reader([go](RawService::tcp::socket& socket, const std::string&) {
    // A first chunk past the budget, then the one-byte chunks once every waiter waits.
    const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                              std::string(kFirstChunk, 'a') + "\r\n";
    if (!RawService::write(socket, first)) return;
    go->wait();
    RawService::write(socket, chunks);
  });
  RawService small(RawService::reply(200, "", std::string(kSmallBody, 's')));

  const auto client = std::make_shared<const vantrel::ForwardingClient>(vantrel::kMaxProducerFrame,
                                                                        vantrel::kForwardStallBound, kBudget);
  auto [sender, receiver] = vantrel::make_queue<vantrel::OutgoingMessage>(vantrel::kResponseQueueCapacity);
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread forwarding([&] { context.run(); });
  const auto start = [&](std::string id, const std::string& url) {
    vantrel::ResponseSender responses = sender;
    vantrel::HeaderMap no_headers;
    asio::co_spawn(context,
                   vantrel::handle_forwarded_request(std::move(id), url, "GET", "/", std::move(no_headers),
                                                     std::nullopt, std::move(responses), client),
                   asio::detached);
  };
  const auto finish = [&](Run out) {
    go->open();
    work.reset();
    context.stop();
    forwarding.join();
    return out;
  };

  Run out;
  start("reader", reader.url());
  if (!FakeBroker::wait_until([&] { return client->answers.in_use() >= kFirstChunk; })) {
    std::fprintf(stderr, "the reading forward never got its first chunk\n");
    return finish(out);
  }
  for (std::size_t i = 0; i < waiters; ++i) start("small-" + std::to_string(i), small.url());
  if (!FakeBroker::wait_until([&] { return client->answers.waiting() == waiters; })) {
    std::fprintf(stderr, "%zu of %zu forwards wait for room\n", client->answers.waiting(), waiters);
    return finish(out);
  }

  const double cpu_before = thread_cpu_seconds(forwarding);
  const auto wall_before = std::chrono::steady_clock::now();
  go->open();
  std::optional<vantrel::OutgoingMessage> message;
  const auto arrived = [&] { return (message = receiver.try_receive()).has_value(); };
  if (!FakeBroker::wait_until(arrived, std::chrono::minutes(10))) {
    std::fprintf(stderr, "the one-byte chunks never arrived\n");
    return finish(out);
  }
  out.cpu_seconds = thread_cpu_seconds(forwarding) - cpu_before;
  out.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

  // Every forward ends answered: the reading one first, the waiting ones once its frame is written.
  for (std::size_t taken = 0; taken <= waiters; ++taken) {
    if (taken > 0 && !FakeBroker::wait_until(arrived)) break;
    const auto frame = nlohmann::json::parse(message->payload);
    const auto inner = tarquen::platform::base64::decode(frame.at("payload").get<std::string>());
    if (inner && nlohmann::json::parse(*inner).value("status", 0) == 200) ++out.answered;
    message.reset();  // written: its bytes go back
  }
  return finish(out);
}

}  // namespace

int main(int argc, char** argv) {
  // A line per forward would only add to what the thread does.
  setenv("LOG_FILTER_LEVEL", "error", 0);
  const std::size_t waiters = argc > 1 ? std::stoul(argv[1]) : 60;
  const Run alone = run(0);
  const Run beside = run(waiters);
  std::printf("one-byte chunks: %zu bytes of body, read past a budget of %zu bytes\n", kChunks, kBudget);
  std::printf("forwarding thread cpu, no forward waiting: %.3f s (%.3f s wall)\n", alone.cpu_seconds,
              alone.wall_seconds);
  std::printf("forwarding thread cpu, %zu forwards waiting: %.3f s (%.3f s wall)\n", waiters,
              beside.cpu_seconds, beside.wall_seconds);
  std::printf("answered: %zu of 1, %zu of %zu\n", alone.answered, beside.answered, waiters + 1);
  if (alone.cpu_seconds <= 0 || beside.cpu_seconds < 0) return 1;
  const double ratio = beside.cpu_seconds / alone.cpu_seconds;
  std::printf("cpu ratio, waiting to none: %.2f (goal <= 2: %s)\n", ratio, ratio <= 2 ? "met" : "missed");
  return alone.answered == 1 && beside.answered == waiters + 1 ? 0 : 1;
}
