// Section engine against a full Markdown parser (md4c) on the same generated documents, measured in
// the same run. The documents mix every kind of heading text that makes a path need escaping or an
// ordinal: texts holding "::", a trailing ":", "#" with digits, backslashes, a long run of colons,
// and leaves and whole paths repeated thousands of times, at 1, 2, 4, 8, 16 and 32 MB (about 1 KB of
// body per section, so the number of headings doubles with the size). A second family has every
// heading identical. Prints, after the table, each read's CPU time as a ratio of md4c's parse of the
// same document (target: read <= 0.5) and the growth of the read time per doubling (linear = 2.0,
// target <= 2.2).
//
// Bad input, at 1/8, 1/4, 1/2 and all of its full size so that doublings show too: one line of 5 MB
// (no heading: the whole-document read), 100,000 headings with one-line bodies, 10,000 identical
// headings with one-line bodies, and 100 headings each of 10,000 "::" (all the same text, read by
// its escaped text and ordinal). Besides the read, the index alone (sections, paths, anchors).

#include <benchmark/benchmark.h>
#include <md4c.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

// The document families: the heading mix and identical headings by size in MB; the bad-input
// documents by eighths of their full size.
enum Family : int { kMix, kIdentical, kLine, kHeadings, kSame, kColons };
constexpr const char* kFamilyNames[] = {"mix", "identical", "line", "headings", "same", "colons"};
constexpr int kEighths[] = {1, 2, 4, 8};
constexpr Family kBad[] = {kLine, kHeadings, kSame, kColons};

// A heading of 10,000 "::".
const std::string& colon_text() {
  static const std::string t = [] {
    std::string s;
    for (int k = 0; k < 10000; ++k) s += "::";
    return s;
  }();
  return t;
}

std::string bad_document(Family f, int eighths) {
  std::string doc;
  switch (f) {
    case kLine: {
      const std::size_t want = (std::size_t{5} << 20) * eighths / 8;
      doc.reserve(want + 256);
      for (int i = 0; doc.size() < want; ++i) {
        doc += "Words *emphasis* and `code` " + std::to_string(i) + " with a [link](https://example.com/" +
               std::to_string(i) + ") and **more** words. ";
      }
      break;
    }
    case kHeadings:
      for (int i = 0; i < 100000 * eighths / 8; ++i) {
        doc += i % 10 == 0 ? "# Chapter " + std::to_string(i / 10) : "## Heading " + std::to_string(i);
        doc += "\n\nA line of *text* for section " + std::to_string(i) + ".\n\n";
      }
      break;
    case kSame:
      for (int i = 0; i < 10000 * eighths / 8; ++i) doc += "## Same\n\nA line of *text* for section " + std::to_string(i) + ".\n\n";
      break;
    default:
      for (int i = 0; i < 100 * eighths / 8; ++i) doc += "## " + colon_text() + "\n\nA line of text " + std::to_string(i) + ".\n\n";
      break;
  }
  return doc;
}

// A document of the family: of about `size` megabytes for the mix and identical headings, `size`
// eighths of the full bad-input document otherwise.
const std::string& document(int family, int size) {
  static std::map<std::pair<int, int>, std::string> cache;
  auto& doc = cache[{family, size}];
  if (doc.empty()) {
    const auto f = static_cast<Family>(family);
    if (f != kMix && f != kIdentical) return doc = bad_document(f, size);
    const bool identical = f == kIdentical;
    const std::size_t want = static_cast<std::size_t>(size) << 20;
    doc.reserve(want + 4096);
    for (int i = 0; doc.size() < want; ++i) {
      doc += identical ? std::string("## Same") : mixed_heading(i);
      doc += "\n\n";
      doc += body(i);
    }
  }
  return doc;
}

