/*
 * Checks how the agent list is built: the login shell's output yields a PATH, the PATH decides
 * which agents count as installed, and the JSON listing printed by an agent's own program decides
 * its setup state. The first tests take these steps one at a time on plain data, the Collect tests
 * run real child processes, and the ProfileList tests join the steps through a real bash login.
 * Child programs note their process ids in $HOME/pids, so that a test can tell whether a run left
 * processes behind. Entries are read by position: claude, codex, gemini, opencode, shell.
 */
#include "agents/profile_list.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "eventually.h"
#include "twick/proc_files.h"

namespace tarnwick::agent_profiles {
namespace {

using namespace std::chrono_literals;
using twtest::TempHome;

// A process id is gone when it no longer exists or only waits as a zombie to be reaped.
bool gone(const std::string& pid) {
  auto stat = twick::proc::read_stat(std::strtol(pid.c_str(), nullptr, 10));
  return !stat || stat->state == 'Z';
}

// Every process id that the fakes noted in $HOME/pids has ended.
bool all_gone(const TempHome& home) {
  // An empty list counts as all gone, so this proves something only after a child has written its
  // id.
  std::istringstream in(home.read("pids"));
  std::string pid;
  while (in >> pid)
    if (!gone(pid)) return false;
  return true;
}

// A temporary home whose bash login prints noise (holding the marker) and then puts a folder of
// fake agent programs on the PATH.
struct FakeAgents {
  // Declared before bin, whose initializer reads home.path(); members are built in this order.
  TempHome home;
  // The space in the folder name makes the tests fail if the PATH is split or left unquoted on its
  // way from the login shell to the check.
  std::string bin = (home.path() / "fake bin").string();

