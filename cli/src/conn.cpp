/*
 * Carries messages between twick and the application over a Unix stream socket, one per line, and
 * starts the application when nothing answers. After connect_or_launch, a caller sends with `send`
 * and reads through a Reader. The Reader holds bytes that arrived beyond the current line, so one
 * Reader must serve a connection throughout. read_response and read_event draw on the same stream
 * and drop what they do not match, so the order in which they are called matters.
 */
#include "conn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "json_text.h"
#include "twick/socket_path.h"

extern char** environ;

namespace twick::conn {

using json = nlohmann::json;

namespace {

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

RunErr from_failure(const Failure& f) { return RunErr(f.code, f.message); }

}  // namespace

Res<std::string> socket_path() {
  // twick takes its home folder from HOME and from nothing else: without it there is no socket,
  // even when XDG_CONFIG_HOME alone would name a folder.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return RunErr("NO_HOME", "HOME is not set");
  auto p = twick::socket_path(std::string_view(home));
  if (!p.ok()) return from_failure(p.failure());
  return p.value();
}

Res<Fd> connect_to(const std::string& path) {
  auto addr = socket_address(path);
  if (!addr.ok()) return from_failure(addr.failure());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return RunErr::from_errno("SOCKET_ERROR", errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value().addr), addr.value().len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return RunErr::from_errno("SOCKET_ERROR", errno);
  return fd;
}

// Takes the program beside twick's own file: "/opt/t/twick" gives "/opt/t/tarnwick". readlink adds
// no NUL, hence the explicit length. An empty result makes spawn_detached return ENOENT.
std::string app_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  auto slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + "tarnwick";
}

namespace {

// What the launcher's helper process reports through the status pipe when it fails.
struct SpawnReport {
  int stage;  // 1: could not detach (setsid/fork), 2: could not execute the program
  int err;
};

// _exit skips the exit handlers and stdio buffers copied by fork, which would otherwise run or be
// flushed a second time.
[[noreturn]] void report_and_exit(int fd, int stage, int err) {
  SpawnReport rep{stage, err};
  ssize_t ignored = ::write(fd, &rep, sizeof rep);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

// Returns 0 once the program has been executed, a positive errno when it could not be executed,
// and a negative one when the pipe, fork or setsid failed. The pipe carries the result: a
// successful exec closes its write end unwritten, a failure writes a SpawnReport first.
int spawn_detached(const std::string& exe) {
  if (exe.empty()) return ENOENT;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -errno;
  Fd rd(pipefd[0]), wr(pipefd[1]);
  // Everything the children need is prepared before fork: only async-signal-safe calls follow.
  const char* path = exe.c_str();
  char* const argv[] = {const_cast<char*>(path), nullptr};
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int report_fd = wr.get();

  pid_t middle = ::fork();
  if (middle < 0) return -errno;
  if (middle == 0) {
    // A new session and process group, so the application shares neither twick's controlling
    // terminal nor its signals; a second fork makes it no session leader and leaves no zombie.
    if (::setsid() < 0) report_and_exit(report_fd, 1, errno);
    pid_t child = ::fork();
    if (child < 0) report_and_exit(report_fd, 1, errno);
    // Leaves without a report, so the parent's waitpid returns early; whether the exec worked is
    // known from the pipe alone.
    if (child > 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(report_fd, 2, errno);
    // Never the caller's streams: under `twick mcp` standard output is the JSON-RPC channel.
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // If twick was started with a standard stream closed, null_fd may itself be 0, 1 or 2 and has
    // to stay open.
    if (null_fd > 2) ::close(null_fd);
    // No other descriptor survives the exec (the report pipe closes on a successful exec).
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
    {
      for (long fd = 3; fd < open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    // A blocked signal mask and ignored signals survive an exec, so both are reset for the
    // application.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::execve(path, argv, environ);
    report_and_exit(report_fd, 2, errno);
  }
  // While the parent holds its own write end, the read below would never see the end of the pipe.
  wr.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  SpawnReport rep{};
  ssize_t n;
  do {
    n = ::read(rd.get(), &rep, sizeof rep);
  } while (n < 0 && errno == EINTR);
  // A missing program (ENOENT, 2) gives 2; a failed fork (EAGAIN, 11) gives -11. End of file
  // without a report means the exec succeeded.
  if (n == static_cast<ssize_t>(sizeof rep)) return rep.stage == 2 ? rep.err : -rep.err;
  return 0;
}

// Runs the application's program again while an instance is already serving. The result is
// ignored, as the callers have sent their request over the socket by then.
void perform_activation() { spawn_detached(app_executable()); }

Res<Connection> connect_or_launch() {
  auto path = socket_path();
  if (!path.ok()) return path.error();
  if (auto fd = connect_to(path.value()); fd.ok()) return Connection{std::move(fd.value()), false};
  struct stat st;
  // Looked up before the launch, because the new instance may create the file itself. It decides
  // between STALE_SOCKET and TIMEOUT if nothing answers.
  const bool file_existed = ::lstat(path.value().c_str(), &st) == 0;
  write_err(std::string("twick: launching ") + kAppName + "\u2026\n");
  int rc = spawn_detached(app_executable());
  if (rc < 0) return RunErr::from_errno("LAUNCH_FAILED", -rc);
  if (rc > 0)
    return RunErr("LAUNCH_FAILED", std::string("`open -a ") + kAppName + "` failed \u2014 is the app installed?");
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (auto fd = connect_to(path.value()); fd.ok()) return Connection{std::move(fd.value()), true};
    // Tested after an attempt, so even a late wake-up gets one more try before giving up.
    if (clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (file_existed)
    return RunErr("STALE_SOCKET", std::string("an ") + kAppName +
                                      " instance seems to be running but is not serving its socket (a stale/wedged "
                                      "instance). Quit it (Cmd+Q, or `pkill -f " +
                                      kAppName + "`) and retry. Stale socket: " + path.value());
  return RunErr("TIMEOUT", "app did not become ready within 10s");
}

Res<Fd> dup_fd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return RunErr::from_errno("SOCKET_ERROR", errno);
  return Fd(d);
}

// Returns a line with its line break, or at the end of the stream whatever is left, possibly
// nothing. With 30 bytes buffered and the break at index 9, 10 are returned and 20 stay for the
// next call.
Res<std::string> Reader::read_line() {
  std::string line;
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        size_t n = static_cast<const char*>(nl) - start + 1;
        line.append(start, n);
        pos_ += n;
        return line;
      }
      line.append(start, len_ - pos_);
      pos_ = len_ = 0;
    }
    ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RunErr::from_errno("SOCKET_ERROR", errno);
    }
    if (n == 0) return line;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
}

Status send(int fd, const Request& req) {
  auto line = write_request(req);
  if (!line.ok()) return RunErr("PROTO_ERROR", line.error());
  const std::string& text = line.value();
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RunErr::from_errno("SOCKET_ERROR", errno);
    }
    off += static_cast<size_t>(n);
  }
  return ok_done();
}

