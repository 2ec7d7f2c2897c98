/*
 * Feeds queued input to a descriptor from a detached thread. `write` only appends a chunk under
 * the lock; `run` takes chunks in order and writes them with the lock released, so callers never
 * wait on the descriptor. `stop` sets a flag, then wakes the thread from either of its two waits:
 * the condition variable or the poll.
 */
#include "terminal/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/task_pool.h"

namespace tarnwick::terminal {

struct InputWriter::State {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::size_t cap = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  // Bytes accepted but not finished, including the chunk being written, which has already left
  // `queue`.
  std::size_t queued = 0;
  std::optional<std::string> error;
  bool stopped = false;

  void run() {
    name_this_thread("term-writer");
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopped || !queue.empty(); });
        if (stopped) break;
        chunk = std::move(queue.front());
        queue.pop_front();
      }
      std::size_t off = 0;
      std::optional<std::string> failed;
      while (off < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n > 0) {
          off += std::size_t(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          failed = std::strerror(errno);
          break;
        }
        // The terminal's input is full: wait for room or for the stop.
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno != EINTR) {
          failed = std::strerror(errno);
          break;
        }
        // `stop` sets `stopped` before it writes the wake byte, so the check below ends the loop
        // and the rest of the chunk is dropped.
        if (p[1].revents) break;
        if (p[0].revents & (POLLERR | POLLNVAL)) {
          failed = "the terminal no longer takes input";
          break;
        }
      }
      std::lock_guard lock(mu);
      queued -= chunk.size();
      // The first error sticks: later writes are refused with it, and the thread idles,
      // descriptors still open, until `stop`.
      if (failed && !error) error = *failed;
      if (failed) {
        queue.clear();
        queued = 0;
      }
      if (stopped) break;
    }
    ::close(fd);
    ::close(wake[0]);
    ::close(wake[1]);
  }
};

std::shared_ptr<InputWriter> InputWriter::start(int fd, std::size_t cap) {
  auto s = std::make_shared<State>();
  s->fd = fd;
  s->cap = cap;
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  try {
    // The thread holds its own reference to the state, which therefore outlives the InputWriter
    // until `run` returns.
    std::thread([s] { s->run(); }).detach();
  } catch (...) {
    ::close(fd);
    ::close(s->wake[0]);
    ::close(s->wake[1]);
    return nullptr;
  }
  return std::shared_ptr<InputWriter>(new InputWriter(std::move(s)));
}

InputWriter::~InputWriter() { stop(); }

std::optional<std::string> InputWriter::write(std::string_view data) {
  std::lock_guard lock(s_->mu);
  if (s_->error) return s_->error;
  if (s_->stopped) return std::string("the session's input is closed");
  if (data.empty()) return std::nullopt;
  // With a cap of 10 and 8 queued, 2 bytes fit and 3 are refused whole.
  if (s_->queued + data.size() > s_->cap)
    return "the session's input queue is full (" + std::to_string(s_->queued) + " bytes not yet taken)";
  s_->queue.emplace_back(data);
  s_->queued += data.size();
  s_->cv.notify_one();
  return std::nullopt;
}

void InputWriter::stop() {
  std::lock_guard lock(s_->mu);
  // A second call must not reach the pipe, which the thread may have closed by then.
  if (s_->stopped) return;
  s_->stopped = true;
  s_->queue.clear();
  s_->cv.notify_one();
  char c = 1;
  (void)!::write(s_->wake[1], &c, 1);
}

}  // namespace tarnwick::terminal
