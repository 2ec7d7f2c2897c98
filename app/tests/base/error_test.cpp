/*
 * Checks how an error code and its named values turn into JSON, into debug text and into readable
 * messages. Values of different kinds are turned into text as they are attached, and bytes that
 * are not valid UTF-8 are replaced so that the result can be written as JSON.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using tarnwick::CmdError;

TEST(CmdError, EmptyParamsAreStillWritten) {
  EXPECT_EQ(CmdError("READ_FAILED").to_json().dump(), R"({"code":"READ_FAILED","params":{}})");
}

// Setting path twice keeps the second value, and detail comes out first although path was added
// first. The number 1 is written as the text "1".
TEST(CmdError, LaterValueReplacesAndKeysComeOutInByteOrder) {
  auto e = CmdError("READ_FAILED").with("path", "/a").with("detail", "boom").with("path", "/b");
  EXPECT_EQ(e.to_json().dump(), R"({"code":"READ_FAILED","params":{"detail":"boom","path":"/b"}})");
  // Upper-case letters sort before lower-case ones, as bytes do.
  auto f = CmdError("X").with("id", 1u).with("Z", "z").with("a", "a");
  EXPECT_EQ(f.to_json().dump(), R"({"code":"X","params":{"Z":"z","a":"a","id":"1"}})");
}

TEST(CmdError, RendersEachKindOfValue) {
  struct Case {
    CmdError error;
    std::string expected;
  };
  const Case cases[] = {
      {CmdError("E").with("v", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {CmdError("E").with("v", std::filesystem::path("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b"},
      {CmdError("E").with("v", tarnwick::OsError::from_errno(ENOENT)), "No such file or directory (os error 2)"},
      {CmdError("E").with("v", tarnwick::OsError{0, "custom failure"}), "custom failure"},
      {CmdError("E").with("v", std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)"},
      {CmdError("E").with("v", tarnwick::JsonError{"expected value", 3, 7}), "expected value at line 3 column 7"},
      {CmdError("E").with("v", tarnwick::JsonError{"invalid type", 0, 0}), "invalid type"},
  };
  for (const auto& c : cases) EXPECT_EQ(*c.error.param("v"), c.expected);
}

TEST(CmdError, JsonErrorFromParserCarriesLineAndColumn) {
  const std::string text = "{\n  \"a\": x\n}";
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
    FAIL() << "parse should fail";
  } catch (const nlohmann::json::exception& ex) {
    // The text is passed along so that the place can be given as line and column, both counted
    // from 1. The stray x follows two blanks, the quoted a, a colon and a blank on the second
    // line, which makes it column 8.
    auto e = tarnwick::JsonError::from(ex, text);
    EXPECT_EQ(e.line, 2u);
    EXPECT_EQ(e.column, 8u);
    EXPECT_EQ(e.message.find("[json.exception"), std::string::npos);
  }
}

TEST(CmdError, DebugFormEscapesQuotesAndBackslashes) {
  EXPECT_EQ(CmdError("NAME_EXISTS").debug(), R"(CmdError { code: "NAME_EXISTS", params: {} })");
  // The debug form puts a backslash before the quote and doubles the backslash, so a"b\c becomes
  // a\"b\\c.
  auto e = CmdError("READ_FAILED").with("path", R"(a"b\c)").with("detail", "x");
  EXPECT_EQ(e.debug(), R"(CmdError { code: "READ_FAILED", params: {"detail": "x", "path": "a\"b\\c"} })");
}

// A cut-off but otherwise valid start counts as one sequence and gives one replacement. In the
// surrogate case the second byte is not allowed after the first, so each of the three bytes is
// replaced by itself.
TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},             // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not valid UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tarnwick::lossy_utf8(in), out) << in;
}
