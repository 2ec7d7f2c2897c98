// The twick command line: parsing into one Invocation, the help, version and usage texts, failure
// reporting, and the open, reveal and status commands.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "run_err.h"

namespace twick::cli {

struct Open {
  std::vector<std::string> files;
  bool wait = false;
  bool json = false;
  std::optional<std::string> source;
};
struct Reveal {
  std::string file;
  std::optional<std::string> heading;
  bool json = false;
};
struct Status {
  bool json = false;
};
struct Mcp {};
struct Version {};
struct Help {};
struct UsageError {
  std::string message;
};

using Invocation = std::variant<Open, Reveal, Status, Mcp, Version, Help, UsageError>;

// The fixed usage text, 37 lines, without a line break after the last one.
const std::string& usage_text();

Invocation parse(const std::vector<std::string>& args);

// Runs the command line (program name already dropped) and returns the exit status.
int run_with(const std::vector<std::string>& args);

// Reports a runtime failure: "twick: {message}" on standard error, or with json the one-line error
// object on standard output. The caller then exits with 1.
void fail(bool json, const RunErr& err);

// The one-line error object that `fail` prints with json, also the text of an MCP tool failure.
nlohmann::json error_object(const RunErr& err);

int open(const std::vector<std::string>& files, bool wait, bool json,
         const std::optional<std::string>& source);
int open_folder(const std::string& arg, bool json);
int reveal(const std::string& file, const std::optional<std::string>& heading, bool json);
int status(bool json);
void print_status_human(const nlohmann::json& data);

// An argument resolved against the working directory `cwd` without normalising.
std::string resolve_against(const std::string& cwd, const std::string& arg);

// The name of process `pid` as the kernel records it (its command name), read from /proc; empty
// when it cannot be read.
std::string process_name(long pid);

// The source label derived from a process name: trimmed, its last path component; none when empty.
std::optional<std::string> label_from_process_name(const std::string& name);

// Whether a process with this command name and these arguments is a shell running a command
// string ("sh -c '…'"), as editors named in GIT_EDITOR and the like are started.
bool is_shell_running_command(const std::string& name, const std::vector<std::string>& argv);

// The process that asked for the edit: the parent, or, when the parent is a shell running a
// command string, that shell's own parent (git, rather than the "sh" it starts the editor with).
long source_process(long parent);

}  // namespace twick::cli
