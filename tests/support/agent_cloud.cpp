/*
 * Builds the fake cloud for a whole agent run. `listen` first checks that the three URLs the agent
 * was built with all name loopback, with one port shared by both broker URLs. The constructor then
 * scripts the login and status-report replies, and `serve_programs` adds the programs and grants
 * replies. The print methods write the lines that whoever drives the run reads from standard
 * output.
 */
#include "support/agent_cloud.hpp"

#include <pthread.h>

#include <charconv>
#include <map>
#include <optional>

#include "support/test_ca.hpp"

namespace tarquen::test {
namespace {

// The port of "<scheme>://127.0.0.1:<port>", nothing for any other address.
std::optional<std::uint16_t> loopback(std::string_view url, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  std::uint16_t port = 0;
  // Overflow past 65535 fails with result_out_of_range and is rejected, as is port 0. A trailing
  // path is allowed: "8443/api" stops at '/' and gives 8443, while "8443x" gives nothing.
  const auto [end, error] = std::from_chars(url.data(), url.data() + url.size(), port);
  if (error != std::errc() || port == 0 || (end != url.data() + url.size() && *end != '/'))
    return std::nullopt;
  return port;
}

}  // namespace

std::unique_ptr<AgentCloud> AgentCloud::listen(std::string_view api_url, std::string_view consumer_url,
                                               std::string_view producer_url, std::ostream& errors) {
  const auto api_port = loopback(api_url, "https");
  const auto broker_port = loopback(consumer_url, "wss");
  // A producer URL that is not loopback yields nullopt, which differs from the engaged broker
  // port, so it is rejected along with a different port.
  if (!api_port || !broker_port || loopback(producer_url, "wss") != broker_port) {
    errors << "the agent must be built for https://127.0.0.1:<port> and one wss://127.0.0.1:<port> broker\n";
    return nullptr;
  }
  return std::make_unique<AgentCloud>(*api_port, *broker_port);
}

AgentCloud::AgentCloud(std::uint16_t api_port, std::uint16_t broker_port)
    : broker(FakeBroker::Transport::Tls, broker_port), cloud(FakeCloud::Transport::Https, api_port) {
  // The login reply is a fixed JSON text, so every run hands the agent the same channel and
  // tokens.
  cloud.route(
      "POST", "/agent/authenticate",
      ScriptedReply::json(200, R"({"commandAndControlChannel":{"channel":"persistent/bench/c2c/device",)"
                               R"("token":"bench-token"},"vantrelTunnel":{"consumerToken":"bench-consumer",)"
                               R"("producerToken":"bench-producer"}})"));
  cloud.route("POST", "/agent/authenticated/programs/report-status", ScriptedReply::json(200, "{}"));
}

void AgentCloud::serve_programs(std::string programs, std::string grants) {
  cloud.route("GET", "/agent/authenticated/programs", ScriptedReply::json(200, std::move(programs)));
  cloud.route("GET", "/agent/authenticated/web-socket-channels", ScriptedReply::json(200, std::move(grants)));
}

void AgentCloud::print_ready(std::ostream& out) const {
  // std::endl flushes, so a reader waiting on this line sees it at once rather than when the
  // buffer fills.
  out << "ready " << TestCa::instance().bundle_path().string() << std::endl;
}

void AgentCloud::print_counts(std::ostream& out) const {
  // std::map keeps the keys sorted, so the lines come out in the same order on every run. For
  // example, two program fetches print "cloud GET /agent/authenticated/programs: 2".
  std::map<std::string, int> counts;
  for (const auto& request : cloud.requests()) ++counts[request.method + " " + request.path()];
  for (const auto& [what, count] : counts) out << "cloud " << what << ": " << count << '\n';
  out << "broker connections: " << broker.connection_count() << ", pings: " << broker.pings_received()
      << std::endl;
}

sigset_t block_signals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) sigaddset(&set, signal);
  // The returned set is the one to pass to sigwait. Errors from the mask calls are not checked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace tarquen::test
