#pragma once
// InputWriter: the bytes the user types into a session, written to the pseudo-terminal by a thread
// of the session's own, so that a process that does not read its input never blocks the caller
// (the main thread). The queue is bounded; a write that does not fit, or any write after one that
// failed, is refused with its reason.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::terminal {

inline constexpr std::size_t kInputQueueCap = 1024 * 1024;

class InputWriter {
 public:
  // Starts the writer thread on `fd` (a non-blocking descriptor of the terminal's controlling side
  // that the writer owns and closes when it ends). Nothing when the thread or its wake-up pipe
  // cannot be made (`fd` is then closed).
  static std::shared_ptr<InputWriter> start(int fd, std::size_t cap = kInputQueueCap);
  ~InputWriter();

  // Queues `data` whole; the reason when it cannot be.
  std::optional<std::string> write(std::string_view data);
  // Ends the thread (what is still queued is dropped with the session).
  void stop();

  struct State;

 private:
  explicit InputWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tarnwick::terminal
