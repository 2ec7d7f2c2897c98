/*
 * Checks how the parts of a session launch are computed, without starting a session. An
 * environment is an ordered list of name and value pairs in which a name may appear twice, so get
 * reads the first match and a multimap counts the repeats. The folder reaches PATH in two places:
 * session_env puts it into the environment, and the script from launch_argv puts it in front once
 * the login profile has run.
 */
#include "terminal/launch.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick::terminal {
namespace {

// Stops at the first match, so with PATH given as /bin and then /second only the first is seen. An
// absent name gives nullopt, which the cases tell apart from a variable that is present but empty.
std::optional<std::string> get(const EnvList& env, const std::string& name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

TEST(TerminalLaunch, SessionEnvPathAndLang) {
  const std::string tok(64, 'a');
  struct Case {
    const char* what;
    EnvList inherited;
    std::string folder;
    // Here nullopt means the variable must be absent, while an empty string means it must be
    // present with no value.
    std::optional<std::string> path, lang;
  } cases[] = {
      {"path prefixed", {{"PATH", "/usr/bin:/bin"}}, "/opt/tw", "/opt/tw:/usr/bin:/bin", "en_X"},
      {"empty path", {{"PATH", ""}}, "/opt/tw", "/opt/tw", "en_X"},
      {"no path", {}, "/opt/tw", "/opt/tw", "en_X"},
      {"empty folder keeps the path", {{"PATH", "/usr/bin"}}, "", "/usr/bin", "en_X"},
      {"empty folder, empty path: no leading colon", {{"PATH", ""}}, "", "", "en_X"},
      {"empty folder, no path: none added", {}, "", std::nullopt, "en_X"},
      {"LC_ALL set: no LANG", {{"LC_ALL", "de_DE.UTF-8"}}, "/f", "/f", std::nullopt},
      {"LANG kept", {{"LANG", "fr_FR.UTF-8"}}, "/f", "/f", "fr_FR.UTF-8"},
      {"empty LC_CTYPE: LANG added", {{"LC_CTYPE", ""}}, "/f", "/f", "en_X"},
  };
  for (const auto& c : cases) {
    auto env = session_env(c.inherited, tok, c.folder, "en_X");
    EXPECT_EQ(get(env, "PATH"), c.path) << c.what;
    EXPECT_EQ(get(env, "LANG"), c.lang) << c.what;
    auto path = get(env, "PATH");
    // Calling front() on an empty string is undefined, so an absent or empty PATH skips the colon
    // check.
    if (path && !path->empty()) {
      EXPECT_NE(path->front(), ':') << c.what;
    }
  }
}

TEST(TerminalLaunch, SessionEnvRemovesTerminalVariables) {
  EnvList in{{"TERM_PROGRAM", "x"},      {"COLORTERM", "24bit"},      {"TWICK_SESSION_TOKEN", "old"},
             {"VTE_VERSION", "7000"},    {"KONSOLE_VERSION", "1"},    {"TERM", "dumb"},
             {"KITTY_WINDOW_ID", "1"},   {"__CFBundleIdentifier", "x"}, {"KEEP", "yes"},
             {"RAW", std::string("\xff\xfe", 2)}, {"PATH", "/bin"},   {"PATH", "/second"}};
  auto env = session_env(in, "tok", "/f", "L");
  // A multimap keeps repeated names; a plain map would hide an old TERM or token left beside the
  // new one.
  std::multimap<std::string, std::string> m(env.begin(), env.end());
  for (const char* gone : {"TERM_PROGRAM", "VTE_VERSION", "KONSOLE_VERSION", "KITTY_WINDOW_ID", "__CFBundleIdentifier"})
    EXPECT_EQ(m.count(gone), 0u) << gone;
  EXPECT_EQ(m.count("TERM"), 1u);
  EXPECT_EQ(get(env, "TERM"), "xterm-256color");
  EXPECT_EQ(get(env, "COLORTERM"), "truecolor");
  EXPECT_EQ(m.count("TWICK_SESSION_TOKEN"), 1u);
  EXPECT_EQ(get(env, "TWICK_SESSION_TOKEN"), "tok");
  EXPECT_EQ(get(env, "RAW"), std::string("\xff\xfe", 2));  // bytes pass unchanged
  EXPECT_EQ(get(env, "KEEP"), "yes");
  // Only the first PATH takes the folder.
  EXPECT_EQ(get(env, "PATH"), "/f:/bin");
  EXPECT_EQ(env[env.size() - 3].first, "TERM");
  EXPECT_EQ(env.back().first, "TWICK_SESSION_TOKEN");
}

TEST(TerminalLaunch, LaunchArgv) {
  using V = std::vector<std::string>;
  // A shell session ignores resume and setup; the folder is put in front after the profile ran.
  EXPECT_EQ(launch_argv("/bin/zsh", nullptr, true, agent_profiles::SetupStep::Install, "/f"),
            (V{"/bin/zsh", "-l", "-c", "PATH='/f':\"$PATH\"; exec '/bin/zsh' -i"}));
  // With no agent and no folder there is nothing to do after the profile, so the login shell
  // itself stays as the interactive one.
  EXPECT_EQ(launch_argv("/bin/zsh", nullptr, false, std::nullopt, ""), (V{"/bin/zsh", "-l", "-i"}));
  auto codex = agent_profiles::lookup("codex");
  EXPECT_EQ(launch_argv("/bin/zsh", codex, false, std::nullopt, "/Applications/Tarnwick.app/Contents/MacOS"),
            (V{"/bin/zsh", "-l", "-i", "-c",
               "PATH='/Applications/Tarnwick.app/Contents/MacOS':\"$PATH\"; exec " +
                   agent_profiles::launch_command(*codex, false)}));
  // No executable folder: no PATH prefix at all (an empty entry would search the working folder).
  EXPECT_EQ(launch_argv("/bin/bash", agent_profiles::lookup("gemini"), false, std::nullopt, "")[4],
            "exec " + agent_profiles::launch_command(*agent_profiles::lookup("gemini"), false));
  // A single quote in the folder has to close the quoting, add an escaped quote and reopen it:
  // /it's becomes '/it'\''s'. The && chain starts the agent only if the setup command succeeds,
  // and resume adds --continue.
  auto claude = launch_argv("/bin/bash", agent_profiles::lookup("claude"), true, agent_profiles::SetupStep::Enable,
                            "/it's");
  EXPECT_EQ(claude[4],
            "PATH='/it'\\''s':\"$PATH\"; printf '%s\\n' '$ claude plugin enable tarnwick@tarnwick' && claude plugin "
            "enable tarnwick@tarnwick && exec claude --continue '/tarnwick:listen'");
}

TEST(TerminalLaunch, PickShellAndToken) {
  const std::string fb = fallback_shell();
  EXPECT_TRUE(fb == "/bin/zsh" || fb == "/bin/bash");
  struct Case {
    // The first candidate that is not blank wins and is returned as given, so " /bin/sh" keeps its
    // leading space.
    std::optional<std::string> a, b;
    std::string out;
  } cases[] = {
      {"/bin/fish", "/bin/bash", "/bin/fish"},
      {"  ", "/bin/bash", "/bin/bash"},
      {std::nullopt, " /bin/sh", " /bin/sh"},
      {std::nullopt, std::nullopt, fb},
      {"", "", fb},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_shell(c.a, c.b), c.out);

  auto a = session_token();
  auto b = session_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Sixty-four hex digits hold 256 bits, so a repeat by chance can be ruled out.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(default_lang() == "en_US.UTF-8" || default_lang() == "C.UTF-8");
}

}  // namespace
}  // namespace tarnwick::terminal
