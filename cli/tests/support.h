// Test helpers: a temporary home with its own copy of twick (and a scripted stand-in for the
// application beside it), a scripted fake socket server that records the exact request bytes, and
// runners for the twick program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace twtest {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, bool executable = false);
bool file_exists(const std::string& path);

// A temporary folder holding: home/ (HOME), config/ (XDG_CONFIG_HOME), bin/twick (a copy of the
// built program) and bin/tarnwick (a script standing in for the application: it records each
// start in launch.log, with its standard streams, session and process group, and prints "LEAK" on
// its standard output). Removed at destruction.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string config() const { return root_ + "/config"; }
  std::string socket_path() const { return config() + "/com.fenwold.tarnwick/twick.sock"; }
  std::string twick() const { return root_ + "/bin/twick"; }
  std::string launch_log() const { return root_ + "/launch.log"; }
  // Replaces the stand-in application (or removes it when `script` is empty).
  void set_app_script(const std::string& script);
  // Number of times the stand-in application was started so far.
  int launches() const;
  // The environment twick runs with: HOME, XDG_CONFIG_HOME, a PATH without twick's folder.
  std::map<std::string, std::string> env() const;

 private:
  std::string root_;
};

// One accepted connection of the fake server, as seen by the script.
class ServerConn {
 public:
  explicit ServerConn(int fd) : fd_(fd) {}
  // Writes raw bytes (the caller adds "\n").
  void write(const std::string& bytes);
  // Closes the connection from the server's side.
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
  bool closed_ = false;
  friend class FakeServer;
};

// A Unix socket server at `path`. Every received line (with its "\n") is recorded per connection
// and handed to the script, which answers through ServerConn (on that connection's own thread).
class FakeServer {
 public:
  using Script = std::function<void(ServerConn& conn, size_t conn_index, const std::string& line)>;

  FakeServer(const std::string& path, Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;

  // Stops accepting and closes the listening socket (the socket file is removed).
  void stop();
  // Closes every accepted connection from the server's side.
  void close_all();

  // Lines received so far, per connection in accept order.
  std::vector<std::vector<std::string>> received();
  // All lines received so far, in arrival order.
  std::vector<std::string> all_lines();
  // Waits until at least `n` lines in total arrived; false on time-out.
  bool wait_lines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `n` connections have been closed by the client; false on time-out.
  bool wait_closed(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t connections();

 private:
  void accept_loop();
  void serve(std::shared_ptr<ServerConn> conn, size_t index);

  std::string path_;
  Script script_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> lines_;
  std::vector<std::string> order_;
  std::vector<std::shared_ptr<ServerConn>> conns_;
  std::vector<std::thread> workers_;
  size_t closed_by_client_ = 0;
};

// A script that answers every request line with `reply_for(line)` (one line, "\n" added), or
// nothing when that returns an empty string.
FakeServer::Script reply_with(std::function<std::string(const std::string& line)> reply_for);

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

struct RunOptions {
  std::map<std::string, std::string> env;
  std::string cwd;           // empty: the current folder
  std::string input;         // written to standard input, which is then closed
  int extra_fd = -1;         // when >= 0, an inherited descriptor left open at this number
  std::string argv0;         // empty: the program path
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Runs `program` with `args` and collects its output.
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts);

// A `twick mcp` process whose standard input stays open until close_input().
class McpProcess {
 public:
  McpProcess(const std::string& twick, const std::map<std::string, std::string>& env, const std::string& cwd = "");
  ~McpProcess();

  void send(const std::string& line);  // "\n" added
  void send_raw(const std::string& bytes);
  // The next line of standard output (without "\n"), or nothing after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close_input();
  // Waits for the process to end; its exit status, or -1 on time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string stderr_text();  // what it wrote on standard error so far (after it ended)
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  int status_ = -1;
};

}  // namespace twtest
