// Latency of an outside change: from another process's write to the file watcher's
// "tw:file-changed" callback, against the arrival of the kernel's own inotify event for the same
// write (read by a plain inotify reader on its own thread) in the same iteration.
//
// Prints the time each path takes from the spawn of the writing process, and the time the watcher
// adds on top of the raw event (target: under 5 ms), with their ratio.

#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "workspace/watch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  void set() {
    {
      std::lock_guard lock(mu);
      if (!at) at = Clock::now();
    }
    cv.notify_all();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return at.has_value(); });
    return at;
  }
  void reset() {
    std::lock_guard lock(mu);
    at.reset();
  }
};

std::vector<double> g_raw_ms, g_emit_ms, g_added_ms;

void BM_outside_write_to_file_changed(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "tw-bench-watch-XXXXXX").string();
  const fs::path dir = fs::canonical(::mkdtemp(tmpl.data()));
  const fs::path file = dir / "doc.md";
  std::ofstream(file) << "# doc\n";

  Slot raw, emitted;
  tarnwick::WatchState watch([&](const tarnwick::FileChanged&) { emitted.set(); }, {});
  if (!watch.core().watch(file).ok()) {
    state.SkipWithError("watch failed");
    return;
  }
  // The baseline: a plain inotify reader on the same folder.
  int ifd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(ifd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    alignas(inotify_event) char buf[4096];
    while (!stop) {
      ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && std::string_view(ev->name) == "doc.md") raw.set();
        p += sizeof(inotify_event) + ev->len;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string script = "printf 'x\\n' >> '" + file.string() + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  for (auto _ : state) {
    raw.reset();
    emitted.reset();
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    auto r = raw.wait();
    auto e = emitted.wait();
    int status;
    ::waitpid(pid, &status, 0);
    if (!r || !e) {
      state.SkipWithError("no event within 5 s");
      break;
    }
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    g_raw_ms.push_back(ms(*r - t0));
    g_emit_ms.push_back(ms(*e - t0));
    g_added_ms.push_back(ms(*e - *r));
    state.SetIterationTime(std::chrono::duration<double>(*e - t0).count());
    // Let the wake-up debounce and any trailing events of this write pass before the next one.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
  stop = true;
  inotify_add_watch(ifd, dir.c_str(), IN_MODIFY);
  std::ofstream(dir / "poke") << "x";  // wakes the reader so that it sees the stop flag
  reader.join();
  ::close(ifd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_outside_write_to_file_changed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!g_added_ms.empty()) {
    std::printf("writes: %zu\n", g_added_ms.size());
    std::printf("spawn -> raw inotify event:  median %.3f ms, p95 %.3f ms\n", percentile(g_raw_ms, 0.5),
                percentile(g_raw_ms, 0.95));
    std::printf("spawn -> tw:file-changed:    median %.3f ms, p95 %.3f ms\n", percentile(g_emit_ms, 0.5),
                percentile(g_emit_ms, 0.95));
    std::printf("added by the watcher:        median %.3f ms, p95 %.3f ms, max %.3f ms (target < 5 ms)\n",
                percentile(g_added_ms, 0.5), percentile(g_added_ms, 0.95), percentile(g_added_ms, 1.0));
    std::printf("tw:file-changed / raw event latency (medians) = %.2f\n",
                percentile(g_emit_ms, 0.5) / percentile(g_raw_ms, 0.5));
  }
  benchmark::Shutdown();
  return 0;
}
