/*
 * Builds throwaway environments, a scripted Unix socket server and child-process runners for
 * testing the twick program. A test typically makes a Sandbox, passes its paths and env() to run()
 * or McpProcess, then inspects the captured output, the launch log or the lines FakeServer
 * recorded. The server uses one accepting thread plus one thread per connection; they share the
 * recorded lines and connection list under one mutex, and the waiting calls sleep on its condition
 * variable. Both runners start their child through spawn() and translate its wait status with
 * decode_status().
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace twtest {

// A file that can't be opened reads as an empty string, which is why launches() gives 0 before the
// first start.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text, bool executable) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope flushes and closes the file before its mode changes; Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

std::string default_app_script(const std::string& log) {
  // Records where its standard streams point, whether descriptor 7 (left open by tests that
  // check descriptor inheritance) survived, and its /proc stat line (process group, session).
  return "#!/bin/sh\n"
         "o0=$(readlink /proc/$$/fd/0); o1=$(readlink /proc/$$/fd/1); o2=$(readlink /proc/$$/fd/2)\n"
         "if [ -e /proc/$$/fd/7 ]; then f7=open; else f7=closed; fi\n"
         "st=$(cat /proc/$$/stat)\n"
         "printf 'start fd0=%s fd1=%s fd2=%s fd7=%s stat=%s\\n' \"$o0\" \"$o1\" \"$o2\" \"$f7\" \"$st\" >> '" +
         log + "'\n"
               "echo LEAK\n"
               "echo LEAK >&2\n";
}

}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/twcli-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(home());
  fs::create_directories(config());
  fs::create_directories(root_ + "/bin");
  const std::string built = std::string(TW_BIN_DIR) + "/twick";
  // A hard link gives the program a real path inside the sandbox, where a symbolic link would
  // resolve back to the build folder. Linking fails across file systems, hence the copy.
  if (::link(built.c_str(), twick().c_str()) != 0) fs::copy_file(built, twick());
  set_app_script(default_app_script(launch_log()));
}

Sandbox::~Sandbox() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Sandbox::set_app_script(const std::string& script) {
  // Unlinking first puts the new script in a new file, so a shell still reading the old one isn't
  // disturbed.
  const std::string app = root_ + "/bin/tarnwick";
  ::unlink(app.c_str());
  if (!script.empty()) write_file(app, script, true);
}

int Sandbox::launches() const {
  std::string log = read_file(launch_log());
  int n = 0;
  // Counts occurrences of the marker, not lines, so a replacement script must log "start " exactly
  // once per launch to be counted correctly.
  for (size_t p = log.find("start "); p != std::string::npos; p = log.find("start ", p + 1)) ++n;
  return n;
}

std::map<std::string, std::string> Sandbox::env() const {
  return {{"HOME", home()}, {"XDG_CONFIG_HOME", config()}, {"PATH", "/usr/bin:/bin"}};
}

// ---------------------------------------------------------------------------------------------

void ServerConn::write(const std::string& bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  size_t off = 0;
  while (off < bytes.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void ServerConn::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The descriptor is only shut down here, which wakes serve() from recv. Its number stays
  // reserved until ~FakeServer has joined the workers, so no thread can read from a reused
  // descriptor.
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

FakeServer::FakeServer(const std::string& path, Script script) : path_(path), script_(std::move(script)) {
  // A leftover socket file has to go as well, because bind fails when the path already exists.
  fs::create_directories(fs::path(path).parent_path());
  ::unlink(path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
  // Started last, once the socket is listening, so a client can connect as soon as the constructor
  // returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
  // The order matters: stop() joins the acceptor so that no more workers appear, then close_all()
  // unblocks the existing ones so that they can be joined.
  stop();
  close_all();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out so that joining happens without mu_; serve() needs that mutex to
    // finish, and holding it here would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(mu_);
  for (auto& c : conns_) ::close(c->fd_);
}

void FakeServer::stop() {
  // The exchange lets only the first call do the work, so the destructor may follow an explicit
  // stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

void FakeServer::close_all() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->close();
}

void FakeServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_shared<ServerConn>(fd);
    std::lock_guard lock(mu_);
    // The same index addresses conns_ and lines_, which grow together under the lock: the third
    // connection gets 2.
    size_t index = conns_.size();
    conns_.push_back(conn);
    lines_.emplace_back();
    workers_.emplace_back([this, conn, index] { serve(conn, index); });
  }
}

void FakeServer::serve(std::shared_ptr<ServerConn> conn, size_t index) {
  // Holds an unfinished line between reads. Receiving "a\nb" and then "c\n" yields the lines "a\n"
  // and "bc\n"; a tail with no newline is never recorded.
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(conn->fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      {
        std::lock_guard lock(mu_);
        lines_[index].push_back(line);
        order_.push_back(line);
      }
      cv_.notify_all();
      // Called without mu_, so a script may itself use received() or close_all(). A thread in
      // wait_lines() can wake before this reply is sent.
      script_(*conn, index, line);
    }
  }
  std::lock_guard lock(mu_);
  // Reached on end of stream or a receive error, so connections ended by close() are counted too.
  ++closed_by_client_;
  cv_.notify_all();
}

std::vector<std::vector<std::string>> FakeServer::received() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> FakeServer::all_lines() {
  std::lock_guard lock(mu_);
  return order_;
}

bool FakeServer::wait_lines(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so lines that arrived earlier satisfy the wait at
  // once.
  return cv_.wait_for(lock, timeout, [&] { return order_.size() >= n; });
}

bool FakeServer::wait_closed(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_by_client_ >= n; });
}

size_t FakeServer::connections() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

FakeServer::Script reply_with(std::function<std::string(const std::string& line)> reply_for) {
  // Runs on the connection threads, so a reply_for with shared state must do its own locking when
  // several clients connect.
  return [reply_for](ServerConn& conn, size_t, const std::string& line) {
    std::string reply = reply_for(line);
    if (!reply.empty()) conn.write(reply + "\n");
  };
}

// ---------------------------------------------------------------------------------------------

namespace {

std::vector<std::string> env_strings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts, int in_fd,
            int out_fd, int err_fd, const std::vector<int>& to_close) {
  std::vector<std::string> envs = env_strings(opts.env);
  std::vector<char*> envp;
  // The pointers refer into envs, which must stay unchanged until execve. All of this is built
  // before fork because a child forked from a threaded process shouldn't allocate memory.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = opts.argv0.empty() ? program : opts.argv0;
  std::vector<std::string> argstore{argv0};
  for (const auto& a : args) argstore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argstore) argv.push_back(a.data());
  argv.push_back(nullptr);
  int extra = -1;
  if (opts.extra_fd >= 0) extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  // The copies on 0, 1 and 2 survive execve, while the close-on-exec pipe originals vanish.
  // Failures leave through _exit, skipping the parent's exit handlers: 126 for a bad folder, 127
  // for a failed execve.
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    for (int fd : to_close) ::close(fd);
    if (extra >= 0) ::dup2(extra, opts.extra_fd);  // dup2 clears close-on-exec
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (extra >= 0) ::close(extra);
  return pid;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child ended by SIGKILL (9) gives 137, as a shell would report.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // The child's pipe ends are closed in the parent right after this; while it held the write ends,
  // the reads below would never see end of file.
  pid_t pid = spawn(program, args, opts, in[0], out[1], err[1], {});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!opts.input.empty()) {
    ssize_t ignored = ::write(in[1], opts.input.data(), opts.input.size());
    (void)ignored;
  }
  ::close(in[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed, so the waitpid below can't hang on it; output read so
    // far is kept.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        p.fd = -1;
        --open_count;
        continue;
      }
      (p.fd == fds[0].fd ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = decode_status(st);
  return r;
}

McpProcess::McpProcess(const std::string& twick, const std::map<std::string, std::string>& env,
                       const std::string& cwd) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  RunOptions opts;
  opts.env = env;
  opts.cwd = cwd;
  pid_ = spawn(twick, {"mcp"}, opts, in[0], out[1], err[1], {});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  signal(SIGPIPE, SIG_IGN);
}

McpProcess::~McpProcess() {
  if (in_ >= 0) ::close(in_);
  // A negative status means wait() hasn't reaped the child. Once reaped, its pid may belong to
  // another process and must not be signalled.
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void McpProcess::send(const std::string& line) { send_raw(line + "\n"); }

void McpProcess::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> McpProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the deadline or end of file is considered, since one read
    // may bring several.
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // Time-outs and interruptions both go round again, and the deadline check above decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return std::nullopt;
    }
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

void McpProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int McpProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string McpProcess::stderr_text() {
  if (err_ >= 0) {
    // Non-blocking mode makes the read loop stop once the pipe is empty, even if the process still
    // runs. Text accumulates, so each call returns everything so far.
    int flags = ::fcntl(err_, F_GETFL);
    ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) err_buf_.append(buf, static_cast<size_t>(n));
  }
  return err_buf_;
}

}  // namespace twtest
