/*
 * Parses JSON text into nlohmann values through a SAX builder that refuses over-deep nesting and,
 * when asked, records repeated keys under the JSON pointer of their object. It also builds the
 * failure texts the record readers return. ReadContext builds its location with the same token
 * functions the builder uses, so a path it reaches matches a key of the recorded duplicates
 * exactly.
 */
#include "platform/json_record.hpp"

#include <cstdio>
#include <optional>
#include <utility>

namespace tarquen::platform::json {
namespace {

// JSON pointer tokens, so that a key holding "/" cannot be confused with a deeper location.
void append_key_token(std::string& path, std::string_view key) {
  // "~" becomes "~0" and "/" becomes "~1", so the key "a/b" gives "/a~1b" and cannot be mistaken
  // for "/a/b".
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

// Builds the value of a JSON text from nlohmann's parse events. It refuses a container that would open
// more than kMaxNesting levels deep as soon as its bracket is read, so a text of nothing but brackets
// costs no more than the levels allowed; nlohmann's own builders keep a stack entry and a value for every
// level they are given. With `duplicates` it also follows the location of each object and the keys seen
// in it so far, to record keys that repeat.
class BoundedBuilder final : public nlohmann::json_sax<Json> {
 public:
  // With a null `duplicates`, neither the path nor the seen keys are tracked.
  BoundedBuilder(Json& root, DuplicateKeys* duplicates) : root_(root), duplicates_(duplicates) {}

  const std::optional<Error>& error() const { return error_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t /*elements*/) override { return open(Json::value_t::object); }
  bool start_array(std::size_t /*elements*/) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The key stays in the frame until the next value is placed under it. When a repeat is found,
  // place() overwrites the earlier slot, so the last value wins. For {"a":1,"a":2} at the top, "a"
  // is recorded under "".
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    frame.key = std::move(key);
    if (duplicates_ != nullptr && !frame.seen.insert(frame.key).second)
      (*duplicates_)[path_].insert(frame.key);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& failure) override {
    // Returning false stops sax_parse, which then returns false; parse_bounded reports this stored
    // text.
    error_ = make_error(failure.what());
    return false;
  }

 private:
  struct Frame {
    // Points into the parent container, or at root_, for as long as the frame is open.
    Json* value = nullptr;
    // Counts the elements placed so far, so it is also the index the next child will get.
    std::size_t next_index = 0;
    std::string key;
    KeySet seen;
    // The length of path_ before this container's token was appended; close() cuts path_ back to
    // it.
    std::size_t parent_path_length = 0;
  };

  // Places a value in the open container, or as the root; the container keeps its address until it ends,
  // since nothing is added to its parent meanwhile.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = frames_.back();
    if (parent.value->is_array()) {
      // open() has already used next_index for the child's path before this increment, so the
      // first element's path ends in "/0".
      ++parent.next_index;
      parent.value->get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.value->get_ref<Json::array_t&>().back();
    }
    Json& slot = (*parent.value)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json::value_t type) {
    // With 128 frames open, the 129th bracket fails here, before any value or frame is created.
    if (frames_.size() >= kMaxNesting) {
      error_ = make_error("malformed JSON: nested deeper than " + std::to_string(kMaxNesting) + " levels");
      return false;
    }
    Frame frame;
    if (duplicates_ != nullptr) {
      frame.parent_path_length = path_.size();
      // The root container has no parent token, so its path is "", the location the header
      // documents for the top-level value.
      if (!frames_.empty()) {
        const Frame& parent = frames_.back();
        if (parent.value->is_array()) {
          append_index_token(path_, parent.next_index);
        } else {
          append_key_token(path_, parent.key);
        }
      }
    }
    // Placing comes before pushing the frame, so the new container lands in the parent's frame
    // rather than in its own.
    frame.value = place(Json(type));
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    if (duplicates_ != nullptr) path_.resize(frames_.back().parent_path_length);
    frames_.pop_back();
    return true;
  }

  Json& root_;
  DuplicateKeys* duplicates_;
  std::vector<Frame> frames_;
  std::string path_;
  std::optional<Error> error_;
};

Result<Json> parse_bounded(std::string_view text, DuplicateKeys* duplicates) {
  Json value;
  BoundedBuilder builder(value, duplicates);
  try {
    // A value is returned only when the parse ran to its end. Any nlohmann exception thrown on the
    // way becomes an error text instead.
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return value;
  } catch (const Json::exception& error) {
    return make_error(error.what());
  }
  // A false return means the builder stopped the parse, through parse_error or nesting; the
  // builder's text explains it, and the generic text covers the case where it stored none.
  if (builder.error()) return *builder.error();
  return make_error("malformed JSON");
}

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
  // The builder fills parsed.duplicates directly while it parses.
  auto value = parse_bounded(text, &parsed.duplicates);
  if (!value) return value.error();
  parsed.value = std::move(*value);
  return parsed;
}

Result<Json> parse_json(std::string_view text) { return parse_bounded(text, nullptr); }

std::string dump_compact(const Json& value) {
  // An indent of -1 writes compact text, and ensure_ascii false keeps non-ASCII UTF-8 as is.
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
      // Only the discarded type reaches the text after the switch.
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
  // One name gives "expected `a`", two give "expected `a` or `b`", and three or more give
  // "expected one of `a`, `b`, `c`".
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
  // A Scope without a context leaves path_ alone when it ends, so path_ stays empty.
  if (duplicates_ == nullptr) return Scope(nullptr, 0);
  const std::size_t length = path_.size();
  append_key_token(path_, key);
  // When the Scope ends, it cuts path_ back to `length`, undoing this token even when a nested
  // read returns early.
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
  // An exact lookup succeeds only for an object in which the builder saw a repeated key.
  const auto found = duplicates_->find(path_);
  return found == duplicates_->end() ? nullptr : &found->second;
}

}  // namespace tarquen::platform::json
