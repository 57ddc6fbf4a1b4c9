#include "agent_main.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "parts/cc/cc.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/errors.hpp"
#include "parts/vantrel/link.hpp"
#include "platform/async/task.hpp"
#include "platform/docker_client.hpp"
#include "platform/log.hpp"
#include "startup.hpp"
#include "web_server.hpp"

namespace tarquen {
namespace {
constexpr std::string_view kTarget = "halvern";
}

boost::asio::awaitable<void> async_main(platform::Runtime& runtime) {
  using parts::cc::ConnectionMode;
  // 1. The two locks shared for the life of the process.
  auto connection_mode = std::make_shared<platform::AsyncMutex<ConnectionMode>>(ConnectionMode::Autonomous);
  auto program_logs_current = std::make_shared<platform::AsyncMutex<bool>>(true);

  // 2. Logging, before anything can log or fail.
  log::init();

  // 3. The local Docker Engine client, the one the whole process shares. Ours only names the socket here
  // and connects per call, so making it cannot fail.
  auto docker_client = platform::docker::shared_client();

  // 4. Command and control reads the configuration file as it is made: a missing or malformed file ends
  // the process here. Its tasks run on the worker pool, never on this thread, which only sleeps later.
  parts::deploy::docker::DockerManager docker_manager(std::move(docker_client));
  // The program log channels and the tailers that feed them run on a thread of their own: each line
  // read passes from the Docker stream to a batch, to the channel's lock and to its stream, and on the
  // pool each of those steps would wake another worker. The one step that blocks (the channels'
  // keep-alive) stays on the pool.
  platform::Runtime streaming_runtime(1);
  parts::cc::CcSettings cc_settings;
  cc_settings.channels.streaming = streaming_runtime.executor();
  parts::cc::CommandControl command_control(runtime.executor(), std::move(cc_settings));

  // 5. The Docker warm-up and command-and-control start-up, together; the warm-up's result is ignored.
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [prewarmed, initialized] =
        co_await (docker_manager.prewarm_local_docker_cache() &&
                  command_control.initialize(connection_mode, program_logs_current));
    (void)prewarmed;
    if (!initialized) parts::errors::fatal_error(initialized.error_message());
  }

  // 6.
  log::info(kTarget, "Agent version {}", parts::constants::BUILD_VERSION);

  // 7-10. The local web server on 0.0.0.0:<http_port> and the request tunnel start here.
  {
    const parts::config::AgentConfig config;
    auto server = std::make_shared<web_server::WebServer>(
        runtime.executor(), connection_mode, web_server::WebServerSettings{.port = config.get_http_port()});
    platform::spawn_detached(runtime.executor(), web_server::run(std::move(server)), "web server");
  }
  // 9. The request tunnel, detached; nothing waits for it. It runs on a thread of its own: a tunnelled
  // request passes many small hand-offs (frame, acknowledgement, forward, answer), each of which would
  // otherwise wake another worker of the pool. Nothing in it blocks its thread. With one worker its tasks
  // and connections need no strands, which saves a lock and a queue on every one of those steps.
  // The forwarders (the requests to local services and the answers they build) have a second such
  // thread: the link reads and acknowledges the next frames while earlier requests are out, and the two
  // meet only at the start of a forwarder and at the response queue.
  platform::Runtime forwarding_runtime(1);
  platform::Runtime tunnel_runtime(1);
  {
    parts::vantrel::TunnelSettings settings;
    settings.forwarding = forwarding_runtime.executor();
    platform::spawn_detached(tunnel_runtime.executor(),
                             parts::vantrel::run_vantrel_tunnel(connection_mode, std::move(settings)),
                             "vantrel tunnel");
  }

  // 11. The main task never yields again: its thread only sleeps.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  co_return;
}

void start_main_runtime() {
  try {
    platform::Runtime runtime;
    boost::asio::io_context main_context;
    boost::asio::co_spawn(main_context, async_main(runtime), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        parts::errors::fatal_error(e.what());
      }
    });
    main_context.run();
  } catch (const std::exception& e) {
    std::cerr << "Failed to build the runtime: " << e.what() << '\n';
  }
  std::_Exit(1);
}

}  // namespace tarquen
