// Costs of twick against a fake application socket served in this process, each against a
// baseline measured in the same run:
//  - `twick status --json` (a whole process) vs. a minimal C client (bench/tools/line_client.c)
//    sending the same request line over the same socket, interleaved (target: within 1.3x);
//  - MCP get_context through one `twick mcp` process, 1,000 calls, vs. a direct socket exchange
//    of the same request (target: p50 overhead under 1 ms).
// With TW_APP_BIN naming the application, the same is measured against the real application,
// started in a temporary HOME on a private Xvfb, whose get_context asks its page: a direct
// "status" exchange (answered on the native side alone) is then timed too, so that the page's
// round trip shows as the difference of the two direct exchanges.
// The ratios and percentiles are printed after the table.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const char* const kStatusReply =
    R"({"id":1,"ok":true,"data":{"running":true,"folder":"/w","tabs":["/w/a.md","/w/b.md"],"active":"/w/a.md"}})"
    "\n";
const char* const kContextReply =
    R"({"id":1,"ok":true,"data":{"running":true,"folder":"/w","tabs":[{"path":"/w/a.md","mode":"live"}],)"
    R"("active":"/w/a.md","visibleHeading":"Intro","availableCommands":["view.toggleTheme","file.openTodayNote"]}})"
    "\n";
const std::string kStatusRequest = "{\"id\":1,\"proto\":1,\"cmd\":\"status\"}\n";
const std::string kContextRequest = "{\"id\":1,\"proto\":1,\"cmd\":\"get_context\"}\n";

// A fake application: one thread per connection, one reply line per request line, like the
// real socket server.
class Server {
 public:
  explicit Server(const std::string& path) : path_(path) {
    fs::create_directories(fs::path(path).parent_path());
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) std::abort();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::thread([c] { serve(c); }).detach();
    }
  }
  static void serve(int c) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const char* reply = kStatusReply;
        if (line.find("\"get_context\"") != std::string::npos) reply = kContextReply;
        if (line.find("\"attach_session\"") != std::string::npos) reply = "{\"id\":1,\"ok\":true,\"data\":{\"session\":1}}\n";
        ::send(c, reply, std::strlen(reply), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

// One request line sent on a fresh connection to `sock`, its reply line read back.
std::string exchange_line(const std::string& sock, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[8192];
    while (reply.find('\n') == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

pid_t spawn_with(const std::vector<std::string>& args, char** envp, posix_spawn_file_actions_t* fa) {
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], fa, nullptr, argv.data(), envp) != 0) return -1;
  return pid;
}

struct Env {
  std::string root, home, config, sock, request_file;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  std::unique_ptr<Server> server;
  pid_t xvfb = -1, app = -1;  // the real application's run, when TW_APP_BIN names one

