/*
 * Cuts buffered bytes into trimmed, non-blank UTF-8 lines, one for each call of next(). Bytes
 * before start_ are handed out, and those from start_ to scan_ are known to hold no newline, so a
 * line arriving in pieces is not searched again.
 */
#include "line_reader.h"

#include <cstdint>

#include "terminal/registry.h"

namespace tarnwick::socket {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values beyond Unicode: C0 80 decodes to 0, which
    // needs no second byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

LineReader::Status LineReader::next() {
  for (;;) {
    // Drop what was handed out once it is a large share of the buffer, so pipelined lines cost
    // linear time.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      // Moves no more bytes than it drops. scan_ shifts along to keep pointing at the same byte.
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    size_t nl = buf_.find('\n', scan_);
    std::string_view raw;
    if (nl == std::string::npos) {
      scan_ = buf_.size();
      // The limit counts untrimmed bytes without the newline. start_ stays put, so calling again
      // gives TooLong again.
      if (buf_.size() - start_ > max_line_) return Status::TooLong;
      if (!finished_) return Status::NeedMore;
      if (start_ == buf_.size()) return Status::End;
      raw = std::string_view(buf_).substr(start_);
      start_ = buf_.size();
      scan_ = start_;
    } else {
      if (nl - start_ > max_line_) return Status::TooLong;
      raw = std::string_view(buf_).substr(start_, nl - start_);
      start_ = nl + 1;
      scan_ = start_;
    }
    // start_ has already passed this line, so after BadUtf8 the next call continues with the
    // following one.
    if (!valid_utf8(raw)) return Status::BadUtf8;
    line_ = terminal::trim_unicode_space(raw);
    if (!line_.empty()) return Status::Line;
  }
}

}  // namespace tarnwick::socket
