#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "parts/vantrel/forwarded_frames.hpp"
#include "parts/vantrel/forwarding.hpp"
#include "platform/base64.hpp"
#include "support/fake_broker.hpp"
#include "support/log_capture.hpp"
#include "support/raw_service.hpp"
#include "support/run_async.hpp"
#include "support/varied_bytes.hpp"

// The forwards' answers in the budget they share: large answers at once, answers larger than the budget,
// slow services beside fast ones, and small answers beside a budget that is full.
namespace tarquen::parts::vantrel {
namespace {

using test::RawService;
namespace base64 = platform::base64;

std::string chunked_reply(std::string_view body) {
  std::string out = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  constexpr std::size_t kChunk = 50'000;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view piece = body.substr(at, kChunk);
    out += fmt::format("{:x}\r\n", piece.size());
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct LargeAnswers {
  std::size_t answers = 0;
  std::size_t intact = 0;  // arrived byte for byte
  std::size_t peak = 0;    // the budget's most in use
  std::size_t held = 0;    // in use once all is done
  std::size_t largest_frame = 0;
  bool shares_held = true;  // every frame reached the queue holding its own bytes
  // The most the budget may have held: its limit and its reserve for small answers beside the largest
  // answer's body and frame.
  std::size_t bound(std::size_t budget, std::size_t size) const {
    return budget + budget / kReserveShare + size + largest_frame;
  }
};

// `count` answers of `size` bytes each, from services of their own, forwarded at once with `budget`;
// each frame is taken from the queue as it comes and dropped, which gives its bytes back.
LargeAnswers forward_large_answers(std::size_t count, std::size_t size, std::size_t budget, bool chunked) {
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<RawService>> services;
  for (std::size_t i = 0; i < count; ++i) {
    bodies.push_back(test::varied_bytes(size, static_cast<unsigned>(i)));
    services.push_back(std::make_unique<RawService>(chunked ? chunked_reply(bodies.back())
                                                            : RawService::reply(200, "", bodies.back())));
  }
  const auto client = std::make_shared<const ForwardingClient>(kMaxProducerFrame, kForwardStallBound, budget);
  auto [sender, receiver] = make_queue<OutgoingMessage>(kResponseQueueCapacity);
  LargeAnswers out;
  boost::asio::io_context context;
  HeaderMap no_headers;
  for (std::size_t i = 0; i < count; ++i) {
    // Every argument named first: GCC 12 frees a braced temporary passed to a coroutine twice.
    std::string id = "req-" + std::to_string(i);
    ResponseSender responses = sender;
    boost::asio::co_spawn(context,
                          handle_forwarded_request(std::move(id), services[i]->url(), "GET", "/", no_headers,
                                                   std::nullopt, std::move(responses), client),
                          boost::asio::detached);
  }
  sender.reset();
  boost::asio::co_spawn(
      context,
      [&, receiver = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
        while (auto message = co_await receiver.receive()) {
          ++out.answers;
          if (message->share.bytes() != message->payload.size()) out.shares_held = false;
          out.largest_frame = std::max(out.largest_frame, message->payload.size());
          const auto frame = nlohmann::json::parse(message->payload);
          const std::string id = frame.at("context");
          *message = OutgoingMessage();  // written: its bytes go back before the checks below
          auto json = base64::decode(frame.at("payload").get<std::string>());
          if (!json) continue;
          auto tunnel = read_tunnel_message(*json);
          if (!tunnel || !tunnel->response()->body) continue;
          auto body = base64::decode(*tunnel->response()->body);
          const std::size_t index = std::stoul(id.substr(4));
          if (body && index < count && *body == bodies[index]) ++out.intact;
        }
      },
      boost::asio::detached);
  context.run();
  out.peak = client->answers.peak();
  out.held = client->answers.in_use();
  return out;
}

// Many large answers at once used to hold every body and every frame at the same time; they now wait
// for room in a budget, and none of them is lost or refused for it. All but the largest answer stay
// within the budget, and the largest is never held back.
TEST(TunnelForwarding, LargeAnswersAtOnceAllArriveWithinTheBudget) {
  constexpr std::size_t kSize = 4'000'000;
  constexpr std::size_t kBudget = 10'000'000;  // two answers at a time
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const LargeAnswers result = forward_large_answers(8, kSize, kBudget, chunked);
    EXPECT_EQ(result.answers, 8u);
    EXPECT_EQ(result.intact, 8u);
    EXPECT_TRUE(result.shares_held);
    EXPECT_EQ(result.held, 0u);
    EXPECT_GE(result.peak, kSize);
    EXPECT_LE(result.peak, result.bound(kBudget, kSize));
  }
}

// Each answer is larger than the budget and its frame larger still: each goes in turn as the largest.
TEST(TunnelForwarding, AnAnswerLargerThanTheBudgetGoesThrough) {
  constexpr std::size_t kSize = 2'000'000;
  constexpr std::size_t kBudget = 500'000;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const LargeAnswers result = forward_large_answers(3, kSize, kBudget, chunked);
    EXPECT_EQ(result.intact, 3u);
    EXPECT_TRUE(result.shares_held);
    EXPECT_EQ(result.held, 0u);
    EXPECT_GE(result.peak, kSize + result.largest_frame);
    EXPECT_LE(result.peak, result.bound(kBudget, kSize));
  }
}

// Waiting for room is no silence of the service: a forward that waits longer than the stall bound for
// an earlier answer's frame to be written still reads its own answer.
TEST(TunnelForwarding, WaitingForRoomIsNotTheServiceFallingSilent) {
  constexpr auto kStall = std::chrono::milliseconds(200);
  constexpr std::size_t kSize = 300'000;
  const std::vector<std::string> bodies = {test::varied_bytes(kSize, 1), test::varied_bytes(kSize, 2)};
  RawService first(RawService::reply(200, "", bodies[0]));
  RawService second(RawService::reply(200, "", bodies[1]));
  const auto client = std::make_shared<const ForwardingClient>(kMaxProducerFrame, kStall, kSize / 2);
  auto [sender, receiver] = make_queue<OutgoingMessage>(kResponseQueueCapacity);
  boost::asio::io_context context;
  HeaderMap no_headers;
  for (const RawService* service : {&first, &second}) {
    std::string id = service == &first ? "req-0" : "req-1";
    ResponseSender responses = sender;
    boost::asio::co_spawn(context,
                          handle_forwarded_request(std::move(id), service->url(), "GET", "/", no_headers,
                                                   std::nullopt, std::move(responses), client),
                          boost::asio::detached);
  }
  sender.reset();
  std::thread runner([&] { context.run(); });

  // One answer is queued and holds its frame's bytes; the other waits for them in the middle of its body.
  std::optional<OutgoingMessage> held;
  ASSERT_TRUE(test::FakeBroker::wait_until([&] {
    if (!held) held = receiver.try_receive();
    return held && client->answers.waiting() == 1;
  })) << "waiting: "
      << client->answers.waiting();
  EXPECT_LT(client->answers.in_use() - held->share.bytes(), kSize);
  std::this_thread::sleep_for(3 * kStall);
  held.reset();  // written: its bytes go back

  std::optional<OutgoingMessage> next;
  EXPECT_TRUE(test::FakeBroker::wait_until([&] { return (next = receiver.try_receive()).has_value(); }));
  runner.join();
  ASSERT_TRUE(next);
  const auto frame = nlohmann::json::parse(next->payload);
  auto tunnel = read_tunnel_message(*base64::decode(frame.at("payload").get<std::string>()));
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->response()->status, 200);
  const std::size_t index = frame.at("context") == "req-0" ? 0 : 1;
  EXPECT_EQ(base64::decode(*tunnel->response()->body).value(), bodies[index]);
}

