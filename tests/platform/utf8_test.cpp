#include "platform/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarquen::platform {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

TEST(Utf8, AcceptsWellFormedTextAtEveryBoundary) {
  const std::string cases[] = {
      "",
      "plain ASCII\n",
      std::string("nul \0 inside", 12),
      "\xC2\x80",          // U+0080, first two-byte
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800, first three-byte
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000, first four-byte
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
      "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
    EXPECT_EQ(to_utf8_lossy(text), text);
  }
}

struct Invalid {
  const char* name;
  std::string bytes;
  std::string lossy;
};

// Expected replacements follow the Unicode "maximal subpart" practice (the examples of Unicode §3.9,
// Tables 3-8 to 3-11), which is also what the WHATWG decoder produces.
TEST(Utf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  const Invalid cases[] = {
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"two continuations", "\x80\xBF", repeat_fffd(2)},
      {"bytes never used", "\xC0\xC1\xF5\xFF", repeat_fffd(4)},
      {"overlong two-byte slash", "\xC0\xAF", repeat_fffd(2)},
      {"overlong three-byte", "\xE0\x80\xAF", repeat_fffd(3)},
      {"overlong four-byte", "\xF0\x80\x80\xAF", repeat_fffd(4)},
      {"surrogate U+D800", "\xED\xA0\x80", repeat_fffd(3)},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB2\xA9", repeat_fffd(6)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat_fffd(4)},
      {"five-byte form", "\xF8\x88\x80\x80\x80", repeat_fffd(5)},
      {"truncated three-byte at end", "a\xE2\x82", "a" + kFffd},
      {"truncated four-byte then ASCII",
       "\xF0\x9F\x98"
       "a",
       kFffd + "a"},
      {"truncated sequence then a valid one", "\xE2\x82\xC3\xBC", kFffd + "\xC3\xBC"},
      {"lead byte followed by a lead byte", "\xC3\xC3\xBC", kFffd + "\xC3\xBC"},
      // Unicode §3.9 Table 3-8: each truncated prefix is one replacement, every other byte its own.
      {"table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    const std::string lossy = to_utf8_lossy(c.bytes);
    EXPECT_EQ(lossy, c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceFromBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  exit 1\n", "exit 1"},
      {"a b\tc", "a b\tc"},
      {"\xC2\xA0value\xE3\x80\x80", "value"},  // U+00A0 and U+3000
      {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},      // U+2028 and U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is not white space
      {" \xFF ", "\xFF"},                      // an invalid byte is kept
      {"\n\xEF\xBF\xBD\n", "\xEF\xBF\xBD"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_whitespace(text), trimmed) << text;
}

}  // namespace
}  // namespace tarquen::platform
