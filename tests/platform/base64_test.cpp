/*
 * Checks that encode, encode_url_safe and decode agree with known vectors and round-trip every
 * byte value. Decode must reject non-canonical text with an exact message: missing padding, stray
 * low bits and URL-safe or white-space symbols all fail. The streaming Encoder and encoded_length
 * must also match a one-shot encode however the input is split.
 */
#include "platform/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarquen::platform::base64 {
namespace {

// One known vector: the raw bytes and their encodings in both alphabets. Only the standard form is
// fed to decode, because decode rejects the URL-safe symbols.
struct Vector {
  std::string plain;
  std::string standard;
  std::string url_safe;
};

// RFC 4648 §10, plus bytes whose encodings differ between the two alphabets (62 and 63 as symbols).
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg=="},
    {"fooba", "Zm9vYmE=", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xFB\xFF\xBF", 3), "+/+/", "-_-_"},
    {std::string("\x00\x00\xFE", 3), "AAD+", "AAD-"},
    {std::string("\x00", 1), "AA==", "AA=="},
    {std::string("\xFB\xFF", 2), "+/8=", "-_8="},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(encode(v.plain), v.standard);
    EXPECT_EQ(encode_url_safe(v.plain), v.url_safe);
    const auto decoded = decode(v.standard);
    ASSERT_TRUE(decoded.ok()) << decoded.error_message();
    EXPECT_EQ(*decoded, v.plain);
  }
}

// Dropping 0, 1 or 2 leading bytes gives lengths 256, 255 and 254, whose remainders mod 3 are 1, 0
// and 2. Every padding case is thus round-tripped with every byte value.
TEST(Base64, RoundTripsEveryByteValueAtEveryLengthRemainder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    const auto decoded = decode(encode(bytes));
    ASSERT_TRUE(decoded.ok()) << decoded.error_message();
    EXPECT_EQ(*decoded, bytes);
  }
}

struct Rejected {
  std::string input;
  std::string error;
};

// Symbol errors name the offending byte as a decimal value and its zero-based offset; for "Zm=v"
// the '=' sits at index 2, giving "offset 2". Padding and length errors carry no position.
TEST(Base64, DecodeRejectsNonCanonicalInputSayingWhatAndWhere) {
  const Rejected cases[] = {
      // Missing, short or extra padding.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Z===", "Invalid input length."},
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      // Padding that is not at the end.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      // Leftover bits that encode() would have left zero: "Zh==" and "Zm9=" carry stray low bits.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      // Characters outside the standard alphabet, white space and the URL-safe symbols included.
      {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"-_-_", "Invalid symbol 45, offset 0."},
      {"Zm9"
       "\xC3\xA9",
       "Invalid symbol 195, offset 3."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.input);
    const auto decoded = decode(c.input);
    ASSERT_FALSE(decoded.ok()) << "decoded to " << *decoded;
    EXPECT_EQ(decoded.error_message(), c.error);
  }
}

// Pieces of any length, split anywhere, append exactly what one encode of the whole would give.
TEST(Base64, StreamingEncoderMatchesOneEncodeWhereverTheInputIsSplit) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
  // Lengths 0 to 7 leave 0, 1 or 2 bytes pending at finish(). Pieces of 1000 exceed every length,
  // so the input then arrives in a single write.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 64u, 299u, 300u}) {
    const std::string_view whole(bytes.data(), length);
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 1000u}) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", pieces of " << piece);
      // The prefix checks that the Encoder appends to out rather than replacing its contents.
      std::string out = "prefix:";
      Encoder encoder(out);
      // substr clamps the last piece, so length 7 in pieces of 3 is written as 3, 3 and 1 bytes.
      for (std::size_t at = 0; at < whole.size(); at += piece) encoder.write(whole.substr(at, piece));
      encoder.finish();
      EXPECT_EQ(out, "prefix:" + encode(whole));
      // encoded_length must predict the padded size: 7 bytes make three 4-character groups, 12
      // characters.
      EXPECT_EQ(encoded_length(length), encode(whole).size());
    }
  }
}

}  // namespace
}  // namespace tarquen::platform::base64
