// The tray menu model: the tree `tray_menu_spec` makes from a snapshot, the labels per language,
// the need rows and the reading of the homes the page reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tray.h"
#include "twick/utf8.h"

namespace tarnwick::tray {
namespace {

// One line per node: "id label", "-" for a separator, "(off)" for a disabled entry, submenus'
// children indented by two spaces.
void flatten(const std::vector<MenuNode>& nodes, std::vector<std::string>& out, const std::string& indent = "") {
  for (const auto& n : nodes) {
    if (n.kind == MenuNode::Kind::Separator) {
      out.push_back(indent + "-");
      // Separators leave the loop here, so their id and label don't reach the output and a test
      // sees only the dash.
      continue;
    }
    out.push_back(indent + n.id + " " + n.label + (n.enabled ? "" : " (off)"));
    // Only a Submenu is descended into. Each level adds two spaces, so a file row inside a home of
    // the homes submenu is indented by four when the whole tree is flattened and by two in
    // submenu_lines.
    if (n.kind == MenuNode::Kind::Submenu) flatten(n.children, out, indent + "  ");
  }
}

std::vector<std::string> lines(const std::vector<MenuNode>& nodes) {
  std::vector<std::string> out;
  flatten(nodes, out);
  return out;
}

// The lines of one submenu's children.
std::vector<std::string> submenu_lines(const std::vector<MenuNode>& nodes, std::string_view id) {
  // Looks at the top level only and takes the first match. The result starts again at zero indent,
  // because lines flattens the children as a tree of their own.
  for (const auto& n : nodes)
    if (n.kind == MenuNode::Kind::Submenu && n.id == id) return lines(n.children);
  // A missing submenu is a non-fatal failure. The empty result then lets the caller's own
  // comparison run and report too.
  ADD_FAILURE() << "no submenu " << id;
  return {};
}

// The id comes first here but third in TraySession, after home and label. The defaults describe a
// running session without a status.
TraySession session(std::uint64_t id, std::string home, std::string label, std::optional<std::string> status = {},
                    bool exited = false) {
  return TraySession{std::move(home), std::move(label), id, std::move(status), exited};
}

TEST(TrayMenuSpec, EmptySnapshotBeginsWithOpenAndHasEveryFixedItem) {
  TraySnapshot snap;
  // The whole tree is compared, so order, separators and ids are pinned as well as labels. With no
  // sessions and no homes each submenu still holds one disabled placeholder row.
  EXPECT_EQ(lines(tray_menu_spec(labels_for("en"), snap)),
            (std::vector<std::string>{"open Open Tarnwick", "-", "tray-new New Note",
                                      "tray-new-clipboard New Note from Clipboard", "-", "tray-terminals Terminals",
                                      "  tray-terminals-empty No Terminals (off)", "tray-homes Homes",
                                      "  tray-homes-empty No Homes Yet (off)", "-", "tray-settings Settings\u2026",
                                      "quit Quit Tarnwick"}));
  snap.show_clipboard = false;
  // The search is case-sensitive, so it is the id tray-new-clipboard that would match, not the
  // label with its capital C.
  for (const auto& l : lines(tray_menu_spec(labels_for("en"), snap))) EXPECT_EQ(l.find("clipboard"), std::string::npos);
}

TEST(TrayMenuSpec, LanguageColumnOnlyForExactCodes) {
  struct Case {
    std::string code;
    std::string open;
  };
  // Codes are matched whole and by case: "zh" selects Chinese, while "zh-Hans" and "ZH" get the
  // English column, as do the empty and the unlisted code.
  for (const auto& c : std::vector<Case>{{"en", "Open Tarnwick"},
                                         {"", "Open Tarnwick"},
                                         {"zh-Hans", "Open Tarnwick"},
                                         {"ZH", "Open Tarnwick"},
                                         {"de", "Open Tarnwick"},
                                         {"zh", "打开 Tarnwick"},
                                         {"ja", "Tarnwick を開く"},
                                         {"ko", "Tarnwick 열기"}}) {
    auto nodes = tray_menu_spec(labels_for(c.code), TraySnapshot{});
    // The open entry is at the front only because the snapshot has no needs; a needs block would
    // come before it.
    EXPECT_EQ(nodes.front().label, c.open) << "code " << c.code;
  }
  // Labels are looked up by position, so inserting one earlier in the table shifts these indices:
  // 14 is the settings label and 15 the quit label.
  EXPECT_EQ(labels_for("ko")[15], "Tarnwick 종료");
  EXPECT_EQ(labels_for("ja")[14], "設定…");
}

TEST(TrayMenuSpec, NeedsBlockListsEveryRowEvenWithoutItsSession) {
  TraySnapshot snap;
  // Each row is label, id, kind. Kind 0 reads "Waiting for you", 1 "Done" and 2 "Exited". Only id
  // 7 has a session below, yet 99 and 3 must be listed as well.
  snap.needs = {{"claude · fix", 7, 0}, {"codex", 99, 1}, {"zsh", 3, 2}};
  snap.sessions = {session(7, "/h", "claude · fix", "listening")};
  auto l = lines(tray_menu_spec(labels_for("en"), snap));
  // Six lines take in the header, the three rows, the separator and the open entry, which shows
  // that the block sits above the fixed items.
  std::vector<std::string> head(l.begin(), l.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"tray-needs Needs You (off)",
                                            "tray-need:7 \u25CF claude · fix \u2014 Waiting for you",
                                            "tray-need:99 \u25CF codex \u2014 Done",
                                            "tray-need:3 \u25CF zsh \u2014 Exited", "-", "open Open Tarnwick"}));
  // The terminals submenu is built from sessions, so needs 99 and 3 add no row here. Session 7 has
  // the status "listening", but its need decides the text and the dot.
  EXPECT_EQ(submenu_lines(tray_menu_spec(labels_for("en"), snap), "tray-terminals"),
            (std::vector<std::string>{"tray-terminal:7 \u25CF claude · fix \u2014 Waiting for you"}));
}