// A section in the middle, by its anchor: a path with an escaped "::", or an ordinal; none (the whole
// document) for the one-line document, which has no heading.
std::optional<std::string> middle_query(int family, int size) {
  switch (static_cast<Family>(family)) {
    case kMix: return "Part " + std::to_string(document(family, size).size() / 1100 / 20) + "::A\\::B";
    case kIdentical: return "Same#" + std::to_string(document(family, size).size() / 1100 / 2);
    case kLine: return std::nullopt;
    case kHeadings: {
      const int i = 100000 * size / 8 / 2 + 5;
      return "Chapter " + std::to_string(i / 10) + "::Heading " + std::to_string(i);
    }
    case kSame: return "Same#" + std::to_string(10000 * size / 8 / 2);
    default: return tarnwick::section::escape_segment(colon_text()) + "#" + std::to_string(100 * size / 8 / 2);
  }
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
  const std::string& doc = document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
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
  const int family = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  const std::string& doc = document(family, size);
  const std::optional<std::string> query = middle_query(family, size);
  for (auto _ : state) {
    auto r = read_text(doc, query);
    if (!r.ok()) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The index alone: sections, their paths and anchors.
void BM_section_index(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto sections = tarnwick::section::parse_sections(doc);
    benchmark::DoNotOptimize(sections);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_section_outline(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto r = read_text(doc, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_section_write(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  const std::string& doc = document(family, size);
  const std::optional<std::string> query = middle_query(family, size);
  for (auto _ : state) {
    auto r = plan_write(doc, query, "append", "A new paragraph from an agent.", std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().debug().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int family : {kMix, kIdentical}) {
    for (int mb : kSizesMb) b->Args({family, mb});
  }
  for (int family : kBad) {
    for (int eighths : kEighths) b->Args({family, eighths});
  }
  b->ArgNames({"doc", "size"})->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_md4c_parse)->Apply(sizes);
BENCHMARK(BM_section_read)->Apply(sizes);
BENCHMARK(BM_section_index)->Apply(sizes);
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
  auto name = [](const char* bm, int family, int size) {
    return std::string(bm) + "/doc:" + std::to_string(family) + "/size:" + std::to_string(size) + "/min_time:0.500";
  };
  auto label = [](int family, int size) {
    const bool bad = family != kMix && family != kIdentical;
    return std::string(kFamilyNames[family]) + " " + std::to_string(size) + (bad ? "/8" : " MB");
  };
  const char* kinds[] = {"BM_section_read", "BM_section_index", "BM_section_outline", "BM_section_write"};
  struct Series {
    int family;
    std::vector<int> sizes;
  };
  std::vector<Series> series{{kMix, {std::begin(kSizesMb), std::end(kSizesMb)}},
                             {kIdentical, {std::begin(kSizesMb), std::end(kSizesMb)}}};
  for (int family : kBad) series.push_back({family, {std::begin(kEighths), std::end(kEighths)}});
  std::printf("\nRatios against md4c parsing the same document (target: read <= 0.5):\n");
  for (const auto& se : series) {
    for (int size : se.sizes) {
      auto md = reporter.ms.find(name("BM_md4c_parse", se.family, size));
      if (md == reporter.ms.end()) continue;
      std::printf("  %-14s", label(se.family, size).c_str());
      for (const char* bm : kinds) {
        auto it = reporter.ms.find(name(bm, se.family, size));
        if (it != reporter.ms.end()) std::printf("  %s %.3f", bm + 3, it->second / md->second);
      }
      std::printf("\n");
    }
  }
  std::printf("\nTime per doubling of the document (x; linear = 2.0, target <= 2.2):\n");
  for (const auto& se : series) {
    for (const char* bm : kinds) {
      std::string line;
      for (std::size_t k = 1; k < se.sizes.size(); ++k) {
        auto a = reporter.ms.find(name(bm, se.family, se.sizes[k - 1]));
        auto b = reporter.ms.find(name(bm, se.family, se.sizes[k]));
        if (a != reporter.ms.end() && b != reporter.ms.end()) {
          char step[64];
          std::snprintf(step, sizeof step, "  %d->%d: %.2f", se.sizes[k - 1], se.sizes[k], b->second / a->second);
          line += step;
        }
      }
      if (!line.empty()) std::printf("  %-9s %-16s%s\n", kFamilyNames[se.family], bm + 3, line.c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
