// Faults of the cloud REST service and of the broker, injected into the agent's own tasks: each must
// leave the agent neither hung nor crashed, and back to normal once the fault ends.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "parts/api.hpp"
#include "parts/cc/broker_link.hpp"
#include "parts/cc/cc_handler.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/tasks.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::cc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoginPath = "/agent/authenticate";
constexpr const char* kProgramsPath = "/agent/authenticated/programs";
// Only a guard against a hang: every wait below ends far sooner when the agent behaves.
constexpr auto kHangGuard = 30s;

std::string login_reply() {
  return nlohmann::json{
      {"commandAndControlChannel", {{"channel", "persistent/k/c2c/dev-1"}, {"token", "tok"}}},
      {"vantrelTunnel", {{"consumerToken", "ct"}, {"producerToken", "pt"}}}}
      .dump();
}

// A loopback port that nothing listens on at the moment.
std::uint16_t unused_port() {
  test::FakeCloud probe;
  return probe.port();
}

// Runs `task` on a strand of `runtime` and waits for it at most kHangGuard; nothing when it did not end
// by then. The strand matters: the call's stream completes its timer and its reads on whichever pool
// thread is free, and Beast allows one strand per stream.
template <class T>
std::optional<T> within_guard(platform::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task),
                                      boost::asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// ---- the cloud REST service ----

// The cloud on a port of its own, which can refuse connections (nothing listens), reply only after a
// while, or take requests and never answer; and be well again.
class FaultyCloud {
 public:
  enum class Fault { None, Refused, Slow, HalfOpen };

  FaultyCloud() : port_(unused_port()) { listen(); }
  // A handler asleep in a slow reply wakes up before the fake's thread is joined.
  ~FaultyCloud() {
    fault_ = Fault::None;
    cloud_.reset();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void set(Fault fault) {
    fault_ = fault;
    if (fault == Fault::Refused) {
      cloud_.reset();
    } else if (!cloud_) {
      listen();
    }
  }

  std::size_t requests() const { return cloud_ ? cloud_->requests().size() : 0; }

 private:
  void listen() {
    cloud_.emplace(test::FakeCloud::Transport::Https, port_);
    auto handler = [this](const std::string& body) {
      return [this, body](const test::RecordedRequest&) {
        if (fault_ == Fault::HalfOpen) return test::ScriptedReply::silence();
        // Three times the agent's bound in the tests, as 90 s is to production's 60 s.
        for (auto until = std::chrono::steady_clock::now() + 3s;
             fault_ == Fault::Slow && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(10ms);
        }
        return test::ScriptedReply::json(200, body);
      };
    };
    cloud_->route("POST", kLoginPath, handler(login_reply()));
    cloud_->route("GET", kProgramsPath, handler(R"({"programs":[{"id":"p1","name":"One"}]})"));
  }

  std::uint16_t port_;
  std::atomic<Fault> fault_{Fault::None};
  std::optional<test::FakeCloud> cloud_;
};

struct CloudFaultCase {
  const char* name;
  FaultyCloud::Fault fault;
  friend void PrintTo(const CloudFaultCase& c, std::ostream* out) { *out << c.name; }
};

class CloudFault : public ::testing::TestWithParam<CloudFaultCase> {
 protected:
  CloudFault() {
    settings_.config_path = dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
    settings_.api.base_url = cloud_.base_url();
    settings_.api.login_deadline = 1s;
    settings_.api.programs_deadline = 1s;
    settings_.online_check_period = 20ms;
  }

  // A call with the agent's bound, or with `deadline` for one the cloud is expected to answer: that one
  // must not fail only because a loaded machine took longer than the bound.
  std::optional<std::optional<api::GetDeviceProgramsResponse>> programs(
      std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt) {
    api::AgentApiSettings api_settings = settings_.api;
    if (deadline) api_settings.programs_deadline = *deadline;
    api::AgentApi api(http::HttpClient(), config::AgentConfig(settings_.config_path), api_settings);
    // The client lives in the call's frame: a call that outlives the guard must not outlive its client.
    return within_guard(
        runtime_,
        [](api::AgentApi client) -> boost::asio::awaitable<std::optional<api::GetDeviceProgramsResponse>> {
          co_return co_await client.get_device_programs();
        }(std::move(api)));
  }

  test::TempDir dir_;
  FaultyCloud cloud_;
  CcSettings settings_;
  platform::Runtime runtime_{4};
};

TEST_P(CloudFault, CallsFailWithinTheirBoundAndTheDeviceGoesOnlineOnceTheCloudIsWell) {
  test::LogCapture log;
  cloud_.set(GetParam().fault);
  auto mode = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Autonomous);
  auto check =
      platform::spawn_joinable(runtime_.executor(), periodically_check_online_state(mode, settings_));