// A service that sends `head` and then `piece` every `period`, for as long as the test lasts or the
// client stays. Counts what it sent before it sends it, so the count is never behind what arrived.
class TricklingService {
 public:
  TricklingService(std::string head, std::string piece, std::chrono::milliseconds period)
      : shared_(std::make_shared<Shared>()),
        service_([shared = shared_, head = std::move(head), piece = std::move(piece), period](
                     RawService::tcp::socket& socket, const std::string&) {
          if (!RawService::write(socket, head)) return;
          for (;;) {
            shared->sent += piece.size();
            if (!RawService::write(socket, piece)) return;
            std::unique_lock lock(shared->mutex);
            if (shared->stop.wait_for(lock, period, [&] { return shared->stopping; })) return;
          }
        }) {}
  ~TricklingService() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->stop.notify_all();
  }

  std::string url() const { return service_.url(); }
  // Bytes of body sent so far.
  std::size_t sent() const { return shared_->sent; }

 private:
  struct Shared {
    std::atomic<std::size_t> sent{0};
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
  };
  std::shared_ptr<Shared> shared_;
  RawService service_;
};

// Forwards running on a thread of their own, all sharing `client`, while the test takes their frames
// from the queue as the producer writer would. Forwards still running at the end are dropped with it.
class ForwardsOnAThread {
 public:
  explicit ForwardsOnAThread(SharedForwardingClient client)
      : client_(std::move(client)),
        work_(boost::asio::make_work_guard(context_)),
        thread_([this] { context_.run(); }) {}
  ~ForwardsOnAThread() {
    context_.stop();
    thread_.join();
    // Frames still queued give their bytes back now, while a forward that waits for them can still be
    // woken on its (stopped) executor, which then drops it.
    while (queue_.second.try_receive()) {
    }
  }