TEST(TrayMenuSpec, TerminalGroupsAndLabels) {
  struct Case {
    std::string name;
    std::vector<TrayHome> homes;
    std::vector<TraySession> sessions;
    std::vector<NeedRow> needs;
    std::vector<std::string> want;
  };
  // A header appears only when there is more than one group. In the third case session 5 is last
  // in the snapshot but first in the menu, because its home /a is the first one reported.
  // Unreported folders are named by their last path component: "/Users/a/notes/" gives "notes"
  // despite the trailing slash, and "/" stays "/". With a shared root, the session is repeated
  // under both homes.
  const std::vector<Case> cases{
      {"one reported home: no header",
       {{"/a", "Alpha", {}}},
       {session(1, "/a", "zsh"), session(2, "/a", "claude", "busy")},
       {},
       {"tray-terminal:1 zsh", "tray-terminal:2 claude \u2014 Running"}},
      {"one unreported folder: no header",
       {},
       {session(4, "/x/y", "zsh")},
       {},
       {"tray-terminal:4 zsh"}},
      {"reported homes first, then unreported folders in order of first appearance",
       {{"/a", "Alpha", {}}, {"/b", "Beta", {}}},
       {session(1, "/Users/a/notes/", "n1"), session(2, "/b", "b1"), session(3, "/", "root"),
        session(4, "/Users/a/notes/", "n2"), session(5, "/a", "a1")},
       {},
       {"tray-terminal-home:/a Alpha (off)", "tray-terminal:5 a1", "-", "tray-terminal-home:/b Beta (off)",
        "tray-terminal:2 b1", "-", "tray-terminal-home:/Users/a/notes/ notes (off)", "tray-terminal:1 n1",
        "tray-terminal:4 n2", "-", "tray-terminal-home:/ / (off)", "tray-terminal:3 root"}},
      {"need beats exited; exited beats busy",
       {},
       {session(1, "/a", "one", "exited", true), session(2, "/a", "two", "busy", true), session(3, "/a", "three", "busy")},
       {{"one", 1, 1}},
       {"tray-terminal:1 \u25CF one \u2014 Done", "tray-terminal:2 two \u2014 Exited",
        "tray-terminal:3 three \u2014 Running"}},
      {"two homes with one root: two groups, both named after the first",
       {{"/a", "First", {}}, {"/a", "Second", {}}},
       {session(1, "/a", "zsh")},
       {},
       {"tray-terminal-home:/a First (off)", "tray-terminal:1 zsh", "-", "tray-terminal-home:/a First (off)",
        "tray-terminal:1 zsh"}},
  };
  for (const auto& c : cases) {
    // Positional initialisation: needs, homes, sessions, then whether the clipboard entry is
    // shown.
    TraySnapshot snap{c.needs, c.homes, c.sessions, true};
    EXPECT_EQ(submenu_lines(tray_menu_spec(labels_for("en"), snap), "tray-terminals"), c.want) << c.name;
  }
}

