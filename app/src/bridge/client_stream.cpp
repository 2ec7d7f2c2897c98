/*
 * Owns duplicated connection descriptors, writes whole lines to them within a time budget, and
 * starts the bridge's detached threads. `ClientStream` passes its descriptor and the shared lock
 * to the free `write_line`, which does the sending. A separate helper raises the process's
 * descriptor limit.
 */
#include "bridge/client_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::sock {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool write_line(int fd, WriteLock& lock, std::string_view line, std::chrono::milliseconds budget) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + budget;
  std::unique_lock guard(lock.mu, std::defer_lock);
  // Waiting for the lock spends the same budget as sending: if it takes 200 of 250 ms, about 50 ms
  // remain for the socket.
  if (!guard.try_lock_until(deadline)) return false;
  size_t sent = 0;
  while (sent < line.size()) {
    // `MSG_DONTWAIT` makes just this call non-blocking; setting `O_NONBLOCK` would affect every
    // duplicate of the descriptor. A short send is normal: 60 of 100 bytes taken leaves 40 for the
    // next round.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left > 0) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // Room in the buffer, so send again; an error or hang-up falls through to the failure
        // path.
        if (r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
        if (r < 0 && errno == EINTR) continue;
      }
      // Out of time, or the peer is gone: never leave half a line on the wire.
      if (sent > 0) ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    return false;
  }
  return true;
}

Result<ClientStream> ClientStream::duplicate(int fd, std::shared_ptr<WriteLock> lock) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return CmdError("SOCKET_ERROR").with("detail", OsError::last());
  return ClientStream(UniqueFd(d), std::move(lock));
}

bool ClientStream::write_line(std::string_view line, std::chrono::milliseconds budget) {
  if (!fd_ || !lock_) return false;
  return sock::write_line(fd_.get(), *lock_, line, budget);
}

void ClientStream::shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace tarnwick::sock

namespace tarnwick::sock {

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> fn;
};
void* thread_main(void* arg) {
  // Takes ownership, so the start record is freed when the thread's function returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  start->fn();
  return nullptr;
}
}  // namespace

bool spawn_detached(const char* name, std::function<void()> fn, size_t stack_bytes) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes) ::pthread_attr_setstacksize(&attr, stack_bytes);
  auto* start = new ThreadStart{name, std::move(fn)};
  pthread_t t;
  int rc = ::pthread_create(&t, &attr, thread_main, start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took over the record, so it is still owned here.
    delete start;
    return false;
  }
  return true;
}

uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t target = rl.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
  // The system refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  if (target > OPEN_MAX) target = OPEN_MAX;
#endif
  // Raises only, never lowers: soft 1024 with hard 4096 becomes 4096. If the call fails, `rl`
  // keeps the old limit and that is what gets returned.
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
    rlimit want = rl;
    want.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace tarnwick::sock
