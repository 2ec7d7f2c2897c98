/*
 * Checks the marked block that sets VISUAL, and EDITOR where it is free, to "twick --wait" in a
 * home's shell start files. The first tests fix the block's text, how it is found and what counts
 * as an assignment outside it; the later ones build on these rules to report a status, install and
 * uninstall. Each case works in its own temporary home, and results name files as "~/...".
 * Installing reads its targets before it writes one, and a second install changes nothing. The
 * last test takes HOME away from the whole process for a while.
 */
#include "agents/visual_env.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace tarnwick::visual_env {
namespace {

using twtest::TempHome;

// Both come from the code under test, so the comparisons below rest on the first test, which pins
// their exact bytes.
const std::string FULL = block_text(true);
const std::string SHORT = block_text(false);

// Follows links and gives 0 when stat fails. A file replaced by renaming a new one over it gets
// another inode, so an unchanged number shows that no such replacement took place.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(VisualBlock, Text) {
  EXPECT_EQ(FULL,
            "# >>> Tarnwick VISUAL >>>\nexport VISUAL=\"twick --wait\"\nexport EDITOR=\"twick --wait\"\n"
            "# <<< Tarnwick VISUAL <<<\n");
  EXPECT_EQ(SHORT, "# >>> Tarnwick VISUAL >>>\nexport VISUAL=\"twick --wait\"\n# <<< Tarnwick VISUAL <<<\n");
}

// The result is a start offset and an end offset just past the block, including its final line
// feed if there is one. Both markers are 25 bytes long, so the first case starts at 2 and ends at
// 2 + 25 + 3 + 25 + 1 = 56. Blanks around a marker and a carriage return belong to the block's
// lines. With a stray begin marker above, the start is 25 + 11 = 36, the begin marker nearest to
// the end marker.
TEST(VisualBlock, FindBlock) {
  using R = std::optional<std::pair<std::size_t, std::size_t>>;
  const std::string B = "# >>> Tarnwick VISUAL >>>", E = "# <<< Tarnwick VISUAL <<<";
  struct Case {
    std::string text;
    R want;
  } cases[] = {
      {"a\n" + B + "\nx\n" + E + "\nb\n", R({2, 2 + B.size() + 3 + E.size() + 1})},
      {B + "\n" + E, R({0, B.size() + 1 + E.size()})},  // no final line feed
      {"  " + B + " \r\n" + "\t" + E + "\r\n", R({0, B.size() + 5 + E.size() + 3})},
      {B + "\n", std::nullopt},                          // a lone begin marker
      {E + "\n" + B + "\n", std::nullopt},               // an end marker before the begin
      // A stray begin marker above the block is not part of it, nor is what lies between them.
      {B + "\nalias x=y\n" + B + "\n" + E + "\n", R({B.size() + 11, 2 * B.size() + E.size() + 13})},
      {"#>>> Tarnwick VISUAL >>>\n" + E + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_block(c.text), c.want) << c.text;
}

// An assignment counts when the name stands at the start of a line, after optional blanks and an
// optional export, with "=" directly behind it; an empty value counts too. Lines inside a complete
// block are left out, since the block itself sets VISUAL. A begin marker without its end hides
// nothing.
TEST(VisualBlock, ForeignAssignment) {
  struct Case {
    std::string text;
    bool visual;
  } cases[] = {
      {"VISUAL=vim\n", true},
      {"   export    VISUAL=\n", true},
      {"export VISUAL=\"code -w\"", true},
      {"\texport\tVISUAL=vim\n", false},  // "export" must be followed by one blank
      {"# VISUAL=vim\n", false},
      {"VISUAL =vim\n", false},
      {"export VISUAL\n", false},
      {"VISUALS=x\n", false},
      {"typeset VISUAL=vim\n", false},
      {FULL, false},                                      // only inside the block
      {FULL + "VISUAL=vim\n", true},
      {"# >>> Tarnwick VISUAL >>>\nexport VISUAL=vim\n", true},  // no block: every line counts
  };
  for (const auto& c : cases) EXPECT_EQ(has_foreign_assignment(c.text, "VISUAL"), c.visual) << c.text;
  EXPECT_TRUE(has_foreign_assignment("export EDITOR=nano\n", "EDITOR"));
  // The full block sets EDITOR too, but its own line must not count as foreign, or a refresh would
  // drop EDITOR.
  EXPECT_FALSE(has_foreign_assignment(FULL, "EDITOR"));
}

// One file with a block makes the whole home configured, and then only files with a block are
// listed; in "configured wins" the .zshrc that sets vim is left out. Without a block, each file
// with a foreign assignment is listed, .zshrc first. A file that is not valid UTF-8 is skipped
// here, whereas an install stops at it.
TEST(VisualStatus, States) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string json;
  } cases[] = {
      {"nothing", {}, R"({"state":"not_configured","paths":[]})"},
      {"block in bashrc", {{".bashrc", "x\n" + FULL}}, R"({"state":"configured","paths":["~/.bashrc"]})"},
      {"configured wins", {{".zshrc", "VISUAL=vim\n"}, {".bash_profile", FULL}},
       R"({"state":"configured","paths":["~/.bash_profile"]})"},
      {"occupied", {{".zshrc", "VISUAL=vim\n"}, {".bashrc", "export VISUAL=nano\n"}},
       R"({"state":"occupied","paths":["~/.zshrc","~/.bashrc"]})"},
      {"block and assignment", {{".zshrc", FULL + "VISUAL=vim\n"}}, R"({"state":"configured","paths":["~/.zshrc"]})"},
      {"invalid UTF-8 skipped", {{".zshrc", "VISUAL=\xff\n"}}, R"({"state":"not_configured","paths":[]})"},
  };
  for (const auto& c : cases) {
    TempHome h;
    for (const auto& [f, t] : c.files) h.write(f, t);
    EXPECT_EQ(status_at(h.path()).to_json().dump(), c.json) << c.name;
  }
}