  // The noise line carries the marker with a false path, so the real PATH is found only if the
  // last marker in the output wins. The old PATH stays behind the new folder because the fake
  // scripts need tools such as sleep and touch.
  FakeAgents() {
    home.write(".bash_profile",
               "echo \"noise __TWICK_LOGIN_PATH__/not/this\"\n"
               "export PATH=\"" + bin + ":$PATH\"\n");
  }
  void fake(const std::string& name, const std::string& body) {
    // The id is written before the body runs, so a body that hangs or fails is noted too. A body
    // that starts with exec keeps that same id.
    home.write("fake bin/" + name, "#!/bin/sh\necho $$ >> \"$HOME/pids\"\n" + body + "\n", 0755);
  }
  // The login and the checks have separate limits; a caller shortens or lengthens only the check.
  ListEnv list_env(milliseconds check = 5s) const {
    ListEnv e;
    e.shell = "/bin/bash";
    e.env = home.env();
    e.login_timeout = 5s;
    e.check_timeout = check;
    return e;
  }
};

// The answer is the text after the last marker with trailing carriage returns and line feeds cut
// off. If nothing remains, or there is no marker, there is no PATH, which is not the same as an
// empty one.
TEST(LoginPath, FromOutput) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"__TWICK_LOGIN_PATH__/usr/bin:/bin", "/usr/bin:/bin"},
      {"banner __TWICK_LOGIN_PATH__/x\n__TWICK_LOGIN_PATH__/a:/b", "/a:/b"},  // the last marker wins
      {"__TWICK_LOGIN_PATH__/a\n", "/a"},
      {"__TWICK_LOGIN_PATH__/a\r\n\n", "/a"},
      {"__TWICK_LOGIN_PATH__/a \t\n", "/a \t"},  // other white space stays
      {"__TWICK_LOGIN_PATH__", std::nullopt},
      {"__TWICK_LOGIN_PATH__\r\n", std::nullopt},
      {"/usr/bin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(login_path_from_output(c.out), c.want) << c.out;
}

TEST(OnPath, SkipsEmptyAndRelativeEntriesAndNonFiles) {
  TempHome home;
  home.write("a/tool", "x", 0755);
  std::filesystem::create_directories(home / "b/dirtool");
  std::filesystem::create_symlink(home / "a/tool", home / "b/linked");
  const std::string a = (home / "a").string(), b = (home / "b").string();
  // The two colons put two empty entries before the real folder; the search passes over them and
  // goes on.
  EXPECT_EQ(find_on_path("tool", "::" + a), a + "/tool");
  EXPECT_EQ(find_on_path("linked", b), b + "/linked");  // links are followed
  EXPECT_EQ(find_on_path("dirtool", b), std::nullopt);  // a folder is no program
  // An unknown or empty PATH gives NoAnswer, kept apart from NotFound, which means that a PATH was
  // searched without success.
  EXPECT_EQ(on_path("tool", std::nullopt), Presence::NoAnswer);
  EXPECT_EQ(on_path("tool", std::string()), Presence::NoAnswer);
  EXPECT_EQ(on_path("tool", "/nonexistent:" + a), Presence::Found);
  EXPECT_EQ(on_path("nothing", a), Presence::NotFound);
  // A relative entry would be looked up in the working folder: never.
  std::filesystem::current_path(home.path());
  // The working folder is now the home, where a/tool does exist, so looking up the relative entry
  // "a" would find it and fail this test.
  EXPECT_EQ(on_path("tool", "a:.:"), Presence::NotFound);
  // The working folder belongs to the whole process, so later tests must not start inside this
  // test's home.
  std::filesystem::current_path("/");
}

// The first entry that matches the agent's key decides, and only a boolean false disables it: the
// text "false" or a missing field is ready. In the case that holds the Claude id twice, the first
// is disabled and the second would be ready, and the answer is disabled. Entries that are not
// objects, or whose id is a number, are passed over.
TEST(SetupInfo, FromListings) {
  const AgentSetup& claude = *lookup("claude")->setup;
  const AgentSetup& codex = *lookup("codex")->setup;
  auto ok = [](std::string s) { return std::optional<CheckOutput>(CheckOutput{true, std::move(s)}); };
  struct Case {
    const AgentSetup* rec;
    // No value stands for a check without an answer, and a false success for a failed exit. Both
    // give unknown, even where the output is a valid "[]".
    std::optional<CheckOutput> out;
    std::string state;
  } cases[] = {
      {&claude, ok(" []\n"), "missing"},
      {&codex, ok("[]"), "missing"},
      {&claude, ok(R"([{"id":"tarnwick@tarnwick","enabled":false}])"), "disabled"},
      {&codex, ok(R"([{"name":"twick","enabled":false}])"), "disabled"},
      {&claude, ok(R"([{"id":"tarnwick@tarnwick","enabled":"false"}])"), "ready"},
      {&claude, ok(R"([{"id":"tarnwick@tarnwick"}])"), "ready"},
      {&codex, ok(R"([{"name":"twick","enabled":true}])"), "ready"},
      {&codex, ok(R"([{"id":"twick"}])"), "missing"},  // Codex compares "name"
      {&claude, ok(R"([{"id":5},{"id":"other"}])"), "missing"},
      {&claude, ok(R"([1,"x",{"id":"tarnwick@tarnwick","enabled":false},{"id":"tarnwick@tarnwick"}])"), "disabled"},
      {&claude, ok(R"({"id":"tarnwick@tarnwick"})"), "unknown"},  // not an array
      {&claude, ok("not json"), "unknown"},
      {&claude, ok(""), "unknown"},
      {&claude, CheckOutput{false, "[]"}, "unknown"},
      {&claude, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    auto info = setup_info(*c.rec, c.out);
    EXPECT_EQ(info.state, c.state) << (c.out ? c.out->output : "none");
    std::vector<std::string> want;
    // The offered commands follow the state: install commands for missing, enable commands for
    // disabled, none for ready or unknown. The undo command is expected in every state.
    if (c.state == "missing")
      for (auto s : c.rec->install_commands) want.emplace_back(s);
    if (c.state == "disabled")
      for (auto s : c.rec->enable_commands) want.emplace_back(s);
    EXPECT_EQ(info.commands, want);
    EXPECT_EQ(info.undo, c.rec->undo_command);
  }
  EXPECT_EQ(setup_info(claude, ok("[]")).commands.size(), 2u);
  EXPECT_EQ(setup_info(claude, ok(R"([{"id":"tarnwick@tarnwick","enabled":false}])")).commands,
            std::vector<std::string>{"claude plugin enable tarnwick@tarnwick"});
  // Codex has no enable command in its record, so its disabled state comes with an empty list and
  // not with the install command.
  EXPECT_TRUE(setup_info(codex, ok(R"([{"name":"twick","enabled":false}])")).commands.empty());
  EXPECT_EQ(setup_info(codex, ok("[]")).to_json().dump(),
            R"({"state":"missing","commands":["codex mcp add twick -- twick mcp"],"undo":"codex mcp remove twick","via":"mcpServer"})");
}

// Without a PATH nobody can say what is missing, so the four agents are presumed installed. A PATH
// that is known but holds none of them makes them absent. The shell entry does not depend on the
// PATH, and setup stays null because no check has run at this stage.
TEST(Resolve, WithoutPathEveryAgentIsInstalledAndShellIsLast) {
  auto entries = resolve(std::nullopt);
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(entries[i].installed) << entries[i].id;
  EXPECT_EQ(entries[0].to_json().dump(),
            R"({"id":"claude","name":"Claude Code","kind":"agent","installed":true,"resumable":true,)"
            R"("command":"claude '/tarnwick:listen'","setup":null})");
  EXPECT_EQ(entries[4].to_json().dump(),
            R"({"id":"shell","name":"shell","kind":"shell","installed":true,"resumable":false,"command":"","setup":null})");
  auto none = resolve(std::string("/nonexistent"));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(none[i].installed);
  EXPECT_TRUE(none[4].installed);
}

TEST(Collect, OutputStatusAndLimits) {
  TempHome home;
  // Passing the home's environment sets HOME for the script, which is how the later scripts reach
  // $HOME/pids.
  auto sh = [&](std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, home.env()}; };
  auto ok = collect(sh("printf 'hi'; exit 0"), 5s);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->output, "hi");
  auto failed = collect(sh("echo '[]'; exit 1"), 5s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  // Output that is not valid UTF-8 becomes empty text but is still an answer; setup_info then
  // turns the empty text into unknown.
  auto bad_utf8 = collect(sh("printf '\\377\\376'"), 5s);
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(bad_utf8->output, "");
  // Standard input is the null device and standard error is not collected.
  auto quiet = collect(sh("cat; echo err >&2; printf done"), 5s);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->output, "done");
  // Its own session: not the test's process group.
  auto sid = collect(sh("printf '%s %s' \"$(cut -d' ' -f6 /proc/$$/stat)\" $$"), 5s);
  ASSERT_TRUE(sid);
  // The script prints field 6 of its own stat line, the session id, and then its process id. The
  // two are equal only for a session leader.
  auto sp = sid->output.find(' ');
  ASSERT_NE(sp, std::string::npos) << sid->output;
  EXPECT_EQ(sid->output.substr(0, sp), sid->output.substr(sp + 1));
  EXPECT_FALSE(collect(Command{"/nonexistent/program", {}, std::nullopt}, 5s));
  // More than the cap is no answer.
  EXPECT_FALSE(collect(sh("head -c 17000000 /dev/zero"), 20s));
}

