#pragma once
// One strict reader and writer for every JSON record the agent exchanges, driven by a table of fields per
// record. The rules and failure texts are the ones the cloud side expects in build logs and errors, so
// that callers and logs can match on "missing field `x`", "duplicate field `x`", "invalid type: ...",
// "struct X with N elements" and "fewer elements in array".
//
// Declaring a record:
//
//   struct DeviceProgram { std::string id; std::string name; bool hard_realtime = false; };
//   template <> struct tarquen::platform::json::RecordTraits<DeviceProgram> {
//     static constexpr std::string_view name = "DeviceProgram";
//     static constexpr auto fields = std::make_tuple(
//         required("id", &DeviceProgram::id), required("name", &DeviceProgram::name),
//         defaulted("hardRealtime", &DeviceProgram::hard_realtime));
//   };
//
// A defaulted field takes the value of the member's initializer when its key is absent (or when an array
// form ends before it); null is never accepted for it. An optional field is a std::optional member: absent
// or null both read as nullopt, but the array form must still give it an element.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tarquen::platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------
// Parsing text

// Keys that occur more than once inside one object of a JSON text, by the location of that object (a JSON
// pointer; "" is the top-level value). A parsed value keeps only the last of repeated keys, so this is the
// only place where the repetition is still visible.
using KeySet = std::set<std::string, std::less<>>;
using DuplicateKeys = std::map<std::string, KeySet, std::less<>>;

struct ParsedText {
  Json value;
  DuplicateKeys duplicates;
};

// Arrays and objects nested deeper than this make a text malformed. A text from outside may nest as
// deep as it is long, and every level costs memory and stack wherever a value is built, copied, written
// or destroyed; refused as its bracket is read, it costs nothing more.
inline constexpr std::size_t kMaxNesting = 128;

// Invalid JSON fails with nlohmann's parse_error text, e.g. "[json.exception.parse_error.101] parse error
// at line 1, column 1: syntax error while parsing value - unexpected end of input; ...", and a text nested
// deeper than kMaxNesting with "malformed JSON: nested deeper than 128 levels". Every JSON text that comes
// from outside is parsed here or by parse_json.
Result<ParsedText> parse_text(std::string_view text);
// The same for a value whose repeated keys do not matter (the last one wins), such as a reply read for a
// few members only.
Result<Json> parse_json(std::string_view text);

