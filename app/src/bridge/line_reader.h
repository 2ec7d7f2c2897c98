#pragma once
// The socket server's framing of request lines: bytes in, one line at a time out.
//
// A line is everything up to a line feed, or the rest of the stream at its end. A line that is not
// valid UTF-8 ends the connection without a word; a line longer than the cap ends it with a
// protocol error instead of growing memory without bound. Lines are handed out with Unicode white
// space (the line feed and "\r" among it) trimmed from both ends; lines that are then empty are
// skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::socket {

class LineReader {
 public:
  enum class Status {
    Line,        // `line()` holds the next trimmed, non-empty line
    NeedMore,    // feed more bytes (or call `finish` at the end of the stream)
    End,         // the stream ended and everything was handed out
    BadUtf8,     // a line was not valid UTF-8: close quietly
    TooLong,     // a line grew past the cap: answer PROTO_ERROR and close
  };

  explicit LineReader(size_t max_line) : max_line_(max_line) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The stream has ended; what is left is the last line.
  void finish() { finished_ = true; }
  Status next();
  std::string_view line() const { return line_; }

 private:
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;  // first byte of buf_ not handed out yet
  size_t scan_ = 0;   // bytes of buf_ already searched for a line feed
  bool finished_ = false;
  std::string line_;
};


}  // namespace tarnwick::socket
