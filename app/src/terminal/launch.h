#pragma once
// Terminal launch: `terminal_open` starts one pseudo-terminal session, an interactive login shell
// or a coding agent run through it, in a home folder, and hands it to the registry with its output
// pump and exit waiter. Every session's PATH begins with the folder of the application's executable
// (where `twick` lies) and every session carries a fresh `TWICK_SESSION_TOKEN`.
//
// The child is set up only with async-signal-safe calls after the fork: a new session with the
// terminal as its controlling terminal on 0, 1 and 2, default dispositions for every signal, an
// empty mask, every other descriptor closed, the home as working folder, then execve. Its command
// line and environment are built before the fork. Every descriptor the parent makes is
// close-on-exec.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "terminal/agent_profiles.h"
#include "terminal/registry.h"

namespace tarnwick::terminal {

using EnvList = std::vector<std::pair<std::string, std::string>>;  // bytes, in order

struct OpenRequest {
  std::string home;
  std::string profile;
  bool resume = false;
  std::optional<agent_profiles::SetupStep> setup;
  std::optional<std::string> name;
  std::optional<uint16_t> cols, rows;
};

// 64 lower-case hexadecimal digits from 32 bytes of the system's entropy; nothing on failure (the
// error text in `error`).
std::optional<std::string> session_token(std::string* error = nullptr);
// The folder of the running executable; empty when unknown.
std::string bundled_dir();
// The first candidate that is present and not blank, unchanged; else `fallback_shell()`.
std::string pick_shell(const std::optional<std::string>& first, const std::optional<std::string>& second);
// "/bin/zsh" when it exists, else "/bin/bash".
std::string fallback_shell();
// SHELL (valid UTF-8), else the password database's shell of the real user, else the fallback.
std::string login_shell();
// The shell, "-l", "-i"; for an agent "-c" and `PATH='<folder>':"$PATH"; <setup and launch>` (the
// PATH prefix left out when the folder is empty: an empty entry would search the working folder).
// A shell session with a folder runs `<shell> -l -c 'PATH=<folder>:"$PATH"; exec <shell> -i'`, so
// that a profile that sets PATH afresh cannot drop the folder.
std::vector<std::string> launch_argv(std::string_view shell, const agent_profiles::AgentProfile* agent, bool resume,
                                     std::optional<agent_profiles::SetupStep> step, std::string_view folder);
// "en_US.UTF-8" when that locale is installed, else "C.UTF-8".
std::string default_lang();
// The session's environment from the inherited one: terminal programs' own variables and any
// inherited token removed, PATH with `folder` in front (left as inherited when `folder` is empty),
// LANG added when no locale variable has a value (`lang`), then TERM, COLORTERM and the token.
EnvList session_env(const EnvList& inherited, std::string_view token, std::string_view folder,
                    std::string_view lang = default_lang());
// The process's own environment, as bytes.
EnvList inherited_env();

// Starts the session and registers it. Failures: UNKNOWN_PROFILE {profile}, TERMINAL_HOME_MISSING
// {path}, TERMINAL_OPEN_FAILED {detail}; nothing is registered and no id taken then.
Result<SessionMeta> open_session(Terminals& terminals, const OpenRequest& req);

}  // namespace tarnwick::terminal
