#pragma once
// The cloud REST client: device login and the device's programs, plus the host facts the login needs
// (operating-system name and machine fingerprint).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/system_info.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace tarquen::parts::api {

inline constexpr std::string_view kTarget = "halvern::parts::api";

// ---------------------------------------------------------------------------------------------------------
// Replies

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct VantrelTunnelResponse {
  std::string consumer_token;
  std::string producer_token;
};

struct TerminalTunnelResponse {
  std::optional<std::string> requests_channel;
  std::string requests_token;
  std::optional<std::string> responses_channel;
  std::string responses_token;
  std::optional<std::string> consume_ws_url;
  std::optional<std::string> produce_ws_url;
};

struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  VantrelTunnelResponse vantrel_tunnel;
  std::optional<TerminalTunnelResponse> terminal_tunnel;
};

struct AuthorizeError {
  std::string message;
};

struct DeviceProgram {
  std::string id;  // also the name of the program's container
  std::string name;
  bool hard_realtime = false;
};

struct GetDeviceProgramsResponse {
  std::vector<DeviceProgram> programs;
};

// Strict readers of the reply bodies (unknown keys ignored, repeated keys refused).
Result<AuthorizeResponse> read_authorize_response(std::string_view body);
Result<AuthorizeError> read_authorize_error(std::string_view body);
Result<GetDeviceProgramsResponse> read_device_programs(std::string_view body);

// ---------------------------------------------------------------------------------------------------------
// Host facts

// "linux" or "windows"; any other or an unreadable operating-system type ends the process
// (KVL-E10004, KVL-E10005).
std::string get_operating_system_name(const system_info::HostPaths& paths = {});

// The machine fingerprint: 64 lower-case hex digits of HMAC-SHA256 over core count, CPU vendor and
// system id. Ends the process with KVL-E10006 when a component cannot be had.
std::string get_machine_id(const system_info::HostPaths& paths = {});

// The fingerprint message (core count, vendor and system id concatenated), or the failure text that
// KVL-E10006 shows.
Result<std::string> fingerprint_message(const system_info::HostPaths& paths = {});

// HMAC-SHA256 of `message` under the fingerprint key, as lower-case hex.
std::string fingerprint_of(std::string_view message);

// ---------------------------------------------------------------------------------------------------------
// Authenticated calls

// The agent's identity, sent as headers with every authenticated REST call.
struct AgentCredentials {
  std::string agent_id;
  std::string agent_secret;
};

// Read from the configuration; a missing key ends the process.
AgentCredentials credentials_of(const config::AgentConfig& config);

struct AuthenticatedHeaders {
  // "content-type: application/json", sent even with no body.
  bool content_type = true;
  // Header names are case-insensitive on the wire; the channel-grants call spells it "Agent-ID".
  std::string_view agent_id_name = "Agent-Id";
};

// One authenticated REST call: `path` appended to `base_url`; headers content-type (as `headers` says),
// accept, the agent id and the agent secret, in that order.
http::HttpRequest authenticated_request(std::string method, std::string_view base_url, std::string_view path,
                                        const AgentCredentials& credentials, std::string body = {},
                                        AuthenticatedHeaders headers = {});

// ---------------------------------------------------------------------------------------------------------
// Client

struct AgentApiSettings {
  std::string base_url = std::string(constants::API_BASE_URL);  // no trailing slash
  // Bounds the whole login, reply body included.
  std::chrono::steady_clock::duration login_deadline = std::chrono::seconds(30);
  // Keeps a cloud that never answers from holding a caller (deployment, state report) for ever; an
  // expiry is a reply that never came.
  std::chrono::steady_clock::duration programs_deadline = std::chrono::seconds(60);
  system_info::HostPaths host_paths;
};

class AgentApi {
 public:
  // A default HTTP client and a fresh configuration from "config/default.yml".
  AgentApi();
  AgentApi(http::HttpClient client, config::AgentConfig config, AgentApiSettings settings = {});

  // The device login. Absent on every failure (logged at debug level where there is something to say).
  boost::asio::awaitable<std::optional<AuthorizeResponse>> authorize() const;

  // The programs the cloud assigns to this device. Absent on every failure, logged at error level.
  boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> get_device_programs() const;

  const std::string& base_url() const { return settings_.base_url; }

 private:
  http::HttpClient client_;
  config::AgentConfig config_;
  AgentApiSettings settings_;
};

}  // namespace tarquen::parts::api
