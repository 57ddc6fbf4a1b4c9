#pragma once
// The cloud a whole agent runs against, outside any test: the REST service answering the login, device
// programs, channel grants and state reports an online agent asks for, and the broker, both with TLS
// signed by the test CA on the loopback ports the agent was built for.
#include <signal.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"

namespace tarquen::test {

class AgentCloud {
 public:
  // Listens where the agent was built to look: "https://127.0.0.1:<port>" for the REST service and one
  // "wss://127.0.0.1:<port>" for the broker's consumer and producer. Nothing, after saying why on
  // `errors`, for any other address, so that it never stands in for a real cloud.
  static std::unique_ptr<AgentCloud> listen(std::string_view api_url, std::string_view consumer_url,
                                            std::string_view producer_url, std::ostream& errors);

  AgentCloud(std::uint16_t api_port, std::uint16_t broker_port);

  // The device's programs ({"programs":[...]}) and its channel grants ([...]), as JSON texts.
  void serve_programs(std::string programs, std::string grants);

  // "ready <CA bundle>": the agent may start.
  void print_ready(std::ostream& out) const;
  // The requests answered per method and path, then the broker's connections and pings.
  void print_counts(std::ostream& out) const;

  FakeBroker broker;
  FakeCloud cloud;
};

// Blocks `signals` in this thread and every thread it starts from now on, so that only sigwait takes
// them; call it before the first server starts its thread.
sigset_t block_signals(std::initializer_list<int> signals);

}  // namespace tarquen::test
