#pragma once
// The VISUAL block in the user's shell start-up files: a marked block that makes `twick --wait`
// the editor of programs started from the user's own shells (VISUAL, and EDITOR where the file does
// not choose one itself). The block names no caller: `twick` learns who asked from its parent
// process, so a `git commit` typed in any shell is not labelled as an agent's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::visual_env {

inline constexpr std::string_view BEGIN_MARKER = "# >>> Tarnwick VISUAL >>>";
inline constexpr std::string_view END_MARKER = "# <<< Tarnwick VISUAL <<<";
inline constexpr std::string_view VISUAL_LINE = "export VISUAL=\"twick --wait\"";
inline constexpr std::string_view EDITOR_LINE = "export EDITOR=\"twick --wait\"";

struct VisualStatus {
  std::string state;  // "configured", "occupied", "not_configured"
  std::vector<std::string> paths;
  // The shown names of the files an install would write now (left out when the home folder is
  // unknown): the settings panel names them before the block is installed.
  std::optional<std::vector<std::string>> targets;
  nlohmann::ordered_json to_json() const;
};

// ~/.zshrc, ~/.bash_profile, ~/.bashrc.
std::vector<std::filesystem::path> rc_candidates(const std::filesystem::path& home);
// The first complete block's byte range [start, end), its end marker's line feed included. The block
// begins at the last begin marker before that end marker.
std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text);
// Whether a line outside the block assigns `name` ("VISUAL" or "EDITOR").
bool has_foreign_assignment(std::string_view text, std::string_view name);
// The block: four lines, or three (no EDITOR line) when `with_editor` is false.
std::string block_text(bool with_editor);

// The files `install_in` writes, in order: ~/.zshrc, then ~/.bash_profile when it exists, else
// ~/.bashrc when it exists (links followed; a dangling one counts as absent).
std::vector<std::filesystem::path> install_targets(const std::filesystem::path& home);

// The state of the start-up files (no targets).
VisualStatus status_at(const std::filesystem::path& home);
// What `visual_status` answers for a home folder: its state and the install's targets.
VisualStatus visual_status_in(const std::filesystem::path& home);
// The bodies of the commands, in a given home folder.
Status install_in(const std::filesystem::path& home);
Result<std::vector<std::string>> uninstall_in(const std::filesystem::path& home);

// The commands: the user's home folder; "unknown path" without one.
VisualStatus visual_status();
Status install_visual();
Result<std::vector<std::string>> uninstall_visual();

}  // namespace tarnwick::visual_env