// The script notes a background sleep and itself, then exec turns the shell into the second sleep
// under the same id. Both ids must end after the 300 ms limit, so killing just the direct child
// would leave the first sleep running and fail the test.
TEST(Collect, HangIsKilledWithItsGroup) {
  TempHome home;
  Command cmd{"/bin/sh", {"-c", "sleep 100 & echo $! >> \"$HOME/pids\"; echo $$ >> \"$HOME/pids\"; exec sleep 101"},
              home.env()};
  EXPECT_FALSE(collect(cmd, 300ms));
  EXPECT_TRUE(twtest::eventually([&] { return all_gone(home); }));
}

TEST(Collect, BackgroundChildHoldingTheOutputDoesNotHoldTheAnswer) {
  TempHome home;
  // The program ends at once but leaves a child on its output; the answer must not wait for it.
  Command cmd{"/bin/sh", {"-c", "sleep 100 & echo $! >> \"$HOME/pids\"; printf '[]'"}, home.env()};
  // Waiting for end of file on the output would last as long as the 100 s sleep and run into this
  // 30 s limit, so getting an answer shows that the program's exit was enough.
  auto out = collect(cmd, 30s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->output, "[]");
  // The sleep would outlive this wait by far if left alone, so it has to be ended along with the
  // answer.
  EXPECT_TRUE(twtest::eventually([&] { return all_gone(home); }));
}

