#pragma once
// A running application for black-box tests of the socket server: a child process (this test
// binary re-run in driver mode) with a temporary HOME builds the application on the headless shell,
// wires the agent bridge in as setup does, and serves the real socket. The test talks to it over the
// socket like twick does, and drives the web interface's side (IPC calls, window, events) through
// a control pipe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eventually.h"

extern char** environ;

namespace bridge_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Name of the test that runs as the driver inside the child.
inline constexpr const char* kDriverTest = "BridgeDriver.Serve";
inline constexpr const char* kDriverEnv = "TW_BRIDGE_DRIVER";

// A client connection to the socket: writes lines, reads lines with a time limit.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void line(std::string_view l) {
    send(l);
    send("\n");
  }
  // The next line without its "\n"; nothing on time-out or end of stream.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // True when the server closed the connection (end of stream) within the limit.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    while (read_line(limit)) {
    }
    return eof_;
  }
  std::string ask(std::string_view l) {
    line(l);
    return read_line().value_or("<no reply>");
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// The child process and its control pipe.
class RunningApp {
 public:
  // A fresh temporary HOME.
  RunningApp() : RunningApp(fresh_home(), true) {}
  // `home` is kept as it is (prepared by the test); `owns_home` removes it at the end.
  RunningApp(fs::path home, bool owns_home) : home_(std::move(home)), owns_home_(owns_home) {
    fs::create_directories(home_);
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_STATE_HOME=") ||
          v.starts_with("GTEST_"))
        continue;
      env_store.emplace_back(v);
    }
    env_store.push_back("HOME=" + home_.string());
    env_store.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    env_store.push_back("XDG_STATE_HOME=" + (home_ / ".state").string());
    env_store.push_back(std::string(kDriverEnv) + "=1");
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + kDriverTest;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    ctl_in_ = to_child[1];
    ctl_out_ = from_child[0];
    socket_path_ = (home_ / ".config" / "com.fenwold.tarnwick" / "twick.sock").string();
    // Setup has run once the driver answers.
    serving_ = control({{"op", "ping"}}).value("ok", false);
  }
  static fs::path fresh_home() {
    return fs::temp_directory_path() / ("tw-bridge-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  }
  // The driver's other output so far (its log lines among it).
  const std::string& log_text() {
    control({{"op", "ping"}});
    return log_;
  }
  // Whether the socket server came up.
  bool serving() const { return serving_; }
  ~RunningApp() {
    ::close(ctl_in_);  // the driver ends when its control input ends
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(ctl_out_);
    std::error_code ec;
    if (owns_home_) fs::remove_all(home_, ec);
  }

  const fs::path& home() const { return home_; }
  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }

  // One control request, one answer (the driver's answer lines start with "@@ ").
  Json control(const Json& req) {
    std::string line = req.dump() + "\n";
    (void)!::write(ctl_in_, line.data(), line.size());
    for (;;) {
      auto nl = buf_.find('\n');
      while (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.rfind("@@ ", 0) == 0) return Json::parse(l.substr(3));
        log_ += l + "\n";
        nl = buf_.find('\n');
      }
      pollfd p{ctl_out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return Json{{"error", "driver did not answer"}};
      char chunk[65536];
      ssize_t n = ::read(ctl_out_, chunk, sizeof chunk);
      if (n <= 0) return Json{{"error", "driver ended"}};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // An IPC call as the web interface makes it; the shell's answer envelope.
  Json invoke(const std::string& name, Json args) {
    return control({{"op", "invoke"}, {"name", name}, {"args", std::move(args)}})["answer"];
  }
  // Waits until the server holds exactly `n` change waits (a wait is registered on the server's
  // own thread after its line arrives).
  bool waits_pending(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    return twtest::eventually([&] { return control({{"op", "pending_waits"}})["count"] == n; }, limit);
  }
  // Waits until the queue of pending opens holds something; its items.
  Json take_pending_items(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    Json items = Json::array();
    twtest::eventually([&] {
      items = control({{"op", "take_pending"}})["items"];
      return !items.empty();
    }, limit);
    return items;
  }
  // The payloads of the events of that name recorded so far (then forgotten).
  std::vector<Json> take_events(const std::string& name) {
    auto r = control({{"op", "events"}, {"name", name}});
    std::vector<Json> out;
    for (auto& e : r["events"]) out.push_back(e);
    return out;
  }
  // Waits until an event of that name arrives; its payload.
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto evs = take_events(name);
      if (!evs.empty()) return evs.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path home_;
  bool owns_home_ = true;
  bool serving_ = false;
  std::string socket_path_;
  pid_t pid_ = -1;
  int ctl_in_ = -1, ctl_out_ = -1;
  std::string buf_;
  std::string log_;
};

}  // namespace bridge_test
