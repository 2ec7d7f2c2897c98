// Section engine against a full Markdown parser (md4c) on the same generated documents, measured in
// the same run. The documents mix every kind of heading text that makes a path need escaping or an
// ordinal: texts holding "::", a trailing ":", "#" with digits, backslashes, a long run of colons,
// and leaves and whole paths repeated thousands of times, at 1, 2, 4, 8, 16 and 32 MB (about 1 KB of
// body per section, so the number of headings doubles with the size). A second family has every
// heading identical. Prints, after the table, each read's CPU time as a ratio of md4c's parse of the
// same document (target: read <= 0.5) and the growth of the read time per doubling (linear = 2.0,
// target <= 2.2).

#include <benchmark/benchmark.h>
#include <md4c.h>

#include <cstdio>
#include <map>
#include <string>

#include "documents/section.h"

namespace {

using tarnwick::section::plan_write;
using tarnwick::section::read_text;

constexpr int kSizesMb[] = {1, 2, 4, 8, 16, 32};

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

// The heading of section i of the mix, in groups of ten under a top-level "Part".
std::string mixed_heading(int i) {
  const int g = i / 10;
  switch (i % 10) {
    case 0: return "# Part " + std::to_string(g);
    case 1: return "## A::B";
    case 2: return "## Notes#2";
    case 3: return "### back\\slash \\# " + std::to_string(g);
    case 4: return "## C#";
    case 5: return "## x:";
    case 6: return "## " + std::string(g % 100 == 0 ? 2000 : 20, ':');
    case 7: return "# Notes#2";
    case 8: return "# Same";
    default: return "## Step #" + std::to_string(g);
  }
}

// A document of about `mb` megabytes; identical=true gives every heading the same text.
const std::string& document(int mb, bool identical) {
  static std::map<std::pair<int, bool>, std::string> cache;
  auto& doc = cache[{mb, identical}];
  if (doc.empty()) {
    const std::size_t want = static_cast<std::size_t>(mb) << 20;
    doc.reserve(want + 4096);
    for (int i = 0; doc.size() < want; ++i) {
      doc += identical ? std::string("## Same") : mixed_heading(i);
      doc += "\n\n";
      doc += body(i);
    }
  }
  return doc;
}

// A section in the middle, by its anchor: a path with an escaped "::", or an ordinal.
std::string middle_query(int mb, bool identical) {
  const std::size_t sections = document(mb, identical).size() / 1100;
  return identical ? "Same#" + std::to_string(sections / 2) : "Part " + std::to_string(sections / 20) + "::A\\::B";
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
  const int mb = static_cast<int>(state.range(0));
  const bool identical = state.range(1) != 0;
  const std::string& doc = document(mb, identical);
  const std::optional<std::string> query = middle_query(mb, identical);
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
  const int mb = static_cast<int>(state.range(0));
  const bool identical = state.range(1) != 0;
  const std::string& doc = document(mb, identical);
  const std::optional<std::string> query = middle_query(mb, identical);
  for (auto _ : state) {
    auto r = plan_write(doc, query, "append", "A new paragraph from an agent.", std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int identical : {0, 1}) {
    for (int mb : kSizesMb) b->Args({mb, identical});
  }
  b->ArgNames({"mb", "identical"})->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_md4c_parse)->Apply(sizes);
BENCHMARK(BM_section_read)->Apply(sizes);
BENCHMARK(BM_section_outline)->Apply(sizes);
BENCHMARK(BM_section_write)->Apply(sizes);

// Keeps the mean CPU time of every run so the ratios can be printed after the table: every case runs
// on one thread, and on a busy machine the wall time mostly measures the other processes.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto name = [](const char* bm, int mb, int identical) {
    return std::string(bm) + "/mb:" + std::to_string(mb) + "/identical:" + std::to_string(identical) +
           "/min_time:0.500";
  };
  const char* kinds[] = {"BM_section_read", "BM_section_outline", "BM_section_write"};
  std::printf("\nRatios against md4c parsing the same document (target: read <= 0.5):\n");
  for (int identical : {0, 1}) {
    for (int mb : kSizesMb) {
      auto md = reporter.ms.find(name("BM_md4c_parse", mb, identical));
      if (md == reporter.ms.end()) continue;
      std::printf("  %-9s %2d MB", identical ? "identical" : "mix", mb);
      for (const char* bm : kinds) {
        auto it = reporter.ms.find(name(bm, mb, identical));
        if (it != reporter.ms.end()) std::printf("  %s %.3f", bm + 3, it->second / md->second);
      }
      std::printf("\n");
    }
  }
  std::printf("\nTime per doubling of the document (x; linear = 2.0, target <= 2.2):\n");
  for (int identical : {0, 1}) {
    for (const char* bm : kinds) {
      std::printf("  %-9s %-16s", identical ? "identical" : "mix", bm + 3);
      for (std::size_t k = 1; k < std::size(kSizesMb); ++k) {
        auto a = reporter.ms.find(name(bm, kSizesMb[k - 1], identical));
        auto b = reporter.ms.find(name(bm, kSizesMb[k], identical));
        if (a != reporter.ms.end() && b != reporter.ms.end()) {
          std::printf("  %d->%d: %.2f", kSizesMb[k - 1], kSizesMb[k], b->second / a->second);
        }
      }
      std::printf("\n");
    }
  }
  benchmark::Shutdown();
  return 0;
}
