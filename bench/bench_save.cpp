// Saving a 1 MB document the way the editor saves it — the `write_file` command's body with the
// version guard, announcing its bytes to the real file watcher, which watches the file — against a
// plain write + fsync + rename of the same bytes (and the same plus a folder flush) in the same
// folder. Two steps between show where the cost goes: `disk::write` alone, and `disk::write`
// announcing to the watcher of a watched file (whose change notification reads the file back). The three are interleaved round by round, so that each round of each sees the same state
// of the device, and the median and spread of each are printed with the ratio (target: within 1.2x).
// The folder is $TW_BENCH_DIR, else the current one; TW_BENCH_ROUNDS sets the rounds (default 60).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "documents/disk.h"
#include "documents/fs_commands.h"
#include "workspace/watch.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string document() {
  std::string d;
  for (int i = 0; d.size() < 1024 * 1024; ++i) d += "Line " + std::to_string(i) + " of a document being saved.\n";
  d.resize(1024 * 1024);
  return d;
}

fs::path folder() {
  const char* d = std::getenv("TW_BENCH_DIR");
  fs::path p = d && *d ? fs::path(d) : fs::current_path();
  p /= "tw-bench-save";
  fs::create_directories(p);
  return fs::canonical(p);
}

bool plain_save(const fs::path& dir, const std::string& name, const std::string& doc, bool flush_folder) {
  const fs::path target = dir / name;
  const fs::path tmp = dir / ("." + name + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) return false;
  if (!flush_folder) return true;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  return ok;
}

struct Series {
  const char* name;
  std::function<bool(int round)> run;
  std::vector<double> ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  const fs::path dir = folder();
  const std::string doc = document();
  const char* r = std::getenv("TW_BENCH_ROUNDS");
  const int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 60;

  // The application's watcher, watching the saved file: every save is announced to it and its
  // change notification is recognised as the application's own.
  tarnwick::WatchState watch([](const tarnwick::FileChanged&) {}, {});
  const fs::path ours = dir / "ours.md";
  if (!tarnwick::fs_commands::write_file(ours.string(), doc, &watch).ok() || !watch.core().watch(ours).ok()) {
    std::fprintf(stderr, "bench_save: cannot set up %s\n", ours.c_str());
    return 1;
  }
  const fs::path ours2 = dir / "ours2.md";
  if (!tarnwick::fs_commands::write_file(ours2.string(), doc, &watch).ok() || !watch.core().watch(ours2).ok()) return 1;
  // Each round writes a text differing from the last, as a save after typing does.
  std::string edited = doc;

  std::vector<Series> series = {
      {"plain write+fsync+rename", [&](int) { return plain_save(dir, "plain.md", doc, false); }, {}},
      {"plain + folder fsync", [&](int) { return plain_save(dir, "plain2.md", doc, true); }, {}},
      {"disk::write (announced, watched)",
       [&](int round) {
         edited[round % edited.size()] = static_cast<char>('b' + round % 20);
         return tarnwick::disk::write(ours2, edited, false, &watch).ok();
       },
       {}},
      {"disk::write unannounced, unwatched",
       [&](int round) {
         edited[round % edited.size()] = static_cast<char>('c' + round % 20);
         return tarnwick::disk::write(dir / "bare.md", edited, false, nullptr).ok();
       },
       {}},
      {"write_file (guarded, announced, watched)",
       [&](int round) {
         edited[round % edited.size()] = static_cast<char>('a' + round % 26);
         return tarnwick::fs_commands::write_file(ours.string(), edited, &watch, true).ok();
       },
       {}},
  };

  for (int round = 0; round < rounds; ++round) {
    // Rotate who goes first, so none always follows the same neighbour.
    for (size_t k = 0; k < series.size(); ++k) {
      Series& s = series[(k + static_cast<size_t>(round)) % series.size()];
      auto t0 = Clock::now();
      if (!s.run(round)) {
        std::fprintf(stderr, "bench_save: %s failed in round %d\n", s.name, round);
        return 1;
      }
      s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }

  std::printf("Saving 1 MB, %d interleaved rounds (ms)\n", rounds);
  std::printf("%-44s %9s %9s %9s %9s\n", "", "median", "p10", "p90", "max");
  for (const auto& s : series) {
    std::printf("%-44s %9.3f %9.3f %9.3f %9.3f\n", s.name, median(s.ms), quantile(s.ms, 0.1), quantile(s.ms, 0.9),
                *std::max_element(s.ms.begin(), s.ms.end()));
  }
  const double plain = median(series[0].ms), flushed = median(series[1].ms), mine = median(series.back().ms);
  std::printf("\nwrite_file / plain write+fsync+rename = %.3f (target <= 1.2)\n", mine / plain);
  std::printf("write_file / plain + folder fsync      = %.3f\n", mine / flushed);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
