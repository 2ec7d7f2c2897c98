// Spell checking: offsets in UTF-16 units, blank paragraphs, NUL, document tags, the suggestions'
// range checks, against the real Enchant dictionaries (with a personal word list in a temporary
// folder) and a counting stand-in.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/core_fixture.h"
#include "desktop/spell.h"
#include "platform/spell_checker.h"

namespace tarnwick::testing {
namespace {

using spell::Miss;
using Misses = std::vector<std::vector<Miss>>;

// Keeps Enchant's personal word list in a folder of its own for the test's life.
class TempEnchantConfig {
 public:
  TempEnchantConfig() {
    char tmpl[] = "/tmp/tw-spell-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = ::getenv("XDG_CONFIG_HOME");
    if (old) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~TempEnchantConfig() {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

// Accepts every word but "helo", "wrld" and any with a full stop (as real word lists do); counts
// its calls.
class CountingDictionaries : public spell::Dictionaries {
 public:
  bool available() override { return true; }
  bool check(std::string_view word) override {
    ++checks;
    words.emplace_back(word);
    return word != "helo" && word != "wrld" && word.find('.') == std::string_view::npos;
  }
  std::vector<std::string> suggest(std::string_view word, std::size_t) override {
    ++suggests;
    suggested.emplace_back(word);
    return {"a", "b", "c", "d", "e", "f", "g"};
  }
  int checks = 0;
  int suggests = 0;
  std::vector<std::string> words;
  std::vector<std::string> suggested;  // the words handed to `suggest`
};

TEST(Spell, OffsetsCountUtf16UnitsAndBlankParagraphsSkipTheChecker) {
  auto dicts = std::make_shared<CountingDictionaries>();
  spell::Checker checker(dicts);
  struct Case {
    std::string paragraph;
    std::vector<Miss> want;
  };
  const std::vector<Case> cases{
      {"", {}},
      {"   ", {}},
      {"\u3000\t\n", {}},
      {"helo there", {{0, 4}}},
      {"  helo", {{2, 6}}},
      {"\u00e9 helo", {{2, 6}}},                       // a BMP character: +1
      {"\U0001F600 helo", {{3, 7}}},                   // an astral character: +2
      {"\U0001F600\U0001F600 helo wrld", {{5, 9}, {10, 14}}},
      {std::string("a\0helo", 6), {{2, 6}}},           // NUL reads as a space
      {"12345 4.5 -- !!", {}},                         // no letter words
      {"\x01\x02helo\x7f", {{2, 6}}},
      {"bad \xff\xfe helo", {{7, 11}}},                // invalid bytes: one U+FFFD each
      {"the x.y helo.wrld", {{8, 17}}},                // dotted words: marked whole when a part is wrong
      {"a.helo b.c", {{0, 6}}},
  };
  for (const auto& c : cases) {
    dicts->checks = 0;
    auto got = checker.check(1, {c.paragraph});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want) << c.paragraph;
    if (c.want.empty() && (c.paragraph.empty() || c.paragraph == "   " || c.paragraph == "\u3000\t\n")) {
      EXPECT_EQ(dicts->checks, 0) << "a blank paragraph never reaches the checker";
    }
  }
  dicts->checks = 0;
  EXPECT_EQ(checker.check(2, {"", "   ", "one helo"}), (Misses{{}, {}, {{4, 8}}}));
  EXPECT_EQ(dicts->checks, 2) << "only the third paragraph's two words";
}

TEST(Spell, TagsLiveFromFirstUseToClose) {
  auto dicts = std::make_shared<CountingDictionaries>();
  spell::Checker checker(dicts);
  checker.close(9);  // never used: nothing
  EXPECT_FALSE(checker.tag_of(9));
  EXPECT_EQ(checker.check(9, {}), Misses{});
  auto first = checker.tag_of(9);
  ASSERT_TRUE(first) << "an empty list still gives the document a tag";
  EXPECT_EQ(checker.suggest(9, "helo", 3, 1), std::vector<std::string>{});
  EXPECT_EQ(checker.tag_of(9), first) << "one tag per document until it is closed";
  EXPECT_TRUE(checker.suggest(10, "x", 5, 5).empty());
  EXPECT_TRUE(checker.tag_of(10)) << "a refused range still registers the document";
  checker.close(9);
  EXPECT_FALSE(checker.tag_of(9));
  checker.check(9, {"helo"});
  ASSERT_TRUE(checker.tag_of(9));
  EXPECT_NE(*checker.tag_of(9), *first) << "a closed document gets a fresh tag";
}

TEST(Spell, SuggestionRangesAreCheckedBeforeTheChecker) {
  auto dicts = std::make_shared<CountingDictionaries>();
  spell::Checker checker(dicts);
  const std::string p = "a helo";  // 6 units
  struct Case {
    std::uint64_t from, to;
    bool asked;
  };
  for (const auto& c : std::vector<Case>{{2, 2, false}, {4, 2, false}, {2, 7, false}, {0, UINT64_MAX, false},
                                         {2, 6, true}, {0, 6, true}}) {
    dicts->suggests = 0;
    auto got = checker.suggest(1, p, c.from, c.to);
    EXPECT_EQ(dicts->suggests, c.asked ? 1 : 0) << c.from << ".." << c.to;
    EXPECT_EQ(got.size(), c.asked ? 5u : 0u) << "at most 5 guesses";
  }
  // A range that splits a surrogate pair is widened to the whole character: the checker is handed
  // every character the range touches (never half of one, which is no UTF-8), and the answer is
  // its guesses. Past the end the range is refused without asking. Every range of both texts.
  struct Char {
    std::string utf8;
    std::uint64_t from, to;  // its UTF-16 units
  };
  const std::vector<std::vector<Char>> texts{
      {{"\U0001F600", 0, 2}, {"h", 2, 3}, {"e", 3, 4}, {"l", 4, 5}, {"o", 5, 6}},
      {{"h", 0, 1}, {"\U0001F600", 1, 3}, {"\U0001D11E", 3, 5}, {"o", 5, 6}},
  };
  for (const auto& chars : texts) {
    std::string text;
    for (const auto& c : chars) text += c.utf8;
    const std::uint64_t units = chars.back().to;
    for (std::uint64_t from = 0; from <= units; ++from)
      for (std::uint64_t to = from + 1; to <= units + 1; ++to) {
        SCOPED_TRACE(::testing::PrintToString(text) + " " + std::to_string(from) + ".." + std::to_string(to));
        dicts->suggests = 0;
        dicts->suggested.clear();
        auto got = checker.suggest(1, text, from, to);
        if (to > units) {
          EXPECT_EQ(dicts->suggests, 0);
          EXPECT_TRUE(got.empty());
          continue;
        }
        std::string touched;
        for (const auto& c : chars)
          if (c.from < to && from < c.to) touched += c.utf8;
        EXPECT_EQ(dicts->suggested, std::vector<std::string>{touched});
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
      }
  }
}

TEST(Spell, RealDictionaries) {
  TempEnchantConfig config;
  auto dicts = platform::make_spell_dictionaries("en");
  ASSERT_TRUE(dicts->present()) << "hunspell-en-us is installed by setup";
  ASSERT_TRUE(dicts->available());
  EXPECT_TRUE(dicts->present());
  spell::Checker checker(dicts);
  EXPECT_EQ(checker.check(1, {"This is a sentnce with one mistake.", "Everything here is fine, isn't it?"}),
            (Misses{{{10, 17}}, {}}));
  // Abbreviations with full stops are read part by part; a wrong part still marks the whole.
  EXPECT_EQ(checker.check(1, {"Fruit, e.g. apples, i.e. food.", "See x.sentnce here"}), (Misses{{}, {{4, 13}}}));
  auto guesses = checker.suggest(1, "This is a sentnce", 10, 17);
  EXPECT_LE(guesses.size(), 5u);
  EXPECT_NE(std::find(guesses.begin(), guesses.end(), "sentence"), guesses.end());
  // Han and kana are never marked; they have no dictionary here.
  EXPECT_EQ(checker.check(1, {"我喜欢写程序和笔记", "日本語のテキストをここに書きます", "カタカナノテキスト"}),
            (Misses{{}, {}, {}}));
  // A huge paragraph and control characters answer valid offsets.
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "word ";
  huge += "helo";
  auto big = checker.check(1, {huge, "\x01\x02\x03\x04"});
  ASSERT_EQ(big[0].size(), 1u);
  EXPECT_EQ(big[0][0], (Miss{100000, 100004}));
  EXPECT_TRUE(big[1].empty());
}

TEST(Spell, KoreanWithItsDictionary) {
  TempEnchantConfig config;
  auto tags = platform::dictionary_tags("ko", {"ko_KR.UTF-8", "ko_KR", "ko", "C"});
  EXPECT_EQ(tags, (std::vector<std::string>{"en_US", "ko_KR", "ko"}));
  auto dicts = platform::make_spell_dictionaries("ko");
  spell::Checker checker(dicts);
  auto got = checker.check(1, {"안녕하세요 반갑습니다", "안녕하세요 갉갉갉뷁"});
  EXPECT_TRUE(got[0].empty());
  EXPECT_EQ(got[1], (std::vector<Miss>{{6, 10}}));
}

TEST(Spell, CommandsThroughTheDispatcher) {
  TempEnchantConfig config;
  Core core(false);
  core.app.states().manage(std::make_shared<spell::DictionarySource>(
      spell::DictionarySource{&platform::make_spell_dictionaries}));
  App* a = &core.app;
  ASSERT_TRUE(core.shell->start(core.app.config().windows, [a] { return setup(*a); }, [](const shell::RunEvent&) {}).ok());
  using shell::Json;
  auto r = core.call("spell_check_paragraphs", Json{{"doc", 3}, {"paragraphs", Json::array({"", "a sentnce"})}});
  EXPECT_EQ(r.value, Json::parse(R"([[],[{"from":2,"to":9}]])"));
  EXPECT_EQ(core.call("spell_check_paragraphs", Json{{"doc", 3}, {"paragraphs", Json::array()}}).value, Json::array());
  EXPECT_EQ(core.call("spell_suggestions", Json{{"doc", 3}, {"paragraph", "a sentnce"}, {"from", 9}, {"to", 2}}).value,
            Json::array());
  EXPECT_EQ(core.call("spell_close_document", Json{{"doc", 3}}).value, nullptr);
  EXPECT_EQ(core.call("spell_close_document", Json{{"doc", 77}}).value, nullptr);
  auto bad = core.call("spell_check_paragraphs", Json{{"doc", -1}, {"paragraphs", Json::array()}});
  EXPECT_EQ(bad.kind, shell::Answer::Kind::Text);
  bad = core.call("spell_suggestions", Json{{"doc", 1}, {"paragraph", 5}, {"from", 0}, {"to", 1}});
  EXPECT_EQ(bad.kind, shell::Answer::Kind::Text);
  EXPECT_EQ(core.call("capabilities").value.value("spellCheck", false), true);
}

TEST(Spell, WithoutDictionariesTheCapabilityIsOffAndAnswersAreEmpty) {
  Core core;  // no dictionary source
  using shell::Json;
  EXPECT_FALSE(core.call("capabilities").value.contains("spellCheck"));
  EXPECT_EQ(core.call("spell_check_paragraphs", Json{{"doc", 1}, {"paragraphs", Json::array({"helo"})}}).value,
            Json::parse("[[]]"));
}

// The dictionaries load on a thread of their own at start-up, holding the checker while they do;
// the page asks for the capabilities at once, on the main thread. The answer does not wait for the
// load: spelling is offered while dictionaries are loading, and follows the load's outcome after.
TEST(Spell, CapabilitiesDoNotWaitForTheLoad) {
  struct Loading : spell::Dictionaries {
    std::shared_future<void> done;
    bool found = true;
    std::atomic<bool> entered{false};
    bool available() override {
      entered = true;
      done.wait();
      return found;
    }
    bool check(std::string_view) override { return true; }
    std::vector<std::string> suggest(std::string_view, std::size_t) override { return {}; }
  };
  for (bool found : {true, false}) {
    SCOPED_TRACE(found ? "a dictionary loads" : "no dictionary loads");
    Core core(false);
    std::promise<void> release;
    auto dicts = std::make_shared<Loading>();
    dicts->done = release.get_future().share();
    dicts->found = found;
    auto checker = std::make_shared<spell::Checker>(dicts);
    core.app.states().manage(checker);  // before setup, which then keeps it
    App* a = &core.app;
    ASSERT_TRUE(core.shell->start(core.app.config().windows, [a] { return setup(*a); }, [](const shell::RunEvent&) {}).ok());
    std::thread load([checker] { (void)checker->available(); });
    while (!dicts->entered) std::this_thread::yield();
    // Answered while the load is held (a wait here would never end).
    EXPECT_EQ(core.call("capabilities").value.value("spellCheck", false), true);
    release.set_value();
    load.join();
    EXPECT_EQ(core.call("capabilities").value.value("spellCheck", false), found);
  }
}

// At start-up the word lists are read only when spelling is on; otherwise only whether there are
// any is found out, which is what the page's gate answers, and they are read once spelling is
// switched on (or at the first check).
TEST(Spell, StartUpReadsTheWordListsOnlyWhenSpellingIsOn) {
  struct Probed : spell::Dictionaries {
    bool found = true;
    std::atomic<int> probes{0};
    std::atomic<int> loads{0};
    bool available() override {
      ++loads;
      return found;
    }
    bool present() override {
      ++probes;
      return found;
    }
    bool check(std::string_view word) override { return word != "helo"; }
    std::vector<std::string> suggest(std::string_view, std::size_t) override { return {}; }
  };
  auto settled = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  struct Case {
    bool spelling;
    bool found;
  };
  for (auto c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.spelling ? "spelling on" : "spelling off") + (c.found ? ", a dictionary" : ", none"));
    Core core(false);
    spit(core.home.settings_file(), c.spelling ? R"({"check_spelling": true})" : R"({"check_spelling": false})");
    auto dicts = std::make_shared<Probed>();
    dicts->found = c.found;
    core.app.states().manage(std::make_shared<spell::Checker>(dicts));
    App* a = &core.app;
    ASSERT_TRUE(core.shell->start(core.app.config().windows, [a] { return setup(*a); }, [](const shell::RunEvent&) {}).ok());
    ASSERT_TRUE(settled([&] { return dicts->probes + dicts->loads > 0; }));
    // The start-up work has ended once the gate follows what it found.
    ASSERT_TRUE(settled([&] { return core.call("capabilities").value.value("spellCheck", false) == c.found; }));
    EXPECT_EQ(dicts->loads.load(), c.spelling ? 1 : 0);
    EXPECT_EQ(dicts->probes.load(), c.spelling ? 0 : 1);
    using shell::Json;
    if (!c.spelling) {
      // Switched on later: the load starts then, without waiting for a check.
      ASSERT_EQ(core.call("patch_settings", Json{{"patch", Json{{"check_spelling", true}}}}).kind, shell::Answer::Kind::Value);
      EXPECT_TRUE(settled([&] { return dicts->loads > 0; }));
    }
    auto got = core.call("spell_check_paragraphs", Json{{"doc", 1}, {"paragraphs", Json::array({"a helo"})}}).value;
    EXPECT_EQ(got, c.found ? Json::parse(R"([[{"from":2,"to":6}]])") : Json::parse("[[]]"));
    EXPECT_GE(dicts->loads.load(), 1);
    EXPECT_EQ(core.call("capabilities").value.value("spellCheck", false), c.found);
  }
}

}  // namespace
}  // namespace tarnwick::testing
