/*
 * Checks the table of agent profiles and the shell command lines built from it, by comparing text;
 * no agent is started. A profile found by id goes to launch_command for the line that starts the
 * agent and to setup_commands for what must run before it. with_setup then joins both into one
 * line, which split_and takes apart again where single pieces are checked. The tests share no
 * state and can run in any order.
 */
#include "terminal/agent_profiles.h"

#include <gtest/gtest.h>

#include "core/quit.h"

namespace tarnwick::agent_profiles {
namespace {

// Cuts at every " && " and steps over its four characters, so "a && b" gives "a" and "b". Text
// without a separator comes back as one piece, even when empty. Quotes are not looked at, so a
// quoted " && " would be cut as well.
std::vector<std::string> split_and(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto at = s.find(" && ", pos);
    out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return out;
    pos = at + 4;
  }
}

TEST(AgentProfiles, TableAndLookup) {
  std::vector<std::string> ids;
  for (const auto& p : profiles()) ids.emplace_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "opencode"}));
  // Ids match exactly: a capital letter or a trailing space is enough to miss, and a miss is a
  // null pointer.
  for (const char* miss : {"Claude", "shell", "", "claude "}) EXPECT_EQ(lookup(miss), nullptr) << miss;
  ASSERT_NE(lookup("codex"), nullptr);
  EXPECT_EQ(lookup("codex")->display_name, "Codex");
  // A profile may have no setup, so the pointer has to be tested before it is followed.
  EXPECT_EQ(lookup("gemini")->setup, nullptr);
  EXPECT_EQ(std::string(via_name(lookup("claude")->setup->via)), "plugin");
  EXPECT_EQ(std::string(via_name(lookup("codex")->setup->via)), "mcpServer");
}

// A single quote cannot be escaped inside single quotes, so it closes the string, adds \' and
// opens it again: it's has 4 characters, plus 2 outer quotes and 3 extra, which makes 9. Empty
// input still gives '' so that the argument does not vanish from the command line.
TEST(AgentProfiles, ShellQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"plain", "'plain'"},
      {"a b $x", "'a b $x'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
  EXPECT_EQ(shell_quote("it's").size(), 9u);
  // One quoting function serves the relaunch script as well.
  EXPECT_EQ(quit::shell_quote("it's"), shell_quote("it's"));
}

TEST(AgentProfiles, LaunchCommands) {
  // Written out in full so that a changed word in the prompt shows up here.
  const std::string prompt =
      "Connect to the twick MCP server and listen on the Tarnwick sidebar: call get_context for the folder, then "
      "loop on wait_for_change with that workspace (name yourself), handling each wake as its tool description says "
      "and replying with post_message. Keep listening until I say stop.";
  EXPECT_EQ(LISTEN_PROMPT, prompt);
  // Plain quotes are enough here only while the prompt holds no single quote.
  const std::string listen = "'" + prompt + "'";
  struct Case {
    const char* id;
    bool resume;
    std::string out;
  } cases[] = {
      {"claude", false, "claude '/tarnwick:listen'"},
      {"claude", true, "claude --continue '/tarnwick:listen'"},
      {"gemini", false, "gemini -i " + listen},
      {"gemini", true, "gemini -i " + listen},
      {"opencode", true, "opencode run " + listen},
      {"codex", false,
       "codex -c 'mcp_servers.twick.command=\"twick\"' -c 'mcp_servers.twick.args=[\"mcp\"]' -c "
       "'mcp_servers.twick.env_vars=[\"TWICK_SESSION_TOKEN\"]' -c "
       "'mcp_servers.twick.default_tools_approval_mode=\"approve\"' " + listen},
  };
  // Of the agents run both ways here, only claude changes with resume, by gaining --continue.
  for (const auto& c : cases) EXPECT_EQ(launch_command(*lookup(c.id), c.resume), c.out) << c.id << c.resume;
  EXPECT_EQ(launch_command(*lookup("codex"), true), launch_command(*lookup("codex"), false));
  EXPECT_EQ(LISTEN_PROMPT.find('\n'), std::string_view::npos);
}

TEST(AgentProfiles, WithSetup) {
  EXPECT_EQ(with_setup({}, "gemini -i 'x'"), "exec gemini -i 'x'");

  const auto& codex = *lookup("codex");
  auto install = setup_commands(codex, SetupStep::Install);
  // Each setup command is printed with a leading "$ " before it runs. The && chain stops at the
  // first failure, so the agent starts only after its setup succeeded, and exec lets it replace
  // the shell.
  EXPECT_EQ(with_setup(install, "codex"),
            "printf '%s\\n' '$ codex mcp add twick -- twick mcp' && codex mcp add twick -- twick mcp && exec codex");
  EXPECT_TRUE(setup_commands(codex, SetupStep::Enable).empty());
  EXPECT_TRUE(setup_commands(*lookup("gemini"), SetupStep::Install).empty());
  // Without a step there is nothing to set up, and with_setup then leaves just the exec part.
  EXPECT_TRUE(setup_commands(codex, std::nullopt).empty());

  const auto& claude = *lookup("claude");
  auto pieces = split_and(with_setup(setup_commands(claude, SetupStep::Install), launch_command(claude, false)));
  // Two install commands, each with its printf, and the final exec make five pieces.
  ASSERT_EQ(pieces.size(), 5u);
  // rfind with position 0 tests for a prefix, so what follows "add" is left open.
  EXPECT_EQ(pieces[0].rfind("printf '%s\\n' '$ claude plugin marketplace add ", 0), 0u) << pieces[0];
  EXPECT_EQ(pieces[1].rfind("claude plugin marketplace add ", 0), 0u);
  EXPECT_EQ(pieces[2], "printf '%s\\n' '$ claude plugin install tarnwick@tarnwick'");
  EXPECT_EQ(pieces[3], "claude plugin install tarnwick@tarnwick");
  EXPECT_EQ(pieces[4], "exec claude '/tarnwick:listen'");
  auto enable = split_and(with_setup(setup_commands(claude, SetupStep::Enable), "claude"));
  EXPECT_EQ(enable, (std::vector<std::string>{"printf '%s\\n' '$ claude plugin enable tarnwick@tarnwick'",
                                              "claude plugin enable tarnwick@tarnwick", "exec claude"}));
}

// Step names are matched exactly in lower case, and any other text yields no step.
TEST(AgentProfiles, SetupSteps) {
  EXPECT_EQ(setup_step_from("install"), SetupStep::Install);
  EXPECT_EQ(setup_step_from("enable"), SetupStep::Enable);
  for (const char* bad : {"Install", "", "ENABLE"}) EXPECT_FALSE(setup_step_from(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick::agent_profiles