  void start(std::string id, const std::string& url) {
    ResponseSender responses = queue_.first;
    HeaderMap no_headers;
    boost::asio::co_spawn(context_,
                          handle_forwarded_request(std::move(id), url, "GET", "/", std::move(no_headers),
                                                   std::nullopt, std::move(responses), client_),
                          boost::asio::detached);
  }

  // The next frame once one is queued within `bound`; dropping it gives its bytes back, as writing does.
  std::optional<OutgoingMessage> take(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::optional<OutgoingMessage> message;
    test::FakeBroker::wait_until([&] { return (message = queue_.second.try_receive()).has_value(); }, bound);
    return message;
  }

  // The same, decoded, and dropped.
  std::optional<Forwarded> next(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    auto message = take(bound);
    if (!message) return std::nullopt;
    return decode_frame(*message);
  }

 private:
  SharedForwardingClient client_;
  std::pair<ResponseSender, ResponseReceiver> queue_ = make_queue<OutgoingMessage>(kResponseQueueCapacity);
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// An answer is charged for what has arrived of it, not for the length it announces: a service that
// announces the whole budget and then sends a byte a second holds back no other service's answer.
TEST(TunnelForwarding, AnAnswerThatTricklesHoldsBackNoOtherService) {
  using namespace std::chrono_literals;
  const auto client = std::make_shared<const ForwardingClient>();
  ASSERT_EQ(client->answers.limit(), kAnswerBudget);
  TricklingService slow("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswerBudget) + "\r\n\r\n",
                        "x", 1s);
  std::vector<std::unique_ptr<RawService>> small;
  for (int i = 0; i < 5; ++i) small.push_back(std::make_unique<RawService>(ok_reply("hi")));
  ForwardsOnAThread tunnel(client);
  tunnel.start("slow", slow.url());
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return client->answers.in_use() > 0; }));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) tunnel.start("small-" + std::to_string(i), small[i]->url());
  std::set<std::string> arrived;
  for (int i = 0; i < 5; ++i) {
    const auto answer = tunnel.next(30s);
    ASSERT_TRUE(answer) << "answers arrived: " << arrived.size() << ", in use " << client->answers.in_use()
                        << ", waiting " << client->answers.waiting();
    EXPECT_EQ(answer->response.status, 200);
    EXPECT_EQ(answer->response.body, base64::encode("hi"));
    arrived.insert(answer->context);
  }
  RecordProperty("small_answers_ms", static_cast<int>(milliseconds_since(start)));
  EXPECT_EQ(arrived.size(), 5u);
  // What is left in use is the slow answer's, and no more than it sent.
  EXPECT_LE(client->answers.in_use(), slow.sent());
}

