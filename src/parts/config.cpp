#include "parts/config.hpp"

#include <charconv>

#include <fmt/format.h>

#include "parts/errors.hpp"
#include "platform/file.hpp"

namespace tarquen::parts::config {
namespace {

using errors::ErrorCode;
using errors::fatal_error;

// yaml-cpp marks a quoted scalar with the non-specific tag "!"; plain scalars carry "?".
bool is_quoted(const YAML::Node& node) { return node.Tag() == "!"; }

YAML::Node load_file_or_die(const std::filesystem::path& path) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path.string());
  } catch (const std::exception&) {
    fatal_error(errors::describe(ErrorCode::ConfigMalformedOrMissing));
  }
  // An empty file is an empty table; any other top level than a mapping is malformed.
  if (root.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) fatal_error(errors::describe(ErrorCode::ConfigMalformedOrMissing));
  return root;
}

// Writes a node back out keeping texts as texts: a scalar that was quoted is written quoted again, so
// "123" or "null" never turn into a number or a null on the next load.
void emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        emit(out, entry.first);
        out << YAML::Value;
        emit(out, entry.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (is_quoted(node)) {
        out << YAML::DoubleQuoted << node.Scalar();
      } else {
        out << node.Scalar();
      }
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

// Digits alone: from_chars would take a minus sign too, which no form allows after "0x" or "0o".
std::optional<long long> parse_digits(std::string_view digits, int base) {
  if (digits.empty() || digits.front() == '-') return std::nullopt;
  long long value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A decimal whole number with an optional sign: what a quoted text must hold to count as a number.
std::optional<long long> parse_decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  auto value = parse_digits(text, 10);
  if (value && negative) *value = -*value;
  return value;
}

// The integer forms of the YAML 1.2 core schema for a plain scalar: [-+]?[0-9]+, 0o[0-7]+ and
// 0x[0-9a-fA-F]+. (yaml-cpp's own conversion follows YAML 1.1 instead, where 017 is octal and 0o17 no
// number at all.)
std::optional<long long> parse_core_integer(std::string_view text) {
  if (text.starts_with("0x")) return parse_digits(text.substr(2), 16);
  if (text.starts_with("0o")) return parse_digits(text.substr(2), 8);
  return parse_decimal(text);
}

}  // namespace

AgentConfig::AgentConfig() : AgentConfig(std::filesystem::path(kConfigPath)) {}

AgentConfig::AgentConfig(std::filesystem::path path)
    : path_(std::move(path)), root_(load_file_or_die(path_)) {}

std::optional<std::string> AgentConfig::get_text(std::string_view key) const {
  const YAML::Node value = root_[std::string(key)];
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  return value.Scalar();
}

std::string AgentConfig::get_agent_id() const {
  auto id = get_text("agent_id");
  if (!id) fatal_error(errors::describe(ErrorCode::ConfigMissingAgentId));
  return *id;
}

std::string AgentConfig::get_agent_secret() const {
  auto secret = get_text("agent_secret");
  if (!secret) fatal_error(errors::describe(ErrorCode::ConfigMissingAgentSecret));
  return *secret;
}

std::uint16_t AgentConfig::get_http_port() const {
  const YAML::Node value = root_["http_port"];
  if (!value.IsDefined() || !value.IsScalar()) return kDefaultHttpPort;
  const auto port = is_quoted(value) ? parse_decimal(value.Scalar()) : parse_core_integer(value.Scalar());
  if (!port || *port < 1 || *port > 65535) return kDefaultHttpPort;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::string> AgentConfig::get_device_name() const { return get_text("device_name"); }

void AgentConfig::set_device_name(std::string_view name) const {
  const std::string code = errors::code_text(ErrorCode::ConfigMalformedOrMissing);
  // Work on a deep copy of the file as this value loaded it, never on its present content.
  YAML::Node updated = YAML::Clone(root_);
  if (!updated.IsMap()) fatal_error(fmt::format("{} - Could not deserialize config into map", code));

  YAML::Node value(std::string{name});
  value.SetTag("!");  // written quoted: the name stays a text whatever it looks like
  updated["device_name"] = value;

  YAML::Emitter out;
  emit(out, updated);
  if (!out.good()) fatal_error(fmt::format("{} - Could not serialize updated config", code));
  std::string text = out.c_str();
  text.push_back('\n');

  // A temporary file beside it, renamed over it with the old file's mode: a reader never sees half a file.
  if (!platform::replace_file(path_, text)) {
    fatal_error(fmt::format("{} - Failed to write updated config to file", code));
  }
}

}  // namespace tarquen::parts::config
