#include "terminal/output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick::terminal {

Output::Output(std::size_t capacity) : ring_(new char[capacity]), capacity_(capacity) {}

void Output::append_locked(const char* data, std::size_t n) {
  if (capacity_ == 0) return;
  if (n >= capacity_) {
    std::memcpy(ring_.get(), data + (n - capacity_), capacity_);
    start_ = 0;
    len_ = capacity_;
    return;
  }
  // Drop the oldest bytes that no longer fit, then copy in at most two pieces.
  std::size_t overflow = len_ + n > capacity_ ? len_ + n - capacity_ : 0;
  start_ = (start_ + overflow) % capacity_;
  len_ -= overflow;
  std::size_t end = (start_ + len_) % capacity_;
  std::size_t first = std::min(n, capacity_ - end);
  std::memcpy(ring_.get() + end, data, first);
  if (first < n) std::memcpy(ring_.get(), data + first, n - first);
  len_ += n;
}

std::string Output::copy_locked() const {
  std::string out(len_, '\0');
  std::size_t first = std::min(len_, capacity_ - start_);
  std::memcpy(out.data(), ring_.get() + start_, first);
  if (first < len_) std::memcpy(out.data() + first, ring_.get(), len_ - first);
  return out;
}

std::string Output::attach(std::shared_ptr<shell::ByteChannel> viewer) {
  std::shared_ptr<shell::ByteChannel> old;
  std::string copy;
  {
    std::lock_guard lock(mu_);
    old = std::move(viewer_);
    viewer_ = std::move(viewer);
    copy = copy_locked();
  }
  // A pump waiting on the old viewer's backlog looks again.
  if (old) old->wake();
  return copy;
}

void Output::feed(std::string_view chunk) {
  std::shared_ptr<shell::ByteChannel> dropped;
  {
    std::lock_guard lock(mu_);
    append_locked(chunk.data(), chunk.size());
    // `send` only queues: no viewer blocks under the output lock.
    if (viewer_ && !viewer_->send(chunk)) dropped = std::move(viewer_);
  }
}

void Output::wait_for_viewer() {
  for (;;) {
    std::shared_ptr<shell::ByteChannel> v;
    {
      std::lock_guard lock(mu_);
      v = viewer_;
    }
    if (!v || !v->lagging()) return;
    // Bounded slices, so a replaced viewer or an ended session is seen without a wake-up too.
    v->wait_caught_up(std::chrono::milliseconds(50));
  }
}

void Output::close() {
  std::shared_ptr<shell::ByteChannel> v;
  {
    std::lock_guard lock(mu_);
    v = std::move(viewer_);
  }
  if (v) v->wake();
}

std::size_t Output::size() const {
  std::lock_guard lock(mu_);
  return len_;
}

std::string Output::contents() const {
  std::lock_guard lock(mu_);
  return copy_locked();
}

bool Output::has_viewer() const {
  std::lock_guard lock(mu_);
  return viewer_ != nullptr;
}

void pump(int fd, std::shared_ptr<Output> output) {
  char buf[kReadChunk];
  for (;;) {
    output->wait_for_viewer();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The controlling side is non-blocking (the input writer shares it): wait for output.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    if (n <= 0) break;
    output->feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace tarnwick::terminal
