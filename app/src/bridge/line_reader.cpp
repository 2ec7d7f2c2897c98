#include "bridge/line_reader.h"

#include <cstdint>

#include "twick/utf8.h"

#include "terminal/registry.h"

namespace tarnwick::socket {

LineReader::Status LineReader::next() {
  for (;;) {
    // Drop what was handed out once it is a large share of the buffer, so pipelined lines cost
    // linear time.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    size_t nl = buf_.find('\n', scan_);
    std::string_view raw;
    if (nl == std::string::npos) {
      scan_ = buf_.size();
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
    if (!twick::utf8::valid(raw)) return Status::BadUtf8;
    line_ = terminal::trim_unicode_space(raw);
    if (!line_.empty()) return Status::Line;
  }
}

}  // namespace tarnwick::socket
