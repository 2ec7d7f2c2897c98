#pragma once
// The IPC command table and the dispatcher.
//
// All 75 command names are listed once, in dispatcher.cpp, each with its execution mode:
//   Mode::Lane  - run on the disk lane, one at a time in arrival order (disk_lane.h)
//   Mode::Main  - run on the delivering (main) thread before the handler returns
//   Mode::Task  - run as a task on the asynchronous task pool
// The bodies are bound by the modules that own their data, from a registration function in the
// module's own file, e.g.
//
//   void register_fs_commands(Dispatcher& d, App& app) {
//     d.bind("read_file", [](App& app, const shell::Invocation& inv) {
//       Args a(inv);
//       auto path = a.text("path");
//       if (!a.ok()) return a.rejection();
//       return answer(fs_commands::read_file(app, path), [](const FileContent& f) { return f.to_json(); });
//     });
//   }
//
// and lib.cpp calls each registration function at start-up. A listed command whose body is not
// bound yet answers CmdError "NOT_IMPLEMENTED" {command}. An unlisted name is not handled (the shell
// answers "Command <name> not found"); argument failures are answered with the shell's text
// "invalid args `<key>` for command `<name>`: <reason>".

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "base/error.h"
#include "shell/shell.h"

namespace tarnwick {

enum class Mode { Lane, Main, Task };

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

// The 75 commands in table order.
std::span<const CommandInfo> command_table();
// Exact, case-sensitive lookup; null for an unlisted name.
const CommandInfo* find_command(std::string_view name);

// Reads a call's arguments in order. The first failure is remembered and every later read returns
// a default value, so a body reads all its arguments, then checks `ok()` once before doing anything.
class Args {
 public:
  explicit Args(const shell::Invocation& inv) : inv_(inv) {}

  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  bool boolean(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::uint16_t u16(std::string_view key);
  std::optional<std::uint16_t> opt_u16(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::vector<std::uint8_t> byte_list(std::string_view key);
  // Any JSON value; a missing key is an error (null is a value).
  shell::Json json(std::string_view key);
  // Any JSON value or nothing (missing or null).
  std::optional<shell::Json> opt_json(std::string_view key);
  // One of `allowed` (a string, or an object whose only key is one of them with a null value).
  std::string one_of(std::string_view key, std::span<const std::string_view> allowed);
  // The byte channel passed as {"__channel": id}.
  std::shared_ptr<shell::ByteChannel> channel(std::string_view key);
  // A managed state taken from the registry; missing fails like a bad argument naming `key`.
  template <typename T>
  std::shared_ptr<T> state(App& app, std::string_view key) {
    if (!failure_.empty()) return nullptr;
    auto s = app.states().try_get<T>();
    if (!s) fail(key, "state not managed");
    return s;
  }

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The shell's rejection carrying the first failure.
  shell::Answer rejection() const { return shell::Answer::of_text(failure_); }

  // Fails with the JSON reader's reason for `key` (used by readers of owners' records).
  void fail(std::string_view key, std::string_view reason);

 private:
  const shell::Json* find(std::string_view key, bool required);
  const shell::Invocation& inv_;
  std::string failure_;
};

// The shell's texts.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// serde-style description of a JSON value for type errors: "string \"x\"", "integer `5`", ...
std::string describe_json(const shell::Json& v);

// Helpers for bodies.
inline shell::Answer answer(const Status& s) {
  return s.ok() ? shell::Answer::of_value(nullptr) : shell::Answer::of_error(s.error());
}
template <typename T, typename F>
shell::Answer answer(const Result<T>& r, F&& to_json) {
  return r.ok() ? shell::Answer::of_value(to_json(r.value())) : shell::Answer::of_error(r.error());
}

using Body = std::function<shell::Answer(App&, const shell::Invocation&)>;

class Dispatcher {
 public:
  explicit Dispatcher(App& app);

  // Binds the body of a listed command (replacing an earlier one). Binding an unlisted name is a
  // programming error and aborts.
  void bind(std::string_view name, Body body);
  bool bound(std::string_view name) const;
  // The listed names still without a body.
  std::vector<std::string_view> unbound() const;

  // Handles one call: false (unanswered) for an unlisted name. Task commands are moved to the task
  // pool; Main and Lane commands run here (the router sends lane commands to the lane thread first).
  // A body that throws is answered COMMAND_PANICKED {command} and logged; the exception never
  // escapes, except on the lane, where `run_on_lane` lets the lane report it.
  bool dispatch(shell::Invocation inv);
  // Runs a listed command's body on the calling thread without any guard (the disk lane's entry).
  void run_body(const shell::Invocation& inv);

  App& app() { return app_; }

 private:
  void run_guarded(const shell::Invocation& inv);
  App& app_;
  std::vector<Body> bodies_;  // parallel to command_table()
};

// The process start instant and the first-call flag of startup_kind.
void mark_process_start();
std::uint64_t startup_elapsed_ms();
std::string startup_kind();

// Binds the dispatcher's own bodies and those of the core modules (settings, reports, pending
// opens, quit).
void register_core_commands(Dispatcher& d, App& app);

}  // namespace tarnwick
