// Parsing the command line into one Invocation.
#include <gtest/gtest.h>

#include "cli.h"

using namespace twick::cli;

namespace {

// A one-line summary of an Invocation, so a table of cases can state the expected result.
std::string summary(const Invocation& inv) {
  // The alternatives are tried one after another, and whatever is left at the end is taken to be a
  // UsageError. std::get throws bad_variant_access if something else is held, so a new Invocation
  // alternative needs its own branch before that line.
  if (auto* o = std::get_if<Open>(&inv)) {
    std::string s = "open[";
    // A comma goes before each name but the first. One empty name therefore gives "open[]", the
    // same text as no files at all, which is why EmptyArgumentIsAFileName looks at the vector
    // itself.
    for (size_t i = 0; i < o->files.size(); ++i) s += (i ? "," : "") + o->files[i];
    s += "]";
    if (o->wait) s += " wait";
    if (o->json) s += " json";
    if (o->source) s += " source=" + *o->source;
    return s;
  }
  // A heading that is present but empty prints " heading=", which keeps `reveal a.md ""` distinct
  // from `reveal a.md`.
  if (auto* r = std::get_if<Reveal>(&inv))
    return "reveal " + r->file + (r->heading ? " heading=" + *r->heading : "") + (r->json ? " json" : "");
  if (auto* s = std::get_if<Status>(&inv)) return s->json ? "status json" : "status";
  if (std::holds_alternative<Mcp>(inv)) return "mcp";
  if (std::holds_alternative<Version>(inv)) return "version";
  if (std::holds_alternative<Help>(inv)) return "help";
  return "usage: " + std::get<UsageError>(inv).message;
}

struct Case {
  std::vector<std::string> args;
  std::string expected;
};

}  // namespace

// The rows also fix which rule wins. Help beats version, and it beats an option's value: `--source
// -h` is help, while `--source -w a.md` takes "-w" as the label. A subcommand word counts only in
// first place, so `open status` opens a file named status. A repeated --source keeps the last
// value, and a repeated --json changes nothing.
TEST(Parse, CommandLines) {
  const std::vector<Case> cases = {
      {{}, "usage: missing file argument"},
      {{"a.md"}, "open[a.md]"},
      {{"a.md", "b.md", "--json"}, "open[a.md,b.md] json"},
      {{"--wait", "a.md"}, "open[a.md] wait"},
      {{"a.md", "--wait"}, "open[a.md] wait"},
      {{"--wait", "a.md", "b.md"}, "usage: --wait takes exactly one file"},
      {{"--source"}, "usage: --source requires a value"},
      {{"a.md", "--source"}, "usage: --source requires a value"},
      {{"--source", "-w", "a.md"}, "open[a.md] source=-w"},
      {{"--source", "x", "--source", "y", "a.md"}, "open[a.md] source=y"},
      {{"--json", "--json", "a.md"}, "open[a.md] json"},
      {{"-x", "a.md"}, "usage: unknown option '-x'"},
      {{"a.md", "-x"}, "usage: unknown option '-x'"},
      {{"--verbose"}, "usage: unknown option '--verbose'"},
      {{""}, "open[]"},
      {{"-"}, "usage: unknown option '-'"},
      {{"open"}, "usage: missing file argument"},
      {{"open", "status"}, "open[status]"},
      {{"open", "mcp", "--wait"}, "open[mcp] wait"},
      {{"open", "reveal", "x"}, "open[reveal,x]"},
      {{"mcp"}, "mcp"},
      {{"mcp", "--json"}, "usage: unexpected argument '--json' for mcp"},
      {{"mcp", "x", "y"}, "usage: unexpected argument 'x' for mcp"},
      {{"status"}, "status"},
      {{"status", "--json", "--json"}, "status json"},
      {{"status", "--verbose"}, "usage: unexpected argument '--verbose' for status"},
      {{"status", "--json", "x"}, "usage: unexpected argument 'x' for status"},
      {{"reveal"}, "usage: missing file argument"},
      {{"reveal", "a.md"}, "reveal a.md"},
      {{"reveal", "--json", "a.md", "Intro"}, "reveal a.md heading=Intro json"},
      {{"reveal", "a.md", ""}, "reveal a.md heading="},
      {{"reveal", "a.md", "h", "extra"}, "usage: reveal takes a file and an optional heading"},
      {{"reveal", "-x", "a.md"}, "usage: unknown option '-x' for reveal"},
      {{"reveal", "a.md", "--wait"}, "usage: unknown option '--wait' for reveal"},
      {{"reveal", "a.md", "--help"}, "help"},
      {{"--source", "-h"}, "help"},
      {{"-V", "a", "b"}, "version"},
      {{"status", "--version"}, "version"},
      {{"-V", "--help"}, "help"},
      {{"--version"}, "version"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    // Arguments are bracketed in the failure text so that an empty one shows as [].
    EXPECT_EQ(summary(parse(c.args)), c.expected) << "args: " << joined;
  }
}

TEST(Parse, EmptyArgumentIsAFileName) {
  auto inv = parse({""});
  ASSERT_TRUE(std::holds_alternative<Open>(inv));
  ASSERT_EQ(std::get<Open>(inv).files.size(), 1u);
  EXPECT_EQ(std::get<Open>(inv).files[0], "");
}

TEST(UsageText, LayoutOfTheFixedText) {
  const std::string& text = usage_text();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // The loop stores only text that ends in a line break. The last line has none, so it is added
  // here.
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(lines[0], "twick \xE2\x80\x94 Tarnwick CLI");
  EXPECT_EQ(lines[2], "USAGE:");
  EXPECT_EQ(lines[23], "OPTIONS:");
  EXPECT_EQ(lines[29], "EXIT CODES:");
  EXPECT_EQ(lines[25], std::string(21, ' ') + "suitable for EDITOR=\"twick --wait\"");
  // USAGE descriptions start at column 43; OPTIONS descriptions at column 22.
  for (int i = 3; i <= 20; ++i) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (lines[i].rfind("  twick --help", 0) == 0) continue;
    // Index 42 is column 43 counted from one. A line with nothing there gives a later index or
    // npos and fails, and the blank required at index 41 keeps a long left-hand part from running
    // into the description.
    EXPECT_EQ(lines[i].find_first_not_of(' ', 42) , 42u) << lines[i];
    EXPECT_EQ(lines[i][41], ' ') << lines[i];
  }
  for (int i = 24; i <= 27; ++i) EXPECT_EQ(lines[i].find_first_not_of(' ', 21), 21u) << lines[i];
}