// The targets named before an install are the files that install then writes, no more and no less.
TEST(VisualStatus, TargetsAreWhatInstallWrites) {
  struct Case {
    std::string name;
    std::function<void(TempHome&)> make;
    std::string json;
  } cases[] = {
      {"nothing yet", [](TempHome&) {}, R"({"state":"not_configured","paths":[],"targets":["~/.zshrc"]})"},
      {"bashrc only", [](TempHome& h) { h.write(".bashrc", "r\n"); },
       R"({"state":"not_configured","paths":[],"targets":["~/.zshrc","~/.bashrc"]})"},
      {"bash_profile before bashrc",
       [](TempHome& h) {
         h.write(".bash_profile", "p\n");
         h.write(".bashrc", "r\n");
       },
       R"({"state":"not_configured","paths":[],"targets":["~/.zshrc","~/.bash_profile"]})"},
      {"dangling bash_profile link counts as absent",
       [](TempHome& h) {
         // The link's target does not exist, so the choice falls through to .bashrc, as if
         // .bash_profile were not there.
         std::filesystem::create_symlink("gone", h / ".bash_profile");
         h.write(".bashrc", "r\n");
       },
       R"({"state":"not_configured","paths":[],"targets":["~/.zshrc","~/.bashrc"]})"},
      {"occupied zshrc", [](TempHome& h) { h.write(".zshrc", "VISUAL=vim\n"); },
       R"({"state":"occupied","paths":["~/.zshrc"],"targets":["~/.zshrc"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    c.make(h);
    // Taken before the install, because the targets are a forecast that the files written
    // afterwards must match.
    const auto before = visual_status_in(h.path());
    EXPECT_EQ(before.to_json().dump(), c.json);
    // The occupied home is compared by its answer alone; no install is run on it here.
    if (before.state == "occupied") continue;
    ASSERT_TRUE(install_in(h.path()).ok());
    std::vector<std::string> written;
    // Walking the candidates in their own order gives the written names in the same order as the
    // targets, so the two lists can be compared directly.
    for (const auto& p : rc_candidates(h.path())) {
      if (h.exists(p.filename().string()) && h.read(p.filename().string()).find(FULL) != std::string::npos)
        written.push_back("~/" + p.filename().string());
    }
    EXPECT_EQ(written, *before.targets);
    // Once installed, the answer names the configured files and still what a refresh would write.
    EXPECT_EQ(visual_status_in(h.path()).paths, *before.targets);
  }
  // The state alone, as the agents' editor setting asks for it, carries no targets.
  TempHome h;
  EXPECT_EQ(status_at(h.path()).to_json().dump(), R"({"state":"not_configured","paths":[]})");
}

// .zshrc is written even if it has to be created, but a bash file only if it exists, and
// .bash_profile shuts out .bashrc. An EDITOR set outside the block leads to the short form;
// without one, a short block grows to the full form. An old block is replaced where it stands,
// with its indentation and carriage returns, while the lines around it keep theirs. After a lone
// begin marker the new block is appended, and the next install finds it because the nearest begin
// marker counts.
TEST(VisualInstall, WritesAndRefreshes) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> before, after;
    std::vector<std::string> absent;
  } cases[] = {
      {"missing zshrc, no bash file", {}, {{".zshrc", FULL}}, {".bash_profile", ".bashrc"}},
      {"bash_profile before bashrc",
       {{".bash_profile", "p\n"}, {".bashrc", "r\n"}},
       {{".zshrc", FULL}, {".bash_profile", "p\n" + FULL}, {".bashrc", "r\n"}},
       {}},
      {"bashrc without final line feed", {{".bashrc", "r"}}, {{".zshrc", FULL}, {".bashrc", "r\n" + FULL}}, {}},
      {"empty zshrc", {{".zshrc", ""}}, {{".zshrc", FULL}}, {}},
      {"EDITOR chosen outside", {{".zshrc", "export EDITOR=nano\n"}}, {{".zshrc", "export EDITOR=nano\n" + SHORT}}, {}},
      {"short block refreshed to full", {{".zshrc", "a\n" + SHORT + "b\n"}}, {{".zshrc", "a\n" + FULL + "b\n"}}, {}},
      {"old block with a caller replaced in place",
       {{".zshrc",
         "a\r\n # >>> Tarnwick VISUAL >>>\r\nexport VISUAL=\"twick --wait --source claude\"\r\n"
         "# <<< Tarnwick VISUAL <<<\r\nb\r\n"}},
       {{".zshrc", "a\r\n" + FULL + "b\r\n"}},
       {}},
      {"lone begin marker: a block is appended, and the lines after the marker stay",
       {{".zshrc", "# >>> Tarnwick VISUAL >>>\nalias x=y\n"}},
       {{".zshrc", "# >>> Tarnwick VISUAL >>>\nalias x=y\n" + FULL}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    for (const auto& [f, t] : c.before) h.write(f, t, 0600);
    ASSERT_TRUE(install_in(h.path()).ok());
    for (const auto& [f, t] : c.after) EXPECT_EQ(h.read(f), t) << f;
    // No bash file may be created in a home that had none.
    for (const auto& f : c.absent) EXPECT_FALSE(h.exists(f)) << f;
    // The second install writes nothing.
    std::vector<ino_t> inodes;
    // Equal contents alone would not tell a skipped write from a rewrite with the same text, so
    // the inodes are compared as well.
    for (const auto& [f, t] : c.after) inodes.push_back(inode(h / f));
    ASSERT_TRUE(install_in(h.path()).ok());
    for (std::size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(inode(h / c.after[i].first), inodes[i]);
  }
}

// The write must land in the file behind the link. Replacing .zshrc itself would turn the link
// into a plain file and leave the linked file without the block.
TEST(VisualInstall, KeepsModeAndLinks) {
  TempHome h;
  h.write("dotfiles/zshrc", "x\n", 0640);
  std::filesystem::create_symlink("dotfiles/zshrc", h / ".zshrc");
  ASSERT_TRUE(install_in(h.path()).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(h / ".zshrc"));
  EXPECT_EQ(h.read("dotfiles/zshrc"), "x\n" + FULL);
  struct stat st {};
  ::stat((h / "dotfiles/zshrc").c_str(), &st);
  // The mask drops the file type bits, leaving the permissions that the file was created with
  // above.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// .zshrc comes first among the targets, yet a bad .bash_profile must leave it unwritten. That
// holds only if every target is read before the first write; otherwise a failed install would
// leave half of the files changed.
TEST(VisualInstall, UnreadableTargetStopsBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::function<void(TempHome&)> make;
    std::string detail_prefix;
  } cases[] = {
      {"bash profile not UTF-8", [](TempHome& h) { h.write(".bash_profile", "a\xff\n"); },
       "~/.bash_profile: stream did not contain valid UTF-8"},
      {"folder at bash profile", [](TempHome& h) { std::filesystem::create_directories(h / ".bash_profile"); },
       "~/.bash_profile: "},
      {"link loop at zshrc",
       [](TempHome& h) {
         // A link to itself cannot be resolved and is an error, unlike a dangling link, which
         // counts as a missing file.
         std::filesystem::create_symlink(".zshrc", h / ".zshrc");
         h.write(".bashrc", "r\n");
       },
       "~/.zshrc: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    h.write(".zshrc.keep", "");
    c.make(h);
    // Reading through the looping link would fail, so a fixed word stands in for its contents and
    // the comparison shows that it is still a link.
    auto before_zsh = std::filesystem::is_symlink(h / ".zshrc") ? std::string("link") : h.read(".zshrc");
    auto st = install_in(h.path());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "VISUAL_INSTALL_FAILED");
    // rfind with position 0 can match only at the start, so 0 means that the detail begins with
    // the prefix. The system's own wording after it is left open.
    EXPECT_EQ(st.error().param("detail")->rfind(c.detail_prefix, 0), 0u) << *st.error().param("detail");
    // Nothing written: .zshrc unchanged (or still missing), .bashrc unchanged.
    auto after_zsh = std::filesystem::is_symlink(h / ".zshrc") ? std::string("link") : h.read(".zshrc");
    EXPECT_EQ(after_zsh, before_zsh);
    if (h.exists(".bashrc")) EXPECT_EQ(h.read(".bashrc"), "r\n");
  }
}

TEST(VisualInstall, WriteFailureNamesTheFile) {
  TempHome h;
  // A link to a place where no folder can be made: reads as missing, cannot be written.
  std::filesystem::create_symlink("/proc/self/tw-no-such-folder/zshrc", h / ".zshrc");
  // The read finds no file, so the install gets as far as writing, and /proc refuses the new
  // folder. The detail then holds the file's name followed by the debug form of the inner error.
  auto st = install_in(h.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "VISUAL_INSTALL_FAILED");
  EXPECT_EQ(st.error().param("detail")->rfind("~/.zshrc: CmdError { code: ", 0), 0u) << *st.error().param("detail");
}

// Only the first complete block in a file goes, so the second one in .zshrc stays. The returned
// list names just the files that changed: .bash_profile has no block, and the lone begin marker in
// .bashrc does not make one. A home without any start file is a success with an empty list.
TEST(VisualUninstall, RemovesFirstBlockOnly) {
  TempHome h;
  h.write(".zshrc", "a\n" + FULL + "b\n" + FULL);
  h.write(".bash_profile", "p\n");
  h.write(".bashrc", "# >>> Tarnwick VISUAL >>>\nx\n");
  auto r = uninstall_in(h.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<std::string>{"~/.zshrc"});
  EXPECT_EQ(h.read(".zshrc"), "a\nb\n" + FULL);
  EXPECT_EQ(h.read(".bashrc"), "# >>> Tarnwick VISUAL >>>\nx\n");
  TempHome empty;
  auto none = uninstall_in(empty.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(VisualCommands, UnknownHome) {
  const char* old = ::getenv("HOME");
  // Copied before HOME is unset, because the pointer from getenv need not stay valid after the
  // environment changes.
  std::string saved = old ? old : "";
  ::unsetenv("HOME");
  // Without a home the status still answers, with no targets, while installing and uninstalling
  // report an error.
  EXPECT_EQ(visual_status().to_json().dump(), R"({"state":"not_configured","paths":[]})");
  auto i = install_visual();
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().debug(), R"(CmdError { code: "VISUAL_INSTALL_FAILED", params: {"detail": "unknown path"} })");
  auto u = uninstall_visual();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().code(), "VISUAL_UNINSTALL_FAILED");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick::visual_env
