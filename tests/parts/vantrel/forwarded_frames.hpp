/*
 * Reads back what the forwarding tests queue. decode_frame parses a text frame's JSON,
 * base64-decodes its payload and reads it as a tunnel message, keeping the raw frame, its context
 * and the response. ok_reply builds a 200 reply for a raw service, and expect_failure_form checks
 * that a failure response carries a status and nothing else.
 */
#pragma once
// What the tunnel's forwarding tests share: reading back the frames they queue.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parts/vantrel/forwarding.hpp"
#include "platform/base64.hpp"
#include "support/raw_service.hpp"

namespace tarquen::parts::vantrel {

struct Forwarded {
  std::string frame;
  std::string context;
  TunnelResponse response;
};

inline Forwarded decode_frame(const OutgoingMessage& message) {
  EXPECT_TRUE(message.text);
  const auto frame = nlohmann::json::parse(message.payload);
  auto json = platform::base64::decode(frame.at("payload").get<std::string>());
  EXPECT_TRUE(json);
  // The expectation above has already failed; an empty Forwarded is returned, so its context and
  // response are left empty.
  if (!json) return {};
  auto tunnel = read_tunnel_message(*json);
  EXPECT_TRUE(tunnel) << tunnel.error_message();
  if (!tunnel) return {};
  return Forwarded{message.payload, frame.at("context"), *tunnel->response()};
}

inline std::string ok_reply(std::string_view body = "ok") { return test::RawService::reply(200, "", body); }

inline void expect_failure_form(const TunnelResponse& response, unsigned status) {
  EXPECT_EQ(response.status, status);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_FALSE(response.header_pairs.has_value());
  EXPECT_FALSE(response.body.has_value());
}

}  // namespace tarquen::parts::vantrel
