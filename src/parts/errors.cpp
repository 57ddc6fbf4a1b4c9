/*
 * Turns each ErrorCode into a fixed message and a "KVL-E" code, builds the texts shown for a
 * failure from them, and ends the agent on a fatal error.
 */
#include "parts/errors.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace tarquen::parts::errors {
namespace {

// Indexed by the enum's numeric value, so the entries must stay in the enum's order, and a new
// code needs both a message here and a larger kErrorCodeCount.
constexpr std::array<std::string_view, kErrorCodeCount> kMessages = {
    "An unknown error occurred.",
    "The server replied in an unexpected way.",
    "Unhandled/unknown authentication error.",
    "The network is not available.",
    "The operating system is compatible to run the binary but not compatible to proceed with Tarquen.",
    "Could not detect the operating system.",
    "Could not compute the machine fingerprint due to WMI or otherwise.",
    "The configuration YAML file is malformed or missing.",
    "The configuration YAML file is missing the agent ID key.",
    "The configuration YAML file is missing the Agent secret key.",
    "The Docker Engine is not available.",
    "Cannot notify the server of the local system state.",
    "The deployment failed.",
    "The program channel is not available.",
    "The message broker is not available.",
    "The agent could not update itself.",
    "The request tunnel is not available.",
};

}  // namespace

// at() throws std::out_of_range for a value cast from outside 0..16 instead of reading past the
// table.
std::string_view message(ErrorCode code) { return kMessages.at(static_cast<std::size_t>(code)); }

// DeploymentFailed, value 12, becomes "KVL-E10012".
std::string code_text(ErrorCode code) { return fmt::format("KVL-E{}", 10000 + static_cast<unsigned>(code)); }

std::string describe(ErrorCode code) { return fmt::format("{} - {}", code_text(code), message(code)); }

std::string describe(ErrorCode code, std::string_view detail) {
  // The detail follows a single space after the message's own closing period.
  return fmt::format("{} - {} {}", code_text(code), message(code), detail);
}

std::string describe_os(ErrorCode code, std::string_view os_name) {
  // OperatingSystemIncompatible gives "KVL-E10004 - The operating system ... with Tarquen. You had
  // " followed by the name and a period.
  return fmt::format("{} - {} You had {}.", code_text(code), message(code), os_name);
}

void fatal_error(std::string_view text) {
  log::error(kTarget, "Error: {}", text);
  // _exit: other threads keep running until the kernel ends them, so running static destructors
  // under their feet (as exit() would) could crash the process before it reports status 1.
  ::_exit(1);
}

}  // namespace tarquen::parts::errors
