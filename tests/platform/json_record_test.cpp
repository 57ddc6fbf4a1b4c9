/*
 * Tests a reader and writer that map JSON to plain structs through per-type RecordTraits field
 * tables, where each field is declared required, optional or defaulted. The tests feed raw text or
 * already parsed Json through read_record, read_text, read_value and related calls, then compare
 * the resulting structs or the exact error wording. A record reads either from an object keyed by
 * field name or from an array in declaration order. Writing goes through to_ordered_json and
 * dump_compact, also in declaration order. The nesting test also reads resident memory from /proc
 * to check that deep input is refused before its levels are built.
 */
#include "platform/json_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Two required strings and a defaulted flag, which reads as false when its key is absent.
struct Program {
  std::string id;
  std::string name;
  bool hard_realtime = false;
  bool operator==(const Program&) const = default;
};

struct Kind {
  std::string type;
  std::string program_id;
  bool operator==(const Kind&) const = default;
};

// Holds a Kind as a required field, so any failure inside channelType fails the whole Grant.
struct Grant {
  std::string url;
  std::string channel_name;
  Kind channel_type;
  bool operator==(const Grant&) const = default;
};

// An optional field in the middle and a defaulted map at the end.
struct Package {
  std::string id;
  // In array form this middle optional still needs its element (null for nothing), unlike the
  // trailing defaulted env, which may be left out.
  std::optional<std::string> bundle_url;
  std::string image;
  std::map<std::string, std::string> env;
  bool operator==(const Package&) const = default;
};

// status is 16-bit unsigned, so reading it checks the range 0..65535 and rejects floats, strings
// and booleans.
struct Reply {
  std::string request_id;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  // Marked omit_when_absent below, so writing leaves out its key when it is unset, while an absent
  // body is written as null.
  std::optional<std::vector<std::pair<std::string, std::string>>> header_pairs;
  std::optional<std::string> body;
  bool operator==(const Reply&) const = default;
};

// Has no operator== and is only read; its traits supply an expecting text that replaces the
// default "struct Tagged" in messages.
struct Tagged {
  std::string a;
  std::string b;
};

}  // namespace

namespace tarquen::platform::json {

// name feeds the "expected struct <name>" messages, and the tuple order is both the array-form
// element order and the write order.
template <>
struct RecordTraits<Program> {
  static constexpr std::string_view name = "Program";
  static constexpr auto fields =
      std::make_tuple(required("id", &Program::id), required("name", &Program::name),
                      defaulted("hardRealtime", &Program::hard_realtime));
};

template <>
struct RecordTraits<Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr auto fields =
      std::make_tuple(required("type", &Kind::type), required("programId", &Kind::program_id));
};

template <>
struct RecordTraits<Grant> {
  static constexpr std::string_view name = "Grant";
  static constexpr auto fields =
      std::make_tuple(required("url", &Grant::url), required("channelName", &Grant::channel_name),
                      required("channelType", &Grant::channel_type));
};

template <>
struct RecordTraits<Package> {
  static constexpr std::string_view name = "Package";
  static constexpr auto fields =
      std::make_tuple(required("id", &Package::id), optional("bundleUrl", &Package::bundle_url),
                      required("image", &Package::image), defaulted("env", &Package::env));
};

template <>
struct RecordTraits<Reply> {
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &Reply::request_id), required("status", &Reply::status),
      required("headers", &Reply::headers), optional("header_pairs", &Reply::header_pairs).omit_when_absent(),
      optional("body", &Reply::body));
};

template <>
struct RecordTraits<Tagged> {
  static constexpr std::string_view name = "Tagged";
  // Shows up verbatim in both the length message and the type message of the Tagged tests.
  static constexpr std::string_view expecting = "struct variant Message::Tagged";
  static constexpr auto fields = std::make_tuple(required("a", &Tagged::a), required("b", &Tagged::b));
};