// An event stream that never ends, beside an answer larger than the whole budget: the larger one passes
// the budget, as the holder of the most bytes may, and a small answer still goes beside both.
TEST(TunnelForwarding, AStreamBesideAnAnswerLargerThanTheBudgetHoldsBackNeither) {
  using namespace std::chrono_literals;
  const auto client = std::make_shared<const ForwardingClient>();
  TricklingService stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "7\r\nevent 1\r\n", 1s);
  const std::string large = test::varied_bytes(17'000'000, 3);
  ASSERT_GT(large.size(), kAnswerBudget);
  RawService large_service(chunked_reply(large));
  RawService small(ok_reply("hi"));
  ForwardsOnAThread tunnel(client);
  tunnel.start("stream", stream.url());
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return client->answers.in_use() > 0; }));
  std::map<std::string, std::chrono::steady_clock::time_point> started;
  started["large"] = std::chrono::steady_clock::now();
  tunnel.start("large", large_service.url());
  // The small one asks once the budget is as good as full.
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return client->answers.in_use() + 65536 > kAnswerBudget; }));
  started["small"] = std::chrono::steady_clock::now();
  tunnel.start("small", small.url());

  // Both taken before either is decoded, so that each is timed when it arrived.
  std::vector<std::pair<OutgoingMessage, std::chrono::steady_clock::time_point>> taken;
  for (int i = 0; i < 2; ++i) {
    auto message = tunnel.take(120s);
    ASSERT_TRUE(message) << "answers arrived: " << taken.size() << ", in use " << client->answers.in_use()
                         << ", waiting " << client->answers.waiting();
    taken.emplace_back(std::move(*message), std::chrono::steady_clock::now());
  }
  std::set<std::string> arrived;
  for (const auto& [message, at] : taken) {
    const auto answer = decode_frame(message);
    ASSERT_TRUE(started.contains(answer.context)) << answer.context;
    RecordProperty(
        answer.context + "_ms",
        static_cast<int>(std::chrono::duration<double, std::milli>(at - started[answer.context]).count()));
    EXPECT_EQ(answer.response.status, 200);
    ASSERT_TRUE(answer.response.body);
    if (answer.context == "small") {
      EXPECT_EQ(*answer.response.body, base64::encode("hi"));
    } else {
      EXPECT_EQ(answer.context, "large");
      const auto body = base64::decode(*answer.response.body);
      ASSERT_TRUE(body);
      EXPECT_TRUE(*body == large) << "the large answer byte for byte";
    }
    arrived.insert(answer.context);
  }
  EXPECT_EQ(arrived, (std::set<std::string>{"large", "small"}));
}

// The largest answer slows down while the rest of the budget is held: a small answer takes its few
// bytes from the reserve beside the budget instead of waiting for the largest to end.
TEST(TunnelForwarding, SmallAnswersBesideASlowingLargestAnswerAndAFullBudgetNeverWait) {
  using namespace std::chrono_literals;
  constexpr std::size_t kBudget = 1'000'000;
  const auto client =
      std::make_shared<const ForwardingClient>(kMaxProducerFrame, kForwardStallBound, kBudget);
  TricklingService largest("HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n" + std::string(1'200'000, 'l'),
                           "x", 1s);
  ForwardsOnAThread tunnel(client);
  tunnel.start("largest", largest.url());
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return client->answers.in_use() >= 1'200'000; }));
  // The rest of the budget, as answers whose frames wait for the uplink hold it.
  AnswerBudget::Share rest = client->answers.share();
  test::run_async(rest.grow(kBudget));
  ASSERT_EQ(rest.bytes(), kBudget);

  std::vector<std::unique_ptr<RawService>> small;
  for (int i = 0; i < 5; ++i) small.push_back(std::make_unique<RawService>(ok_reply("hi")));
  for (int i = 0; i < 5; ++i) tunnel.start("small-" + std::to_string(i), small[i]->url());
  std::set<std::string> arrived;
  for (int i = 0; i < 5; ++i) {
    const auto answer = tunnel.next(10s);
    ASSERT_TRUE(answer) << "answers arrived: " << arrived.size() << ", waiting " << client->answers.waiting();
    EXPECT_EQ(answer->response.status, 200);
    EXPECT_EQ(answer->response.body, base64::encode("hi"));
    arrived.insert(answer->context);
  }
  EXPECT_EQ(arrived.size(), 5u);
}

