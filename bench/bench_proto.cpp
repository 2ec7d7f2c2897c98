// Costs of the protocol library's hot paths, each against a baseline measured in the same run:
//  - listed() over a mix of paths vs. a bare "take the last extension, lower-case it, compare";
//  - read_request() on a typical line vs. a bare nlohmann::json::parse of the same line.
// The ratios are printed after the table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "twick/opens_as.h"
#include "twick/protocol.h"

namespace {

const std::vector<std::string>& paths() {
  static const std::vector<std::string> p = {
      "/home/u/notes/Plan.md",       "/home/u/notes/shot.JPEG",     "/home/u/src/main.cpp",
      "/home/u/notes/README",        "/home/u/notes/.gitignore",    "/home/u/a/b/c/deep.markdown",
      "/home/u/img/icon.svg",        "/home/u/archive.tar.gz",      "/home/u/notes/log.txt",
      "/home/u/notes/draft.MdX",     "/home/u/notes/backup.md.png", "/home/u/x/COMMIT_EDITMSG",
      "/home/u/photos/IMG_0001.jpg", "/home/u/notes/todo.",         "/home/u/notes/a.md/",
      "/home/u/web/index.html",
  };
  return p;
}

void BM_Listed(benchmark::State& state) {
  const auto& p = paths();
  (void)twick::listed("warm.md");  // the one-time load is not part of the measurement
  for (auto _ : state) {
    int n = 0;
    for (const auto& path : p) n += twick::listed(path) ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(p.size()));
}
BENCHMARK(BM_Listed);

// Baseline: the least any classifier must do -- find the last ".", lower-case what follows into a
// copy and compare it with one entry.
void BM_ListedBaseline(benchmark::State& state) {
  const auto& p = paths();
  for (auto _ : state) {
    int n = 0;
    for (const auto& path : p) {
      const auto dot = path.rfind('.');
      if (dot == std::string::npos) continue;
      std::string ext = path.substr(dot + 1);
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      n += ext == "md" ? 1 : 0;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(p.size()));
}
BENCHMARK(BM_ListedBaseline);

const std::string kLine =
    R"({"id":12,"proto":1,"session":3,"cmd":"write_section","path":"/home/u/notes/Plan.md",)"
    R"("heading":"Plan::Next steps","operation":"append","content":"- ship the reader\n- measure it\n",)"
    R"("base_hash":"0123456789abcdef"})";

void BM_ReadRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = twick::read_request(kLine);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadRequest);

void BM_JsonParseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kLine);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_JsonParseBaseline);

// Prints the usual table and remembers each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ns[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
  }
};

void print_ratio(const RatioReporter& rep, const char* name, const char* baseline) {
  const auto a = rep.ns.find(name);
  const auto b = rep.ns.find(baseline);
  if (a == rep.ns.end() || b == rep.ns.end() || b->second <= 0) return;
  std::printf("ratio %s / %s = %.2f\n", name, baseline, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "BM_Listed", "BM_ListedBaseline");
  print_ratio(reporter, "BM_ReadRequest", "BM_JsonParseBaseline");
  benchmark::Shutdown();
  return 0;
}
