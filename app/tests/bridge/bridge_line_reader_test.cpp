/*
 * Drives a line reader the way a socket loop would and compares everything it yields with an
 * expected list. The helper asks for the next status, supplies input only when the reader wants
 * more, and turns the closing status into a marker string, so one vector captures both the lines
 * and how the stream ended. The table covers framing, trimming, encoding and length limits; a
 * second test sends many lines in one buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/line_reader.h"

using tarnwick::socket::LineReader;

namespace {

// Feeds the chunks one by one (then the end of the stream) and lists what comes out: each line as
// itself, the closing statuses as "<bad utf8>", "<too long>" and "<end>".
std::vector<std::string> run(const std::vector<std::string>& chunks, size_t cap = 64) {
  LineReader r(cap);
  std::vector<std::string> out;
  size_t next_chunk = 0;
  for (;;) {
    switch (r.next()) {
      case LineReader::Status::Line:
        out.emplace_back(r.line());
        break;
      case LineReader::Status::NeedMore:
        // Once the chunks run out, finish() must make the reader leave NeedMore, or this loop
        // never ends.
        if (next_chunk < chunks.size()) r.feed(chunks[next_chunk++]);
        else r.finish();
        break;
      case LineReader::Status::End:
        out.push_back("<end>");
        return out;
      case LineReader::Status::BadUtf8:
        out.push_back("<bad utf8>");
        return out;
      case LineReader::Status::TooLong:
        out.push_back("<too long>");
        return out;
    }
  }
}

}  // namespace

TEST(BridgeLineReader, Framing) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V chunks;
    V expected;
  };
  // Expectations use the default cap of 64, which counts a line's bytes without its line feed: 64
  // pass, 65 fail, and 40 + 40 fail before any feed arrives. It bounds a line, not the buffer, so
  // the 233-byte chunk of short lines passes. Blank lines yield nothing.
  const std::vector<Case> cases = {
      {"one line", {"{\"a\":1}\n"}, {"{\"a\":1}", "<end>"}},
      {"split across chunks", {"{\"a\"", ":1}\n{", "}\n"}, {"{\"a\":1}", "{}", "<end>"}},
      {"crlf and blanks trimmed", {"  x \r\n\r\n   \n\ty\n"}, {"x", "y", "<end>"}},
      {"unicode blanks trimmed", {"\xC2\xA0x\xE3\x80\x80\n"}, {"x", "<end>"}},
      {"last line without line feed", {"a\nb"}, {"a", "b", "<end>"}},
      {"empty stream", {}, {"<end>"}},
      {"invalid utf-8 ends it", {"ok\n\xff\nnever\n"}, {"ok", "<bad utf8>"}},
      {"overlong encoding refused", {"\xC0\xAF\n"}, {"<bad utf8>"}},
      {"surrogate refused", {"\xED\xA0\x80\n"}, {"<bad utf8>"}},
      {"utf-8 split across chunks is fine", {"\xC3", "\xA9\n"}, {"\xC3\xA9", "<end>"}},
      {"line at the cap is read", {std::string(64, 'x') + "\n"}, {std::string(64, 'x'), "<end>"}},
      {"line past the cap with its feed", {std::string(65, 'x') + "\n"}, {"<too long>"}},
      {"line past the cap still arriving", {std::string(40, 'x'), std::string(40, 'x')}, {"<too long>"}},
      {"many short lines stay within the cap", {std::string(200, '\n') + "a\n" + std::string(30, 'b') + "\n"},
       {"a", std::string(30, 'b'), "<end>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.chunks), c.expected);
  }
}

// Pipelined lines arriving in one large buffer are all handed out, in order.
TEST(BridgeLineReader, PipelinedLines) {
  std::string all;
  for (int i = 0; i < 5000; ++i) all += "{\"id\":" + std::to_string(i) + "}\n";
  auto out = run({all}, 1 << 20);
  // 5000 lines plus "<end>"; asserted because the index below needs that size.
  ASSERT_EQ(out.size(), 5001u);
  EXPECT_EQ(out[4999], "{\"id\":4999}");
}
