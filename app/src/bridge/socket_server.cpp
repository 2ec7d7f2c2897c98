// The socket server's frame: binding, the accept thread, one thread per connection reading request
// lines and writing replies, and the release of what a closed connection owned.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "bridge/agent_binding.h"
#include "bridge/change_wait.h"
#include "bridge/line_reader.h"
#include "base/log.h"
#include "bridge/socket.h"
#include "twick/socket_path.h"

namespace tarnwick::socket {

namespace {

constexpr const char* kTarget = "tarnwick_lib::socket";
constexpr int kBindTries = 3;
constexpr auto kBindPause = std::chrono::milliseconds(80);

std::mutex SERVE_LOCK;
std::atomic<bool> SERVER_UP{false};

std::string os_text(int e) { return render(OsError::from_errno(e)); }

// True when something accepts connections at `path` (a live server).
bool socket_answers(const twick::SocketAddress& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) == 0;
  ::close(fd);
  return live;
}

// Makes room for the bind: a socket nobody answers (left by an earlier process) is removed; a live
// server's socket and anything that is not a socket stay. Returns 0 or the error that keeps the
// path occupied.
int clear_stale(const std::string& path, const twick::SocketAddress& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISSOCK(st.st_mode)) return EEXIST;
  if (socket_answers(addr)) return EADDRINUSE;
  ::unlink(path.c_str());
  return 0;
}

// One try: a listening socket at `path` (mode 0600), or the error.
int bind_once(const std::string& path, const twick::SocketAddress& addr, int& out_fd) {
  if (int e = clear_stale(path, addr)) return e;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  out_fd = fd;
  return 0;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Connections being served (each has its thread); at most sock::kMaxConnections.
std::atomic<size_t> LIVE_CONNECTIONS{0};

// Lets a repeated log line through at most once per interval and counts the ones held back, so a
// burst of failures (a full descriptor table fails every try) makes one line, not thousands.
class LogThrottle {
 public:
  // True when the line may be written now; `held_back` is then how many were not written since.
  bool due(size_t& held_back) {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < std::chrono::seconds(10)) {
      ++held_back_;
      return false;
    }
    written_ = true;
    last_ = now;
    held_back = std::exchange(held_back_, 0);
    return true;
  }

 private:
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
  size_t held_back_ = 0;
};

std::string held_back_note(size_t n) {
  return n == 0 ? std::string() : " (" + std::to_string(n) + " more since the last report)";
}

// Answers a connection that will not be served with one PROTO_ERROR line (id 0) and closes it.
// Never blocks the accept thread: the line goes into the new connection's empty send buffer.
void refuse(int fd, const std::string& detail) {
  const std::string line = twick::write_server_msg(error_reply(0, "PROTO_ERROR", detail));
  (void)!::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // What the client already sent is read away first: closing with unread data would reset the
  // connection, and the client could lose the refusal.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// A descriptor held in reserve for a full descriptor table: accept then fails before it takes the
// waiting connection off the queue, so the connection would wait, unanswered, and every try would
// fail again at once. Freeing the reserve lets the accept thread take it and refuse it.
int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// `reserve` is opened before the thread starts: a thread that gets to run late would otherwise
// find the table already full and have no descriptor to refuse with.
void accept_loop(App* app, int listen_fd, int reserve) {
  // The listening socket does not block: the loop waits in poll, so that a connection is only
  // taken when one is there (a full table fails accept even with none waiting).
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  LogThrottle accept_failures, cap_refusals;
  auto backoff = std::chrono::milliseconds(0);
  auto pause = [&backoff] {
    backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(backoff);
  };
  for (;;) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOMEM) break;
      pause();
      continue;
    }
    if (p.revents & POLLNVAL) break;  // the listening socket is gone
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK) continue;
      if (e == EBADF || e == EINVAL || e == ENOTSOCK) break;  // the listening socket is unusable
      if (size_t held = 0; accept_failures.due(held))
        log::warn(kTarget, "socket accept failed: {}{}", os_text(e), held_back_note(held));
      if ((e == EMFILE || e == ENFILE) && reserve >= 0) {
        ::close(reserve);
        int taken = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) refuse(taken, "the server is out of file descriptors; try again later");
        reserve = open_reserve();
        if (taken >= 0 && reserve >= 0) {
          backoff = std::chrono::milliseconds(0);
          continue;
        }
      }
      // Nothing could be taken (out of memory, or the reserve is gone): wait before trying again
      // instead of spinning, and take the reserve back when a descriptor is free again.
      pause();
      if (reserve < 0) reserve = open_reserve();
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!same_user(fd)) {
      log::warn(kTarget, "socket connection refused: peer is not this user");
      ::close(fd);
      continue;
    }
    if (LIVE_CONNECTIONS.load() >= sock::kMaxConnections) {
      if (size_t held = 0; cap_refusals.due(held))
        log::warn(kTarget, "socket connection refused: {} connections open{}", sock::kMaxConnections,
                  held_back_note(held));
      refuse(fd, "too many connections (" + std::to_string(sock::kMaxConnections) + " open); try again later");
      continue;
    }
    LIVE_CONNECTIONS.fetch_add(1);
    if (!sock::spawn_detached("tw-sock-conn", [app, fd] {
          handle_conn(*app, fd);
          LIVE_CONNECTIONS.fetch_sub(1);
        }, 0)) {
      LIVE_CONNECTIONS.fetch_sub(1);
      log::warn(kTarget, "socket connection dropped: no thread for it");
      refuse(fd, "the server cannot start a thread for this connection; try again later");
      pause();
    }
  }
  if (reserve >= 0) ::close(reserve);
  ::close(listen_fd);
  SERVER_UP.store(false);
}

