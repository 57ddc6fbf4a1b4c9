#pragma once
// State shared by command and control and the tasks that read it.
#include <memory>

#include "platform/async/mutex.hpp"

namespace tarquen::parts::cc {

// Whether the last online check logged the device in. Written only by the online check.
enum class ConnectionMode { Online, Autonomous };

using SharedConnectionMode = std::shared_ptr<platform::AsyncMutex<ConnectionMode>>;
// True while the running log-streaming task reflects the current channels and containers.
using SharedProgramLogsCurrent = std::shared_ptr<platform::AsyncMutex<bool>>;

}  // namespace tarquen::parts::cc
