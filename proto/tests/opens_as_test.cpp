// The opens-as rule against the case table shared with the web interface, the one-time load of
// the compiled-in table, and the messages of a broken table.

#include "twick/opens_as.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace twick {
namespace {

// Turns each pair of hex digits into one byte, so "c3a9" gives the two bytes C3 A9; an odd last
// digit is dropped. The table needs this form for paths that are not UTF-8, which a JSON string
// cannot carry.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

nlohmann::json load_cases() {
  std::ifstream in(std::string(TW_TESTDATA) + "/opens_as_cases.json");
  // An ASSERT cannot be used in a function that returns a value. When the file is missing, the
  // parse below throws on the empty stream, so the test still fails.
  EXPECT_TRUE(in.good()) << "cannot read opens_as_cases.json";
  return nlohmann::json::parse(in);
}

TEST(OpensAs, SharedCaseTable) {
  const auto cases = load_cases().at("cases");
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string path =
        c.contains("path_hex") ? from_hex(c.at("path_hex").get<std::string>())
                               : c.at("path").get<std::string>();
    // Paths given in hex are reported in hex, which keeps raw bytes out of the failure text.
    const std::string shown = c.contains("path_hex") ? "hex " + c.at("path_hex").get<std::string>()
                                                     : "\"" + path + "\"";
    EXPECT_EQ(listed(path), c.at("listed").get<bool>()) << "listed(" << shown << ")";
    EXPECT_EQ(opens_as_name(opens_as(path)), c.at("opens_as").get<std::string>())
        << "opens_as(" << shown << ")";
  }
}

