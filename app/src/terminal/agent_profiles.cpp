/*
 * Turns a fixed table of agents into shell command lines. A caller finds a profile with lookup,
 * builds its start command with launch_command, picks any setup commands with setup_commands, and
 * joins the two through with_setup. The table's text views point at string literals, so they stay
 * valid for the whole run.
 */
#include "terminal/agent_profiles.h"

#include <array>

namespace tarnwick::agent_profiles {

const std::string_view LISTEN_PROMPT =
    "Connect to the twick MCP server and listen on the Tarnwick sidebar: call get_context for the folder, then "
    "loop on wait_for_change with that workspace (name yourself), handling each wake as its tool description says "
    "and replying with post_message. Keep listening until I say stop.";

namespace {

const AgentSetup kClaudeSetup{
    Via::Plugin,
    "tarnwick@tarnwick",
    {"claude", "plugin", "list", "--json"},
    {"claude plugin marketplace add fenwold/tarnwick", "claude plugin install tarnwick@tarnwick"},
    {"claude plugin enable tarnwick@tarnwick"},
    "claude plugin uninstall tarnwick@tarnwick",
};

const AgentSetup kCodexSetup{
    Via::McpServer,
    "twick",
    {"codex", "mcp", "list", "--json"},
    {"codex mcp add twick -- twick mcp"},
    {},
    "codex mcp remove twick",
};

// Leave {prompt} outside quotes in a template, because launch_command inserts text that already
// carries its own. A profile without a resume template starts with its ordinary command even when
// resuming.
const std::array<AgentProfile, 4> kProfiles{{
    {"claude", "Claude Code", "claude", "claude {prompt}", "/tarnwick:listen", "claude --continue {prompt}",
     &kClaudeSetup},
    {"codex", "Codex", "codex",
     "codex -c 'mcp_servers.twick.command=\"twick\"' -c 'mcp_servers.twick.args=[\"mcp\"]' -c "
     "'mcp_servers.twick.env_vars=[\"TWICK_SESSION_TOKEN\"]' -c "
     "'mcp_servers.twick.default_tools_approval_mode=\"approve\"' {prompt}",
     LISTEN_PROMPT, std::nullopt, &kCodexSetup},
    {"gemini", "Gemini CLI", "gemini", "gemini -i {prompt}", LISTEN_PROMPT, std::nullopt, nullptr},
    {"opencode", "opencode", "opencode", "opencode run {prompt}", LISTEN_PROMPT, std::nullopt, nullptr},
}};

}  // namespace

const char* via_name(Via v) { return v == Via::Plugin ? "plugin" : "mcpServer"; }

std::optional<SetupStep> setup_step_from(std::string_view text) {
  if (text == "install") return SetupStep::Install;
  if (text == "enable") return SetupStep::Enable;
  return std::nullopt;
}

std::span<const AgentProfile> profiles() { return kProfiles; }

const AgentProfile* lookup(std::string_view id) {
  for (const auto& p : kProfiles)
    if (p.id == id) return &p;
  return nullptr;
}

std::string shell_quote(std::string_view text) {
  // No escape works inside single quotes in sh, so a quote in the text closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'. Empty text still yields one word, ''.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string launch_command(const AgentProfile& profile, bool resume) {
  std::string_view tmpl = resume && profile.resume_template ? *profile.resume_template : profile.command_template;
  const std::string quoted = shell_quote(profile.prompt);
  constexpr std::string_view kPlaceholder = "{prompt}";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = tmpl.find(kPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(tmpl.substr(pos, at - pos));
    out += quoted;
    // The search continues in the template after the placeholder, so inserted text is not scanned
    // again, even if it contains {prompt}. For "gemini -i {prompt}" the match is at 10 and pos
    // becomes 18, the end.
    pos = at + kPlaceholder.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

std::string with_setup(std::span<const std::string_view> setup_commands, std::string_view launch) {
  std::string out;
  for (auto cmd : setup_commands) {
    // The shell receives a backslash and an n, which printf turns into a line break. Passing the
    // command through %s keeps a percent sign in it from being read as a format.
    out += "printf '%s\\n' ";
    out += shell_quote("$ " + std::string(cmd));
    out += " && ";
    // Unlike the announced copy, this one goes in unquoted, so the shell splits it into words and
    // runs it.
    out += cmd;
    out += " && ";
  }
  out += "exec ";
  out += launch;
  return out;
}

std::vector<std::string_view> setup_commands(const AgentProfile& profile, std::optional<SetupStep> step) {
  // An empty result, also given by a record with no commands for the step, makes with_setup
  // produce just "exec " and the launch command.
  if (!step || !profile.setup) return {};
  return *step == SetupStep::Install ? profile.setup->install_commands : profile.setup->enable_commands;
}

}  // namespace tarnwick::agent_profiles