TEST(TrayMenuSpec, HomesCarryTheirFilesAndKeepIdsVerbatim) {
  TraySnapshot snap;
  // The paths contain spaces, a colon and an underscore, which must pass into the ids unchanged,
  // since the path is read back from the id when the item is picked.
  snap.homes = {{"/w/my home", "My Home", {{"a: b.md", "/w/my home/a: b.md"}, {"my_notes.md", "/w/my home/my_notes.md"}}},
                {"/empty", "Empty", {}}};
  // A home without files keeps its open entry and separator and gets a disabled row. That row's id
  // includes the root, so two empty homes don't share one.
  EXPECT_EQ(submenu_lines(tray_menu_spec(labels_for("en"), snap), "tray-homes"),
            (std::vector<std::string>{"tray-home:/w/my home My Home", "  tray-home-open:/w/my home Open This Home", "  -",
                                      "  tray-file:/w/my home/a: b.md a: b.md",
                                      "  tray-file:/w/my home/my_notes.md my_notes.md", "tray-home:/empty Empty",
                                      "  tray-home-open:/empty Open This Home", "  -",
                                      "  tray-home-empty:/empty No Recent Files (off)"}));
}

// Every id and label of a tree, depth first.
void texts(const std::vector<MenuNode>& nodes, std::vector<std::string>& out) {
  // Unlike flatten, this visits separators and descends whatever the node's kind, so no text is
  // left out of the UTF-8 check.
  for (const auto& n : nodes) {
    out.push_back(n.id);
    out.push_back(n.label);
    texts(n.children, out);
  }
}

TEST(TrayMenuSpec, IllFormedUtf8InNamesAndPathsShowsAsReplacementCharacters) {
  TraySnapshot snap;
  snap.needs = {{"agent \xff", 7, 0}};
  // The byte c3 starts a two-byte sequence, but "(" cannot continue it: the lead byte alone
  // becomes U+FFFD and the bracket survives. The cut-off pair e2 82 becomes one U+FFFD, not two.
  snap.sessions = {session(7, "/w/\xc3(", "agent \xff"), session(8, "/w/ok", "zsh \xe2\x82")};
  snap.homes = {{"/h/\xfe", "Home \xff", {{"n\xff.md", "/h/\xfe/n.md"}}}};
  auto nodes = tray_menu_spec(labels_for("en"), snap);
  auto l = lines(nodes);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[1], "tray-need:7 \u25CF agent \uFFFD \u2014 Waiting for you");
  EXPECT_EQ(submenu_lines(nodes, "tray-terminals"),
            (std::vector<std::string>{"tray-terminal-home:/w/\uFFFD( \uFFFD( (off)",
                                      "tray-terminal:7 \u25CF agent \uFFFD \u2014 Waiting for you", "-",
                                      "tray-terminal-home:/w/ok ok (off)", "tray-terminal:8 zsh \uFFFD"}));
  EXPECT_EQ(submenu_lines(nodes, "tray-homes"),
            (std::vector<std::string>{"tray-home:/h/\uFFFD Home \uFFFD", "  tray-home-open:/h/\uFFFD Open This Home",
                                      "  -", "  tray-file:/h/\uFFFD/n.md n\uFFFD.md"}));

  // Overlong forms, encoded surrogates, code points past U+10FFFF and stray continuation bytes:
  // whatever the bytes, no shell is handed an ill-formed id or label.
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80\x80", "\xf0\x9f\x98"}) {
    // The bad bytes go into each text field of the snapshot: need label, session home and label,
    // home root and name, file name and path.
    TraySnapshot b;
    b.needs = {{bad, 1, 2}};
    b.sessions = {session(1, "/x/" + bad, bad), session(2, bad, bad, "busy")};
    b.homes = {{bad, bad, {{bad, bad}}}, {"/e" + bad, "E", {}}};
    std::vector<std::string> all;
    texts(tray_menu_spec(labels_for("ja"), b), all);
    for (const auto& t : all) EXPECT_TRUE(twick::utf8::valid(t)) << ::testing::PrintToString(t);
    std::size_t replaced = 0;
    for (const auto& t : all) replaced += t.find("\uFFFD") != std::string::npos;
    // Validity alone would also hold if the bad rows were dropped. This lower bound shows that
    // they are still in the menu with their bytes replaced.
    EXPECT_GE(replaced, 10u) << ::testing::PrintToString(bad);
  }
}