// Compact text without throwing on invalid UTF-8 (replaced by U+FFFD): values that came from outside may
// hold any bytes, and nlohmann's plain dump() throws on them.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// ---------------------------------------------------------------------------------------------------------
// Failure texts

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_unexpected(const Json& found);
Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a` or `b`"; three or more names read "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> allowed);

// ---------------------------------------------------------------------------------------------------------
// Where the reader stands in the document, so that repeated keys recorded while parsing can be matched to
// the record being read. Without duplicate information the location is not tracked at all.
class ReadContext {
 public:
  ReadContext() = default;
  explicit ReadContext(const DuplicateKeys* duplicates)
      : duplicates_(duplicates != nullptr && !duplicates->empty() ? duplicates : nullptr) {}

  class [[nodiscard]] Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (context_ != nullptr) context_->path_.resize(length_);
    }

   private:
    friend class ReadContext;
    Scope(ReadContext* context, std::size_t length) : context_(context), length_(length) {}
    ReadContext* context_;
    std::size_t length_;
  };

  Scope enter_key(std::string_view key);
  Scope enter_index(std::size_t index);
  // Keys repeated in the object at the current location, or nullptr.
  const KeySet* repeated_keys_here() const;

 private:
  const DuplicateKeys* duplicates_ = nullptr;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------------------
// Field tables

template <class T>
struct RecordTraits;  // specialise per record: `name` and `fields`; optionally `expecting` (see below)

template <class T>
concept Record = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

enum class Presence { Required, Optional, Defaulted };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  bool write_absent_as_null = true;

  // For optional fields whose key must be left out of the written text when they hold nothing.
  constexpr Field omit_when_absent() const {
    Field copy = *this;
    copy.write_absent_as_null = false;
    return copy;
  }
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, Presence::Required, true};
}

template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return Field<R, std::optional<M>>{key, member, Presence::Optional, true};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, Presence::Defaulted, true};
}

template <Record T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;

// How the record is named in failures: "struct " + name, unless the traits give `expecting` (for instance
// "struct variant TunnelMessage::Request").
template <Record T>
std::string record_expecting() {
  if constexpr (requires { RecordTraits<T>::expecting; }) {
    return std::string(RecordTraits<T>::expecting);
  } else {
    return "struct " + std::string(RecordTraits<T>::name);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Value codecs: read(value, context, out) fills a default-constructed `out`; write(value) builds JSON.
// Specialise ValueCodec for further leaf types (enums written as strings, for instance).

template <class T>
struct ValueCodec;

template <>
struct ValueCodec<std::string> {
  static Status read(const Json& value, ReadContext&, std::string& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return {};
  }
  static OrderedJson write(const std::string& value) { return value; }
};

template <>
struct ValueCodec<bool> {
  static Status read(const Json& value, ReadContext&, bool& out) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    out = value.get<bool>();
    return {};
  }
  static OrderedJson write(bool value) { return value; }
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct ValueCodec<T> {
  static std::string expected() { return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8); }
  static Status read(const Json& value, ReadContext&, T& out) {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (!std::in_range<T>(number)) return invalid_value(value, expected());
      out = static_cast<T>(number);
      return {};
    }
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (!std::in_range<T>(number)) return invalid_value(value, expected());
      out = static_cast<T>(number);
      return {};
    }
    return invalid_type(value, expected());
  }
  static OrderedJson write(T value) { return value; }
};

template <std::floating_point T>
struct ValueCodec<T> {
  static Status read(const Json& value, ReadContext&, T& out) {
    if (!value.is_number()) return invalid_type(value, sizeof(T) == 4 ? "f32" : "f64");
    out = value.get<T>();
    return {};
  }
  static OrderedJson write(T value) { return value; }
};

// Any JSON value, kept as parsed (payloads whose shape depends on another field).
template <>
struct ValueCodec<Json> {
  static Status read(const Json& value, ReadContext&, Json& out) {
    out = value;
    return {};
  }
  static OrderedJson write(const Json& value) { return OrderedJson(value); }
};

template <class T>
struct ValueCodec<std::optional<T>> {
  static Status read(const Json& value, ReadContext& context, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto status = ValueCodec<T>::read(value, context, inner); !status) return status;
    out = std::move(inner);
    return {};
  }
  static OrderedJson write(const std::optional<T>& value) {
    return value ? ValueCodec<T>::write(*value) : OrderedJson(nullptr);
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static Status read(const Json& value, ReadContext& context, std::vector<T>& out) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
      auto scope = context.enter_index(index);
      T element{};
      if (auto status = ValueCodec<T>::read(value[index], context, element); !status) return status;
      out.push_back(std::move(element));
    }
    return {};
  }
  static OrderedJson write(const std::vector<T>& values) {
    OrderedJson array = OrderedJson::array();
    for (const auto& element : values) array.push_back(ValueCodec<T>::write(element));
    return array;
  }
};

// Text-keyed maps. Repeated keys inside a map are not an error: the last one wins.
template <class M>
concept TextKeyedMap = std::same_as<typename M::key_type, std::string> &&
    (std::same_as<M, std::map<std::string, typename M::mapped_type>> ||
     std::same_as<M, std::map<std::string, typename M::mapped_type, std::less<>>> ||
     std::same_as<M, std::unordered_map<std::string, typename M::mapped_type>>);

template <TextKeyedMap M>
struct ValueCodec<M> {
  using Mapped = typename M::mapped_type;
  static Status read(const Json& value, ReadContext& context, M& out) {
    if (!value.is_object()) return invalid_type(value, "a map");
    out.clear();
    for (const auto& [key, element] : value.items()) {
      auto scope = context.enter_key(key);
      Mapped mapped{};
      if (auto status = ValueCodec<Mapped>::read(element, context, mapped); !status) return status;
      out.insert_or_assign(key, std::move(mapped));
    }
    return {};
  }
  static OrderedJson write(const M& values) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [key, element] : values) object[key] = ValueCodec<Mapped>::write(element);
    return object;
  }
};

template <class A, class B>
struct ValueCodec<std::pair<A, B>> {
  static Status read(const Json& value, ReadContext& context, std::pair<A, B>& out) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!value.is_array()) return invalid_type(value, expected);
    if (value.size() < 2) return invalid_length(value.size(), expected);
    {
      auto scope = context.enter_index(0);
      if (auto status = ValueCodec<A>::read(value[0], context, out.first); !status) return status;
    }
    {
      auto scope = context.enter_index(1);
      if (auto status = ValueCodec<B>::read(value[1], context, out.second); !status) return status;
    }
    if (value.size() > 2) return invalid_length(value.size(), "fewer elements in array");
    return {};
  }
  static OrderedJson write(const std::pair<A, B>& value) {
    return OrderedJson::array({ValueCodec<A>::write(value.first), ValueCodec<B>::write(value.second)});
  }
};

// ---------------------------------------------------------------------------------------------------------
// Records

// Object form. Failures of present fields come first and missing fields last, as a streaming reader
// finds them. Keys that match no field are never looked at.
template <Record T>
Status read_record_members(const Json& object, ReadContext& context, T& out) {
  const KeySet* repeated = context.repeated_keys_here();
  std::optional<std::string_view> first_missing;
  Status status;
  auto read_field = [&](const auto& field) -> bool {
    using Member = std::remove_cvref_t<decltype(out.*field.member)>;
    const auto found = object.find(field.key);
    if (found == object.end()) {
      if (field.presence == Presence::Required && !first_missing) first_missing = field.key;
      return true;
    }
    if (repeated != nullptr && repeated->contains(field.key)) {
      status = duplicate_field(field.key);
      return false;
    }
    auto scope = context.enter_key(field.key);
    status = ValueCodec<Member>::read(*found, context, out.*field.member);
    return status.ok();
  };
  std::apply([&](const auto&... fields) { (read_field(fields) && ...); }, RecordTraits<T>::fields);
  if (!status) return status;
  if (first_missing) return missing_field(*first_missing);
  return {};
}

// Array form: the fields in declaration order, starting at element `first` (a tagged message puts its tag
// before them). Only defaulted fields may be left out, and only at the end.
template <Record T>
Status read_record_elements(const Json& array, std::size_t first, ReadContext& context, T& out) {
  const std::size_t given = array.size() > first ? array.size() - first : 0;
  std::size_t index = 0;
  Status status;
  auto read_field = [&](const auto& field) -> bool {
    using Member = std::remove_cvref_t<decltype(out.*field.member)>;
    const std::size_t position = index++;
    if (position >= given) {
      if (field.presence == Presence::Defaulted) return true;
      status = invalid_length(
          position, record_expecting<T>() + " with " + std::to_string(field_count<T>) + " elements");
      return false;
    }
    auto scope = context.enter_index(first + position);
    status = ValueCodec<Member>::read(array[first + position], context, out.*field.member);
    return status.ok();
  };
  std::apply([&](const auto&... fields) { (read_field(fields) && ...); }, RecordTraits<T>::fields);
  if (!status) return status;
  if (given > field_count<T>) return invalid_length(given, "fewer elements in array");
  return {};
}

// Writes the fields in declaration order into `object` (which may already hold, say, a tag).
template <Record T>
void write_record_members(const T& record, OrderedJson& object) {
  auto write_field = [&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(record.*field.member)>;
    const Member& value = record.*field.member;
    if constexpr (requires { value.has_value(); }) {
      if (!value.has_value() && !field.write_absent_as_null) return;
    }
    object[std::string(field.key)] = ValueCodec<Member>::write(value);
  };
  std::apply([&](const auto&... fields) { (write_field(fields), ...); }, RecordTraits<T>::fields);
}

template <Record T>
struct ValueCodec<T> {
  static Status read(const Json& value, ReadContext& context, T& out) {
    if (value.is_object()) return read_record_members(value, context, out);
    if (value.is_array()) return read_record_elements(value, 0, context, out);
    return invalid_type(value, record_expecting<T>());
  }
  static OrderedJson write(const T& record) {
    OrderedJson object = OrderedJson::object();
    write_record_members(record, object);
    return object;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Entry points. T is a record or anything else with a ValueCodec (vectors of records, maps, ...).

// From an already parsed value: repeated keys were collapsed by the parser, the last one wins.
template <class T>
Result<T> read_value(const Json& value) {
  ReadContext context;
  T out{};
  if (auto status = ValueCodec<T>::read(value, context, out); !status) return status.error();
  return out;
}

// From text: additionally fails with "duplicate field `x`" for a field given twice in one object.
template <class T>
Result<T> read_text(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return parsed.error();
  ReadContext context(&parsed->duplicates);
  T out{};
  if (auto status = ValueCodec<T>::read(parsed->value, context, out); !status) return status.error();
  return out;
}

template <Record T>
Result<T> read_record(std::string_view text) {
  return read_text<T>(text);
}

template <Record T>
Result<T> read_record_value(const Json& value) {
  return read_value<T>(value);
}

// A JSON array of records; one bad element fails the whole list.
template <Record T>
Result<std::vector<T>> read_record_list(std::string_view text) {
  return read_text<std::vector<T>>(text);
}

// Records keep their declaration order; absent optional fields become null unless marked
// omit_when_absent().
template <class T>
OrderedJson to_ordered_json(const T& value) {
  return ValueCodec<T>::write(value);
}

}  // namespace tarquen::platform::json
