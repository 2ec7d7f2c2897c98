/*
 * Builds small folder trees on disk, walks them and compares the visited entries with exact lists,
 * so both the selection and the order of entries are checked. The fixture first points libgit2 at
 * empty configuration folders, then each test writes its tree under one subfolder. Most tests
 * collect entries through a shared helper that turns the callback's absolute paths into short
 * relative names. Those that stop, interrupt or alter the tree midway call the walk directly, to
 * act from the callback or read its outcome.
 */
#include "workspace/walker.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "workspace/watch_fixture.h"

namespace {

using twtest::put;
using twtest::TempDir;
namespace fs = std::filesystem;
namespace walker = tarnwick::walker;

// Every entry the walk visits, relative to `start`, folders marked with a trailing '/'.
std::vector<std::string> walk_all(const fs::path& start, walker::Options opts = {}) {
  std::vector<std::string> out;
  const std::string s = start.string();
  walker::walk(s, opts, [&](const walker::Entry& e) {
    // Cuts the start path and its separator, so `start` must carry no trailing slash: with start
    // "/t", "/t/a/x.md" becomes "a/x.md".
    out.push_back(e.path.substr(s.size() + 1) + (e.is_dir ? "/" : ""));
    return true;
  });
  return out;
}

class Walker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before any walk, since libgit2 keeps these paths process-wide. The folder sits
    // beside "t", not in it, so it never shows up in the expected lists.
    twtest::isolate_git_config(tmp / "gitconfig");
    fs::create_directories(tmp / "t");
  }
  fs::path t() { return tmp / "t"; }
  TempDir tmp;
};

TEST_F(Walker, DepthFirstInByteOrderWithHiddenEntriesAndSkippedFolders) {
  put(t() / "b.md", "");
  put(t() / "B.md", "");
  put(t() / "a/x.md", "");
  put(t() / "a/\xc3\xa9.md", "");
  put(t() / "a/z.md", "");
  put(t() / ".github/w.yml", "");
  put(t() / ".git/config", "");
  put(t() / "node_modules/p/i.md", "");
  put(t() / "a/node_modules/q.md", "");
  put(t() / "a/.git", "gitdir: elsewhere");  // a file named .git is skipped too
  // Byte order puts '.' (0x2E) before 'B' (0x42) before 'a' (0x61), and the accented name,
  // starting with 0xC3, after "z.md". A folder's content follows it directly, ahead of its next
  // sibling.
  const std::vector<std::string> expected = {".github/", ".github/w.yml", "B.md", "a/", "a/x.md", "a/z.md",
                                             "a/\xc3\xa9.md", "b.md"};
  EXPECT_EQ(walk_all(t()), expected);
}

TEST_F(Walker, TheStartFolderIsWalkedWhateverItsName) {
  put(t() / "node_modules/pkg/r.md", "");
  const std::vector<std::string> expected = {"pkg/", "pkg/r.md"};
  EXPECT_EQ(walk_all(t() / "node_modules"), expected);
}

TEST_F(Walker, LinksAreNotFollowedAndLoopsEnd) {
  put(t() / "real/f.md", "");
  fs::create_directory_symlink(t() / "real", t() / "dirlink");
  fs::create_symlink(t() / "real/f.md", t() / "filelink.md");
  fs::create_directory_symlink("..", t() / "real/up");  // a loop for anyone following links
  fs::create_symlink(t() / "nowhere", t() / "dangling.md");
  // Links to folders appear without the trailing '/', so they are reported as non-folders, and the
  // dangling one is still listed.
  const std::vector<std::string> expected = {"dangling.md", "dirlink", "filelink.md", "real/", "real/f.md", "real/up"};
  EXPECT_EQ(walk_all(t()), expected);
}

TEST_F(Walker, DepthBoundAndStopping) {
  put(t() / "a/b/c.md", "");
  put(t() / "d.md", "");
  walker::Options one;
  one.max_depth = 1;
  EXPECT_EQ(walk_all(t(), one), (std::vector<std::string>{"a/", "d.md"}));
  int seen = 0;
  // The first call gives 1 < 2 and goes on; the second gives 2 < 2, which is false and ends the
  // walk.
  auto out = walker::walk(t().string(), {}, [&](const walker::Entry&) { return ++seen < 2; });
  EXPECT_TRUE(out.stopped);
  EXPECT_EQ(seen, 2);
}

