#include "parts/cc/log_message.hpp"

#include <utility>

#include "platform/base64.hpp"
#include "platform/rfc3339.hpp"

namespace tarquen::parts::cc::program_logs {

Result<nlohmann::json> create_payload(std::string log, std::string time) {
  const auto parsed = platform::parse_rfc3339(time);
  if (!parsed) return make_error(std::string(kFailedToParseTimestamp));

  nlohmann::json inner = nlohmann::json::object();
  // nlohmann::json orders members by key, which is exactly "body" before "createdAt".
  inner["body"] = std::move(log);
  if (const auto nanos = platform::to_unix_nanos(*parsed)) {
    inner["createdAt"] = *nanos;
  } else {
    inner["createdAt"] = nullptr;
  }
  // Container output is not guaranteed to be UTF-8; a throwing dump would lose the whole line.
  const std::string text = inner.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json{{"payload", platform::base64::encode(text)}};
}

}  // namespace tarquen::parts::cc::program_logs
