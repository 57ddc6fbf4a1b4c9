#pragma once
// The command-and-control link to the broker: one secure WebSocket to the broker's consumer endpoint,
// kept open while the device is online, pinged every 2 seconds, read one frame at a time.
//
// Three tasks share `connection_mode`, `broker_socket` and `lost_pings` and always lock them in that
// order. The reader keeps `connection_mode` and the socket locked while it handles an advisory, so
// nothing else uses the link (or switches the mode) until a deployment has finished.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "parts/cc/broker_decisions.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/async/mutex.hpp"
#include "platform/result.hpp"
#include "platform/ws_client.hpp"

namespace tarquen::parts::cc {

// The open broker connection, if any. Emptying it drops the connection without a closing handshake.
using BrokerSocket = std::shared_ptr<platform::AsyncMutex<std::optional<ws::Connection>>>;
// Pings sent since the last Pong or the last successful connect.
using LostPings = std::shared_ptr<platform::AsyncMutex<std::uint16_t>>;

inline constexpr std::size_t kSubscriptionLength = 10;

// The advisory handler the reader runs, parse_and_switch_message in the agent; its decision says whether
// the advisory is acknowledged.
using Dispatcher = std::function<boost::asio::awaitable<AckDecision>(
    std::string advisory, SharedChannelManager, SharedProgramLogsCurrent)>;

// Makes `broker_socket` and `lost_pings`, starts the ping, connect and reader tasks as forever-tasks on
// `executor` (each on a strand of its own), and returns.
boost::asio::awaitable<void> start_qorv_worker_loop(boost::asio::any_io_executor executor,
                                                    SharedConnectionMode connection_mode,
                                                    SharedChannelManager channel_manager,
                                                    SharedProgramLogsCurrent program_logs_current,
                                                    CcSettings settings = {},
                                                    Dispatcher dispatcher = parse_and_switch_message);

// The task bodies, for callers that run them on executors of their own.
boost::asio::awaitable<void> run_connect_task(SharedConnectionMode connection_mode,
                                              BrokerSocket broker_socket, LostPings lost_pings,
                                              CcSettings settings);
boost::asio::awaitable<void> run_ping_task(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                           LostPings lost_pings, CcSettings settings);
boost::asio::awaitable<void> run_reader_task(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                             LostPings lost_pings, SharedChannelManager channel_manager,
                                             SharedProgramLogsCurrent program_logs_current,
                                             CcSettings settings, Dispatcher dispatcher);

// 10 characters drawn uniformly from A-Z, a-z and 0-9; a new one for every connection attempt.
std::string make_subscription_name();

// "{base}/{channel}/{subscription}" read as a URL (characters a path may not hold are percent-encoded),
// then the query pairs subscriptionType, receiverQueueSize and token, form-encoded in that order.
Result<std::string> consumer_url(std::string_view base, std::string_view channel,
                                 std::string_view subscription, std::string_view token);

// Opens the consumer connection for one set of credentials, with a new subscription name. Logs the
// outcome; the error text never shows the address's path or query (they carry the token).
boost::asio::awaitable<std::optional<ws::Connection>> create_web_socket_client(const ApiSocketCreds& creds,
                                                                               const CcSettings& settings);

// One text frame: envelope, payload, dispatch, then the acknowledgement when the advisory calls for one.
boost::asio::awaitable<void> pre_prepare_message_proc(std::string text, ws::Connection& stream,
                                                      SharedChannelManager channel_manager,
                                                      SharedProgramLogsCurrent program_logs_current,
                                                      const Dispatcher& dispatcher);

}  // namespace tarquen::parts::cc
