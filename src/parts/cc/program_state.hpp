#pragma once
// The program-state report: the device's containers paired by name with the programs the cloud assigns
// to the device, posted to the cloud every 5 seconds while online and at once on "request:program-overview".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/docker_client.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::cc {

// One device program's entry in the report.
struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;                      // the container's state word, or "not-deployed"
  std::optional<std::int64_t> createdAt;  // null without a container or a listed creation time
};

// The report body; written with keys in declaration order, never sorted.
struct ProgramOverviewResponse {
  std::vector<ProgramOverview> programs;
};

// Where the report goes and its clocks. The defaults are the compiled-in cloud address, the engine's
// socket and "config/default.yml"; tests point them at fakes.
struct ProgramStateSettings {
  // Declared so that this is no aggregate: GCC 12 frees a braced aggregate argument of a coroutine twice.
  ProgramStateSettings() = default;

  api::AgentApiSettings api;
  // Empty: "config/default.yml" relative to the working directory.
  std::filesystem::path config_path;
  std::string docker_socket = std::string(platform::docker::kDefaultSocketPath);
  std::chrono::steady_clock::duration period = std::chrono::seconds(5);
  // A reply that never comes would hold the 5-second task, or the broker link's reader with its locks
  // on "request:program-overview"; past this bound the report counts as failed.
  std::chrono::steady_clock::duration report_deadline = std::chrono::seconds(60);

  config::AgentConfig load_config() const;
};

// Runs send_local_program_state_to_cloud once.
boost::asio::awaitable<void> handle_request_program_overview_message(ProgramStateSettings settings = {});

// Every `period` (first at once, overdue ticks back to back) reads `connection_mode`, releases it at once,
// and sends a report when it was Online. Runs for ever.
boost::asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode connection_mode,
                                                         ProgramStateSettings settings = {});

namespace program_state {

inline constexpr std::string_view kTarget = "halvern::parts::cc::program_state";
inline constexpr std::string_view kNotDeployed = "not-deployed";
inline constexpr std::string_view kReportPath = "/agent/authenticated/programs/report-status";

// One entry per device program, in the cloud's order; containers that are no device program are left out.
std::vector<ProgramOverview> build_program_overviews(
    const std::vector<api::DeviceProgram>& programs,
    const std::map<std::string, deploy::docker::ProgramStatus>& containers);

// Compact JSON of ProgramOverviewResponse.
std::string program_overview_body(const std::vector<ProgramOverview>& programs);

// Lists the containers and the device programs and sends the report when there is anything to report.
boost::asio::awaitable<void> send_local_program_state_to_cloud(ProgramStateSettings settings = {});

// Posts the report. Only 200 is success; another status is logged with KVL-E10011 and the body; no reply
// (an expired bound included) fails without a log line.
boost::asio::awaitable<Status> push_local_programs_state_to_cloud(std::vector<ProgramOverview> programs,
                                                                  ProgramStateSettings settings = {});

}  // namespace program_state
}  // namespace tarquen::parts::cc

template <>
struct tarquen::platform::json::RecordTraits<tarquen::parts::cc::ProgramOverview> {
  using R = tarquen::parts::cc::ProgramOverview;
  static constexpr std::string_view name = "ProgramOverview";
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), required("name", &R::name), required("state", &R::state),
                      optional("createdAt", &R::createdAt));
};

template <>
struct tarquen::platform::json::RecordTraits<tarquen::parts::cc::ProgramOverviewResponse> {
  using R = tarquen::parts::cc::ProgramOverviewResponse;
  static constexpr std::string_view name = "ProgramOverviewResponse";
  static constexpr auto fields = std::make_tuple(required("programs", &R::programs));
};
