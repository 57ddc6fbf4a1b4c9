#pragma once
// The agent's configuration file, "config/default.yml" relative to the working directory. Every user
// builds a fresh AgentConfig, so a change to the file is seen by the next build everywhere.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace tarquen::parts::config {

inline constexpr std::string_view kConfigPath = "config/default.yml";
inline constexpr std::uint16_t kDefaultHttpPort = 8523;

class AgentConfig {
 public:
  // Loads "config/default.yml"; a missing or malformed file ends the process (KVL-E10007).
  AgentConfig();
  // Same, from another file (tests).
  explicit AgentConfig(std::filesystem::path path);

  // The value of `agent_id`; ends the process with KVL-E10008 when it is absent or not a text.
  std::string get_agent_id() const;
  // The value of `agent_secret`; ends the process with KVL-E10009 when it is absent or not a text.
  std::string get_agent_secret() const;
  // `http_port` when it is a whole number in 1..65535, otherwise 8523.
  std::uint16_t get_http_port() const;
  // `device_name` read as a text, if present.
  std::optional<std::string> get_device_name() const;

  // Rewrites the file as this value loaded it, with `device_name` set. The file is replaced
  // atomically, so a concurrent reader sees either the old or the new file. Failures are fatal.
  void set_device_name(std::string_view name) const;

  // A top-level key read as a text: scalars (texts, numbers, booleans) give their text; null, a list,
  // a map or no key give nothing.
  std::optional<std::string> get_text(std::string_view key) const;

 private:
  std::filesystem::path path_;
  YAML::Node root_;
};

}  // namespace tarquen::parts::config
