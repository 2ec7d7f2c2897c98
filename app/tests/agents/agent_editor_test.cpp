/*
 * Checks how the editor setting of two agents is recognised, written and removed: one agent keeps
 * it as env.VISUAL in a JSON file, the other as a VISUAL line in a dotenv file. The first tests
 * hand texts straight to the parsing and formatting helpers. The later ones fill a temporary home,
 * run status_in, enable_in or disable_in on it, and compare the returned states and the exact
 * bytes left on disk. Returned states follow the order of agents(), so index 0 is the JSON agent
 * and index 1 the dotenv agent. The last test changes the process-wide HOME variable and puts it
 * back at its end.
 */
#include "agents/agent_editor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "agents/visual_env.h"

namespace tarnwick::agent_editor {
namespace {

using twtest::TempHome;
namespace fs = std::filesystem;

// Both references pick an agent by position, so reordering agents() would swap the expectations
// here and in each state_of(..., 0) or state_of(..., 1) below.
const Agent& CLAUDE = agents()[0];
const Agent& CODEX = agents()[1];

// A value is ours when its first word's last path component is exactly "twick" and a separate word
// "--source" is directly followed by the agent's id. So "mytwick" and "--source=claude" fail,
// while extra words such as "--wait" do no harm.
TEST(AgentEditor, IsOurs) {
  struct Case {
    std::string value, id;
    bool ours;
  } cases[] = {
      {"twick --source claude", "claude", true},
      {"twick --source claude", "codex", false},
      {"/opt/x/twick --wait --source codex", "codex", true},
      {"/opt/x/twick\u00a0--wait\u2003--source\tcodex", "codex", true},  // Unicode white space
      {"twick", "claude", false},
      {"mytwick --source claude", "claude", false},
      {"twick --source", "claude", false},
      {"twick --source=claude", "claude", false},
      {"vim --source claude", "claude", false},
      {"", "claude", false},
  };
  // The value is streamed into the message because the loop would otherwise not show which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(is_ours(c.value, c.id), c.ours) << c.value;
}

// The table fixes the line grammar: "export" counts as a prefix only when white space follows it,
// blanks around the name and value are dropped, and one pair of matching quotes is removed. A lone
// or mismatched quote stays part of the value, and a line without "=" is no assignment, whereas
// "VISUAL=" is one with an empty value.
TEST(AgentEditor, DotenvAssignment) {
  using A = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string line;
    A want;
  } cases[] = {
      {"VISUAL=vim", A({"VISUAL", "vim"})},
      {"  export VISUAL='vim' \r", A({"VISUAL", "vim"})},
      {"export VISUAL = x", A({"VISUAL", "x"})},
      {"export   VISUAL=\"a b\"", A({"VISUAL", "a b"})},
      {"VISUAL=", A({"VISUAL", ""})},
      {"VISUAL=\"", A({"VISUAL", "\""})},
      {"VISUAL=\"x'", A({"VISUAL", "\"x'"})},
      {"VISUAL=\"a\\\"b\"", A({"VISUAL", "a\\\"b"})},  // nothing unescaped
      {"# VISUAL=vim", std::nullopt},
      {"VISUAL", std::nullopt},
      {"export", std::nullopt},
      {"exportVISUAL=x", A({"exportVISUAL", "x"})},
  };
  for (const auto& c : cases) EXPECT_EQ(dotenv_assignment(c.line), c.want) << c.line;
  // The last assignment of a name wins, so "b" is returned rather than "a", and the carriage
  // return before the line break is not part of it.
  EXPECT_EQ(dotenv_get("VISUAL=a\nVISUAL=b\r\nEDITOR=c", "VISUAL"), "b");
  EXPECT_EQ(dotenv_get("EDITOR=c", "VISUAL"), std::nullopt);
  // Writing escapes four characters inside the double quotes, namely the dollar sign, the double
  // quote, the backtick and the backslash, each with one backslash in front.
  EXPECT_EQ(dotenv_line("/a$b/\"c`\\/twick --wait --source codex"),
            "VISUAL=\"/a\\$b/\\\"c\\`\\\\/twick --wait --source codex\"");
}

// None means the setting is free, Other that somebody else's value must be respected. An empty
// VISUAL string still counts as Other, in both formats, and so does a value of ours that names a
// different agent. In JSON a VISUAL that is not a string is ignored and EDITOR is looked at next,
// which is why 5 alone gives None but 5 beside "vi" gives Other. A leading byte-order mark is
// accepted; comments and a root that is not an object make the text Unreadable.
TEST(AgentEditor, EditorIn) {
  struct Case {
    const Agent* agent;
    std::string text;
    Editor want;
  } cases[] = {
      {&CODEX, "", Editor::None},
      {&CODEX, "export VISUAL='vim'\n", Editor::Other},
      {&CODEX, "VISUAL=\n", Editor::Other},
      {&CODEX, "EDITOR=nano\n", Editor::Other},
      {&CODEX, "VISUAL=vim\nVISUAL=\"twick --wait --source codex\"\n", Editor::Ours},
      {&CODEX, "VISUAL=\"twick --wait --source claude\"\n", Editor::Other},
      {&CLAUDE, " \n\t", Editor::None},
      {&CLAUDE, "[]", Editor::Unreadable},
      {&CLAUDE, "{\"a\":1} // note", Editor::Unreadable},
      {&CLAUDE, "{/* c */}", Editor::Unreadable},
      {&CLAUDE, "\xEF\xBB\xBF{\"env\":{\"VISUAL\":\"twick --source claude\"}}", Editor::Ours},
      {&CLAUDE, "{\"env\":\"x\"}", Editor::None},
      {&CLAUDE, "{\"env\":{\"VISUAL\":5}}", Editor::None},
      {&CLAUDE, "{\"env\":{\"VISUAL\":5,\"EDITOR\":\"vi\"}}", Editor::Other},
      {&CLAUDE, "{\"env\":{\"VISUAL\":\"\"}}", Editor::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_in(*c.agent, c.text), c.want) << c.text;
}

TEST(AgentEditor, JsonText) {
  auto doc = nlohmann::ordered_json::parse(R"({"z":1,"a":{"é":"\u00e9\"\n","n":1.5,"big":12345678901234,"e":{},"l":[]}})");
  EXPECT_EQ(json_text(doc),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"é\": \"é\\\"\\n\",\n    \"n\": 1.5,\n    \"big\": 12345678901234,\n"
            "    \"e\": {},\n    \"l\": []\n  }\n}\n");
}

