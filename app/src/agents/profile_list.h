#pragma once
// The list of agents the terminal panel offers (`agent_profiles`): whether each agent's program is
// on the user's login PATH, the command that starts it, and for the agents whose MCP connection is
// registered with the agent itself, what the agent's own listing says about that registration.
//
// Every child (the login shell, the agents' listing commands) runs in a session of its own, so an
// interactive shell cannot take the application's terminal, with standard input and standard error
// on /dev/null. Its time-out covers both its output and its exit; when it exits, or the time runs
// out, its whole process group is killed, because start-up files and agent programs leave children
// behind that hold the output pipe open.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/agent_profiles.h"
#include "terminal/launch.h"

namespace tarnwick::agent_profiles {

using terminal::EnvList;
using std::chrono::milliseconds;

// Printed by the login shell directly before its PATH.
inline constexpr std::string_view LOGIN_PATH_MARKER = "__TWICK_LOGIN_PATH__";
inline constexpr milliseconds kLoginShellTimeout{4000};
inline constexpr milliseconds kCheckTimeout{8000};
// More output than this is no usable answer.
inline constexpr std::size_t kMaxCheckOutput = 16u << 20;

// A program run to its end: exit status 0, and its standard output (empty when not valid UTF-8).
struct CheckOutput {
  bool success = false;
  std::string output;
};

// A program started directly (no shell, no PATH search): `program` is a path.
struct Command {
  std::string program;
  std::vector<std::string> args;  // after argv[0]
  std::optional<EnvList> env;     // none: the application's own environment
};

// Runs the command to its end within `timeout`; none when it cannot start, outlives the time-out
// (its group is killed and reaped) or writes more than kMaxCheckOutput.
std::optional<CheckOutput> collect(const Command& cmd, milliseconds timeout);

// The login PATH in a login shell's output: the text after the marker's last occurrence, without
// the line feeds and carriage returns at its end; none without a marker or for an empty remainder.
std::optional<std::string> login_path_from_output(std::string_view output);
// Asks `shell` (-l -i -c) for its PATH; `env` none inherits the application's environment.
std::optional<std::string> login_shell_path(const std::string& shell, const std::optional<EnvList>& env,
                                            milliseconds timeout = kLoginShellTimeout);
std::optional<std::string> login_shell_path();

// The first "<folder>/<name>" that is a regular file (links followed), folder by folder through
// the PATH; empty and relative entries are skipped (they would resolve against the working folder).
std::optional<std::string> find_on_path(std::string_view name, std::string_view login_path);

enum class Presence { Found, NotFound, NoAnswer };
Presence on_path(std::string_view name, const std::optional<std::string>& login_path);

// Runs a setup record's check command found on the login PATH, with that PATH in its environment
// (`base_env`, or the application's environment, for everything else).
std::optional<CheckOutput> run_check(std::span<const std::string_view> check, const std::string& login_path,
                                     milliseconds timeout = kCheckTimeout,
                                     const std::optional<EnvList>& base_env = std::nullopt);

struct SetupInfo {
  std::string state;  // "ready", "missing", "disabled", "unknown"
  std::vector<std::string> commands;
  std::string undo;
  std::string via;
  nlohmann::ordered_json to_json() const;
};

struct AgentProfileInfo {
  std::string id, name, kind;
  bool installed = true;
  bool resumable = false;
  std::string command;
  std::optional<SetupInfo> setup;
  nlohmann::ordered_json to_json() const;
};

SetupInfo setup_info(const AgentSetup& record, const std::optional<CheckOutput>& out);
std::vector<AgentProfileInfo> resolve(const std::optional<std::string>& login_path);
void with_setup_checks(std::vector<AgentProfileInfo>& entries, const std::string& login_path,
                       milliseconds timeout = kCheckTimeout, const std::optional<EnvList>& base_env = std::nullopt);

// What the listing runs with: the application uses the defaults.
struct ListEnv {
  std::string shell;             // empty: terminal::login_shell()
  std::optional<EnvList> env;    // none: the application's environment
  milliseconds login_timeout = kLoginShellTimeout;
  milliseconds check_timeout = kCheckTimeout;
};
std::vector<AgentProfileInfo> list_profiles(const ListEnv& env = {});
// The command's answer: the five entries as a JSON array.
nlohmann::ordered_json agent_profiles();

}  // namespace tarnwick::agent_profiles