Res<ServerMsg> next_msg(Reader& r) {
  auto line = r.read_line();
  if (!line.ok()) return line.error();
  // A blank line still holds its line break, so an empty string can only mean the end of the
  // stream.
  if (line.value().empty()) return RunErr("CHANNEL_CLOSED", "connection closed by app");
  if (!valid_utf8(line.value())) return RunErr("SOCKET_ERROR", "stream did not contain valid UTF-8");
  auto msg = read_server_msg(line.value());
  if (!msg.ok()) return RunErr("PROTO_ERROR", msg.error());
  return std::move(msg.value());
}

Res<Reply> read_response(Reader& r, uint64_t id) {
  for (;;) {
    auto msg = next_msg(r);
    if (!msg.ok()) return msg.error();
    const auto* resp = std::get_if<Response>(&msg.value());
    // Events and replies to other requests are dropped, not kept for later, and there is no time
    // limit.
    if (!resp || resp->id != id) continue;
    Reply reply;
    reply.ok = resp->ok;
    if (resp->ok) {
      if (resp->data && !resp->data->is_null()) reply.value = json(*resp->data);
    } else if (resp->error) {
      json params = json::object();
      for (const auto& [k, v] : resp->error->params) params[k] = v;
      reply.value = json{{"code", resp->error->code}, {"params", std::move(params)}};
    }
    return reply;
  }
}

Res<Outcome> read_event(Reader& r) {
  for (;;) {
    auto msg = next_msg(r);
    if (!msg.ok()) return msg.error();
    const auto* ev = std::get_if<Event>(&msg.value());
    if (!ev || ev->id != 1) continue;
    // Exit status 0 tells the caller the edit was finished and saved; only an explicit "done"
    // says so.
    if (!ev->outcome) return RunErr("PROTO_ERROR", "the edit session ended without an outcome");
    return *ev->outcome;
  }
}

}  // namespace twick::conn
