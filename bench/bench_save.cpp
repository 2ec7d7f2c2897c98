// Saving a 1 MB document with disk::write (temporary file, mode, flush, rename, folder flush, own-write
// announcement) against a plain write + fsync + rename of the same bytes, in the same folder and the
// same run. Prints the ratio (target: within 1.2x). The folder is $TW_BENCH_DIR, else the current one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "documents/disk.h"

namespace {
namespace fs = std::filesystem;

const std::string& document() {
  static const std::string doc = [] {
    std::string d;
    for (int i = 0; d.size() < 1024 * 1024; ++i) d += "Line " + std::to_string(i) + " of a document being saved.\n";
    d.resize(1024 * 1024);
    return d;
  }();
  return doc;
}

fs::path folder() {
  const char* d = std::getenv("TW_BENCH_DIR");
  fs::path p = d && *d ? fs::path(d) : fs::current_path();
  p /= "tw-bench-save";
  fs::create_directories(p);
  return p;
}

struct NullExpected : tarnwick::ExpectedWrites {
  void expect_write(const fs::path&, std::string_view) override {}
  void forget_write(const fs::path&, std::string_view) override {}
};

void BM_plain_write_fsync_rename(benchmark::State& state) {
  const fs::path dir = folder();
  const fs::path target = dir / "plain.md";
  const fs::path tmp = dir / ".plain.md.tmp";
  const std::string& doc = document();
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("plain write failed");
      break;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("rename failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The same plus a flush of the folder after the rename, which disk::write also does so that the
// rename itself survives a crash: the baseline for the cost of the code around the system calls.
void BM_plain_with_folder_flush(benchmark::State& state) {
  const fs::path dir = folder();
  const fs::path target = dir / "plain2.md";
  const fs::path tmp = dir / ".plain2.md.tmp";
  const std::string& doc = document();
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("plain write failed");
      break;
    }
    ::close(fd);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::rename(tmp.c_str(), target.c_str()) != 0 || dfd < 0 || ::fsync(dfd) != 0) {
      state.SkipWithError("rename or folder flush failed");
      break;
    }
    ::close(dfd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_disk_write(benchmark::State& state) {
  const fs::path target = folder() / "disk.md";
  const std::string& doc = document();
  NullExpected expected;
  for (auto _ : state) {
    auto st = tarnwick::disk::write(target, doc, false, &expected);
    if (!st.ok()) {
      state.SkipWithError(st.error().debug().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Interleaved repetitions so that both see the same state of the device.
BENCHMARK(BM_plain_write_fsync_rename)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_plain_with_folder_flush)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_disk_write)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);

class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.aggregate_name == "median") ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto plain = reporter.ms.find("BM_plain_write_fsync_rename");
  auto flushed = reporter.ms.find("BM_plain_with_folder_flush");
  auto ours = reporter.ms.find("BM_disk_write");
  if (plain != reporter.ms.end() && ours != reporter.ms.end()) {
    std::printf("\nSaving 1 MB: disk::write / plain write+fsync+rename = %.3f (medians %.3f ms / %.3f ms; target <= 1.2)\n",
                ours->second / plain->second, ours->second, plain->second);
  }
  if (flushed != reporter.ms.end() && ours != reporter.ms.end()) {
    std::printf("Saving 1 MB: disk::write / plain write+fsync+rename+folder fsync = %.3f (median %.3f ms)\n",
                ours->second / flushed->second, flushed->second);
  }
  fs::remove_all(folder());
  benchmark::Shutdown();
  return 0;
}
