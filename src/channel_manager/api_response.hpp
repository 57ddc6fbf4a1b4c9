#pragma once
// Channel grants as the cloud sends them.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tarquen::channel_manager::api_response {

struct ChannelType {
  std::string type;        // only "program-log-channel" is used; the manager rejects the rest
  std::string program_id;  // the program's id, which is its container's name
};

struct ChannelGrant {
  std::string url;           // "ws" or "wss" address of the channel
  std::string channel_name;  // expected to be "program-log-channel-{program id}"
  ChannelType channel_type;
};

// A JSON array of grants, read strictly; one bad grant fails the whole list.
Result<std::vector<ChannelGrant>> read_channel_grants(std::string_view body);

}  // namespace tarquen::channel_manager::api_response
