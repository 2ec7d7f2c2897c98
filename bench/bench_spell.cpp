// Spell checking a generated 2 MB document (10,000 paragraphs, 2 % of the words misspelt) through
// the dispatcher's `spell_check_paragraphs` (JSON arguments, the task pool, word breaks, UTF-16
// offsets, the answer's JSON) against calling enchant_dict_check on the same words directly, in the
// same run with the same dictionary. Prints the ratio (target: at most 1.5).

#include <benchmark/benchmark.h>
#include <enchant.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/dispatcher.h"
#include "desktop/spell.h"
#include "platform/spell_checker.h"
#include "shell/headless/headless_shell.h"

namespace {

using tarnwick::shell::Json;

// The same words in two shapes: paragraphs feed the command, words feed the direct dictionary
// calls. Each word is stored in both after any misspelling, so the two benchmarks check identical
// text and their miss counts can be compared.
struct Document {
  std::vector<std::string> paragraphs;
  std::vector<std::string> words;
};

// Built on the first call and kept, so both benchmarks share one document; each calls this before
// its timing loop, which keeps the generation out of the measurement.
const Document& document() {
  static const Document doc = [] {
    const std::vector<std::string> vocabulary{
        "the", "editor", "keeps", "every", "note", "in", "plain", "text", "and", "writes", "it", "to", "disk",
        "when", "you", "pause", "a", "terminal", "runs", "beside", "document", "while", "agents", "read",
        "sections", "by", "heading", "folder", "opens", "as", "home", "with", "its", "recent", "files", "list",
        "quickly", "between", "several", "windows", "changes", "arrive", "from", "outside", "programs", "merge"};
    // A fixed seed with plain remainders gives the same document on every run, which keeps results
    // comparable between runs.
    std::mt19937 rng(7);
    Document d;
    std::size_t bytes = 0;
    for (int p = 0; p < 10000; ++p) {
      std::string para;
      // The length is tested before a word is added, so a paragraph ends at 200 to 208 characters:
      // at 199, a space and an eight-letter word still go in.
      while (para.size() < 200) {
        std::string w = vocabulary[rng() % vocabulary.size()];
        // Swapping the second and third letters turns "the" into "teh"; words of one or two
        // letters have no third letter to swap. The draw comes first in the test, so each word
        // uses two random numbers whatever its length.
        if (rng() % 100 < 2 && w.size() > 2) std::swap(w[1], w[2]);  // 2 % misspelt
        if (!para.empty()) para += ' ';
        para += w;
        d.words.push_back(w);
      }
      // The full stop goes only into the paragraph, never into the word list.
      para += '.';
      bytes += para.size() + 1;
      d.paragraphs.push_back(std::move(para));
    }
    (void)bytes;
    return d;
  }();
  return doc;
}

void BM_enchant_dict_check(benchmark::State& state) {
  EnchantBroker* broker = enchant_broker_init();
  EnchantDict* dict = enchant_broker_request_dict(broker, "en_US");
  if (!dict) {
    state.SkipWithError("no en_US dictionary");
    enchant_broker_free(broker);
    return;
  }
  const auto& words = document().words;
  std::size_t misses = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the misses of one pass and not a sum over
    // iterations.
    misses = 0;
    // enchant_dict_check answers 0 for a known word, so the comparison adds 1 for anything else,
    // an error included.
    for (const auto& w : words) misses += enchant_dict_check(dict, w.data(), static_cast<ssize_t>(w.size())) != 0;
    benchmark::DoNotOptimize(misses);
  }
  state.counters["misses"] = static_cast<double>(misses);
  // The dictionary belongs to the broker and has to be released before it.
  enchant_broker_free_dict(broker, dict);
  enchant_broker_free(broker);
}

void BM_spell_check_paragraphs(benchmark::State& state) {
  auto shell = std::make_shared<tarnwick::shell::HeadlessShell>();
  tarnwick::App app(shell, tarnwick::make_app_config());
  app.states().manage(std::make_shared<tarnwick::spell::Checker>(tarnwick::platform::make_spell_dictionaries("en")));
  auto d = std::make_shared<tarnwick::Dispatcher>(app);
  tarnwick::spell::register_commands(*d, app);
  shell->set_ipc_handler([d](tarnwick::shell::Invocation inv) { return d->dispatch(std::move(inv)); });
  // The arguments are assembled once, ahead of the timed loop.
  Json paragraphs = Json::array();
  for (const auto& p : document().paragraphs) paragraphs.push_back(p);
  Json args = Json::object();
  args["doc"] = 1;
  args["paragraphs"] = paragraphs;
  std::size_t misses = 0;
  for (auto _ : state) {
    auto answer = shell->call("spell_check_paragraphs", args);
    misses = 0;
    // The answer holds one list per paragraph, and their sizes add up to the document's misses.
    for (const auto& list : answer.value) misses += list.size();
    benchmark::DoNotOptimize(misses);
  }
  state.counters["misses"] = static_cast<double>(misses);
}

// The repetitions make the library report a median, the only figure Collect keeps.
BENCHMARK(BM_enchant_dict_check)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_spell_check_paragraphs)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);

class Collect : public benchmark::ConsoleReporter {
 public:
  // Median wall time by bare function name, in milliseconds because both benchmarks set that unit.
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.aggregate_name == "median") ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = reporter.ms.find("BM_enchant_dict_check");
  auto ours = reporter.ms.find("BM_spell_check_paragraphs");
  // A benchmark that was skipped or filtered out on the command line has no median, and then no
  // ratio is printed.
  if (base != reporter.ms.end() && ours != reporter.ms.end())
    std::printf("\nSpell check, 2 MB: spell_check_paragraphs / enchant_dict_check = %.3f (medians %.3f ms / %.3f ms; "
                "target <= 1.5)\n",
                ours->second / base->second, ours->second, base->second);
  benchmark::Shutdown();
  return 0;
}
