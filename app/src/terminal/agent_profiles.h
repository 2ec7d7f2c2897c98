#pragma once
// The coding agents the terminal panel can start: their fixed table, the setup records of the
// agents whose MCP connection is registered with the agent itself, and the shell texts that start
// an agent (optionally after its setup commands). Pure: nothing here reads anything but the static
// table and its arguments.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::agent_profiles {

enum class Via { Plugin, McpServer };
const char* via_name(Via v);  // "plugin" / "mcpServer"

struct AgentSetup {
  Via via;
  std::string_view target;
  std::vector<std::string_view> check_command;
  std::vector<std::string_view> install_commands;
  std::vector<std::string_view> enable_commands;
  std::string_view undo_command;
};

struct AgentProfile {
  std::string_view id;
  std::string_view display_name;
  std::string_view executable;
  std::string_view command_template;  // holds "{prompt}" once
  std::string_view prompt;
  std::optional<std::string_view> resume_template;
  const AgentSetup* setup;  // null: nothing to register
};

enum class SetupStep { Install, Enable };
std::optional<SetupStep> setup_step_from(std::string_view text);  // "install" / "enable"

extern const std::string_view LISTEN_PROMPT;

// The four profiles in list order: claude, codex, gemini, opencode.
std::span<const AgentProfile> profiles();
// The profile whose id equals `id` exactly; null for any other text ("Claude", "shell", "").
const AgentProfile* lookup(std::string_view id);

// The text as one single-quoted word for /bin/sh: each ' becomes '\'' and the whole is quoted.
std::string shell_quote(std::string_view text);
// The shell command that starts the agent: the resume template when `resume` and the profile has
// one, else the command template, with every "{prompt}" replaced by the quoted prompt.
std::string launch_command(const AgentProfile& profile, bool resume);
// One command line that announces and runs each setup command in turn and then replaces the shell
// with the agent; the first failing command stops the chain.
std::string with_setup(std::span<const std::string_view> setup_commands, std::string_view launch);
// The setup commands a session opened with `step` runs first (empty without a step or a record).
std::vector<std::string_view> setup_commands(const AgentProfile& profile, std::optional<SetupStep> step);

}  // namespace tarnwick::agent_profiles
