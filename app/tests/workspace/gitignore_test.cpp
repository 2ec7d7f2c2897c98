/*
 * Tests the ignore rules at three levels: the glob matcher alone, one parsed set of rules, and
 * whole walks of a repository. The first two use tables of inputs and expected answers. The last
 * builds a repository on disk, lists it once by asking libgit2 about each entry and once with the
 * walker, and requires both lists to be equal, order included. One further test loads pipes as
 * ignore files, on a separate thread so that a blocked read shows as a failure and not as a hung
 * run.
 */
#include "workspace/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "workspace/walker.h"
#include "workspace/watch_fixture.h"

namespace {

using tarnwick::gitignore::Match;
using tarnwick::gitignore::Rules;
using tarnwick::gitignore::wildmatch;
using twtest::put;
using twtest::TempDir;
namespace fs = std::filesystem;

TEST(Wildmatch, GitsGlobRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.md", "a.md", true},         {"*.md", "a/b.md", false},     {"*.md", ".md", true},
      {"a?c", "abc", true},           {"a?c", "a/c", false},         {"a*b", "a/b", false},
      {"a/*/c", "a/b/c", true},       {"a/*/c", "a/b/d/c", false},   {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},      {"a/**/b", "a/x/y/b", true},   {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},    {"abc/**", "abc/x/y", true},   {"abc/**", "abc", false},
      {"foo**bar", "fooxbar", true},  {"foo**bar", "foo/bar", false}, {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},        {"[!a-c]x", "dx", true},       {"[^a-c]x", "ax", false},
      {"[[:digit:]]x", "5x", true},   {"[[:digit:]]x", "ax", false}, {"[]]", "]", true},
      {"\\*x", "*x", true},           {"\\*x", "ax", false},         {"[a/]", "/", false},
      {"[abc", "a", false},           {"Case.md", "case.md", false}, {"*", "a/b", false},
      {"**", "a/b", true},            {"a/**", "a/b/c", true},       {"*/b", "a/b", true},
      {"*/b", "a/x/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(GitIgnoreRules, ParsingAndPrecedenceWithinAFile) {
  // The byte order mark must go before the first line can count as a comment. Escaped trailing
  // spaces belong to the name, plain ones are dropped even with a carriage return behind them. The
  // second argument is the folder that the rules are relative to.
  const Rules r("\xEF\xBB\xBF# comment\n\n*.log\n!keep.log\nbuild/\n/top.md\ndocs/*.tmp\ntrail\\ \\ \nspace   \r\n\\#hash\n\\!bang\n",
                "sub/");
  struct Case {
    const char* rel;
    bool is_dir;
    Match expected;
  };
  const Case cases[] = {
      {"sub/x.log", false, Match::Ignored},       {"sub/a/keep.log", false, Match::Included},
      {"sub/build", true, Match::Ignored},        {"sub/build", false, Match::None},
      {"sub/top.md", false, Match::Ignored},      {"sub/a/top.md", false, Match::None},
      {"sub/docs/x.tmp", false, Match::Ignored},  {"sub/a/docs/x.tmp", false, Match::None},
      {"sub/trail  ", false, Match::Ignored},     {"sub/space", false, Match::Ignored},
      {"sub/#hash", false, Match::Ignored},       {"sub/!bang", false, Match::Ignored},
      {"other/x.log", false, Match::None},        {"sub/# comment", false, Match::None},
  };
  for (const auto& c : cases) EXPECT_EQ(r.match(c.rel, c.is_dir), c.expected) << c.rel;
}

// The walk's own matching against libgit2's answers for the same repository: every entry the walk
// keeps is one that libgit2 does not ignore, and the other way round.
class AgainstLibgit2 : public ::testing::Test {
 protected:
  // The global ignore file written by the test lies below this same folder.
  void SetUp() override { twtest::isolate_git_config(tmp / "gitconfig"); }
  // The reference: every entry below `dir` in byte order, asking libgit2 about each, not entering
  // ignored folders, ".git" or "node_modules", not following links.
  void reference(git_repository* repo, const fs::path& repo_root, const fs::path& dir, std::vector<std::string>& out) {
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
    // Directory iteration has no fixed order, so the entries are sorted by name within their
    // folder. Sorting whole relative paths would differ: "a-b" comes before "a/x", but after the
    // folder "a" here.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& e : entries) {
      const std::string name = e.path().filename().native();
      if (name == ".git" || name == "node_modules") continue;
      // is_directory() follows links, so the second check is what keeps a link to a folder a plain
      // entry.
      const bool is_dir = e.is_directory() && !e.is_symlink();
      std::string rel = e.path().native().substr(repo_root.native().size() + 1);
      int ignored = 0;
      // The trailing slash tells libgit2 that the path is a folder; without it a rule such as
      // "onlydir/" would not apply. A failed ASSERT leaves only this call, not the callers above
      // it in the recursion.
      ASSERT_EQ(git_ignore_path_is_ignored(&ignored, repo, (rel + (is_dir ? "/" : "")).c_str()), 0);
      if (ignored) continue;
      out.push_back(rel + (is_dir ? "/" : ""));
      if (is_dir) reference(repo, repo_root, e.path(), out);
    }
  }
  TempDir tmp;
};

// An ignore file that is not a regular file (a named pipe, or a link to one or to an endless device,
// which a cloned repository can carry) must not stall the walk or fill memory: it gives no rules.
TEST(GitIgnoreRules, NonRegularIgnoreFilesAreNotRead) {
  TempDir tmp;
  const fs::path fifo = tmp / "fifo/.gitignore";
  fs::create_directories(fifo.parent_path());
  // Opening a pipe for reading blocks until some process opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path linked = tmp / "linked/.gitignore";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(fifo, linked);
  for (const fs::path& file : {fifo, linked}) {
    SCOPED_TRACE(file.string());
    // Shared with the thread, because a detached thread may still use the promise after this round
    // of the loop has ended.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> loaded = done->get_future();
    // Detached rather than joined: a join would hang the test on exactly the failure it looks for.
    std::thread([file, done] { done->set_value(Rules::load(file.string(), "")->empty()); }).detach();
    if (loaded.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "loading the ignore file did not return";
      // Release the reader stuck on the pipe.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      // Closing the writing end gives the reader end of file, so its load can return.
      if (fd >= 0) ::close(fd);
      loaded.wait();
      continue;
    }
    EXPECT_TRUE(loaded.get());
  }
}

TEST_F(AgainstLibgit2, SameEntriesOnAVarietyOfRules) {
  const fs::path root = tmp / "repo";
  ASSERT_TRUE(twtest::git_init(root));
  put(root / ".gitignore",
      "*.log\n!important.log\nbuild/\n/rooted.md\ndocs/**/draft*.md\n**/cache\nout*/\n[Tt]emp*\n*.sw?\n"
      "deep/a/*.md\n!deep/a/keep.md\nlit\\*.md\nsp\\ ace.md\nonlydir/\n");
  // These rules count from sub: "sub/local.txt" is ignored, "sub/x/local.txt" is not.
  put(root / "sub/.gitignore", "*.md\n!*.keep.md\nnested/\n/local.txt\n");
  // A re-inclusion in a deeper file wins over the file above (written with a wildcard: libgit2
  // drops a literal re-inclusion that negates nothing in its own file, which Git does not).
  put(root / "sub/inner/.gitignore", "!again*.md\n");
  put(root / ".git/info/exclude", "*.excluded\nsecret/\n");
  put(tmp / "gitconfig/xdg/git/ignore", "*.global\n");
  // Most rules get a name they hit and a near miss: "f.swp" against "f.swap", "lit*.md" against
  // "litx.md", the folder "out1" against the file "outfile".
  for (const char* f : {"a.log", "important.log", "x/important.log", "x/b.log", "build/o.md", "x/build/o.md",
                        "rooted.md", "x/rooted.md", "docs/draft1.md", "docs/a/b/draft2.md", "docs/final.md",
                        "x/cache/c.md", "cache", "out1/f.md", "outfile", "Temp.md", "temp.md", "tEmp.md", "f.swp",
                        "f.swap", "deep/a/n.md", "deep/a/keep.md", "deep/a/b/n.md", "lit*.md", "litx.md",
                        "sp ace.md", "onlydir", "x/onlydir/f.md", "sub/a.md", "sub/a.keep.md", "sub/t.txt",
                        "sub/nested/n.txt", "sub/local.txt", "sub/x/local.txt", "sub/inner/again.md",
                        "sub/inner/other.md", "e.excluded", "secret/s.md", "x/secret/s.md", "g.global",
                        "plain.md", "node_modules/m.md"}) {
    put(root / f, "");
  }
  // The link must appear in both lists as one entry without a slash, with nothing of x repeated
  // below it.
  fs::create_directory_symlink(root / "x", root / "xlink");
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_open(&repo, root.c_str()), 0);
  std::vector<std::string> expected;
  reference(repo, root, root, expected);
  git_repository_free(repo);

  std::vector<std::string> got;
  const std::string s = root.string();
  tarnwick::walker::walk(s, {}, [&](const tarnwick::walker::Entry& e) {
    // Same form as the reference: relative to the root, with a slash after folders.
    got.push_back(e.path.substr(s.size() + 1) + (e.is_dir ? "/" : ""));
    return true;
  });
  EXPECT_EQ(got, expected);
  // Two empty lists would be equal too, so the comparison must have had something to compare.
  EXPECT_GT(expected.size(), 10u);
}

}  // namespace
