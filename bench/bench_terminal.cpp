// Terminal output and echo through a session's whole path (pseudo-terminal, pump, ring, viewer
// channel), measured against the same child on a bare pseudo-terminal read in 8192-byte reads in
// the same run:
//  - throughput: 100 MB of random bytes (`head -c` of a random file) and 20 MB of `yes`;
//  - echo: 1,000 one-byte writes to `cat` in raw mode, each timed until its byte comes back
//    (p50 / p99), through terminal_write and the channel against a bare write and read.
// Prints each figure and the ratio of the session's to the bare path's. The leg through the GTK
// channel into a WebKitGTK page is bench/web/terminal_webkit.mjs, which uses `--bare` here for its
// baseline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "terminal/commands.h"
#include "terminal/launch.h"
#include "terminal/output.h"
#include "terminal/registry.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Counts what reaches it and keeps the last bytes to spot the end marker.
struct CountingChannel : shell::ByteChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes = 0;
  std::string tail;
  std::uint64_t id() const override { return 1; }
  bool send(std::string_view b) override {
    std::lock_guard l(mu);
    bytes += b.size();
    tail.append(b);
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    cv.notify_all();
    return true;
  }
  template <typename P>
  bool wait(P pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return pred(*this); });
  }
};

// The bare path: `command` under /bin/sh on a fresh pseudo-terminal; the parent reads 8192 bytes at
// a time until the terminal's output ends. Answers the bytes read and the seconds taken.
std::pair<std::size_t, double> bare_run(const std::string& command) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  char name[128];
  ::ptsname_r(master, name, sizeof name);
  winsize ws{24, 80, 0, 0};
  ::ioctl(master, TIOCSWINSZ, &ws);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int s = ::open(name, O_RDWR);
    ::ioctl(s, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(s, fd);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  char buf[8192];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += std::size_t(n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(master);
  int st;
  ::waitpid(pid, &st, 0);
  return {total, secs};
}

struct Session {
  std::shared_ptr<terminal::Terminals> terms = std::make_shared<terminal::Terminals>();
  std::shared_ptr<CountingChannel> channel = std::make_shared<CountingChannel>();
  uint64_t id = 0;
  Session() {
    terminal::OpenRequest req;
    req.home = fs::temp_directory_path().string();
    req.profile = "shell";
    auto meta = terminal::open_session(*terms, req);
    if (!meta.ok()) {
      std::fprintf(stderr, "open failed: %s\n", meta.error().code().c_str());
      std::exit(1);
    }
    id = meta->id;
    (void)terminal::terminal_attach(*terms, id, channel);
    type("echo ready-$((1+1))\n");
    channel->wait([](CountingChannel& c) { return c.tail.find("ready-2") != std::string::npos; });
  }
  ~Session() { terms->end_all_for_quit(); }
  void type(const std::string& s) { (void)terminal::terminal_write(*terms, id, s); }
};

// Seconds from typing the command until its end marker reached the channel, and the bytes seen.
std::pair<std::size_t, double> session_run(const std::string& command) {
  Session s;
  std::size_t before;
  {
    std::lock_guard l(s.channel->mu);
    before = s.channel->bytes;
  }
  auto t0 = Clock::now();
  s.type(command + "; echo end-$((20+22))\n");
  s.channel->wait([](CountingChannel& c) { return c.tail.find("end-42") != std::string::npos; },
                  std::chrono::seconds(600));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::lock_guard l(s.channel->mu);
  return {s.channel->bytes - before, secs};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

std::vector<double> echo_session(int n) {
  Session s;
  s.type("stty raw -echo; echo raw-$((3*3)); exec cat\n");
  s.channel->wait([](CountingChannel& c) { return c.tail.find("raw-9") != std::string::npos; });
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    std::size_t want;
    {
      std::lock_guard l(s.channel->mu);
      want = s.channel->bytes + 1;
    }
    auto t0 = Clock::now();
    s.type("a");
    s.channel->wait([&](CountingChannel& c) { return c.bytes >= want; });
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}

std::vector<double> echo_bare(int n) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  char name[128];
  ::ptsname_r(master, name, sizeof name);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int s = ::open(name, O_RDWR);
    ::ioctl(s, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(s, fd);
    ::execl("/bin/sh", "sh", "-c", "stty raw -echo; echo go; exec cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  char buf[8192];
  while (seen.find("go") == std::string::npos) {
    ssize_t r = ::read(master, buf, sizeof buf);
    if (r <= 0) break;
    seen.append(buf, std::size_t(r));
  }
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    (void)!::write(master, "a", 1);
    ssize_t r;
    do {
      r = ::read(master, buf, sizeof buf);
    } while (r < 0 && errno == EINTR);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::kill(pid, SIGKILL);
  ::close(master);
  int st;
  ::waitpid(pid, &st, 0);
  return out;
}

void throughput(const char* what, const std::string& command) {
  auto [bare_bytes, bare_s] = bare_run(command);
  auto [sess_bytes, sess_s] = session_run(command);
  double bare_mb = double(bare_bytes) / 1e6 / bare_s;
  double sess_mb = double(sess_bytes) / 1e6 / sess_s;
  std::printf("%-28s bare %7.1f MB/s (%zu bytes)   session %7.1f MB/s (%zu bytes)   ratio %.2f\n", what, bare_mb,
              bare_bytes, sess_mb, sess_bytes, sess_mb / bare_mb);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  // `--bare <command>`: only the bare path, as {"bytes":N,"secs":S} (the baseline of the page leg,
  // bench/web/terminal_webkit.mjs, measured in the same run as the page).
  if (argc == 3 && std::string(argv[1]) == "--bare") {
    auto [bytes, secs] = bare_run(argv[2]);
    std::printf("{\"bytes\":%zu,\"secs\":%.6f}\n", bytes, secs);
    return 0;
  }
  ::setenv("SHELL", "/bin/sh", 1);
  const fs::path random_file = fs::temp_directory_path() / ("tw-bench-random-" + std::to_string(::getpid()));
  {
    std::ofstream f(random_file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 100; ++i) {
      for (std::size_t off = 0; off < buf.size();) off += std::size_t(::getrandom(buf.data() + off, buf.size() - off, 0));
      f.write(buf.data(), std::streamsize(buf.size()));
    }
  }
  throughput("100 MB random (head -c)", "head -c 100000000 " + random_file.string());
  throughput("20 MB of yes", "yes | head -c 20000000");
  fs::remove(random_file);

  auto bare = echo_bare(1000);
  auto sess = echo_session(1000);
  std::printf("%-28s bare p50 %.3f ms p99 %.3f ms   session p50 %.3f ms p99 %.3f ms   p50 added %.3f ms\n",
              "echo, 1000 one-byte writes", percentile(bare, 0.5), percentile(bare, 0.99), percentile(sess, 0.5),
              percentile(sess, 0.99), percentile(sess, 0.5) - percentile(bare, 0.5));
  return 0;
}
