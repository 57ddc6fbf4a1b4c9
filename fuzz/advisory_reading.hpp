#pragma once
// What the agent reads out of an advisory's text before any handler acts on it: the JSON, its "type" and
// "data", and each record a handler reads from "data". Shared by the envelope and advisory targets.
#include <string_view>

#include "parts/cc/program_messages.hpp"
#include "parts/manifest.hpp"
#include "platform/json_record.hpp"

namespace tarquen::fuzz {

inline void read_advisory(std::string_view text) {
  namespace json = platform::json;
  auto parsed = json::parse_text(text);
  if (!parsed) {
    (void)parsed.error_message().size();
    return;
  }
  const json::Json& root = parsed->value;
  if (!root.is_object()) return;
  const auto type = root.find("type");
  if (type != root.end() && type->is_string()) (void)type->get<std::string>();
  const auto member = root.find("data");
  const json::Json data = member == root.end() ? json::Json() : *member;
  // Every reader on every "data", whatever the type says: each must refuse what is not its record.
  if (auto manifest = parts::manifest::read_deployment_manifest(data); manifest) {
    (void)manifest->is_external_container_image();
  } else {
    (void)manifest.error_message().size();
  }
  if (auto start = json::read_record_value<parts::cc::program_control::StartProgramMessage>(data); !start) {
    (void)start.error_message().size();
  }
  if (auto stop = json::read_record_value<parts::cc::program_control::StopProgramMessage>(data); !stop) {
    (void)stop.error_message().size();
  }
}

}  // namespace tarquen::fuzz
