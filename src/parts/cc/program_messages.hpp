#pragma once
// The "data" of the start, stop and remove advisories. Apart from program_control.hpp so that reading them
// needs neither the Docker client nor the async primitives.
#include <string>
#include <string_view>

#include "platform/json_record.hpp"

namespace tarquen::parts::cc::program_control {

struct StartProgramMessage {
  std::string programId;  // also the container's name
};

// Also the payload of "request:remove-program".
struct StopProgramMessage {
  std::string programId;
};

}  // namespace tarquen::parts::cc::program_control

template <>
struct tarquen::platform::json::RecordTraits<tarquen::parts::cc::program_control::StartProgramMessage> {
  static constexpr std::string_view name = "StartProgramMessage";
  static constexpr auto fields = std::make_tuple(
      required("programId", &tarquen::parts::cc::program_control::StartProgramMessage::programId));
};

template <>
struct tarquen::platform::json::RecordTraits<tarquen::parts::cc::program_control::StopProgramMessage> {
  static constexpr std::string_view name = "StopProgramMessage";
  static constexpr auto fields = std::make_tuple(
      required("programId", &tarquen::parts::cc::program_control::StopProgramMessage::programId));
};
