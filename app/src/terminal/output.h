#pragma once
// Output: a terminal session's scroll-back, a fixed ring of the newest 1,048,576 bytes, and its
// one viewer (the byte channel of the panel that attached last). The pump thread of the session
// copies the pseudo-terminal's output into it; attaching answers what the ring holds and installs
// the viewer under the same lock, so every byte reaches an attached panel exactly once, in order.
//
// Back-pressure: when the viewer's page lags behind (its channel reports a backlog), the pump
// waits before its next read, outside the output lock, until the page catches up, the viewer is
// replaced or dropped, or the session ends. The child then blocks on a full terminal as it would
// in any terminal, and memory stays bounded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tarnwick::terminal {

inline constexpr std::size_t kRingCapacity = 1024 * 1024;
inline constexpr std::size_t kReadChunk = 8192;

class Output {
 public:
  explicit Output(std::size_t capacity = kRingCapacity);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The output lock; `attach` and `feed` take it themselves.
  // Installs `viewer` in place of any earlier one and answers the ring's bytes, oldest first.
  std::string attach(std::shared_ptr<shell::ByteChannel> viewer);
  // One chunk of output: into the ring, then to the viewer (dropped when its send fails).
  void feed(std::string_view chunk);
  // Waits while the viewer lags (see above). Called by the pump between reads, never under a lock.
  void wait_for_viewer();
  // The session was ended: its viewer is dropped (a pump waiting on it goes on), and what still
  // comes only fills the ring, unless a viewer attaches again.
  void close();

  std::size_t size() const;
  std::string contents() const;
  bool has_viewer() const;

 private:
  void append_locked(const char* data, std::size_t n);
  std::string copy_locked() const;

  mutable std::mutex mu_;
  std::unique_ptr<char[]> ring_;
  std::size_t capacity_;
  std::size_t start_ = 0;  // index of the oldest byte
  std::size_t len_ = 0;
  std::shared_ptr<shell::ByteChannel> viewer_;
};

// The body of a session's pump thread: reads up to 8192 bytes at a time from `fd` (its own
// descriptor, closed at the end) into `output` until the terminal's output ends (end of file or an
// error such as EIO once every process holding the terminal is gone; EINTR is retried).
void pump(int fd, std::shared_ptr<Output> output);

}  // namespace tarnwick::terminal