void cleanup(App& app, Connection& conn) {
  if (conn.session)
    if (auto b = app.states().try_get<AgentBinding>()) b->detach(*conn.session);
  if (!conn.wait_ids.empty())
    if (auto waits = app.states().try_get<WaitSessions>()) {
      std::lock_guard lock(waits->mu);
      for (uint64_t id : conn.wait_ids) {
        auto it = waits->map.find(id);
        if (it == waits->map.end()) continue;
        waits->map.erase(it);
        app.emit("tw:session-detached", shell::Json(id));
      }
    }
  if (!conn.reveal_ids.empty())
    if (auto reveals = app.states().try_get<RevealSessions>()) {
      std::lock_guard lock(reveals->mu);
      for (uint64_t id : conn.reveal_ids) reveals->map.erase(id);
    }
  if (auto reg = app.states().try_get<ChangeWaitRegistry>())
    for (uint64_t id : conn.change_wait_ids) reg->disconnect(id);
}

}  // namespace

bool serving() { return SERVER_UP.load(); }

twick::ServerMsg error_reply(uint64_t id, std::string code, std::string detail) {
  return twick::Response::failure(id, twick::ErrorBody::with_detail(std::move(code), std::move(detail)));
}

twick::ServerMsg cmd_error_reply(uint64_t id, const CmdError& error) {
  return twick::Response::failure(id, twick::ErrorBody{error.code(), error.params()});
}

twick::ServerMsg post_message_reply(uint64_t id, bool delivered) {
  shell::Json data = shell::Json::object();
  data["ok"] = true;
  data["delivered"] = delivered;
  return twick::Response::success(id, data);
}

twick::ServerMsg degraded_context_reply(App& app, uint64_t id) {
  twick::StatusData copy;
  if (auto snap = app.states().try_get<SnapshotState>()) {
    std::lock_guard lock(snap->mu);
    copy = snap->status;
  }
  return twick::Response::success(id, twick::ContextData::degraded_from(copy).to_json());
}

bool ensure_serving_with(const std::string& path, App& app) {
  std::lock_guard lock(SERVE_LOCK);
  if (SERVER_UP.load()) return false;
  auto addr = twick::socket_address(path);
  if (!addr) {
    log::error(kTarget, "socket server not started: {}", addr.error());
    return false;
  }
  (void)twick::make_private_dir(std::filesystem::path(path).parent_path());  // errors show up as a bind failure
  int fd = -1, err = 0;
  for (int i = 0; i < kBindTries; ++i) {
    err = bind_once(path, *addr, fd);
    if (err == 0) break;
    if (i + 1 < kBindTries) std::this_thread::sleep_for(kBindPause);
  }
  if (err != 0) {
    log::error(kTarget, "socket bind failed at {} after {} tries: {}", path, kBindTries, os_text(err));
    return false;
  }
  SERVER_UP.store(true);
  log::info(kTarget, "twick socket listening at {}", path);
  App* a = &app;
  const int reserve = open_reserve();
  if (!sock::spawn_detached("tw-sock-accept", [a, fd, reserve] { accept_loop(a, fd, reserve); }, 0)) {
    log::error(kTarget, "socket accept thread could not be started");
    if (reserve >= 0) ::close(reserve);
    ::close(fd);
    SERVER_UP.store(false);
    return false;
  }
  return true;
}

void start(App& app) {
  auto path = twick::socket_path();
  if (!path) {
    if (path.code() == "NO_HOME") log::error(kTarget, "socket server not started: HOME unset");
    else log::error(kTarget, "socket server not started: {}", path.error());
    return;
  }
  ensure_serving_with(*path, app);
}

void ensure_serving(App& app) {
  auto path = twick::socket_path();
  if (!path) return;
  if (ensure_serving_with(*path, app))
    log::warn(kTarget, "socket server was not serving; re-established at {}", *path);
}

void handle_conn(App& app, int fd) {
  Connection conn;
  conn.fd = fd;
  conn.lock = std::make_shared<sock::WriteLock>();
  // Requests are read from the connection's own descriptor: no second one is spent on reading
  // (replies are written without blocking, per call, so reads may block).
  auto reply = [&](const twick::ServerMsg& msg) {
    return sock::write_line(fd, *conn.lock, twick::write_server_msg(msg), sock::kReplyWriteBudget);
  };
  LineReader reader(kMaxLineBytes);
  char chunk[8192];
  for (bool open = true; open;) {
    switch (reader.next()) {
      case LineReader::Status::Line: {
        auto req = twick::read_request(reader.line());
        auto out = req ? handle_request(*req, app, conn)
                       : std::optional<twick::ServerMsg>(error_reply(0, "PROTO_ERROR", req.error()));
        if (out && !reply(*out)) open = false;
        break;
      }
      case LineReader::Status::NeedMore: {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
        else if (n == 0) reader.finish();
        else if (errno != EINTR) open = false;
        break;
      }
      case LineReader::Status::TooLong:
        reply(error_reply(0, "PROTO_ERROR", "request line longer than " + std::to_string(kMaxLineBytes) + " bytes"));
        open = false;
        break;
      case LineReader::Status::End:
      case LineReader::Status::BadUtf8:
        open = false;
        break;
    }
  }
  cleanup(app, conn);
  ::close(fd);
}

}  // namespace tarnwick::socket