TEST(TrayModel, NeedRowsKeepOrderAndDropHomeAndSeq) {
  // The rows are sorted neither by id nor by the last number in ascending order, so a sort on
  // either one would show up below.
  std::vector<attention::Lit> rows{{5, "/h", "agent five", attention::Need::Exited, 9},
                                   {2, "/g", "agent two", attention::Need::Replied, 4}};
  auto needs = need_rows(rows);
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(needs[0].label, "agent five");
  EXPECT_EQ(needs[0].id, 5u);
  // Exited maps to 2 and Replied to 0, the numbers that tray_menu_spec turns into "Exited" and
  // "Waiting for you".
  EXPECT_EQ(needs[0].kind, 2);
  EXPECT_EQ(needs[1].id, 2u);
  EXPECT_EQ(needs[1].kind, 0);
}

TEST(TrayModel, ReadHomesRefusesEveryMissingOrMistypedMember) {
  using J = nlohmann::ordered_json;
  // Each text breaks one thing, at the level of the list, a home or a file, and is paired with the
  // reason expected for it.
  const std::vector<std::pair<std::string, std::string>> bad{
      {R"({"root":"/a","name":"A","files":[]})", "expected a sequence"},
      {R"([{"name":"A","files":[]}])", "missing field `root`"},
      {R"([{"root":"/a","files":[]}])", "missing field `name`"},
      {R"([{"root":"/a","name":"A"}])", "missing field `files`"},
      {R"([{"root":5,"name":"A","files":[]}])", "expected a string"},
      {R"([{"root":"/a","name":"A","files":{}}])", "expected a sequence"},
      {R"([{"root":"/a","name":"A","files":[{"name":"x"}]}])", "missing field `path`"},
      {R"([{"root":"/a","name":"A","files":[{"name":"x","path":null}]}])", "expected a string"},
      {R"([3])", "expected struct TrayHome"},
  };
  for (const auto& [text, reason] : bad) {
    auto r = read_homes(J::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    // The reason is searched for within the detail, which may hold more text around it.
    EXPECT_NE(r.error().param("detail")->find(reason), std::string::npos) << text << ": " << *r.error().param("detail");
  }
  // An unknown member such as "extra" is ignored, and a root with a space, colon and underscore is
  // kept as it is.
  auto ok = read_homes(J::parse(R"([{"root":"/a b:c_d","name":"A","files":[{"name":"n","path":"/p"}],"extra":1}])"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (std::vector<TrayHome>{{"/a b:c_d", "A", {{"n", "/p"}}}}));
}

TEST(TrayModel, SessionNumbers) {
  // One leading plus is allowed, but digits must follow. 18446744073709551615 is the largest
  // 64-bit value; one more must give no number instead of wrapping to 0. The last case also has
  // twenty digits, so counting digits would not be enough to catch it.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"12", 12},
      {"+12", 12},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(session_number(text), want) << text;
}

}  // namespace
}  // namespace tarnwick::tray
