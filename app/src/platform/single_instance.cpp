/*
 * Decides by a file lock whether this launch carries on or passes its arguments to the process
 * already running. single_instance fills the options and calls claim_instance; the lock holder
 * binds the socket and leaves listen_loop on a detached thread, while a later launch sends its
 * encoded folder and arguments and waits for "ok". Both ends read until end of file, so each must
 * finish its sending direction before the other can go on. Where locking, listening or reaching
 * the other process fails, the launch carries on as Primary.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/app.h"
#include "base/log.h"
#include "core/task_pool.h"
#include "twick/socket_path.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwick_lib::single_instance";
// A larger hand-over gets no "ok", so its sender retries and in the end starts on its own.
constexpr std::size_t kMaxHandOver = 1 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Gives up the descriptor without closing it, so a lock or socket behind it stays in force.
  int release() { return std::exchange(fd, -1); }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and repeats.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, std::size_t(n));
    if (out.size() > limit) return std::nullopt;
  }
}

void listen_loop(int listen_fd, HandOver on_second_launch) {
  name_this_thread("instance-listen");
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log::error(kTarget, "single instance: accept failed: {}", std::strerror(errno));
      return;
    }
    Fd conn(c);
    // Only a process of this same user may hand over.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
    // Connections are served one at a time, so a silent peer would otherwise hold up every later
    // launch. A read that waits 5 s fails, and the hand-over is dropped.
    struct timeval tv {5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto data = read_all(c, kMaxHandOver);
    std::vector<std::string> args;
    std::string cwd;
    if (!data || !decode_hand_over(*data, args, cwd)) {
      log::warn(kTarget, "single instance: ignored an unreadable hand-over");
      continue;
    }
    // Answered before the callback runs, so the sender need not wait for its work. Closing the
    // connection then gives the sender's read_all its end of file.
    write_all(c, "ok");
    conn.reset();
    on_second_launch(std::move(args), std::move(cwd));
  }
}

}  // namespace

std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

bool decode_hand_over(const std::string& data, std::vector<std::string>& args, std::string& cwd) {
  if (data.empty() || data.back() != '\0') return false;
  std::vector<std::string> fields;
  std::size_t pos = 0;
  // For "/tmp", NUL, "a.md", NUL (10 bytes) the ends are found at 4 and 9, giving cwd "/tmp" and
  // one argument. The final NUL checked above guarantees that each find succeeds.
  while (pos < data.size()) {
    auto end = data.find('\0', pos);
    fields.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.empty()) return false;
  cwd = fields.front();
  args.assign(fields.begin() + 1, fields.end());
  return true;
}

InstanceRole claim_instance(const InstanceOptions& options, const std::vector<std::string>& args,
                            const std::string& cwd, HandOver on_second_launch) {
  // Often the first thing to make the support folder, which holds the settings and the sockets:
  // it is made (or tightened to) 0700. A failure shows up as the lock's below.
  (void)twick::make_private_dir(options.dir);
  const fs::path lock_path = options.dir / "instance.lock";
  const std::string sock_path = (options.dir / "instance.sock").native();
  auto addr = twick::socket_address(sock_path);
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0 || !addr) {
    log::warn(kTarget, "single instance unavailable in {}; starting without it", options.dir.native());
    return InstanceRole::Primary;
  }

  bool locked = ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0;
  if (!locked && options.wait_for_lock) {
    // A restart: the previous process releases the lock when it ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.wait_ms);
    // flock has no timed wait, so it is tried every 25 ms. If the time runs out, the launch goes
    // on to the hand-over.
    while (!locked && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      locked = ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0;
    }
  }

  if (!locked) {
    const std::string payload = encode_hand_over(args, cwd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.connect_retry_ms);
    // The holder takes the lock before it binds its socket, so an early connect can fail and is
    // worth repeating. One attempt is made even with a retry time of 0.
    do {
      Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (s.fd >= 0 && ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) == 0) {
        if (write_all(s.fd, payload) && ::shutdown(s.fd, SHUT_WR) == 0) {
          struct timeval tv {10, 0};
          ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          auto ack = read_all(s.fd, 16);
          if (ack && *ack == "ok") return InstanceRole::HandedOver;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    log::warn(kTarget, "the running instance could not be reached; starting on its own");
    return InstanceRole::Primary;
  }

  // The running instance: listen for later launches. The lock stays held until the process ends.
  ::unlink(sock_path.c_str());
  // bind refuses a path that already exists, hence the unlink before it. Only the lock's holder
  // gets this far.
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0 ||
      ::listen(listener.fd, 16) != 0) {
    log::warn(kTarget, "single instance: cannot listen on {}: {}", sock_path, std::strerror(errno));
    lock.release();
    return InstanceRole::Primary;
  }
  ::chmod(sock_path.c_str(), 0600);
  lock.release();  // held for the life of the process
  int lfd = listener.release();
  std::thread(listen_loop, lfd, std::move(on_second_launch)).detach();
  return InstanceRole::Primary;
}

bool single_instance(const std::vector<std::string>& args, const std::string& cwd, HandOver on_second_launch) {
  auto dir = support_dir();
  if (!dir) return true;
  InstanceOptions options;
  options.dir = *dir;
  // The value is compared before unsetenv, as the pointer may not outlive it. Removing the
  // variable keeps child programs from inheriting the wait.
  const char* wait = std::getenv("TW_RELAUNCH_WAIT");
  options.wait_for_lock = wait && std::string_view(wait) == "1";
  ::unsetenv("TW_RELAUNCH_WAIT");
  return claim_instance(options, args, cwd, std::move(on_second_launch)) == InstanceRole::Primary;
}

}  // namespace tarnwick::platform
