#include "platform/json_record.hpp"

#include <cstdio>

namespace tarquen::platform::json {
namespace {

// JSON pointer tokens, so that a key holding "/" cannot be confused with a deeper location.
void append_key_token(std::string& path, std::string_view key) {
  path += '/';
  for (const char c : key) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path += c;
    }
  }
}

void append_index_token(std::string& path, std::size_t index) {
  path += '/';
  path += std::to_string(index);
}

// Follows nlohmann's parse events to learn the location of each object and the keys seen in it so far.
class DuplicateTracker {
 public:
  explicit DuplicateTracker(DuplicateKeys& duplicates) : duplicates_(duplicates) {}

  void on_event(Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open(false);
        break;
      case Json::parse_event_t::array_start:
        open(true);
        break;
      case Json::parse_event_t::key: {
        Frame& frame = frames_.back();
        frame.key = parsed.get_ref<const std::string&>();
        if (!frame.seen.insert(frame.key).second) duplicates_[path_].insert(frame.key);
        break;
      }
      case Json::parse_event_t::value: {
        // Only scalars raise this event; containers announce themselves with their start event.
        const std::size_t length = path_.size();
        advance_location();
        path_.resize(length);
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        path_.resize(frames_.back().parent_path_length);
        frames_.pop_back();
        break;
    }
  }

 private:
  struct Frame {
    bool is_array = false;
    std::size_t next_index = 0;
    std::string key;
    KeySet seen;
    std::size_t parent_path_length = 0;
  };

  void open(bool is_array) {
    const std::size_t parent_length = path_.size();
    advance_location();
    Frame frame;
    frame.is_array = is_array;
    frame.parent_path_length = parent_length;
    frames_.push_back(std::move(frame));
  }

  // Accounts for a value starting inside the current container. Scalars only need the array index to
  // advance; containers keep the extended path until their end event.
  void advance_location() {
    if (frames_.empty()) return;
    Frame& parent = frames_.back();
    if (parent.is_array) {
      append_index_token(path_, parent.next_index++);
    } else {
      append_key_token(path_, parent.key);
    }
  }

  DuplicateKeys& duplicates_;
  std::vector<Frame> frames_;
  std::string path_;
};

// Quotes a found string with escapes, so that a control character cannot break a log line.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(byte));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(const Json& value) {
  std::string text = value.dump();
  // Shortest round-trip text without a plus in the exponent: "1e300", not "1e+300".
  if (const auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  return text;
}

}  // namespace

Result<ParsedText> parse_text(std::string_view text) {
  ParsedText parsed;
  DuplicateTracker tracker(parsed.duplicates);
  try {
    parsed.value = Json::parse(text.begin(), text.end(),
                               [&tracker](int /*depth*/, Json::parse_event_t event, Json& value) {
                                 tracker.on_event(event, value);
                                 return true;
                               });
  } catch (const Json::exception& error) {
    return make_error(error.what());
  }
  return parsed;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe_unexpected(const Json& found) {
  switch (found.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + found.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(found) + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(found.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "discarded value";
}

Error invalid_type(const Json& found, std::string_view expected) {
  return make_error("invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

Error invalid_value(const Json& found, std::string_view expected) {
  return make_error("invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return make_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return make_error("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) {
  return make_error("duplicate field `" + std::string(key) + "`");
}

Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> allowed) {
  std::string text = "unknown variant `" + std::string(found) + "`, ";
  if (allowed.size() == 0) return make_error(text + "there are no variants");
  text += "expected ";
  if (allowed.size() > 2) text += "one of ";
  std::size_t index = 0;
  for (const std::string_view name : allowed) {
    if (index > 0) text += allowed.size() == 2 ? " or " : ", ";
    text += "`" + std::string(name) + "`";
    ++index;
  }
  return make_error(text);
}

ReadContext::Scope ReadContext::enter_key(std::string_view key) {
  if (duplicates_ == nullptr) return Scope(nullptr, 0);
  const std::size_t length = path_.size();
  append_key_token(path_, key);
  return Scope(this, length);
}

ReadContext::Scope ReadContext::enter_index(std::size_t index) {
  if (duplicates_ == nullptr) return Scope(nullptr, 0);
  const std::size_t length = path_.size();
  append_index_token(path_, index);
  return Scope(this, length);
}

const KeySet* ReadContext::repeated_keys_here() const {
  if (duplicates_ == nullptr) return nullptr;
  const auto found = duplicates_->find(path_);
  return found == duplicates_->end() ? nullptr : &found->second;
}

}  // namespace tarquen::platform::json