TEST_F(Walker, InterruptWhileReadingAHugeFolder) {
  for (int i = 0; i < 3000; ++i) put(t() / "big" / ("f" + std::to_string(i) + ".txt"), "");
  walker::Options opts;
  opts.interrupt = [] { return true; };
  auto out = walker::walk(t().string(), opts, [](const walker::Entry&) { return true; });
  EXPECT_TRUE(out.stopped);
  // The interrupt is true from the start, yet the folder named is "big" and not "t": the one-entry
  // start folder is read without being cut short, so the file count has to stay large.
  EXPECT_EQ(out.interrupted, (t() / "big").string());
}

TEST_F(Walker, EntriesDeletedDuringTheWalk) {
  put(t() / "a/x.md", "");
  put(t() / "b/y.md", "");
  put(t() / "c.md", "");
  std::vector<std::string> seen;
  const std::string s = t().string();
  walker::walk(s, {}, [&](const walker::Entry& e) {
    seen.push_back(e.path.substr(s.size() + 1));
    if (e.name == "x.md") fs::remove_all(t() / "b");  // listed already, gone before it is entered
    return true;
  });
  // "b" is still reported because its parent's listing was complete before "a" was entered;
  // failing to open it adds nothing and the walk goes on to "c.md".
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/x.md", "b", "c.md"}));
}

TEST_F(Walker, UnreadableFoldersAreSkippedSilently) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens folders whatever their mode";
  put(t() / "locked/secret.md", "");
  put(t() / "open.md", "");
  // The folder itself is still listed, only its content is missing. TempDir restores the
  // permissions before removing the tree.
  fs::permissions(t() / "locked", fs::perms::none);
  EXPECT_EQ(walk_all(t()), (std::vector<std::string>{"locked/", "open.md"}));
}

TEST_F(Walker, GitIgnoreRulesApplyOnlyInsideARepository) {
  // The same files inside and outside a repository.
  for (const fs::path& base : {t() / "repo", t() / "plain"}) {
    put(base / ".gitignore", "*.log\nbuild/\n/top.md\nCase.md\n");
    put(base / "keep.md", "");
    put(base / "x.log", "");
    put(base / "build/out.md", "");
    put(base / "top.md", "");
    put(base / "case.md", "");  // patterns match case-sensitively
    put(base / "Case.md", "");
    put(base / "sub/top.md", "");  // anchored pattern: only the top one
    put(base / "sub/.gitignore", "local.md\n");
    put(base / "sub/local.md", "");
    put(base / ".ignore", "keep.md\n");  // carries no rules
    put(base / "g.secret", "");
    put(base / "e.excluded", "");
  }
  // Only "repo" becomes a repository, after the loop has given both trees the same files. The
  // exclude file is written afterwards, into the .git folder this creates.
  ASSERT_TRUE(twtest::git_init(t() / "repo"));
  put(t() / "repo/.git/info/exclude", "*.excluded\n");
  put(tmp / "gitconfig/xdg/git/ignore", "*.secret\n");  // the user's global excludes

  // "build/" hides the folder with its content, and "sub/local.md" falls to the nested .gitignore.
  // The last two names of the loop fall to the repository's exclude file and the global one.
  const std::vector<std::string> inside = {".gitignore", ".ignore", "case.md", "keep.md", "sub/", "sub/.gitignore",
                                           "sub/top.md"};
  EXPECT_EQ(walk_all(t() / "repo"), inside);
  // Walking from a folder inside the repository still honours the rules above it.
  EXPECT_EQ(walk_all(t() / "repo/sub"), (std::vector<std::string>{".gitignore", "top.md"}));
  const std::vector<std::string> outside = {".gitignore", ".ignore", "Case.md", "build/", "build/out.md", "case.md",
                                            "e.excluded", "g.secret", "keep.md", "sub/", "sub/.gitignore",
                                            "sub/local.md", "sub/top.md", "top.md", "x.log"};
  EXPECT_EQ(walk_all(t() / "plain"), outside);
}

TEST_F(Walker, ANestedRepositoryBringsItsOwnRules) {
  put(t() / "outer/.gitignore", "*.tmp\n");
  put(t() / "outer/inner/.gitignore", "only-inner.md\n");
  put(t() / "outer/inner/only-inner.md", "");
  put(t() / "outer/inner/kept.md", "");
  put(t() / "outer/only-inner.md", "");
  ASSERT_TRUE(twtest::git_init(t() / "outer"));
  ASSERT_TRUE(twtest::git_init(t() / "outer/inner"));
  // The inner rule hides "only-inner.md" below "inner" but not its namesake one level up.
  const std::vector<std::string> expected = {".gitignore", "inner/", "inner/.gitignore", "inner/kept.md",
                                             "only-inner.md"};
  EXPECT_EQ(walk_all(t() / "outer"), expected);
}

}  // namespace
