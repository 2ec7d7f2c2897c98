#pragma once
// The agents' editor setting: VISUAL in Claude Code's ~/.claude/settings.json ("env") and in
// Codex's ~/.codex/.env, set to "<twick> --wait --source <agent>", so that a text an agent hands to
// its editor opens here and the agent waits for the edit to end. Only a value of ours is ever
// replaced or removed; a file that cannot be read as text (no permission, a folder, invalid UTF-8)
// is reported as taken and never written, and before a file is rewritten its old bytes are kept
// beside it as "<name>.tarnwick-bak".

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::agent_editor {

struct Agent {
  std::string_view id;
  std::string_view folder;
  std::string_view file;
  bool json;  // else dotenv
};
std::span<const Agent> agents();  // claude, codex

enum class Editor { None, Ours, Other, Unreadable };

struct AgentEditorState {
  std::string id;
  std::string state;                 // "absent", "configured", "occupied", "not_configured"
  std::optional<std::string> reason;  // with "occupied": "own_value", "unreadable", "shell_visual", "app_path"
  std::string path;                  // "~/.claude/settings.json"
  nlohmann::ordered_json to_json() const;
};

bool is_ours(std::string_view value, std::string_view agent_id);
std::optional<std::pair<std::string, std::string>> dotenv_assignment(std::string_view line);
std::optional<std::string> dotenv_get(std::string_view text, std::string_view name);
std::string dotenv_unset(std::string_view text, std::string_view agent_id);
// The dotenv line that sets VISUAL to `value`, the value escaped inside its double quotes.
std::string dotenv_line(std::string_view value);
Editor editor_in(const Agent& agent, std::string_view text);
std::string json_text(const nlohmann::ordered_json& doc);
// The editor command for an agent.
std::string editor_value(const std::filesystem::path& twick, std::string_view agent_id);
// Whether the path can stand in the editor command: no white space, no control character.
bool usable_app_path(const std::filesystem::path& twick);

std::vector<AgentEditorState> status_in(const std::filesystem::path& home,
                                        const std::optional<std::filesystem::path>& twick);
Result<std::vector<AgentEditorState>> enable_in(const std::filesystem::path& home, const std::filesystem::path& twick);
Result<std::vector<AgentEditorState>> disable_in(const std::filesystem::path& home,
                                                 const std::optional<std::filesystem::path>& twick);

nlohmann::ordered_json to_json(const std::vector<AgentEditorState>& states);
std::vector<AgentEditorState> agent_editor_status();
Result<std::vector<AgentEditorState>> agent_editor_enable();
Result<std::vector<AgentEditorState>> agent_editor_disable();

}  // namespace tarnwick::agent_editor
