#pragma once
// The main task and the runtime it runs on.
#include <boost/asio/awaitable.hpp>

#include "platform/runtime.hpp"

namespace tarquen {

// Creates the shared state, sets up logging, starts command and control and the local services, then
// blocks its thread for ever in one-second sleeps.
boost::asio::awaitable<void> async_main(platform::Runtime& runtime);

}  // namespace tarquen