  Env() {
    char tmpl[] = "/tmp/twbench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    home = root + "/home";
    config = root + "/config";
    sock = config + "/com.fenwold.tarnwick/twick.sock";
    fs::create_directories(home);
    request_file = root + "/status.line";
    std::ofstream(request_file) << kStatusRequest;
    env_store = {"HOME=" + home, "XDG_CONFIG_HOME=" + config, "XDG_DATA_HOME=" + root + "/data",
                 "XDG_STATE_HOME=" + root + "/state", "PATH=/usr/bin:/bin"};
    const char* bin = std::getenv("TW_APP_BIN");
    if (bin && *bin) {
      start_app(bin);
    } else {
      server = std::make_unique<Server>(sock);
    }
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (bin && *bin) wait_for_page();
  }
  ~Env() {
    server.reset();
    end_app();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  bool real() const { return app > 0; }

 private:
  // Ends the application and its Xvfb: asked to end, then killed when still there after 10 s.
  void end_app() {
    for (pid_t* pid : {&app, &xvfb}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      const auto end = clock_type::now() + std::chrono::seconds(10);
      while (::waitpid(*pid, nullptr, WNOHANG) == 0) {
        if (clock_type::now() > end) {
          ::kill(*pid, SIGKILL);
          ::waitpid(*pid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      *pid = -1;
    }
  }

  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_cli: %s\n", why.c_str());
    end_app();
    std::error_code ec;
    fs::remove_all(root, ec);
    std::exit(1);
  }

  // A private Xvfb (its display number read from the descriptor it is told to write it to), then
  // the application on it, in the temporary HOME, with no session bus.
  void start_app(const std::string& bin) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    xvfb = spawn_with({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, environ, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(fds[0]);
    if (xvfb <= 0 || display.empty()) fail("Xvfb did not start");
    std::vector<std::string> app_env = env_store;
    app_env.push_back("DISPLAY=:" + display);
    app_env.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> app_envp;
    for (auto& e : app_env) app_envp.push_back(e.data());
    app_envp.push_back(nullptr);
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root + "/app.log").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    app = spawn_with({bin}, app_envp.data(), &fa);
    posix_spawn_file_actions_destroy(&fa);
    if (app <= 0) fail("cannot start " + bin);
  }

  // Until get_context is answered by the page rather than from the native side's last snapshot.
  void wait_for_page() {
    const auto end = clock_type::now() + std::chrono::seconds(90);
    for (;;) {
      std::string reply = exchange_line(sock, kContextRequest);
      if (reply.find("\"ok\":true") != std::string::npos && reply.find("\"degraded\":true") == std::string::npos) return;
      if (clock_type::now() > end) fail("the application's page did not answer get_context (last reply: " + reply + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

Env& env() {
  static Env e;
  return e;
}

std::string twick_path() { return std::string(TW_BIN_DIR) + "/twick"; }

// Runs a program with standard input from `input_file` and standard output on /dev/null.
void run_process(const std::string& program, std::vector<std::string> args, const std::string& input_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  args.insert(args.begin(), program);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env().envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int st;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::abort();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// `twick status --json` and the minimal C client sending the same line over the same socket, one
// process of each per round, the order swapped every round; microseconds per process.
std::vector<double> g_twick_us, g_client_us;

void status_processes(int rounds) {
  Env& e = env();
  const std::string client = std::string(TW_BIN_DIR) + "/../bench/bench_line_client";
  auto timed = [](auto&& run) {
    auto t0 = clock_type::now();
    run();
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
  };
  for (int k = 0; k < rounds; ++k) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (k % 2 == 0)) {
        g_twick_us.push_back(timed([&] { run_process(twick_path(), {"status", "--json"}, "/dev/null"); }));
      } else {
        g_client_us.push_back(timed([&] { run_process(client, {e.sock}, e.request_file); }));
      }
    }
  }
}

// --- MCP get_context -------------------------------------------------------------------------

std::vector<double> g_mcp_us, g_direct_us;

void BM_McpGetContext1000(benchmark::State& state) {
  Env& e = env();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string prog = twick_path();
  std::string mcp = "mcp";
  char* argv[] = {prog.data(), mcp.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, e.envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string pending;
  auto read_line = [&] {
    char buf[65536];
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        pending.erase(0, nl + 1);
        return;
      }
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      pending.append(buf, static_cast<size_t>(n));
    }
  };
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_context","arguments":{}}})" "\n";
  for (auto _ : state) {
    g_mcp_us.clear();
    for (int i = 0; i < 1000; ++i) {
      auto t0 = clock_type::now();
      if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
      read_line();
      g_mcp_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
  }
  ::close(in[1]);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  state.counters["p50_us"] = percentile(g_mcp_us, 0.5);
  state.counters["p99_us"] = percentile(g_mcp_us, 0.99);
}

std::vector<double> g_direct_status_us;

// Direct socket exchanges of get_context and of status, one of each per round, the order swapped
// every round.
void BM_DirectGetContext1000(benchmark::State& state) {
  Env& e = env();
  auto timed = [&](const std::string& request) {
    auto t0 = clock_type::now();
    if (exchange_line(e.sock, request).find('\n') == std::string::npos) std::abort();
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
  };
  for (auto _ : state) {
    g_direct_us.clear();
    g_direct_status_us.clear();
    for (int i = 0; i < 1000; ++i) {
      if (i % 2 == 0) g_direct_us.push_back(timed(kContextRequest));
      g_direct_status_us.push_back(timed(kStatusRequest));
      if (i % 2 == 1) g_direct_us.push_back(timed(kContextRequest));
    }
  }
  state.counters["p50_us"] = percentile(g_direct_us, 0.5);
  state.counters["p99_us"] = percentile(g_direct_us, 0.99);
  state.counters["status_p50_us"] = percentile(g_direct_status_us, 0.5);
}

BENCHMARK(BM_DirectGetContext1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_McpGetContext1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* r = std::getenv("TW_BENCH_ROUNDS");
  const int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 300;
  std::printf("against %s\n", env().real() ? "the real application (TW_APP_BIN)" : "a fake application socket");
  status_processes(rounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\ntwick status --json vs a minimal C client (same line, same socket), %d interleaved rounds:\n", rounds);
  std::printf("  twick  p50 %.0f us (p10 %.0f, p90 %.0f)\n", percentile(g_twick_us, 0.5), percentile(g_twick_us, 0.1),
              percentile(g_twick_us, 0.9));
  std::printf("  client p50 %.0f us (p10 %.0f, p90 %.0f)\n", percentile(g_client_us, 0.5), percentile(g_client_us, 0.1),
              percentile(g_client_us, 0.9));
  std::printf("  ratio of the medians %.2fx (target <= 1.3x)\n", percentile(g_twick_us, 0.5) / percentile(g_client_us, 0.5));
  if (!g_mcp_us.empty() && !g_direct_us.empty())
    std::printf("MCP get_context p50 %.1f us vs direct exchange p50 %.1f us: overhead %.1f us (target < 1000 us)\n",
                percentile(g_mcp_us, 0.5), percentile(g_direct_us, 0.5),
                percentile(g_mcp_us, 0.5) - percentile(g_direct_us, 0.5));
  if (!g_direct_us.empty() && !g_direct_status_us.empty())
    std::printf("direct get_context p50 %.1f us (p99 %.1f) vs direct status p50 %.1f us (p99 %.1f): %.1f us more\n",
                percentile(g_direct_us, 0.5), percentile(g_direct_us, 0.99), percentile(g_direct_status_us, 0.5),
                percentile(g_direct_status_us, 0.99), percentile(g_direct_us, 0.5) - percentile(g_direct_status_us, 0.5));
  return 0;
}
