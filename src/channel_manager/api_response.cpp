/*
 * Binds the cloud's JSON field names to the grant structs through RecordTraits specialisations,
 * which the generic record reader uses. read_channel_grants only hands the body to the list reader
 * with these traits.
 */
#include "channel_manager/api_response.hpp"

#include <tuple>

#include "platform/json_record.hpp"

namespace response = tarquen::channel_manager::api_response;
namespace json = tarquen::platform::json;

template <>
struct json::RecordTraits<response::ChannelType> {
  static constexpr std::string_view name = "ChannelType";
  // Both fields are required, so a type record that lacks either one fails its grant and, through
  // it, the whole list.
  static constexpr auto fields = std::make_tuple(required("type", &response::ChannelType::type),
                                                 required("programId", &response::ChannelType::program_id));
};

template <>
struct json::RecordTraits<response::ChannelGrant> {
  static constexpr std::string_view name = "ChannelGrant";
  // channelType is read as a nested ChannelType record through the traits above.
  static constexpr auto fields =
      std::make_tuple(required("url", &response::ChannelGrant::url),
                      required("channelName", &response::ChannelGrant::channel_name),
                      required("channelType", &response::ChannelGrant::channel_type));
};

namespace tarquen::channel_manager::api_response {

Result<std::vector<ChannelGrant>> read_channel_grants(std::string_view body) {
  return json::read_record_list<ChannelGrant>(body);
}

}  // namespace tarquen::channel_manager::api_response
