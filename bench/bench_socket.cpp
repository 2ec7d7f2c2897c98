// The socket server under load, measured against a minimal line-echo server on a Unix socket in the
// same run:
//  - "status" round trips with 1, 16 and 128 concurrent clients (p50 / p99 per round trip), in
//    rounds alternating between the two servers, with the spread over the rounds;
//  - as many concurrent pending change waits as the server takes connections (it refuses more
//    than sock::kMaxConnections): threads, descriptors and resident memory they hold (against as
//    many idle echo connections), and the time to answer all of them when their file changes (through the real file watcher, whose 300 ms quiet period is part of that time).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/agent_binding.h"
#include "core/app.h"
#include "bridge/change_wait.h"
#include "bridge/client_stream.h"
#include "core/launch.h"
#include "shell/headless/headless_shell.h"
#include "bridge/socket.h"
#include "terminal/registry.h"
#include "workspace/watch.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_dir;

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to and including the next "\n".
bool read_line(int fd, std::string& buf, std::string& line) {
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// The baseline: one thread per connection, each line written straight back.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, SOMAXCONN);
    std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          std::string buf, line;
          while (read_line(c, buf, line)) {
            line += '\n';
            if (!send_all(c, line)) break;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The application's bridge on the headless shell, serving at a socket of its own.
struct BridgeApp {
  std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
  App app{shell, make_app_config()};
  std::string path;
  BridgeApp() {
    path = (g_dir / "app.sock").string();
    app.states().manage(std::make_shared<PendingOpen>());
    socket::register_states(app);
    std::shared_ptr<WatchState> ws = watch::init([this](std::string_view ev, const shell::Json& p) { app.emit(ev, p); });
    app.states().manage(ws);
    app.states().manage(std::static_pointer_cast<ExpectedWrites>(ws));
    socket::install_change_waits(app);
    socket::install_agent_binding(app, std::make_shared<terminal::Terminals>());
    std::thread([this] { shell->run({}, {}, [](const shell::RunEvent&) {}); }).detach();
    socket::ensure_serving_with(path, app);
  }
};

BridgeApp& bridge() {
  static BridgeApp* b = new BridgeApp();
  return *b;
}
EchoServer& echo() {
  static EchoServer* e = new EchoServer((g_dir / "echo.sock").string());
  return *e;
}

// Latencies (microseconds) of `per_client` "status" round trips on each of `clients` connections
// to the server at `path`, all clients sending at once.
std::vector<double> round_trips(const std::string& path, int clients, int per_client) {
  const std::string req = "{\"id\":1,\"proto\":1,\"cmd\":\"status\"}\n";
  std::vector<std::vector<double>> lat(clients);
  std::vector<int> fds(clients);
  for (int i = 0; i < clients; ++i) fds[i] = connect_to(path);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      std::string buf, line;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < per_client; ++k) {
        auto s = Clock::now();
        if (!send_all(fds[i], req) || !read_line(fds[i], buf, line)) return;
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  while (ready.load() < clients) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return all;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Per client count: the p50 and p99 of each round, echo and bridge, the rounds interleaved (echo
// first in even rounds, the bridge first in odd ones) so that both see the same machine.
struct Rounds {
  std::vector<double> echo_p50, echo_p99, bridge_p50, bridge_p99;
  size_t echo_n = 0, bridge_n = 0;
};
std::map<int, Rounds> g_rounds;

void interleaved_round_trips(int rounds) {
  for (int clients : {1, 16, 128}) {
    const int per_client = std::max(50, 8000 / clients);
    Rounds& r = g_rounds[clients];
    for (int k = 0; k < rounds; ++k) {
      for (int side = 0; side < 2; ++side) {
        const bool bridge_turn = (side == 1) != (k % 2 == 1);
        auto lat = round_trips(bridge_turn ? bridge().path : echo().path(), clients, per_client);
        (bridge_turn ? r.bridge_p50 : r.echo_p50).push_back(at(lat, 0.5));
        (bridge_turn ? r.bridge_p99 : r.echo_p99).push_back(at(lat, 0.99));
        (bridge_turn ? r.bridge_n : r.echo_n) += lat.size();
      }
    }
  }
}

// Waiters held at once: as many as the server serves, less a few for the benchmark's own requests.
constexpr int kWaiters = static_cast<int>(std::min<size_t>(1000, sock::kMaxConnections - 6));

struct Usage {
  long threads = 0;
  long fds = 0;
  long rss_kb = 0;
};
Usage usage() {
  Usage u;
  std::ifstream st("/proc/self/status");
  std::string k;
  while (st >> k) {
    if (k == "Threads:") st >> u.threads;
    else if (k == "VmRSS:") st >> u.rss_kb;
  }
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++u.fds;
  return u;
}

std::map<std::string, Usage> g_usage;
double g_answer_all_ms = 0;

// kWaiters idle connections to the echo server: what merely holding the clients costs.
void BM_HeldConnections_Echo(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Usage before = usage();
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(connect_to(echo().path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Usage after = usage();
    state.counters["threads"] = after.threads - before.threads;
    state.counters["fds"] = after.fds - before.fds;
    state.counters["rss_kb"] = after.rss_kb - before.rss_kb;
    g_usage["echo"] = {after.threads - before.threads, after.fds - before.fds, after.rss_kb - before.rss_kb};
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}
BENCHMARK(BM_HeldConnections_Echo)->Arg(kWaiters)->Iterations(1)->Unit(benchmark::kMillisecond);

// kWaiters clients each waiting for a change of one file; then the file changes.
void BM_PendingWaits_Bridge(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& b = bridge();
  fs::path file = g_dir / "watched.md";
  for (auto _ : state) {
    std::ofstream(file) << "v1";
    Usage before = usage();
    std::vector<int> fds;
    const std::string req = "{\"id\":1,\"proto\":1,\"cmd\":\"wait_for_change\",\"path\":\"" + file.string() + "\"}\n";
    for (int i = 0; i < n; ++i) {
      int fd = connect_to(b.path);
      send_all(fd, req);
      fds.push_back(fd);
    }
    auto reg = b.app.state<ChangeWaitRegistry>();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (reg->pending() < static_cast<size_t>(n)) {
      if (Clock::now() > deadline) {
        state.SkipWithError("the waits were not all registered within 30 s");
        for (int fd : fds) ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Usage after = usage();
    state.counters["threads"] = after.threads - before.threads;
    state.counters["fds"] = after.fds - before.fds;
    state.counters["rss_kb"] = after.rss_kb - before.rss_kb;
    g_usage["bridge"] = {after.threads - before.threads, after.fds - before.fds, after.rss_kb - before.rss_kb};

    auto t0 = Clock::now();
    std::ofstream(file) << "v2";
    int answered = 0;
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    while (answered < n) {
      if (::poll(pfds.data(), pfds.size(), 10000) <= 0) break;
      for (auto& p : pfds)
        if (p.fd >= 0 && (p.revents & POLLIN)) {
          p.fd = -1;
          ++answered;
        }
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    state.counters["answered"] = answered;
    state.counters["answer_all_ms"] = ms;
    g_answer_all_ms = ms;
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BM_PendingWaits_Bridge)->Arg(kWaiters)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / ("tw-bench-socket-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  spdlog::set_level(spdlog::level::warn);
  const char* r = std::getenv("TW_BENCH_ROUNDS");
  const int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 9;
  interleaved_round_trips(rounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nstatus round trips, %d interleaved rounds per client count: bridge vs echo (target: p50 within 2x)\n",
              rounds);
  std::printf("medians over the rounds of each round's p50 / p99 (us), the spread as [lowest..highest round]\n");
  std::printf("%8s %26s %26s %26s %26s %10s %10s\n", "clients", "echo p50", "bridge p50", "echo p99", "bridge p99",
              "p50 ratio", "p99 ratio");
  for (auto& [c, r] : g_rounds) {
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto cell = [&](const std::vector<double>& v) {
      char b[64];
      std::snprintf(b, sizeof b, "%.1f [%.1f..%.1f]", med(v), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      return std::string(b);
    };
    std::printf("%8d %26s %26s %26s %26s %10.2f %10.2f\n", c, cell(r.echo_p50).c_str(), cell(r.bridge_p50).c_str(),
                cell(r.echo_p99).c_str(), cell(r.bridge_p99).c_str(), med(r.bridge_p50) / med(r.echo_p50),
                med(r.bridge_p99) / med(r.echo_p99));
    std::printf("%8s round trips: echo %zu, bridge %zu\n", "", r.echo_n, r.bridge_n);
  }
  if (g_usage.count("bridge")) {
    auto b = g_usage["bridge"], e = g_usage["echo"];
    std::printf("\n%d pending waits vs %d idle echo connections (deltas, client ends included)\n", kWaiters, kWaiters);
    std::printf("%10s %10s %10s %12s\n", "", "threads", "fds", "rss_kb");
    std::printf("%10s %10ld %10ld %12ld\n", "echo", e.threads, e.fds, e.rss_kb);
    std::printf("%10s %10ld %10ld %12ld\n", "bridge", b.threads, b.fds, b.rss_kb);
    std::printf("time to answer all %d after the file changed: %.1f ms (300 ms of it is the watcher's quiet period)\n",
                kWaiters, g_answer_all_ms);
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
