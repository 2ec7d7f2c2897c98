// Section engine against a full Markdown parser (md4c) on the same generated documents, measured in
// the same run: a 10 MB document with 10,000 distinct headings, and one with 10,000 identical
// headings. Growth with the number of headings is measured at 1,250 to 10,000 headings (1 KB of body
// per section, so the document grows with them). Prints the ratios at the end.

#include <benchmark/benchmark.h>
#include <md4c.h>

#include <cstdio>
#include <map>
#include <string>

#include "documents/section.h"

namespace {

using tarnwick::section::plan_write;
using tarnwick::section::read_text;

// A body paragraph of about 1 KB with some inline Markdown, so both parsers see real text.
std::string body(int i) {
  std::string p;
  while (p.size() < 1000) {
    p += "Some *emphasis* and `code` in paragraph " + std::to_string(i) + ", with a [link](https://example.com/" +
         std::to_string(i) + ") and more words to read through. ";
  }
  p += "\n\n- item one\n- item two\n\n";
  return p;
}

// `headings` sections under three levels; identical=true gives every heading the same text.
const std::string& document(int headings, bool identical) {
  static std::map<std::pair<int, bool>, std::string> cache;
  auto& doc = cache[{headings, identical}];
  if (doc.empty()) {
    doc.reserve(static_cast<std::size_t>(headings) * 1100);
    for (int i = 0; i < headings; ++i) {
      if (identical) {
        doc += "## Same\n\n";
      } else {
        int level = i % 10 == 0 ? 1 : (i % 3 == 0 ? 3 : 2);
        doc += std::string(static_cast<std::size_t>(level), '#') + " Heading " + std::to_string(i) + "\n\n";
      }
      doc += body(i);
    }
  }
  return doc;
}

std::string middle_query(int headings, bool identical) {
  return identical ? "Same#" + std::to_string(headings / 2) : "Heading " + std::to_string(headings / 2 + 1);
}

int md_enter_block(MD_BLOCKTYPE, void*, void*) { return 0; }
int md_leave_block(MD_BLOCKTYPE, void*, void*) { return 0; }
int md_enter_span(MD_SPANTYPE, void*, void*) { return 0; }
int md_leave_span(MD_SPANTYPE, void*, void*) { return 0; }
int md_text(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE size, void* user) {
  *static_cast<std::size_t*>(user) += size;
  return 0;
}

void BM_md4c_parse(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)), state.range(1) != 0);
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_DIALECT_GITHUB;
  parser.enter_block = md_enter_block;
  parser.leave_block = md_leave_block;
  parser.enter_span = md_enter_span;
  parser.leave_span = md_leave_span;
  parser.text = md_text;
  for (auto _ : state) {
    std::size_t seen = 0;
    md_parse(doc.data(), static_cast<MD_SIZE>(doc.size()), &parser, &seen);
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_section_read(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool identical = state.range(1) != 0;
  const std::string& doc = document(n, identical);
  const std::optional<std::string> query = middle_query(n, identical);
  for (auto _ : state) {
    auto r = read_text(doc, query);
    if (!r.ok()) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_section_outline(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto r = read_text(doc, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_section_write(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool identical = state.range(1) != 0;
  const std::string& doc = document(n, identical);
  const std::optional<std::string> query = middle_query(n, identical);
  for (auto _ : state) {
    auto r = plan_write(doc, query, "append", "A new paragraph from an agent.", std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int identical : {0, 1}) {
    for (int n : {1250, 2500, 5000, 10000}) b->Args({n, identical});
  }
  b->ArgNames({"headings", "identical"})->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_md4c_parse)->Apply(sizes);
BENCHMARK(BM_section_read)->Apply(sizes);
BENCHMARK(BM_section_outline)->Apply(sizes);
BENCHMARK(BM_section_write)->Apply(sizes);

// Keeps the mean time of every run so the ratios can be printed after the table.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto name = [](const char* bm, int n, int identical) {
    return std::string(bm) + "/headings:" + std::to_string(n) + "/identical:" + std::to_string(identical) +
           "/min_time:0.500";
  };
  std::printf("\nRatios against md4c parsing the same document (target: read <= 0.5):\n");
  for (int identical : {0, 1}) {
    for (int n : {1250, 2500, 5000, 10000}) {
      auto md = reporter.ms.find(name("BM_md4c_parse", n, identical));
      if (md == reporter.ms.end()) continue;
      std::printf("  %-9s headings=%-6d", identical ? "identical" : "distinct", n);
      for (const char* bm : {"BM_section_read", "BM_section_outline", "BM_section_write"}) {
        auto it = reporter.ms.find(name(bm, n, identical));
        if (it != reporter.ms.end()) std::printf("  %s %.3f", bm + 3, it->second / md->second);
      }
      std::printf("\n");
    }
  }
  std::printf("\nGrowth of the read time with the number of headings (x per doubling; linear = 2.0):\n");
  for (int identical : {0, 1}) {
    std::printf("  %-9s", identical ? "identical" : "distinct");
    for (int n : {2500, 5000, 10000}) {
      auto a = reporter.ms.find(name("BM_section_read", n / 2, identical));
      auto b = reporter.ms.find(name("BM_section_read", n, identical));
      if (a != reporter.ms.end() && b != reporter.ms.end()) std::printf("  %d->%d: %.2f", n / 2, n, b->second / a->second);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
