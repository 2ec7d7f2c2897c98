#pragma once
// The link to `twick` on the PATH: makes the `twick` beside the application's executable reachable
// from any terminal through a symbolic link named "twick", reports the links of this application,
// and removes them again. Only a link of ours is ever replaced or removed.
//
// Where the link goes: ~/.local/bin when that folder is on the user's login PATH (per user, no
// privilege needed); else /usr/local/bin when this user may write there; else ~/.local/bin with a
// hint that the folder is not on the PATH yet.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::cli_install {

struct CliStatus {
  bool installed = false;
  std::vector<std::string> paths;
  std::optional<std::string> target;  // where `install_cli` would link now
  nlohmann::ordered_json to_json() const;
};
struct CliInstallResult {
  std::string path;
  bool needs_path_hint = false;
  nlohmann::ordered_json to_json() const;
};
struct CliUninstallResult {
  std::vector<std::string> removed, skipped;
  nlohmann::ordered_json to_json() const;
};

// The running executable's path (/proc/self/exe).
std::optional<std::filesystem::path> current_exe(std::string* error = nullptr);
// The `twick` beside an executable, or the failure text.
Result<std::filesystem::path> cli_binary_of(const std::filesystem::path& exe);
// The `twick` beside the running executable; failure texts: the system's error text, "app binary
// has no parent dir", "CLI binary not found at {}" (as CmdError "CLI_BINARY" {detail}).
Result<std::filesystem::path> cli_binary();

// Whether a link's stored target (as written, never resolved) is ours: the `twick` beside `exe`,
// or a path inside the ".app" bundle around `exe` (there is none on this system).
bool link_is_ours(const std::filesystem::path& exe, const std::filesystem::path& stored_target);

// The system-wide folder: TW_INSTALL_ROOT (when set) in front of /usr/local/bin.
std::filesystem::path system_bin();
// /usr/local/bin/twick, then ~/.local/bin/twick when the home folder is known.
std::vector<std::filesystem::path> install_candidates(const std::optional<std::filesystem::path>& home);

// Makes `link` a link to `target` unless something that is not our link stands there; the failure
// text otherwise. Our link is replaced by renaming a new link over it; an empty place gets
// symlink(), which fails rather than replace what appeared meanwhile.
std::optional<std::string> install_to(const std::filesystem::path& exe, const std::filesystem::path& link,
                                      const std::filesystem::path& target);

struct Env {
  std::filesystem::path exe;
  std::optional<std::filesystem::path> home;
  std::optional<std::string> login_path;  // the user's login PATH, when known
  bool may_write_system = false;          // root or an administrators' group
};
Env current_env();

Result<CliInstallResult> install_with(const Env& env);
// The link `install_with` would try first: ~/.local/bin when that folder is on the login PATH, else
// the system folder when it may be written, else ~/.local/bin (with the PATH hint).
std::optional<std::filesystem::path> first_target(const Env& env);
CliStatus status_with(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& home);
Result<CliUninstallResult> uninstall_with(const std::filesystem::path& exe,
                                          const std::optional<std::filesystem::path>& home);

CliStatus cli_status();
Result<CliInstallResult> install_cli();
Result<CliUninstallResult> uninstall_cli();

}  // namespace tarnwick::cli_install
