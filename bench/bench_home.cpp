// The first quick-open answer of a home (`home_files` on a registry that has never seen it: walk with
// Git's ignore rules, recursive watch set-up, collection) against `fdfind` listing the same tree in
// the same run. The tree: a Git repository with 10,000 Markdown files in 1,000 folders, a .gitignore
// hiding "build/" folders (40 more Markdown files each) and "*.log" files.
//
// Prints the two times and their ratio (target: home_files within 1.5x of fdfind).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <algorithm>

#include <benchmark/benchmark.h>
#include <git2.h>

#include "workspace/home_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path base;
  fs::path root;
  std::size_t expected_files = 0;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-home-XXXXXX").string();
    base = fs::canonical(::mkdtemp(tmpl.data()));
    root = base / "home";
    // Git configuration of the benchmark's own: no user's global excludes.
    git_libgit2_init();
    for (int level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, base.c_str());
    }
    fs::create_directories(root);
    git_repository* repo = nullptr;
    if (git_repository_init(&repo, root.c_str(), 0) == 0) git_repository_free(repo);
    std::ofstream(root / ".gitignore") << "build/\n*.log\n";
    for (int top = 0; top < 10; ++top) {
      for (int sub = 0; sub < 100; ++sub) {
        fs::path dir = root / ("area" + std::to_string(top)) / ("topic" + std::to_string(sub));
        fs::create_directories(dir);
        for (int f = 0; f < 10; ++f) {
          std::ofstream(dir / ("note" + std::to_string(f) + ".md")) << "# note\n";
          ++expected_files;
        }
        std::ofstream(dir / "trace.log") << "x\n";
      }
      fs::path build = root / ("area" + std::to_string(top)) / "build";
      fs::create_directories(build);
      for (int f = 0; f < 40; ++f) std::ofstream(build / ("gen" + std::to_string(f) + ".md")) << "x\n";
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

// Runs fdfind over the tree and counts the lines it prints.
std::size_t run_fdfind(const fs::path& root, const char* threads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const char* argv[] = {"fdfind", "--type", "f", "--hidden", "--no-follow", "--exclude", ".git", "--exclude",
                        "node_modules", "--extension", "md", "--threads", threads, ".", root.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "fdfind", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::size_t lines = 0;
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    int status;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return lines;
}

void BM_fdfind(benchmark::State& state) {
  Tree& t = tree();
  std::size_t lines = 0;
  const std::string threads = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  for (auto _ : state) lines = run_fdfind(t.root, threads.c_str());
  if (lines != t.expected_files) state.SkipWithError(("fdfind listed " + std::to_string(lines) + " files").c_str());
  state.counters["files"] = static_cast<double>(lines);
}

// fdfind on one thread, as the home's walk runs: for reading the main ratio, not a target.
void BM_fdfind_one_thread(benchmark::State& state) {
  Tree& t = tree();
  std::size_t lines = 0;
  for (auto _ : state) lines = run_fdfind(t.root, "1");
  if (lines != t.expected_files) state.SkipWithError(("fdfind listed " + std::to_string(lines) + " files").c_str());
  state.counters["files"] = static_cast<double>(lines);
}

void BM_first_home_files(benchmark::State& state) {
  Tree& t = tree();
  std::size_t files = 0;
  for (auto _ : state) {
    auto homes = std::make_unique<tarnwick::HomeModels>([](const tarnwick::HomeChanged&) {});
    files = tarnwick::home_files(*homes, t.root.string()).files.size();
    state.PauseTiming();
    homes.reset();  // stopping the home's watch is not part of the answer
    state.ResumeTiming();
  }
  if (files != t.expected_files) state.SkipWithError(("home_files listed " + std::to_string(files) + " files").c_str());
  state.counters["files"] = static_cast<double>(files);
}

// Parts of the first answer, to see where its time goes.
void BM_walk_only(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    tarnwick::home_model::Listings m;
    tarnwick::home_model::walk_into(t.root.string(), t.root.string(), m, {});
    benchmark::DoNotOptimize(m);
  }
}

// The same walk with the repository's ".git" moved away: no ignore rules are evaluated.
void BM_walk_without_repository(benchmark::State& state) {
  Tree& t = tree();
  fs::rename(t.root / ".git", t.base / "git-aside");
  for (auto _ : state) {
    tarnwick::home_model::Listings m;
    tarnwick::home_model::walk_into(t.root.string(), t.root.string(), m, {});
    benchmark::DoNotOptimize(m);
  }
  fs::rename(t.base / "git-aside", t.root / ".git");
}

void BM_recursive_watch_setup(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    int err = 0;
    auto n = tarnwick::fsnotify::Notifier::create([](const std::vector<tarnwick::fsnotify::Event>&) {}, {}, &err);
    n->add(t.root, true);
    state.PauseTiming();
    n.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_walk_only)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_walk_without_repository)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_recursive_watch_setup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fdfind)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_fdfind_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_first_home_files)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps each run's real time so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tree();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto fd = reporter.times.find("BM_fdfind/min_time:2.000/real_time");
  auto home = reporter.times.find("BM_first_home_files/min_time:2.000/real_time");
  auto fd1 = reporter.times.find("BM_fdfind_one_thread/min_time:2.000/real_time");
  if (fd != reporter.times.end() && home != reporter.times.end()) {
    std::printf("first home_files / fdfind = %.2f (%.2f ms / %.2f ms; target <= 1.5)\n", home->second / fd->second,
                home->second, fd->second);
  }
  if (fd1 != reporter.times.end() && home != reporter.times.end()) {
    std::printf("first home_files / fdfind --threads 1 = %.2f (%.2f ms / %.2f ms)\n", home->second / fd1->second,
                home->second, fd1->second);
  }
  benchmark::Shutdown();
  return 0;
}