TEST(ProfileList, FakeAgentsThroughBashLogin) {
  // `others`: the agents without a setup record whose fake programs are on the login PATH too.
  // Only their presence counts: they are never run.
  struct Case {
    // In the argument check case, a fake called with other arguments prints nothing and exits with
    // 1, which would give unknown. The expected missing therefore proves the exact command line.
    std::string name, claude_body, codex_body;
    milliseconds check;
    std::string claude_state, codex_state;
    std::vector<std::string> others = {};
  } cases[] = {
      {"empty listings", "printf '[]'", "printf '[]'", 5s, "missing", "missing", {"gemini", "opencode"}},
      {"disabled", R"(printf '[{"id":"tarnwick@tarnwick","enabled":false}]')",
       R"(printf '[{"name":"twick","enabled":false}]')", 5s, "disabled", "disabled", {"gemini"}},
      {"text false is ready", R"(printf '[{"id":"tarnwick@tarnwick","enabled":"false"}]')",
       R"(printf '[{"name":"twick"}]')", 5s, "ready", "ready"},
      {"number target", R"(printf '[{"id":7}]')", R"(printf '[{"name":1}]')", 5s, "missing", "missing"},
      {"exit 1", "printf '[]'; exit 1", "printf '[]'; exit 1", 5s, "unknown", "unknown"},
      {"hang", "exec sleep 100", "sleep 100", 300ms, "unknown", "unknown"},
      {"background child", "sleep 100 & echo $! >> \"$HOME/pids\"; printf '[]'",
       "sleep 100 & echo $! >> \"$HOME/pids\"; printf '[]'", 30s, "missing", "missing"},
      {"argument check", R"([ "$*" = "plugin list --json" ] && printf '[]')",
       R"([ "$*" = "mcp list --json" ] && printf '[]')", 5s, "missing", "missing", {"opencode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgents f;
    f.fake("claude", c.claude_body);
    f.fake("codex", c.codex_body);
    // Running one of these programs would leave a ran- file in the home, whose absence is checked
    // below.
    for (const auto& other : c.others) f.fake(other, "touch \"$HOME/ran-" + other + "\"");
    auto entries = list_profiles(f.list_env(c.check));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[2].id, "gemini");
    EXPECT_EQ(entries[3].id, "opencode");
    EXPECT_TRUE(entries[0].installed);
    EXPECT_TRUE(entries[1].installed);
    for (std::size_t i : {2u, 3u}) {
      const bool faked = std::find(c.others.begin(), c.others.end(), entries[i].id) != c.others.end();
      EXPECT_EQ(entries[i].installed, faked) << entries[i].id;
      EXPECT_FALSE(entries[i].setup) << entries[i].id;  // no setup record: never checked
      EXPECT_FALSE(f.home.exists("ran-" + entries[i].id)) << entries[i].id;
    }
    ASSERT_TRUE(entries[0].setup);
    ASSERT_TRUE(entries[1].setup);
    EXPECT_EQ(entries[0].setup->state, c.claude_state);
    EXPECT_EQ(entries[1].setup->state, c.codex_state);
    EXPECT_FALSE(entries[4].setup);
    if (c.claude_state == "missing") EXPECT_EQ(entries[0].setup->commands.size(), 2u);
    if (c.claude_state == "disabled")
      EXPECT_EQ(entries[0].setup->commands, std::vector<std::string>{"claude plugin enable tarnwick@tarnwick"});
    if (c.codex_state == "disabled") EXPECT_TRUE(entries[1].setup->commands.empty());
    EXPECT_TRUE(twtest::eventually([&] { return all_gone(f.home); }));
  }
}

// An agent with a setup record keeps its setup entry even when its program is not on the login
// PATH. The check cannot run then, so the state is unknown and not missing, while codex in the
// same list is still checked.
TEST(ProfileList, CheckProgramMissingFromLoginPathIsUnknown) {
  FakeAgents f;
  f.fake("codex", "printf '[]'");
  auto entries = list_profiles(f.list_env());
  EXPECT_FALSE(entries[0].installed);
  ASSERT_TRUE(entries[0].setup);
  EXPECT_EQ(entries[0].setup->state, "unknown");
  EXPECT_EQ(entries[1].setup->state, "missing");
}

TEST(ProfileList, HangingLoginShellMeansEveryAgentInstalledAndNoCheck) {
  FakeAgents f;
  // Replaces the profile written by the constructor, so the fake folder never reaches the PATH.
  // The shell notes itself and a child, then waits past the 300 ms login limit; both must be
  // ended. With no PATH, the list matches resolve without one.
  f.home.write(".bash_profile", "echo $$ >> \"$HOME/pids\"\nsleep 100 & echo $! >> \"$HOME/pids\"\nwait\n");
  f.fake("claude", "printf '[]'");
  ListEnv e = f.list_env();
  e.login_timeout = 300ms;
  auto entries = list_profiles(e);
  ASSERT_EQ(entries.size(), 5u);
  for (const auto& en : entries) {
    EXPECT_TRUE(en.installed) << en.id;
    EXPECT_FALSE(en.setup) << en.id;
  }
  EXPECT_TRUE(twtest::eventually([&] { return all_gone(f.home); }));
  // The fake claude never ran: only the shell and its sleep noted themselves.
  std::istringstream in(f.home.read("pids"));
  int n = 0;
  std::string pid;
  while (in >> pid) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace tarnwick::agent_profiles