  // A call the cloud does not answer in time ends as a failure, and so does the next one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto answer = programs();
    ASSERT_TRUE(answer) << "the programs call hung";
    EXPECT_FALSE(*answer);
  }
  EXPECT_TRUE(log.contains("ERROR: ")) << log.messages();
  if (GetParam().fault != FaultyCloud::Fault::Refused) {
    // The online check keeps asking meanwhile rather than waiting on the first login.
    const std::size_t seen = cloud_.requests();
    EXPECT_TRUE(test::FakeBroker::wait_until([&] { return cloud_.requests() >= seen + 2; }, kHangGuard));
  }
  EXPECT_EQ(test::peek(mode), ConnectionMode::Autonomous);

  cloud_.set(FaultyCloud::Fault::None);
  EXPECT_TRUE(
      test::FakeBroker::wait_until([&] { return test::peek(mode) == ConnectionMode::Online; }, kHangGuard))
      << log.messages();
  const auto answer = programs(kHangGuard);
  ASSERT_TRUE(answer) << "the programs call hung";
  ASSERT_TRUE(*answer);
  ASSERT_EQ((*answer)->programs.size(), 1u);
  EXPECT_EQ((*answer)->programs[0].id, "p1");
  test::stop(check);
}

INSTANTIATE_TEST_SUITE_P(Faults, CloudFault,
                         ::testing::Values(CloudFaultCase{"Refused", FaultyCloud::Fault::Refused},
                                           CloudFaultCase{"Slow", FaultyCloud::Fault::Slow},
                                           CloudFaultCase{"HalfOpen", FaultyCloud::Fault::HalfOpen}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the broker ----

// What the test does to the broker while the fault lasts; the agent is connected when it starts.
using BrokerFaultDrive = std::function<void(test::FakeBroker&)>;

struct BrokerFaultCase {
  const char* name;
  bool silent;  // the broker reads nothing from the first connection on, until the fault ends
  BrokerFaultDrive drive;
  friend void PrintTo(const BrokerFaultCase& c, std::ostream* out) { *out << c.name; }
};

class BrokerFault : public ::testing::TestWithParam<BrokerFaultCase> {
 protected:
  BrokerFault() {
    cloud_.route("POST", kLoginPath, test::ScriptedReply::json(200, login_reply()));
    settings_.config_path = dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
    settings_.api.base_url = cloud_.base_url();
    settings_.broker_consumer_url = broker_.base_url();
    settings_.connect_pause = 20ms;
    settings_.ping_interval = 20ms;
    settings_.reader_pause = 2ms;
    settings_.read_timeout = 5ms;
  }

  void TearDown() override {
    for (auto& task : tasks_) test::stop(task);
    if (auto socket = socket_->try_lock()) (*socket)->reset();
  }

  void start() {
    auto dispatcher = [this](std::string advisory, SharedChannelManager,
                             SharedProgramLogsCurrent) -> boost::asio::awaitable<AckDecision> {
      std::lock_guard lock(mutex_);
      dispatched_.push_back(std::move(advisory));
      co_return AckDecision::Acknowledge;
    };
    auto executor = runtime_.executor();
    tasks_.push_back(platform::spawn_joinable(executor, run_ping_task(mode_, socket_, lost_, settings_)));
    tasks_.push_back(platform::spawn_joinable(executor, run_connect_task(mode_, socket_, lost_, settings_)));
    tasks_.push_back(platform::spawn_joinable(
        executor, run_reader_task(mode_, socket_, lost_, nullptr, logs_current_, settings_, dispatcher)));
  }

  std::vector<std::string> dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

  bool acknowledged(const std::string& id) {
    const std::string ack = R"({"ack":true,"messageId":")" + id + R"("})";
    for (const auto& frame : broker_.received()) {
      if (frame.text == ack) return true;
    }
    return false;
  }

  test::TempDir dir_;
  test::FakeCloud cloud_;
  test::FakeBroker broker_;
  CcSettings settings_;
  platform::Runtime runtime_{4};
  SharedConnectionMode mode_ = platform::make_shared_mutex<ConnectionMode>(ConnectionMode::Online);
  SharedProgramLogsCurrent logs_current_ = platform::make_shared_mutex<bool>(true);
  BrokerSocket socket_ = platform::make_shared_mutex<std::optional<ws::Connection>>();
  LostPings lost_ = platform::make_shared_mutex<std::uint16_t>(std::uint16_t{0});
  std::vector<platform::JoinHandle<void>> tasks_;
  std::mutex mutex_;
  std::vector<std::string> dispatched_;
};

constexpr const char* kWellAdvisory = R"({"type":"request:program-overview"})";

TEST_P(BrokerFault, TheLinkOutlivesTheFaultAndCarriesAdvisoriesOnceTheBrokerIsWell) {
  test::LogCapture log;
  if (GetParam().silent) broker_.set_answer_pings(false);
  start();
  ASSERT_TRUE(test::FakeBroker::wait_until([&] { return broker_.connection_count() >= 1; }, kHangGuard));
  GetParam().drive(broker_);
  broker_.set_answer_pings(true);

  // The first connection that answers after the fault carries an advisory; one that the agent drops
  // before reading gets the advisory again on the next.
  const std::size_t ended_at = broker_.connection_count();
  std::size_t sent_on = 0;
  const bool carried = test::FakeBroker::wait_until(
      [&] {
        const std::size_t count = broker_.connection_count();
        const bool fresh = !GetParam().silent || count > ended_at;
        if (fresh && count != sent_on &&
            broker_.send_envelope("well-" + std::to_string(count), kWellAdvisory)) {
          sent_on = count;
        }
        return sent_on != 0 && acknowledged("well-" + std::to_string(sent_on));
      },
      kHangGuard);
  ASSERT_TRUE(carried) << log.messages();

  // And it stays: a broker that answers keeps its connection through many pings.
  const std::size_t pings = broker_.pings_received();
  ASSERT_TRUE(
      test::FakeBroker::wait_until([&] { return broker_.pings_received() >= pings + 6; }, kHangGuard));
  EXPECT_EQ(broker_.connection_count(), sent_on) << log.messages();
  for (const auto& advisory : dispatched()) {
    EXPECT_TRUE(advisory == kWellAdvisory || advisory.starts_with(R"({"type":"closing-)")) << advisory;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokerFault,
    ::testing::Values(
        // Never answers a ping and never sends: the agent drops each such connection and opens another.
        BrokerFaultCase{"Silent", true,
                        [](test::FakeBroker& broker) {
                          EXPECT_TRUE(test::FakeBroker::wait_until(
                              [&] { return broker.connection_count() >= 3; }, kHangGuard));
                        }},
        // Closes the connection after each frame it sends.
        BrokerFaultCase{
            "ClosingEveryFrame", false,
            [](test::FakeBroker& broker) {
              for (std::size_t round = 1; round <= 3; ++round) {
                ASSERT_TRUE(test::FakeBroker::wait_until([&] { return broker.connection_count() >= round; },
                                                         kHangGuard));
                broker.send_text(test::broker_envelope(
                    "closing-" + std::to_string(round),
                    platform::base64::encode(R"({"type":"closing-)" + std::to_string(round) + "\"}")));
                broker.close_newest();
              }
              EXPECT_TRUE(
                  test::FakeBroker::wait_until([&] { return broker.connection_count() >= 4; }, kHangGuard));
            }},
        // Frames that are no advisory at all: not JSON, JSON of the wrong shape or types, a payload that
        // is no UTF-8, binary. Each is passed over on the same connection.
        BrokerFaultCase{"GarbageFrames", false,
                        [](test::FakeBroker& broker) {
                          for (std::string frame :
                               {std::string("not json"), std::string("{\"messageId\":"),
                                std::string("[1,2,3]"), std::string(R"({"messageId":7,"payload":true})"),
                                std::string(R"({"payload":"e30="})"),
                                test::broker_envelope("bad-utf8", "//4=")}) {
                            EXPECT_TRUE(broker.send_text(frame));
                          }
                          EXPECT_TRUE(broker.send_binary(std::string("\x00\x01\xff binary", 10)));
                          EXPECT_TRUE(broker.send_binary(test::broker_envelope("binary", "e30=")));
                          EXPECT_TRUE(broker.send_envelope("after-garbage", kWellAdvisory));
                          EXPECT_TRUE(test::FakeBroker::wait_until(
                              [&] {
                                for (const auto& frame : broker.received()) {
                                  if (frame.text.find("after-garbage") != std::string::npos) return true;
                                }
                                return false;
                              },
                              kHangGuard));
                          EXPECT_EQ(broker.connection_count(), 1u);
                        }},
        // A text frame that is no UTF-8 breaks the WebSocket itself: the link is renewed.
        BrokerFaultCase{"TextThatIsNoUtf8", false,
                        [](test::FakeBroker& broker) {
                          EXPECT_TRUE(broker.send_text(std::string("\xff\xfe\x00", 3)));
                          EXPECT_TRUE(test::FakeBroker::wait_until(
                              [&] { return broker.connection_count() >= 2; }, kHangGuard));
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarquen::parts::cc