// A service that sends more than the others hold and then trickles keeps its place as the largest for
// as long as it likes. Once a forward has waited for room longer than the stall bound, the largest share
// still reading from its service is cut: it answers 502 and gives its bytes back, and the others go.
TEST(TunnelForwarding, TheLargestAnswerHoldingOthersBackPastTheStallBoundIsCut) {
  using namespace std::chrono_literals;
  constexpr std::size_t kBudget = 1'000'000;
  constexpr auto kStall = 1s;  // the service trickles ten times as often: it is never silent for it
  const auto client = std::make_shared<const ForwardingClient>(kMaxProducerFrame, kStall, kBudget);
  TricklingService trickling(
      "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n" + std::string(1'200'000, 't'), "x", 100ms);
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<RawService>> services;
  for (unsigned i = 0; i < 3; ++i) {
    bodies.push_back(test::varied_bytes(900'000, i));
    services.push_back(std::make_unique<RawService>(RawService::reply(200, "", bodies.back())));
  }
  test::LogCapture log;
  ForwardsOnAThread tunnel(client);
  tunnel.start("trickling", trickling.url());
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return client->answers.in_use() >= 1'200'000; }));
  for (std::size_t i = 0; i < services.size(); ++i) tunnel.start(std::to_string(i), services[i]->url());

  std::set<std::string> arrived;
  for (std::size_t i = 0; i <= services.size(); ++i) {
    const auto answer = tunnel.next(20s);
    ASSERT_TRUE(answer) << "answers arrived: " << arrived.size() << ", in use " << client->answers.in_use()
                        << ", waiting " << client->answers.waiting();
    arrived.insert(answer->context);
    if (answer->context == "trickling") {
      expect_failure_form(answer->response, kForwardFailedStatus);
      continue;
    }
    EXPECT_EQ(answer->response.status, 200);
    ASSERT_TRUE(answer->response.body);
    EXPECT_TRUE(base64::decode(*answer->response.body).value() == bodies.at(std::stoul(answer->context)))
        << "answer " << answer->context << " byte for byte";
  }
  EXPECT_EQ(arrived, (std::set<std::string>{"trickling", "0", "1", "2"}));
  EXPECT_TRUE(log.contains("ERROR: Vantrel tunnel: failed to read response body for trickling: "))
      << log.text();
}

// Frames waiting for a slow uplink fill the budget and a larger answer waits for room past the stall
// bound. Meanwhile a small answer from a slow but healthy service reads within the reserve: cutting it
// frees nothing the waiter can use, and it must arrive whole.
TEST(TunnelForwarding, FramesWaitingForTheUplinkGetNoHealthySmallAnswerCut) {
  using namespace std::chrono_literals;
  constexpr std::size_t kBudget = 1'000'000;
  constexpr auto kStall = 1s;
  const auto client = std::make_shared<const ForwardingClient>(kMaxProducerFrame, kStall, kBudget);
  std::vector<std::unique_ptr<RawService>> services;
  for (unsigned i = 0; i < 3; ++i) {
    services.push_back(
        std::make_unique<RawService>(RawService::reply(200, "", test::varied_bytes(400'000, i))));
  }
  // 1,000 bytes, 50 every 100 ms: two seconds, never silent, always within the reserve.
  TricklingService slow("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(50, 's'), 100ms);
  test::LogCapture log;
  ForwardsOnAThread tunnel(client);
  // Nothing is taken from the queue until the small answer is in it: the uplink is that slow.
  for (std::size_t i = 0; i < services.size(); ++i) tunnel.start(std::to_string(i), services[i]->url());
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return client->answers.waiting() >= 1; }, 10s));
  tunnel.start("slow", slow.url());
  ASSERT_TRUE(test::FakeBroker::wait_until(
      [&] { return log.contains("Vantrel tunnel: sending response for slow"); }, 20s));
  EXPECT_FALSE(log.contains("failed to read response body for slow")) << log.text();
  EXPECT_EQ(client->answers.cuts(), 0u);
}

}  // namespace
}  // namespace tarquen::parts::vantrel