// A fresh home with an executable stand-alone "twick" and both agent folders. The folders matter:
// without them the states would be "absent" instead of "not_configured".
struct Fixture {
  // Must stay declared before twick, whose initializer reads it; members are initialized in
  // declaration order.
  TempHome home;
  fs::path twick = home / "app/twick";
  Fixture() {
    home.write("app/twick", "", 0755);
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".codex");
  }
  std::string states() { return to_json(status_in(home.path(), twick)).dump(); }
  // The value without dotenv escaping, so it equals the text in a .env file only while the
  // temporary path holds no character that needs escaping.
  std::string value(const std::string& id) { return twick.string() + " --wait --source " + id; }
};

// Folds state and optional reason into one text, for example "occupied/app_path", or just
// "configured" when there is no reason.
std::string state_of(const std::vector<AgentEditorState>& s, std::size_t i) {
  return s[i].state + (s[i].reason ? "/" + *s[i].reason : "");
}

// Besides the single states, the table fixes their precedence: the row with both a VISUAL in
// .zshrc and an unusable app path expects "shell_visual", so the shell is judged before the app
// path. Apart from these two causes, which hit both agents, each agent is judged by its own file.
TEST(AgentEditor, StatusTable) {
  struct Case {
    std::string name;
    // Pairs of a path relative to the home and the content to write there.
    std::vector<std::pair<std::string, std::string>> files;
    std::string claude, codex;
    bool no_dirs = false;
    bool bad_app = false;
  } cases[] = {
      {"fresh folders", {}, "not_configured", "not_configured"},
      {"no folders", {}, "absent", "absent", true},
      {"app path unusable", {}, "occupied/app_path", "occupied/app_path", false, true},
      {"shell VISUAL first", {{".zshrc", "export VISUAL=vim\n"}}, "occupied/shell_visual", "occupied/shell_visual",
       false, true},
      {"own values", {{".claude/settings.json", R"({"env":{"EDITOR":"vi"}})"}, {".codex/.env", "VISUAL=vim"}},
       "occupied/own_value", "occupied/own_value"},
      {"unreadable json", {{".claude/settings.json", "// c\n{}"}}, "occupied/unreadable", "not_configured"},
      {"invalid UTF-8 dotenv", {{".codex/.env", "OPENAI_KEY=\xff\n"}}, "not_configured", "occupied/unreadable"},
      {"env is a text", {{".claude/settings.json", R"({"env":"x"})"}}, "not_configured", "not_configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.no_dirs) {
      fs::remove_all(f.home / ".claude");
      fs::remove_all(f.home / ".codex");
    }
    for (const auto& [p, t] : c.files) f.home.write(p, t);
    // An empty optional stands for an application path that could not be determined; it gives the
    // same state as the path with a space tested after the loop.
    auto s = status_in(f.home.path(), c.bad_app ? std::optional<fs::path>() : f.twick);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(state_of(s, 0), c.claude);
    EXPECT_EQ(state_of(s, 1), c.codex);
    EXPECT_EQ(s[0].path, "~/.claude/settings.json");
    EXPECT_EQ(s[1].path, "~/.codex/.env");
  }
  Fixture f;
  // A space would split the command into two words and a control character is refused too, while
  // the dollar sign, quote and percent sign are accepted.
  EXPECT_FALSE(usable_app_path("/Apps/My App/twick"));
  EXPECT_FALSE(usable_app_path("/Apps/a\x01/twick"));
  EXPECT_TRUE(usable_app_path("/Apps/a$\"%/twick"));
  EXPECT_EQ(state_of(status_in(f.home.path(), fs::path("/Apps/My App/twick")), 0), "occupied/app_path");
}