TEST(OpensAs, ExtensionRule) {
  struct Case {
    std::string path;
    // Two kinds of "none" are kept apart: "notes." has an empty extension, while ".md" has no
    // extension, because its only dot begins the name.
    std::optional<std::string> ext;
  };
  // The rows fix how the last name is found: a trailing "/" or "/." is dropped first, so
  // "notes/a.md/./" still gives "md", but "x.md/.." gives nothing. Only the last dot counts, hence
  // "gz" for "a.tar.gz".
  const std::vector<Case> cases = {
      {"a.tar.gz", "gz"},
      {"notes.", ""},
      {"..md", "md"},
      {".md", std::nullopt},
      {"dir.d/README", std::nullopt},
      {"a.MD/", "md"},
      {"notes/a.md/.", "md"},
      {"notes/a.md/./", "md"},
      {"x.md/..", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {".", std::nullopt},
      {"/.", std::nullopt},
      {"", std::nullopt},
      {"caf\xc3\xa9.\xc3\x89X", "\xc3\x89x"},  // only ASCII letters are folded
      {"a.\xed\xa0\x80", std::nullopt},        // an encoded surrogate is not UTF-8
      {"a.\xc0\xaf", std::nullopt},            // an overlong form is not UTF-8
      {"a.\xf4\x90\x80\x80", std::nullopt},    // above U+10FFFF
      {"a.m\xe2\x82", std::nullopt},           // cut-off sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_extension(c.path), c.ext) << "path_extension(\"" << c.path << "\")";
  }
}

TEST(OpensAs, CompiledTableHasBothLists) {
  const auto& table = opens_as_table();
  // ElementsAre checks order and length as well as content, so a change to the compiled-in lists
  // has to be made here too.
  EXPECT_THAT(table.document, ::testing::ElementsAre("md", "markdown", "mdx", "txt"));
  EXPECT_THAT(table.image, ::testing::ElementsAre("png", "jpg", "jpeg", "gif", "webp", "svg"));
}

TEST(OpensAsTable, ColumnLowerCasesEntries) {
  const auto table = nlohmann::json::parse(R"({"document":["MD","Txt"],"image":[]})");
  auto docs = column(table, "document");
  ASSERT_TRUE(docs.ok()) << docs.error();
  EXPECT_THAT(*docs, ::testing::ElementsAre("md", "txt"));
}

TEST(OpensAsTable, ImageListWinsForOpensAs) {
  // The same extension stands in both lists, differing only in case. Parsing accepts that, and the
  // image entry comes out in lower case.
  auto table = parse_opens_as_table(R"({"document":["png"],"image":["PNG"]})");
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_THAT(table->image, ::testing::ElementsAre("png"));
}

TEST(OpensAsTable, BrokenTablesFailWithTheirMessage) {
  struct Case {
    const char* text;
    const char* message;  // exact, or the prefix when `prefix`
    bool prefix;
  };
  // A missing list and a list of the wrong type give the same message. Rows about `image` carry a
  // good `document`, so that the failure can only come from the second list.
  const std::vector<Case> cases = {
      {R"({"document": ["md"], "image": )", "opens_as.json is valid JSON: parse error", true},
      {"", "opens_as.json is valid JSON: parse error", true},
      {R"({"document": ["md"]} x)", "opens_as.json is valid JSON: parse error", true},
      {R"({"image": ["png"]})", "opens_as.json has a `document` array", false},
      {R"({"document": "md", "image": ["png"]})", "opens_as.json has a `document` array", false},
      {R"({"document": ["md"]})", "opens_as.json has a `image` array", false},
      {R"({"document": ["md"], "image": null})", "opens_as.json has a `image` array", false},
      {R"({"document": ["md", 3], "image": []})", "extensions are strings", false},
      {R"({"document": ["md"], "image": [["png"]]})", "extensions are strings", false},
      {R"(["md"])", "opens_as.json has a `document` array", false},
  };
  for (const auto& c : cases) {
    auto r = parse_opens_as_table(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // For syntax errors only the start is fixed, because the rest of the message is the JSON
    // parser's own wording.
    if (c.prefix) {
      EXPECT_THAT(r.error(), ::testing::StartsWith(c.message)) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

TEST(OpensAsTable, ParseErrorCarriesTheReadersPosition) {
  auto r = parse_opens_as_table("{\"document\": [\"md\",]}");
  ASSERT_FALSE(r.ok());
  // Column 20 is the "]" after the trailing comma, counting the opening brace as column 1.
  EXPECT_THAT(r.error(), ::testing::HasSubstr("line 1, column 20"));
}

TEST(OpensAsLoadDeathTest, BrokenTableStopsTheProcessWithItsMessage) {
  // The "threadsafe" style runs the test program again for each death statement instead of
  // continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(parse_opens_as_table_or_abort(R"({"document": ["md"], "image": {}})"),
               "opens_as.json has a `image` array");
  EXPECT_DEATH(parse_opens_as_table_or_abort("{"), "opens_as.json is valid JSON: parse error");
  // A good table returns normally, so this call runs in the test process itself.
  EXPECT_EQ(parse_opens_as_table_or_abort(R"({"document":["MD"],"image":["png"]})").document,
            std::vector<std::string>{"md"});
}

// Runs in a fresh process (the death-test child), where the table has not been loaded yet.
TEST(OpensAsLoadDeathTest, ConcurrentFirstCallsParseOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 for success, 1 for a wrong answer or a parse count
  // other than one, and 2 when the table was already loaded before the threads began.
  EXPECT_EXIT(
      {
        if (opens_as_table_parse_count() != 0) std::_Exit(2);
        constexpr int kThreads = 8;
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // `i` is captured by value because the loop changes it while the threads run. The rest
          // is captured by reference, which holds because the threads are joined before the block
          // ends.
          threads.emplace_back([&, i] {
            // Each thread spins here until all have been created, so that their first calls into
            // the table fall as close together as possible.
            while (!go.load()) {
            }
            const bool image = (i % 2) == 0;
            const OpensAs got = opens_as(image ? "shot.PNG" : "Plan.md");
            if (got != (image ? OpensAs::Image : OpensAs::Document)) wrong.fetch_add(1);
            if (!listed("Plan.md")) wrong.fetch_add(1);
          });
        }
        go.store(true);
        for (auto& t : threads) t.join();
        std::_Exit(wrong.load() == 0 && opens_as_table_parse_count() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace twick
