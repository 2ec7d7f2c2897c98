#pragma once
// Descriptors of socket client connections and the one way lines are written to them.
//
// Every connection has one write lock, shared by the connection's own reply writer and by every
// duplicate descriptor handed out for deferred answers (the end of an edit session, a reveal, a
// change wait), so two lines never interleave on the wire. Writes never raise SIGPIPE, never block
// past their time budget (the GTK main thread writes too), and a line that could only be written in
// part shuts the connection down rather than leave a torn line for the client to misread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnwick::sock {

// Budget for answers written by threads other than the connection's own: the main thread, the
// change-wait time-out threads, the file watcher's wake thread.
inline constexpr std::chrono::milliseconds kDeferredWriteBudget{250};
// Budget for the connection thread's own replies; a client that reads nothing for this long is cut.
inline constexpr std::chrono::milliseconds kReplyWriteBudget{30000};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Shared by every writer of one connection.
struct WriteLock {
  std::timed_mutex mu;
};

// Writes `line` whole to `fd` under `lock`, within `budget`. False when the lock could not be had,
// the peer is gone, or the budget ran out; in the last case, if part of the line went out, the
// socket is shut down in both directions.
bool write_line(int fd, WriteLock& lock, std::string_view line, std::chrono::milliseconds budget);

// An owned duplicate of a client connection's descriptor together with the connection's write lock.
class ClientStream {
 public:
  ClientStream() = default;
  ClientStream(UniqueFd fd, std::shared_ptr<WriteLock> lock) : fd_(std::move(fd)), lock_(std::move(lock)) {}

  // A close-on-exec duplicate of `fd` sharing `lock`. Fails with the system's error.
  static Result<ClientStream> duplicate(int fd, std::shared_ptr<WriteLock> lock);

  bool write_line(std::string_view line, std::chrono::milliseconds budget = kDeferredWriteBudget);
  // Shuts the connection down in both directions (the client reads the end of the stream and the
  // connection's own thread ends); failures are ignored.
  void shutdown();
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return bool(fd_); }

 private:
  UniqueFd fd_;
  std::shared_ptr<WriteLock> lock_;
};

// Most client connections served at once. Each holds a thread and a descriptor (more while it
// waits for an edit session, a reveal or a change); the cap keeps that well inside the common
// default of 1,024 descriptors per process, with room for everything else the application opens,
// and far above real use (a few agents, each with one session connection and one call at a time).
// Beyond it the newest connection is refused with a protocol error line and closed.
inline constexpr size_t kMaxConnections = 256;

// Raises this process's soft limit on open descriptors to its hard limit. Returns the soft limit in
// effect afterwards (0 when it cannot be read).
uint64_t raise_descriptor_limit();

// Starts a detached, named thread with a small stack (the bridge runs one per connection and one
// per pending change wait). False when the thread could not be started; `fn` is then not run.
bool spawn_detached(const char* name, std::function<void()> fn, size_t stack_bytes = 256 * 1024);

}  // namespace tarnwick::sock
