#include "parts/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "parts/errors.hpp"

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

std::optional<long long> parse_whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces `path` with `content` through a temporary file in the same directory, renamed over it.
bool replace_file(const std::filesystem::path& path, std::string_view content) {
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::random_device rd;
  const std::filesystem::path tmp =
      path.parent_path() / fmt::format(".{}.{}.{:08x}.tmp", path.filename().string(), ::getpid(), rd());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = write_all(fd, content) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

AgentConfig::AgentConfig() : AgentConfig(std::filesystem::path(kConfigPath)) {}

AgentConfig::AgentConfig(std::filesystem::path path) : path_(std::move(path)), root_(load_file_or_die(path_)) {}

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
  const auto text = get_text("http_port");
  if (!text) return kDefaultHttpPort;
  const auto port = parse_whole_number(*text);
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

  if (!replace_file(path_, text)) fatal_error(fmt::format("{} - Failed to write updated config to file", code));
}

}  // namespace tarquen::parts::config
