// The section engine: the shared vectors (testdata/sections/vectors.json, also run by the web
// interface's engine), the same vectors through files stored with a byte-order mark and CR LF, and the
// pieces the vectors cannot show (white-space table, disk errors, links, the per-file lock).

#include "documents/section.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "documents/disk.h"

namespace tarnwick::section {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

json load_vectors() {
  std::ifstream in(std::string(TW_TESTDATA) + "/sections/vectors.json");
  if (!in) return json{{"cases", json::array()}};
  return json::parse(in);
}

const json& vectors() {
  static const json v = load_vectors();
  return v;
}

std::vector<std::size_t> case_indices() {
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < vectors()["cases"].size(); ++i) idx.push_back(i);
  return idx;
}

std::string case_name(const testing::TestParamInfo<std::size_t>& info) {
  std::string raw = vectors()["cases"][info.param]["name"];
  std::string out = std::to_string(info.param) + "_";
  for (char c : raw) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

std::optional<std::string> opt_text(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<std::string>();
}

json error_json(const CmdError& e) {
  json params = json::object();
  for (const auto& [k, v] : e.params()) params[k] = v;
  return json{{"code", e.code()}, {"params", params}};
}

json section_json(const Section& s) {
  return json{{"path", s.path},
              {"anchor", s.anchor ? json(*s.anchor) : json(nullptr)},
              {"level", s.level},
              {"fromLine", s.line},
              {"toLine", s.end_line}};
}

json read_json(const SectionReadData& d) {
  json j{{"content", d.content}, {"baseHash", d.base_hash}};
  if (d.range) j["range"] = json{{"fromLine", d.range->from_line}, {"toLine", d.range->to_line}};
  if (d.outline) j["outline"] = *d.outline;
  return j;
}

class SharedVectors : public testing::TestWithParam<std::size_t> {
 protected:
  const json& c() const { return vectors()["cases"][GetParam()]; }
};

TEST(SharedVectorFile, IsPresentAndNotEmpty) {
  ASSERT_TRUE(vectors().contains("format")) << "testdata/sections/vectors.json is missing or unreadable";
  EXPECT_EQ(vectors()["format"], 1);
  EXPECT_FALSE(vectors()["cases"].empty());
}

TEST_P(SharedVectors, Index) {
  if (!c().contains("sections")) GTEST_SKIP() << "no index given for this text";
  const std::string text = c()["text"];
  json got = json::array();
  for (const auto& s : parse_sections(text)) got.push_back(section_json(s));
  EXPECT_EQ(got, c()["sections"]) << got.dump(1);
}

TEST_P(SharedVectors, SectionContentIsTheSliceFromHeadingToEnd) {
  const std::string text = c()["text"];
  auto secs = parse_sections(text);
  auto lines = split_lines(text);
  for (const auto& s : secs) {
    ASSERT_LE(s.start, s.body_start);
    ASSERT_LE(s.body_start, s.end);
    ASSERT_LE(s.end, text.size());
    ASSERT_GE(s.line, 1u);
    EXPECT_EQ(lines[s.line - 1].start, s.start) << s.path_text;
    if (s.end < text.size()) {
      EXPECT_EQ(lines[s.end_line].start, s.end) << s.path_text;
    }
  }
}

TEST_P(SharedVectors, Reads) {
  const std::string text = c()["text"];
  for (const auto& r : c().value("reads", json::array())) {
    auto heading = opt_text(r, "heading");
    SCOPED_TRACE("heading: " + heading.value_or("(none)"));
    auto got = read_text(text, heading);
    if (r.contains("error")) {
      ASSERT_FALSE(got.ok()) << read_json(got.value()).dump();
      EXPECT_EQ(error_json(got.error()), r["error"]);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().debug();
      EXPECT_EQ(read_json(got.value()), r["result"]);
    }
  }
}

TEST_P(SharedVectors, Writes) {
  const std::string text = c()["text"];
  for (const auto& w : c().value("writes", json::array())) {
    auto heading = opt_text(w, "heading");
    SCOPED_TRACE("heading: " + heading.value_or("(none)") + ", " + w["operation"].get<std::string>());
    auto got = plan_write(text, heading, w["operation"].get<std::string>(), w["content"].get<std::string>(),
                          opt_text(w, "baseHash"));
    if (w.contains("error")) {
      ASSERT_FALSE(got.ok()) << got->new_text;
      EXPECT_EQ(error_json(got.error()), w["error"]);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().debug();
      EXPECT_EQ(got->new_text, w["result"]["text"].get<std::string>());
      EXPECT_EQ(got->base_hash ? json(*got->base_hash) : json(nullptr), w["result"]["baseHash"]);
    }
  }
}

// The same cases through files stored with a byte-order mark and CR LF line ends: reads see the LF
// text; writes store the expected text with the mark and CR LF restored; failures leave the file alone.
TEST_P(SharedVectors, OnDiskWithByteOrderMarkAndCrLf) {
  const std::string text = c()["text"];
  if (text.find('\r') != std::string::npos) GTEST_SKIP() << "text holds a CR of its own";
  const fs::path dir = fs::path(testing::TempDir()) / ("sections-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "doc.md";
  const std::string stored = disk::encode(text, true, true);
  auto put = [&] { ASSERT_TRUE(disk::atomic_replace(file, stored).ok()); };
  auto slurp = [&] { return disk::read_bytes(file).value(); };
  // A text without any LF has no line end to keep, so it is stored and written back without CR LF.
  const bool crlf = disk::decode(stored).crlf;

  put();
  for (const auto& r : c().value("reads", json::array())) {
    auto heading = opt_text(r, "heading");
    SCOPED_TRACE("read " + heading.value_or("(none)"));
    auto got = read_from_disk(file, heading);
    if (r.contains("error")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(error_json(got.error()), r["error"]);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().debug();
      EXPECT_EQ(read_json(got.value()), r["result"]);
    }
  }
  for (const auto& w : c().value("writes", json::array())) {
    auto heading = opt_text(w, "heading");
    SCOPED_TRACE("write " + heading.value_or("(none)") + ", " + w["operation"].get<std::string>());
    put();
    auto got = write_to_disk(file, heading, w["operation"].get<std::string>(), w["content"].get<std::string>(),
                             opt_text(w, "baseHash"));
    if (w.contains("error")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(error_json(got.error()), w["error"]);
      EXPECT_EQ(slurp(), stored);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().debug();
      EXPECT_EQ(slurp(), disk::encode(w["result"]["text"].get<std::string>(), crlf, true));
      EXPECT_EQ(got->base_hash ? json(*got->base_hash) : json(nullptr), w["result"]["baseHash"]);
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Sections, SharedVectors, testing::ValuesIn(case_indices()), case_name);

// ---- pieces the vectors do not show ----

TEST(SectionHash, KnownValues) {
  EXPECT_EQ(fnv1a64(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64("abc"), "e71fa2190541574b");
  // Leading zeros are kept: 16 digits always.
  for (const char* s : {"", "x", "hello", "\xff\x00"}) EXPECT_EQ(fnv1a64(s).size(), 16u);
}

TEST(WhiteSpace, MatchesTheUnicodeProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(is_white_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << std::hex << c;
  }
}

TEST(Lower, FullUnicodeMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC def", "abc def"},
      {"\xC4\xB0", "i\xCC\x87"},                              // İ -> i + combining dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final sigma)
      {"\xCE\xA3", "\xCF\x83"},                               // lone Σ -> σ
      {"\xE1\xBA\x9E", "\xC3\x9F"},                           // ẞ -> ß
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(SplitQuery, Segments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_query("A::B"), (V{"A", "B"}));
  EXPECT_EQ(split_query("A::::B"), (V{"A", "", "B"}));
  EXPECT_EQ(split_query("  ::A::  "), (V{"A"}));
  EXPECT_EQ(split_query("a\\::b"), (V{"a\\::b"}));
  EXPECT_EQ(split_query("a:b"), (V{"a:b"}));
  EXPECT_EQ(split_query("x\\"), (V{"x\\"}));
  EXPECT_EQ(split_query(":::"), (V{":"}));
  EXPECT_TRUE(split_query("").empty());
  EXPECT_TRUE(split_query(" :: :: ").empty());
}

TEST(Escaping, RoundTripsThroughSplitAndUnescape) {
  for (std::string t : {"a::b", "a:", ":a", "a:::b", "x#1", "C#", "back\\slash", "\\#", "::", "plain"}) {
    std::string esc = escape_segment(t);
    auto segs = split_query(esc);
    ASSERT_EQ(segs.size(), 1u) << esc;
    EXPECT_EQ(unescaped(segs[0]), t) << esc;
  }
  EXPECT_EQ(escape_segment("Note: x"), "Note: x");
  EXPECT_EQ(escape_segment("a::b"), "a\\::b");
  EXPECT_EQ(escape_segment("a:"), "a\\:");
}

TEST(InsertionBetween, Padding) {
  struct Case {
    const char* before;
    const char* after;
    const char* want;
  } cases[] = {
      {"", "", "C\n"},     {"", "x", "C\n\n"},      {"a", "", "\n\nC\n"},     {"a\n", "b", "\nC\n\n"},
      {"a\n\n", "\nb", "C\n"}, {"a\n\n\n", "\n\n\nb", "C\n"}, {"a\n", "\nb", "\nC\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(insertion_between(c.before, c.after, "C"), c.want) << c.before << "|" << c.after;
}

TEST(Resolution, TenThousandIdenticalHeadingsGetOrdinalAnchors) {
  // Ten thousand equal headings: each anchor is an ordinal of the plain path, resolved from the
  // exact-suffix table without a scan. (Timing is measured in bench/; here the anchors are checked.)
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "## Same\nbody\n";
  auto secs = parse_sections(text);
  ASSERT_EQ(secs.size(), 10000u);
  EXPECT_EQ(*secs[0].anchor, "Same#1");
  EXPECT_EQ(*secs[9999].anchor, "Same#10000");
  auto r = read_text(text, std::string("Same#5000"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->range->from_line, 9999u);
}

// A document whose headings hold everything that makes a path need escaping or an ordinal: texts
// with "::", a trailing ":", "#" with digits, backslashes, long runs of colons, and leaves and whole
// paths repeated thousands of times. Every anchor must select its own section and nothing else.
// With a scan of all sections per resolution this fixture takes minutes; it checks results only.
TEST(Resolution, EveryAnchorOfALargeHeadingMixSelectsItsOwnSection) {
  const std::string colons(2000, ':');
  std::string text;
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    text += "# Part " + n + "\n";
    text += "## A::B\n## Notes#2\n### back\\slash \\# " + n + "\n## C#\n## x:\n## " + colons + "\nbody\n";
    text += "# Notes#2\n# Same\n## Step #" + n + "\n";
  }
  auto secs = parse_sections(text);
  ASSERT_EQ(secs.size(), 1500u * 10);
  ExactSuffixes suffixes = ExactSuffixes::of(secs);
  std::size_t anchored = 0;
  for (std::size_t i = 0; i < secs.size(); ++i) {
    if (!secs[i].anchor) continue;
    ++anchored;
    auto got = resolve_indices(secs, suffixes, *secs[i].anchor);
    ASSERT_EQ(got, std::vector<std::size_t>{i}) << "anchor " << *secs[i].anchor;
  }
  EXPECT_EQ(anchored, secs.size());
  std::string escaped_colons;
  for (std::size_t k = 0; k < colons.size(); ++k) escaped_colons += "\\:";
  struct Case {
    std::size_t index;
    std::string anchor;
  } cases[] = {
      {10 * 7 + 1, "Part 7::A\\::B"},
      {10 * 7 + 2, "Part 7::Notes#2"},
      {10 * 7 + 3, "Part 7::Notes\\#2::back\\\\slash \\\\\\# 7"},
      {10 * 7 + 4, "Part 7::C#"},
      {10 * 7 + 5, "Part 7::x:"},
      {10 * 7 + 6, "Part 7::" + escaped_colons},
      {10 * 7 + 7, "Notes#2#16"},
      {10 * 7 + 8, "Same#8"},
      {10 * 7 + 9, "Same::Step #7"},
  };
  for (const auto& c : cases) EXPECT_EQ(secs[c.index].anchor.value_or("<none>"), c.anchor) << c.index;
  // Case-insensitive matching goes through the same tables.
  auto r = read_text(text, std::string("part 7::a\\::b"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->range->from_line, secs[10 * 7 + 1].line);
  auto amb = read_text(text, std::string("notes#2"));
  ASSERT_FALSE(amb.ok());
  EXPECT_EQ(amb.error().code(), "AMBIGUOUS_HEADING");
}

// A read or write of one section gives the candidates of an ambiguous query the same anchors as the
// outline, made only for them: headings of 10,000 "::" (anchored by escape and ordinal), a path
// holding "::" and a plain repeated leaf.
TEST(Resolution, AmbiguousQueriesNameTheOutlinesAnchors) {
  std::string colons;
  for (int k = 0; k < 10000; ++k) colons += "::";
  std::string text;
  for (int i = 0; i < 3; ++i) text += "# Part\n## " + colons + "\nbody\n## A::B\nmore\n## Leaf\nend\n";
  auto whole = read_text(text, std::nullopt);
  ASSERT_TRUE(whole.ok());
  const std::vector<std::string>& outline = *whole->outline;
  ASSERT_EQ(outline.size(), 12u);
  auto anchors_at = [&](std::initializer_list<std::size_t> idx) {
    nlohmann::json arr = nlohmann::json::array();
    for (std::size_t i : idx) arr.push_back(outline[i]);
    return arr.dump();
  };
  struct Case {
    std::string query;
    std::string candidates;
  } cases[] = {
      {colons, ""},  // as a raw path it is 10,001 empty texts: no section
      {escape_segment(colons), anchors_at({1, 5, 9})},
      {"Part::" + escape_segment(colons), anchors_at({1, 5, 9})},
      {"A::B", ""},  // "A" then "B": no such path
      {"A\\::B", anchors_at({2, 6, 10})},
      {"Leaf", anchors_at({3, 7, 11})},
      {"Part", anchors_at({0, 4, 8})},
  };
  for (const auto& c : cases) {
    auto r = read_text(text, c.query);
    auto w = plan_write(text, c.query, "append", "x", std::nullopt);
    ASSERT_FALSE(r.ok()) << c.query.substr(0, 40);
    ASSERT_FALSE(w.ok()) << c.query.substr(0, 40);
    if (c.candidates.empty()) {
      EXPECT_EQ(r.error().code(), "NOT_FOUND");
      EXPECT_EQ(w.error().code(), "NOT_FOUND");
      continue;
    }
    for (const auto* e : {&r.error(), &w.error()}) {
      EXPECT_EQ(e->code(), "AMBIGUOUS_HEADING") << c.query.substr(0, 40);
      ASSERT_EQ(e->params().count("candidates"), 1u);
      EXPECT_EQ(e->params().at("candidates"), c.candidates) << c.query.substr(0, 40);
    }
  }
  // Each outline anchor reads back its own section.
  for (std::size_t i = 0; i < outline.size(); ++i) {
    auto r = read_text(text, outline[i]);
    ASSERT_TRUE(r.ok()) << i;
  }
}

// ---- on disk ----

class SectionDisk : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("section-disk-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string get(const fs::path& p) { return disk::read_bytes(p).value(); }
  fs::path dir_;
};

TEST_F(SectionDisk, FileErrors) {
  auto missing = read_from_disk(dir_ / "missing.md", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "NOT_FOUND");
  EXPECT_EQ(*missing.error().param("path"), (dir_ / "missing.md").string());

  auto bad = put("bad.md", "# A\n\xff\xfe\n");
  for (bool writing : {false, true}) {
    auto e = writing ? write_to_disk(bad, std::string("A"), "append", "x", std::nullopt).error()
                     : read_from_disk(bad, std::string("A")).error();
    EXPECT_EQ(e.code(), "READ_FAILED");
    EXPECT_NE(e.param("detail"), nullptr);
  }
  EXPECT_EQ(get(bad), "# A\n\xff\xfe\n");

  auto folder = read_from_disk(dir_, std::nullopt);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code(), "READ_FAILED");

  auto nul = write_to_disk(fs::path(std::string("a\0b", 3)), std::nullopt, "append", "x", std::nullopt);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code(), "INVALID_PATH");
}

TEST_F(SectionDisk, LineEndConventionsAreKept) {
  struct Case {
    const char* stored;
    const char* content;
    const char* want;
  } cases[] = {
      // Mixed line ends come back with CR LF everywhere.
      {"# A\r\nfoo\n# B\n", "bar", "# A\r\nfoo\r\n\r\nbar\r\n\r\n# B\r\n"},
      // LF-only stays LF even when the content sent has CR LF.
      {"# A\nfoo\n", "x\r\ny", "# A\nfoo\n\nx\ny\n"},
      // A byte-order mark without CR LF keeps LF.
      {"\xEF\xBB\xBF# A\nfoo\n", "x", "\xEF\xBB\xBF# A\nfoo\n\nx\n"},
  };
  for (const auto& c : cases) {
    auto p = put("le.md", c.stored);
    auto r = write_to_disk(p, std::string("A"), "append", c.content, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(get(p), c.want);
  }
}

TEST_F(SectionDisk, ReadCountsLinesOfTheDecodedText) {
  auto p = put("bom.md", "\xEF\xBB\xBF# A\r\nfoo\r\n# B\r\nbar\r\n");
  auto r = read_from_disk(p, std::string("B"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, "# B\nbar\n");
  EXPECT_EQ(r->range->from_line, 3u);
  EXPECT_EQ(r->base_hash, fnv1a64("# B\nbar\n"));
}

TEST_F(SectionDisk, WriteThroughLinkKeepsTheLink) {
  auto target = put("real.md", "# A\nfoo\n");
  fs::create_symlink("real.md", dir_ / "link.md");
  auto r = write_to_disk(dir_ / "link.md", std::string("A"), "append", "bar", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.md"));
  EXPECT_EQ(get(target), "# A\nfoo\n\nbar\n");
}

TEST_F(SectionDisk, GuardedWriteRetriesWithTheReturnedHash) {
  auto p = put("g.md", "# A\nfoo\n");
  auto stale = write_to_disk(p, std::string("A"), "replace", "new", std::string("0123456789abcdef"));
  ASSERT_FALSE(stale.ok());
  ASSERT_EQ(stale.error().code(), "CONFLICT");
  EXPECT_EQ(get(p), "# A\nfoo\n");
  auto retry = write_to_disk(p, std::string("A"), "replace", "new", *stale.error().param("baseHash"));
  ASSERT_TRUE(retry.ok()) << retry.error().debug();
  EXPECT_EQ(get(p), "# A\n\nnew\n");
  EXPECT_EQ(*retry->base_hash, fnv1a64("# A\n\nnew\n"));
}

TEST_F(SectionDisk, AnEditorSaveWaitsForASectionWriteOnTheSameFile) {
  auto p = put("locked.md", "# A\nfoo\n");
  std::atomic<bool> saved{false};
  std::thread saver;
  {
    // Hold the file's lock as a section write does between its read and its store.
    disk::PathLock hold(p);
    saver = std::thread([&] {
      EXPECT_TRUE(disk::write(p, "editor text\n", false, nullptr).ok());
      saved = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(saved.load());
    EXPECT_EQ(get(p), "# A\nfoo\n");
  }
  saver.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(get(p), "editor text\n");
}

TEST_F(SectionDisk, ConcurrentSectionAppendsAreAllKept) {
  auto p = put("many.md", "# A\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = write_to_disk(p, std::string("A"), "append", "t" + std::to_string(t) + "-" + std::to_string(i),
                               std::nullopt);
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text = get(p);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_NE(text.find("t" + std::to_string(t) + "-" + std::to_string(i) + "\n"), std::string::npos);
    }
  }
}

// Installs a disk hook for one test and always takes it away again.
struct DiskHook {
  explicit DiskHook(std::function<void(disk::TestStage, const fs::path&, const fs::path&)> f) {
    disk::set_hook_for_test(std::move(f));
  }
  ~DiskHook() { disk::set_hook_for_test({}); }
};

TEST_F(SectionDisk, AnOutsideChangeJustBeforeTheSwapIsNeverOverwritten) {
  const std::string doc = "# A\nfoo\n\n# B\nbar\n";
  enum class After { Text, Gone, Pipe };  // what is at the path afterwards
  struct Case {
    const char* name;
    int changes;                                        // before how many swaps the outside program acts
    std::function<void(const fs::path&, int)> outside;  // the target and the how-manieth change
    const char* code;                                   // the answer's error, or null when it is applied
    int swaps;                                          // swaps tried
    After after;
    std::string want;  // the file afterwards, for After::Text
  };
  auto append = [](const fs::path& p, int n) { std::ofstream(p, std::ios::app) << "outside " << n << "\n"; };
  const Case cases[] = {
      {"an append, once", 1, append, nullptr, 2, After::Text, "# A\nfoo\n\nours\n\n# B\nbar\noutside 0\n"},
      {"a rewrite in place, once", 1,
       [](const fs::path& p, int) { std::ofstream(p, std::ios::trunc) << "# A\nformatted\n\n# B\nbar\n"; }, nullptr, 2,
       After::Text, "# A\nformatted\n\nours\n\n# B\nbar\n"},
      {"a replacement by rename, once", 1,
       [](const fs::path& p, int) {
         std::ofstream(p.string() + ".new") << "# A\nrenamed\n";
         fs::rename(p.string() + ".new", p);
       },
       nullptr, 2, After::Text, "# A\nrenamed\n\nours\n"},
      {"an append before every swap", 1000, append, "CONFLICT", 5, After::Text,
       doc + "outside 0\noutside 1\noutside 2\noutside 3\noutside 4\n"},
      {"a deletion", 1, [](const fs::path& p, int) { fs::remove(p); }, "NOT_FOUND", 1, After::Gone, ""},
      {"a named pipe in its place", 1,
       [](const fs::path& p, int) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "READ_FAILED", 1, After::Pipe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "guarded.md");
    auto p = put("guarded.md", doc);
    int swaps = 0;
    DiskHook hook([&](disk::TestStage s, const fs::path& target, const fs::path&) {
      if (s != disk::TestStage::BeforeSwap) return;
      if (swaps < c.changes) c.outside(target, swaps);
      ++swaps;
    });
    auto r = write_to_disk(p, std::string("A"), "append", "ours", std::nullopt);
    EXPECT_EQ(swaps, c.swaps);
    switch (c.after) {
      case After::Text: EXPECT_EQ(get(p), c.want); break;
      case After::Gone: EXPECT_FALSE(fs::exists(fs::symlink_status(p))); break;
      case After::Pipe: EXPECT_TRUE(fs::is_fifo(p)); break;
    }
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ(*r->base_hash, read_from_disk(p, std::string("A"))->base_hash);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.code);
    }
    for (auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().string().ends_with(".tw-tmp")) << e.path();
    if (r.ok() || r.error().code() != "CONFLICT") continue;
    // The answer carries the section as it is now, to plan the edit again from.
    auto now = read_from_disk(p, std::string("A"));
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(*r.error().param("content"), now->content);
    EXPECT_EQ(*r.error().param("baseHash"), now->base_hash);
  }
}

TEST_F(SectionDisk, AgentsAndAnOutsideAppenderLoseNoLine) {
  // Four agents append to one section while another program appends lines to the file: every line
  // of both ends up in the file exactly once. An agent told CONFLICT writes again, as agents do.
  auto p = put("busy.md", "# A\n");
  constexpr int kAgents = 4, kEach = 40;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::mutex m;
  std::condition_variable cv;
  int applied = 0, agents_done = 0;
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      for (int i = 0; i < kEach; ++i) {
        const std::string line = "agent " + std::to_string(a) + " line " + std::to_string(i);
        for (;;) {
          auto r = write_to_disk(p, std::string("A"), "append", line, std::nullopt);
          if (r.ok()) break;
          if (r.error().code() != "CONFLICT" || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << line << ": " << r.error().debug();
            break;
          }
        }
        std::lock_guard g(m);
        ++applied;
        cv.notify_all();
      }
      std::lock_guard g(m);
      ++agents_done;
      cv.notify_all();
    });
  }
  // The outside program appends one line each time an agent's write has gone through, so its appends
  // fall while the other agents are in the middle of theirs.
  int outside = 0;
  std::thread outsider([&] {
    std::unique_lock g(m);
    int seen = 0;
    for (;;) {
      if (!cv.wait_until(g, deadline, [&] { return applied != seen || agents_done == kAgents; })) {
        ADD_FAILURE() << "the agents stalled";
        return;
      }
      if (agents_done == kAgents) return;
      seen = applied;
      g.unlock();
      const std::string line = "outside line " + std::to_string(outside) + "\n";
      int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
      ++outside;
      g.lock();
    }
  });
  for (auto& t : agents) t.join();
  outsider.join();

  std::map<std::string, int> count;
  std::istringstream text(get(p));
  for (std::string line; std::getline(text, line);) ++count[line];
  int missing = 0;
  auto expect_once = [&](const std::string& line) {
    int n = count.count(line) ? count[line] : 0;
    if (n == 0) ++missing;
    EXPECT_LE(n, 1) << line;
  };
  for (int a = 0; a < kAgents; ++a) {
    for (int i = 0; i < kEach; ++i) expect_once("agent " + std::to_string(a) + " line " + std::to_string(i));
  }
  for (int i = 0; i < outside; ++i) expect_once("outside line " + std::to_string(i));
  EXPECT_EQ(missing, 0) << "of " << kAgents * kEach << " agent lines and " << outside << " outside lines";
  EXPECT_GT(outside, 0);
  for (auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().string().ends_with(".tw-tmp")) << e.path();
}

}  // namespace
}  // namespace tarnwick::section
