#include "twick/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidRefusesEveryIllFormedShape) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBB\xBF", true},            // U+FEFF is a valid character
      {"\xC0\xAF", false},               // overlong "/"
      {"\xE0\x80\xAF", false},           // overlong three-byte form
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"abcdefgh\xE2\x82", false},       // truncated after the ASCII fast path
      {"\x80", false},                   // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(twick::utf8::valid(text), ok) << testing::PrintToString(text);
}

TEST(Utf8, DecodeStepsByCodePointAndReplacesBadBytes) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  std::size_t len = 0;
  EXPECT_EQ(twick::utf8::decode_at(s, 0, len), U'a');
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(twick::utf8::decode_at(s, 1, len), U'\u00E9');
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(twick::utf8::decode_at(s, 3, len), U'\u20AC');
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(twick::utf8::decode_at(s, 6, len), U'\U0001F600');
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(twick::utf8::decode_at(s, 10, len), U'\uFFFD');
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(twick::utf8::decode_before(s, 10, len), U'\U0001F600');
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(twick::utf8::decode_before(s, 3, len), U'\u00E9');
  EXPECT_EQ(len, 2u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t", "a b"},
      {"\xC2\xA0" "x" "\xC2\x85", "x"},          // U+00A0 and U+0085 are white space
      {"\xE3\x80\x80" "y" "\xE2\x80\xAF", "y"},  // U+3000 and U+202F
      {"\xEF\xBB\xBF" "z", "\xEF\xBB\xBF" "z"},  // U+FEFF is not white space
      {"\xE2\x80\x8B" "w", "\xE2\x80\x8B" "w"},  // nor is U+200B
      {" \xFF ", "\xFF"},                        // a bad byte is kept, never taken for space
      {"\xE2\x80\x82\n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(twick::utf8::trim_white_space(in), out) << testing::PrintToString(in);
  EXPECT_TRUE(twick::utf8::is_blank(" \t\xE2\x80\xA8"));
  EXPECT_FALSE(twick::utf8::is_blank(" . "));
}

}  // namespace