// An unreadable file blocks only its own agent. Enabling still succeeds and configures the other
// one, and disabling afterwards succeeds as well.
TEST(AgentEditor, FilesThatCannotBeReadAreTakenAndKept) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> make;
  } cases[] = {
      {"a link loop", [](Fixture& f) { fs::create_symlink("settings.json", f.home / ".claude/settings.json"); }},
      {"a folder", [](Fixture& f) { fs::create_directories(f.home / ".claude/settings.json/x"); }},
      {"a byte-order mark and invalid UTF-8", [](Fixture& f) { f.home.write(".claude/settings.json", "\xEF\xBB\xBF{\"a\":\"\xff\"}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f);
    auto r = enable_in(f.home.path(), f.twick);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(state_of(*r, 0), "occupied/unreadable");
    EXPECT_EQ(state_of(*r, 1), "configured");
    ASSERT_TRUE(disable_in(f.home.path(), f.twick).ok());
    // No backup means that neither call went as far as rewriting the unreadable file.
    EXPECT_FALSE(f.home.exists(".claude/settings.json.tarnwick-bak"));
  }
}

// Runs enable on files in several starting shapes and compares whole contents, so that untouched
// members, line endings and order are covered too.
TEST(AgentEditor, EnableWritesExactBytes) {
  struct Case {
    std::string name, claude_before, codex_before, claude_after, codex_after;
    bool claude_exists = true, codex_exists = true;
  };
  Fixture probe;
  const std::string vc = probe.value("claude"), vx = probe.value("codex");
  (void)vx;
  // A last dotenv line without a line break gets one before the new line is added: "A=1" becomes
  // "A=1", then VISUAL. An existing "\r\n" is kept, although the added line itself ends in "\n".
  // In JSON an existing VISUAL is replaced where it stands, and a missing env goes after the other
  // members.
  Case cases[] = {
      {"missing files", "", "", "{\n  \"env\": {\n    \"VISUAL\": \"@claude\"\n  }\n}\n", "VISUAL=\"@codex\"\n", false,
       false},
      {"blank json", " \n", "A=1", "{\n  \"env\": {\n    \"VISUAL\": \"@claude\"\n  }\n}\n", "A=1\nVISUAL=\"@codex\"\n"},
      {"number VISUAL replaced in place", R"({"env":{"VISUAL":5,"X":"y"},"k":true})", "A=1\r\n",
       "{\n  \"env\": {\n    \"VISUAL\": \"@claude\",\n    \"X\": \"y\"\n  },\n  \"k\": true\n}\n",
       "A=1\r\nVISUAL=\"@codex\"\n"},
      {"env added last", R"({"model":"m"})", "\n", "{\n  \"model\": \"m\",\n  \"env\": {\n    \"VISUAL\": \"@claude\"\n  }\n}\n",
       "\nVISUAL=\"@codex\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The mode 0600 is set explicitly because the backup is later expected to carry it over.
    if (c.claude_exists) f.home.write(".claude/settings.json", c.claude_before, 0600);
    if (c.codex_exists) f.home.write(".codex/.env", c.codex_before, 0600);
    auto r = enable_in(f.home.path(), f.twick);
    ASSERT_TRUE(r.ok());
    // The rows hold "@claude" and "@codex" because the real value contains the path of this case's
    // own temporary home. The replaced length is the id plus one for the "@", so 6 characters for
    // "@codex".
    auto fill = [&](std::string s) {
      for (std::string id : {"claude", "codex"})
        for (auto at = s.find("@" + id); at != std::string::npos; at = s.find("@" + id))
          s.replace(at, id.size() + 1, f.value(id));
      return s;
    };
    EXPECT_EQ(f.home.read(".claude/settings.json"), fill(c.claude_after));
    EXPECT_EQ(f.home.read(".codex/.env"), fill(c.codex_after));
    EXPECT_EQ(state_of(*r, 0), "configured");
    EXPECT_EQ(state_of(*r, 1), "configured");
    // The old bytes are kept beside a file that existed, with its mode.
    EXPECT_EQ(f.home.exists(".codex/.env.tarnwick-bak"), c.codex_exists);
    if (c.codex_exists) {
      EXPECT_EQ(f.home.read(".codex/.env.tarnwick-bak"), c.codex_before);
      struct stat st {};
      ::stat((f.home / ".codex/.env.tarnwick-bak").c_str(), &st);
      // The mask drops the file type bits, leaving only the permissions to compare.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A second enable writes nothing.
    struct stat a {}, b {};
    ::stat((f.home / ".codex/.env").c_str(), &a);
    ASSERT_TRUE(enable_in(f.home.path(), f.twick).ok());
    ::stat((f.home / ".codex/.env").c_str(), &b);
    // An equal inode number shows that the path still names the same file and not a new one moved
    // into its place.
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
}

// Enabling reports success even when it can change nothing; the caller has to read the states. An
// env that is an array is neither replaced nor extended, so that agent simply remains
// "not_configured".
TEST(AgentEditor, EnableLeavesForeignAndUnreadableFilesAlone) {
  Fixture f;
  f.home.write(".claude/settings.json", R"({"env":["x"]})");
  f.home.write(".codex/.env", "OPENAI_API_KEY=sk-\xff\n");
  auto r = enable_in(f.home.path(), f.twick);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(f.home.read(".claude/settings.json"), R"({"env":["x"]})");
  EXPECT_EQ(f.home.read(".codex/.env"), "OPENAI_API_KEY=sk-\xff\n");
  EXPECT_EQ(state_of(*r, 0), "not_configured");
  EXPECT_EQ(state_of(*r, 1), "occupied/unreadable");
  // A folder where the file should be is unreadable, not empty.
  Fixture g;
  fs::create_directories(g.home / ".codex/.env");
  auto s = enable_in(g.home.path(), g.twick);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(state_of(*s, 1), "occupied/unreadable");
  EXPECT_TRUE(fs::is_directory(g.home / ".codex/.env"));
  EXPECT_TRUE(fs::is_empty(g.home / ".codex/.env"));
}

// Uses TempHome directly because the program has to lie under a folder whose name contains a
// dollar sign and a quote.
TEST(AgentEditor, EnableEscapesThePathInDotenv) {
  TempHome home;
  fs::create_directories(home / ".codex");
  home.write("a$b\"c/twick", "", 0755);
  auto twick = home / "a$b\"c/twick";
  auto r = enable_in(home.path(), twick);
  ASSERT_TRUE(r.ok());
  std::string dir = home.path().string();
  EXPECT_EQ(home.read(".codex/.env"), "VISUAL=\"" + dir + "/a\\$b\\\"c/twick --wait --source codex\"\n");
  // Reading undoes no escapes, yet the line is recognised, since the backslashes sit in the folder
  // part and the last path component is still "twick".
  EXPECT_EQ(state_of(*r, 1), "configured");
}

TEST(AgentEditor, WriteFailuresNameTheFileAndChangeNothing) {
  // The old bytes cannot be kept (a folder stands where the copy goes): the file is not rewritten.
  Fixture f;
  f.home.write(".codex/.env", "A=1\n");
  // The inner folder x keeps the blocking folder from being empty, so it could not be removed as
  // an empty one either.
  fs::create_directories(f.home / ".codex/.env.tarnwick-bak/x");
  auto r = enable_in(f.home.path(), f.twick);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "AGENT_EDITOR_FAILED");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the nested error text is left open.
  EXPECT_EQ(r.error().param("detail")->rfind("~/.codex/.env: CmdError { code: ", 0), 0u) << *r.error().param("detail");
  EXPECT_EQ(f.home.read(".codex/.env"), "A=1\n");
  // Claude's file, first in order, was written before the failure and stays written.
  EXPECT_EQ(state_of(status_in(f.home.path(), f.twick), 0), "configured");
  // A link into a place where no folder can be made reads as missing and cannot be written.
  Fixture g;
  fs::create_symlink("/proc/self/tw-no-such-folder/settings.json", g.home / ".claude/settings.json");
  auto s = enable_in(g.home.path(), g.twick);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().param("detail")->rfind("~/.claude/settings.json: CmdError { code: \"CREATE_DIR_FAILED\"", 0), 0u)
      << *s.error().param("detail");
  EXPECT_FALSE(g.home.exists(".codex/.env"));  // later agents are not looked at
}

// Removal takes out only what is_ours accepts for that agent, and leaves other assignments of the
// same name where they are.
TEST(AgentEditor, Disable) {
  Fixture f;
  f.home.write(".claude/settings.json",
               "{\"env\":{\"A\":\"1\",\"VISUAL\":\"" + f.value("claude") + "\",\"B\":\"2\",\"C\":\"3\"},\"k\":1}");
  // The second VISUAL line is the effective one and ours. It goes together with its "\r\n", while
  // the last line keeps its missing line break.
  f.home.write(".codex/.env", "VISUAL=vim\nVISUAL=\"" + f.value("codex") + "\"\r\nX=1");
  auto r = disable_in(f.home.path(), f.twick);
  ASSERT_TRUE(r.ok());
  // VISUAL's place is taken by the last member, C.
  EXPECT_EQ(f.home.read(".claude/settings.json"),
            "{\n  \"env\": {\n    \"A\": \"1\",\n    \"C\": \"3\",\n    \"B\": \"2\"\n  },\n  \"k\": 1\n}\n");
  EXPECT_EQ(f.home.read(".codex/.env"), "VISUAL=vim\nX=1");
  // With our line gone, the earlier "VISUAL=vim" takes effect again and counts as the user's own
  // value.
  EXPECT_EQ(state_of(*r, 1), "occupied/own_value");
  // env holding only VISUAL goes, the last top-level member taking its place.
  Fixture g;
  g.home.write(".claude/settings.json", "{\"env\":{\"VISUAL\":\"twick --source claude\"},\"a\":1,\"b\":2}");
  g.home.write(".codex/.env", "VISUAL=\"twick --source claude\"\n");  // not Codex's own
  ASSERT_TRUE(disable_in(g.home.path(), g.twick).ok());
  // Members were env, a, b. Taking VISUAL out empties env, so env is dropped too and b moves into
  // the first place, giving b, a.
  EXPECT_EQ(g.home.read(".claude/settings.json"), "{\n  \"b\": 2,\n  \"a\": 1\n}\n");
  EXPECT_EQ(g.home.read(".codex/.env"), "VISUAL=\"twick --source claude\"\n");
  // A backup accompanies a rewrite, and here nothing in the file was the dotenv agent's to remove.
  EXPECT_FALSE(g.home.exists(".codex/.env.tarnwick-bak"));
}

// Without a home the status is an empty list rather than an error, while enabling and disabling
// both fail.
TEST(AgentEditor, CommandsWithoutHome) {
  const char* old = ::getenv("HOME");
  // Copied before HOME is unset, because the pointer from getenv need not stay valid once the
  // environment changes.
  std::string saved = old ? old : "";
  ::unsetenv("HOME");
  EXPECT_TRUE(agent_editor_status().empty());
  auto e = agent_editor_enable();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().debug(), R"(CmdError { code: "AGENT_EDITOR_FAILED", params: {"detail": "unknown path"} })");
  EXPECT_FALSE(agent_editor_disable().ok());
  // Restored only if it was set before, so that an unset HOME does not turn into an empty one for
  // later tests.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick::agent_editor