namespace {

using ::testing::HasSubstr;

// Returns the error message, or "<read>" on success, so one string comparison covers both
// outcomes.
template <class T>
std::string failure_of(std::string_view text) {
  const auto result = read_text<T>(text);
  return result ? "<read>" : result.error_message();
}

// Same as failure_of but starts from a parsed Json, where duplicate keys have already collapsed to
// their last value.
template <class T>
std::string failure_of_value(const Json& value) {
  const auto result = read_value<T>(value);
  return result ? "<read>" : result.error_message();
}

TEST(JsonRecordRead, ObjectFormIgnoresUnknownKeysAndFillsAbsentFields) {
  // Unknown keys are skipped whatever they hold, including nested objects, arrays and null, and
  // key order does not matter.
  const auto program =
      read_record<Program>(R"({"extra":{"id":5,"x":[1,{}]},"name":"Demo","id":"p-1","more":null})");
  ASSERT_TRUE(program) << program.error_message();
  EXPECT_EQ(*program, (Program{"p-1", "Demo", false}));

  const auto realtime = read_record<Program>(R"({"id":"p","name":"n","hardRealtime":true})");
  ASSERT_TRUE(realtime);
  EXPECT_TRUE(realtime->hard_realtime);

  // Absent and null optional fields both read as nothing; a defaulted map may be absent.
  for (const std::string_view text :
       {R"({"id":"p","image":"i"})", R"({"id":"p","image":"i","bundleUrl":null})"}) {
    const auto package = read_record<Package>(text);
    ASSERT_TRUE(package) << text << ": " << package.error_message();
    EXPECT_EQ(*package, (Package{"p", std::nullopt, "i", {}})) << text;
  }
}

TEST(JsonRecordRead, RejectsWhatTheFieldTableDoesNotAllow) {
  struct Case {
    std::string_view text;
    std::string_view failure;
  };
  // Each text is read as a Program and must fail with a message containing the given wording.
  const Case cases[] = {
      {R"({"id":"p"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":5,"name":"n"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"p","name":"n","hardRealtime":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"id":"p","name":"n","hardRealtime":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":null,"name":"n"})", "invalid type: null, expected a string"},
      {R"({"id":"p","name":"n","hardRealtime":null})", "invalid type: null, expected a boolean"},
      // A type fault is reported before a missing key declared ahead of it.
      {R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Program"},
      {"null", "invalid type: null, expected struct Program"},
      {R"("p")", R"(invalid type: string "p", expected struct Program)"},
      {"", "parse error"},
      {R"({"id":"p",)", "parse error"},
      {R"({"id":"p","name":"n"} x)", "parse error"},
  };
  // Matches a substring, so the message may carry text around the fault itself.
  for (const auto& c : cases) EXPECT_THAT(failure_of<Program>(c.text), HasSubstr(c.failure)) << c.text;
}

TEST(JsonRecordRead, NestedFailuresFailTheWholeRecord) {
  struct Case {
    std::string_view text;
    std::string_view failure;
  };
  const Case cases[] = {
      {R"({"url":"ws://h","channelName":"c","channelType":{"type":"t"}})", "missing field `programId`"},
      {R"({"url":"ws://h","channelName":"c","channelType":null})",
       "invalid type: null, expected struct Kind"},
      {R"({"url":"ws://h","channelName":"c","channelType":["t"]})",
       "invalid length 1, expected struct Kind with 2 elements"},
      {R"({"id":"p","image":"i","env":{"A":"1","B":2}})", "invalid type: integer `2`, expected a string"},
      {R"({"id":"p","image":"i","env":null})", "invalid type: null, expected a map"},
      {R"({"id":"p","image":"i","env":["A=1"]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    // Every Grant case contains "url" and no Package case does, which is enough to pick the record
    // type.
    const bool is_grant = c.text.find("url") != std::string_view::npos;
    EXPECT_THAT(is_grant ? failure_of<Grant>(c.text) : failure_of<Package>(c.text), HasSubstr(c.failure))
        << c.text;
  }
}

TEST(JsonRecordRead, IntegersMustBeIntegersInRange) {
  struct Case {
    std::string_view status;
    std::string_view failure;  // empty: reads
  };
  const Case cases[] = {
      {"0", ""},
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"200.0", "invalid type: floating point `200.0`, expected u16"},
      {R"("200")", R"(invalid type: string "200", expected u16)"},
      {"true", "invalid type: boolean `true`, expected u16"},
  };
  for (const auto& c : cases) {
    // Only status varies, for example "65536" is one past the u16 maximum of 65535 and fails as an
    // invalid value, while "200.0" fails as a wrong type even though its value is whole.
    const std::string text = R"({"request_id":"r","headers":{},"status":)" + std::string(c.status) + "}";
    if (c.failure.empty()) {
      const auto reply = read_record<Reply>(text);
      ASSERT_TRUE(reply) << text << ": " << reply.error_message();
      // Printing the read number must give back its text, for example "65535".
      EXPECT_EQ(std::to_string(reply->status), c.status);
    } else {
      // Exact equality here, so these messages hold only the fault with no added context.
      EXPECT_EQ(failure_of<Reply>(text), c.failure) << text;
    }
  }
}

// A figure of this process's /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when missing.
long status_kib(std::string_view field) {
  // Lines look like "VmRSS:    1234 kB"; stol skips the leading spaces and stops at " kB".
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Requiring ':' right after the name keeps a field from matching a longer name that starts
    // with it.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Resets the high-water mark of resident memory where the kernel allows it, so that the peak of what
// runs next can be told from the memory resident now; nothing when it cannot be reset.
std::optional<long> reset_peak_memory_kib() {
  // A failed open or write leaves the stream in a failed state, so systems without this file take
  // the nullopt branch.
  if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) return std::nullopt;
  // The current resident size becomes the baseline that the later VmHWM reading is compared
  // against.
  return status_kib("VmRSS");
}

// Wraps inner in depth copies of open and close, for example nested("[", 2, "", "]") gives "[[]]".
std::string nested(std::string_view open, std::size_t depth, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonRecordRead, NestingDeeperThan128LevelsIsMalformed) {
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  const std::string kRefused = "nested deeper than 128 levels";
  // "128 objects" is 127 wrappers plus the inner {}, and "mixed, 129" is 64 pairs of [ and { (128
  // levels) plus the inner []. The unclosed cases must be refused for depth, not for running out
  // of text. The last case repeats a 5-character opener about 838860 times.
  const Case cases[] = {
      {"128 arrays", nested("[", 128, "", "]"), false},
      {"129 arrays", nested("[", 129, "", "]"), true},
      {"128 objects", nested(R"({"a":)", 127, "{}", "}"), false},
      {"129 objects", nested(R"({"a":)", 128, "{}", "}"), true},
      {"mixed, 129", nested(R"([{"k":)", 64, "[]", "}]"), true},
      {"brackets inside a string do not nest", nested("[", 100, R"("[[[[{{{{[[[[{{{{[[[[{{{{[[[[{{{{")", "]"),
       false},
      {"siblings do not add up", "[" + nested("[", 100, "", "]") + "," + nested("[", 100, "", "]") + "]",
       false},
      {"refused before the text ends", nested("[", 129, "", ""), true},
      {"4 MiB of [", std::string(4 * 1024 * 1024, '['), true},
      {"4 MiB of {\"a\":", nested(R"({"a":)", 4 * 1024 * 1024 / 5, "", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case, so each case's peak is measured on its own.
    const auto baseline = reset_peak_memory_kib();
    // Both parse entry points must agree: parse_text gives a result holding value, parse_json
    // gives the Json directly.
    const auto parsed = parse_text(c.text);
    const auto plain = parse_json(c.text);
    // Refused before anything is built for the levels: a few megabytes at most, not hundreds.
    if (baseline) {
      // 16 * 1024 KiB caps peak growth at 16 MiB above the baseline.
      EXPECT_LT(status_kib("VmHWM") - *baseline, 16 * 1024);
    }
    if (c.refused) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error_message(), HasSubstr(kRefused));
      ASSERT_FALSE(plain);
      EXPECT_THAT(plain.error_message(), HasSubstr(kRefused));
      // The typed reader must report the depth refusal itself rather than some later type
      // mismatch.
      EXPECT_THAT(failure_of<Program>(c.text), HasSubstr(kRefused));
    } else {
      ASSERT_TRUE(parsed) << parsed.error_message();
      ASSERT_TRUE(plain) << plain.error_message();
      // The inputs contain no whitespace, so the compact dump must reproduce them byte for byte.
      EXPECT_EQ(dump_compact(parsed->value), c.text);
      EXPECT_EQ(dump_compact(*plain), c.text);
    }
  }
}

TEST(JsonRecordArrayForm, FieldsInDeclarationOrder) {
  struct Case {
    std::string_view text;
    std::optional<Package> package;  // nullopt: fails
    std::string_view failure;
  };
  // Elements follow the field table order id, bundleUrl, image, env. Too few elements report the
  // full count of 4, too many report the count seen.
  const Case cases[] = {
      {R"(["p","u","i",{"A":"1"}])", Package{"p", "u", "i", {{"A", "1"}}}, ""},
      {R"(["p",null,"i",{}])", Package{"p", std::nullopt, "i", {}}, ""},
      // The trailing defaulted field may be left out; the optional one in the middle may not.
      {R"(["p",null,"i"])", Package{"p", std::nullopt, "i", {}}, ""},
      {R"(["p",null])", std::nullopt, "invalid length 2, expected struct Package with 4 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Package with 4 elements"},
      {R"(["p",null,"i",{},"x"])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"(["p",null,"i",null])", std::nullopt, "invalid type: null, expected a map"},
      {R"([5,null,"i"])", std::nullopt, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto from_text = read_record<Package>(c.text);
    // Reading from text and from a parsed value must give the same struct or exactly the same
    // message.
    const auto from_value = read_record_value<Package>(Json::parse(c.text));
    for (const auto* result : {&from_text, &from_value}) {
      if (c.package) {
        ASSERT_TRUE(*result) << c.text << ": " << result->error_message();
        EXPECT_EQ(**result, *c.package) << c.text;
      } else {
        ASSERT_FALSE(*result) << c.text;
        EXPECT_EQ(result->error_message(), c.failure) << c.text;
      }
    }
  }
}

TEST(JsonRecordArrayForm, NestedArraysAndOptionalElements) {
  // The nested Kind may itself be in array form.
  const auto grant = read_record<Grant>(R"(["ws://h","c",["program-log-channel","p"]])");
  ASSERT_TRUE(grant) << grant.error_message();
  EXPECT_EQ(*grant, (Grant{"ws://h", "c", {"program-log-channel", "p"}}));

  // Every field of a record without a defaulted tail needs its element, even an optional one.
  EXPECT_EQ(failure_of<Reply>(R"(["r",200,{},null])"),
            "invalid length 4, expected struct Reply with 5 elements");
  // Grant has no defaulted field, so all three elements are required.
  EXPECT_EQ(failure_of<Grant>(R"(["ws://h","c"])"),
            "invalid length 2, expected struct Grant with 3 elements");
}

TEST(JsonRecordArrayForm, TaggedElementsStartAfterTheTagAndUseTheirOwnName) {
  ReadContext context;
  Tagged tagged;
  // Start index 1 skips the tag, so the count in messages (1 for ["tag","x"]) is the elements
  // after it, not the array length.
  ASSERT_TRUE(read_record_elements(Json::parse(R"(["tag","x","y"])"), 1, context, tagged));
  EXPECT_EQ(tagged.a, "x");
  EXPECT_EQ(tagged.b, "y");

  Tagged short_one;
  const auto status = read_record_elements(Json::parse(R"(["tag","x"])"), 1, context, short_one);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error_message(),
            "invalid length 1, expected struct variant Message::Tagged with 2 elements");
  EXPECT_EQ(failure_of<Tagged>("7"), "invalid type: integer `7`, expected struct variant Message::Tagged");
}

TEST(JsonRecordDuplicates, RepeatedFieldFailsInTextAndLastWinsInParsedValue) {
  const std::string_view text = R"({"id":"first","name":"n","id":"second"})";
  // Only the text reader sees the repeat, because Json::parse keeps just the last value, which is
  // why the parsed path reads "second".
  EXPECT_EQ(failure_of<Program>(text), "duplicate field `id`");
  const auto from_value = read_record_value<Program>(Json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->id, "second");
}

TEST(JsonRecordDuplicates, OnlyFieldsOfTheRecordAtThatPlaceCount) {
  struct Case {
    std::string_view text;
    std::string_view failure;  // empty: reads
  };
  const Case cases[] = {
      // Inside a nested record and inside an element of a list.
      {R"({"url":"u","channelName":"c","channelType":{"type":"t","programId":"p","type":"t"}})",
       "duplicate field `type`"},
      {R"([{"url":"u","channelName":"c","channelType":["t","p"]},)"
       R"({"url":"u","channelName":"c","url":"v","channelType":["t","p"]}])",
       "duplicate field `url`"},
      // A repeated unknown key, a repeated key of a map, and a record's key repeated at another level.
      {R"({"url":"u","x":1,"x":2,"channelName":"c","channelType":["t","p"]})", ""},
      {R"({"url":"u","channelName":"c","channelType":{"type":"t","programId":"p"},"other":{"url":1,"url":2}})",
       ""},
      {R"({"url":"u","channelName":"c","channelType":{"type":"t","programId":"p","url":"a","url":"b"}})", ""},
  };
  for (const auto& c : cases) {
    // List cases start with '[', while single Grant cases use object form and start with '{'.
    const bool is_list = c.text.front() == '[';
    const std::string failure = is_list ? failure_of<std::vector<Grant>>(c.text) : failure_of<Grant>(c.text);
    EXPECT_EQ(failure, c.failure.empty() ? "<read>" : c.failure) << c.text;
  }

  // A key holding "/" must not be mistaken for a deeper location: the repeated unknown "type" of the
  // second grant must not count against the nested record of the first.
  const auto by_name = read_text<std::map<std::string, Grant>>(
      R"({"g":{"url":"u","channelName":"c","channelType":{"type":"t","programId":"p"}},)"
      R"("g/channelType":{"url":"u","channelName":"c","channelType":["t","p"],"type":1,"type":2}})");
  EXPECT_TRUE(by_name) << by_name.error_message();

  // Keys of a map field may repeat, and the last one wins, giving "2".
  const auto package = read_record<Package>(R"({"id":"p","image":"i","env":{"A":"1","A":"2"}})");
  ASSERT_TRUE(package) << package.error_message();
  EXPECT_EQ(package->env.at("A"), "2");
}

TEST(JsonRecordList, ReadsInOrderAndOneBadElementFailsAll) {
  // Elements of a list may mix object form and array form.
  const auto grants = read_record_list<Grant>(
      R"([{"url":"u1","channelName":"c1","channelType":{"type":"t","programId":"p1"}},)"
      R"(["u2","c2",["t","p2"]]])");
  ASSERT_TRUE(grants) << grants.error_message();
  ASSERT_EQ(grants->size(), 2U);
  EXPECT_EQ((*grants)[0].channel_type.program_id, "p1");
  EXPECT_EQ((*grants)[1].url, "u2");

  const auto empty = read_record_list<Grant>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(failure_of<std::vector<Grant>>(R"([["u","c",["t","p"]],{"url":"u","channelName":"c"}])"),
            "missing field `channelType`");
  // An object where a list is expected fails as a whole, not per element.
  EXPECT_EQ(failure_of<std::vector<Grant>>(R"({"url":"u"})"), "invalid type: map, expected a sequence");
  // A failure inside a nested array of one element fails the list read from a parsed value too.
  EXPECT_EQ(failure_of_value<std::vector<Grant>>(Json::parse(R"([["u","c",["t",null]]])")),
            "invalid type: null, expected a string");
}

TEST(JsonRecordWrite, DeclarationOrderAndAbsentOptionals) {
  // Headers are given as b then a but written as a then b, since std::map keeps its keys sorted.
  Reply reply{"r-1", 204, {{"b", "2"}, {"a", "1"}}, std::nullopt, std::nullopt};
  EXPECT_EQ(dump_compact(to_ordered_json(reply)),
            R"({"request_id":"r-1","status":204,"headers":{"a":"1","b":"2"},"body":null})");

  // An empty but present vector is written as [], unlike the absent case above, which omitted the
  // key.
  reply.header_pairs = std::vector<std::pair<std::string, std::string>>{};
  reply.body = "Ym9keQ==";
  EXPECT_EQ(
      dump_compact(to_ordered_json(reply)),
      R"({"request_id":"r-1","status":204,"headers":{"a":"1","b":"2"},"header_pairs":[],"body":"Ym9keQ=="})");

  reply.header_pairs->emplace_back("Set-Cookie", "x");
  // Writing then reading must give back an equal Reply, including header_pairs.
  const auto back = read_record<Reply>(dump_compact(to_ordered_json(reply)));
  ASSERT_TRUE(back) << back.error_message();
  EXPECT_EQ(*back, reply);

  const Program program{"z", "a", true};
  EXPECT_EQ(dump_compact(to_ordered_json(program)), R"({"id":"z","name":"a","hardRealtime":true})");
}

TEST(JsonRecordWrite, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split so that "b" is not taken into the \xff hex escape. 0xFF is never valid in
  // UTF-8 and is written as U+FFFD (EF BF BD).
  const Json value = {{"k", std::string("a\xff"
                                        "b")}};
  EXPECT_EQ(dump_compact(value),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\"}");
  // A lone lead byte with no continuation is also replaced, in this case through the record
  // writer.
  const Program program{std::string("\xc3"), "n", false};
  EXPECT_EQ(dump_compact(to_ordered_json(program)),
            "{\"id\":\"\xEF\xBF\xBD\",\"name\":\"n\",\"hardRealtime\":false}");
}

TEST(JsonRecordErrors, UnknownVariantWording) {
  // Two choices are joined with "or", a single choice stands alone, and three or more use "one of"
  // with commas.
  EXPECT_EQ(unknown_variant("Request", {"request", "response"}).message,
            "unknown variant `Request`, expected `request` or `response`");
  EXPECT_EQ(unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).message,
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace tarquen::platform::json
