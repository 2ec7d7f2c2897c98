/*
 * Looks up commands by name, runs their bodies on the proper thread and turns JSON arguments into
 * checked C++ values. A name's position in the table is also its slot in bodies_, so binding and
 * running both begin with the same lookup. dispatch hands Task commands to the pool and runs the
 * others on the calling thread, with exceptions turned into error replies. Inside a body, Args
 * remembers the first failure and gives empty values from then on, so the body must test it before
 * using what it read. The last part keeps the start instant and the one-time cold start flag.
 */
#include "core/dispatcher.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "base/log.h"

namespace tarnwick {

namespace {

using enum Mode;

// dispatch only tells Task from the other modes. A Lane command is expected to have been taken by
// the Router already; one that arrives here runs on the caller's thread, just like Main. Positions
// are looked up at run time, so rows may be reordered freely, but a new row needs the array size
// raised.
constexpr std::array<CommandInfo, 75> kTable{{
    // Application core
    {"get_settings", Main},
    {"patch_settings", Lane},
    {"get_language", Main},
    {"resolve_language", Main},
    {"capabilities", Main},
    {"app_channel", Main},
    {"feedback_context", Lane},
    {"perf_log", Main},
    {"startup_elapsed_ms", Main},
    {"startup_kind", Main},
    {"take_pending_open", Main},
    {"app_quit", Lane},
    {"relaunch", Lane},
    {"relaunch_for_update", Lane},
    {"quit_confirmed", Lane},
    // Documents and workspace
    {"read_file", Lane},
    {"write_file", Lane},
    {"write_attachment", Lane},
    {"create_note", Lane},
    {"create_folder", Lane},
    {"trash_path", Lane},
    {"rename_path", Lane},
    {"default_home_dir", Lane},
    {"git_root_of", Lane},
    {"paths_exist", Task},
    {"is_dir", Task},
    {"user_home_folder", Task},
    {"open_scratch_note", Lane},
    {"open_welcome_note", Lane},
    {"welcome_startup", Lane},
    {"mark_welcome_seeded", Lane},
    {"open_image", Task},
    {"watch_file", Lane},
    {"unwatch_file", Lane},
    {"home_files", Task},
    {"home_list_dir", Task},
    {"home_refresh", Task},
    {"open_external", Task},
    {"reveal_in_file_manager", Main},
    // Agent bridge
    {"sidebar_send", Main},
    {"bridge_response", Main},
    {"bridge_ready", Main},
    {"reveal_complete", Main},
    {"session_complete", Main},
    {"report_workspace_state", Main},
    {"agent_states", Main},
    {"session_attention", Main},
    {"session_attention_seen", Main},
    // Terminals and agent setup
    {"terminal_open", Lane},
    {"terminal_list", Main},
    {"terminal_running", Main},
    {"terminal_attach", Main},
    {"terminal_write", Main},
    {"terminal_resize", Main},
    {"terminal_close", Main},
    {"bundled_cli_status", Lane},
    {"agent_profiles", Task},
    {"agent_editor_status", Lane},
    {"agent_editor_enable", Lane},
    {"agent_editor_disable", Lane},
    {"visual_status", Lane},
    {"install_visual", Lane},
    {"uninstall_visual", Lane},
    {"cli_status", Lane},
    {"install_cli", Lane},
    {"uninstall_cli", Lane},
    {"default_app_status", Lane},
    {"set_default_app", Lane},
    {"revert_default_app", Lane},
    // Desktop services
    {"sync_tray_state", Main},
    {"take_pending_actions", Main},
    {"spell_check_paragraphs", Task},
    {"spell_suggestions", Task},
    {"spell_close_document", Task},
    {"update_attempt", Task},
}};

// Exact, case-sensitive match. An unknown name gives kTable.size(), one past the last slot, so
// callers must compare with it before indexing.
std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (kTable[i].name == name) return i;
  return kTable.size();
}

// The replace handler swaps invalid UTF-8 for the replacement character. The default handler would
// throw, and describing a bad argument would then hide the argument error behind a panic reply.
std::string quoted_json_string(const std::string& s) { return shell::Json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

}  // namespace

std::span<const CommandInfo> command_table() { return kTable; }

// The pointer leads into the static table, so it stays valid for the life of the process and does
// not depend on the name passed in.
const CommandInfo* find_command(std::string_view name) {
  auto i = index_of(name);
  return i == kTable.size() ? nullptr : &kTable[i];
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Names a value's JSON type for error texts, with the value itself for scalars: true gives
// boolean, 3.5 gives floating point and "a" is quoted as JSON. Arrays and objects are named
// without their contents, so a large argument does not swell the message.
std::string describe_json(const shell::Json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // A non-negative number from parsed JSON is stored as unsigned and a negative one as signed,
    // so 5 and -5 take different cases but both read as integer.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::string:
      return "string " + quoted_json_string(v.get<std::string>());
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::binary:
      return "sequence";
    case nlohmann::ordered_json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// ---- Args ----

void Args::fail(std::string_view key, std::string_view reason) {
  if (failure_.empty()) failure_ = invalid_args_text(key, inv_.name, reason);
}

// Gives a pointer into the invocation's arguments, or null after an earlier failure or for an
// absent key. Arguments that are not an object count as having no keys. A key that holds null is
// found, so text() on it fails with "invalid type: null", while the optional readers treat it as
// absent. When null comes back, the caller need not record a failure: either one is stored already
// or the key was optional.
const shell::Json* Args::find(std::string_view key, bool required) {
  if (!failure_.empty()) return nullptr;
  const shell::Json* found = nullptr;
  if (inv_.args.is_object()) {
    auto it = inv_.args.find(std::string(key));
    if (it != inv_.args.end()) found = &*it;
  }
  if (!found && required) fail(key, "command " + inv_.name + " missing required key " + std::string(key));
  return found;
}

std::string Args::text(std::string_view key) {
  auto v = find(key, true);
  if (!v) return {};
  if (!v->is_string()) {
    fail(key, "invalid type: " + describe_json(*v) + ", expected a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) {
  auto v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(key, "invalid type: " + describe_json(*v) + ", expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) {
  auto v = find(key, true);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail(key, "invalid type: " + describe_json(*v) + ", expected a boolean");
    return false;
  }
  return v->get<bool>();
}

namespace {
// Reads a non-negative integer no larger than `max`; the reason on failure.
std::optional<std::uint64_t> read_unsigned(const shell::Json& v, std::uint64_t max, const char* type,
                                           std::string& reason) {
  // A value built in code from a signed int is stored as signed even when it is not negative, so
  // both forms are accepted.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    reason = "invalid value: " + describe_json(v) + ", expected " + type;
    return std::nullopt;
  }
  // Only negative integers get this far, since the others returned above. They are reported as a
  // wrong value, not a wrong type.
  if (v.is_number_integer()) {
    reason = "invalid value: " + describe_json(v) + ", expected " + type;
    return std::nullopt;
  }
  // Strings, and floating point numbers even when whole, land here: 3.0 is refused as a wrong
  // type.
  reason = "invalid type: " + describe_json(v) + ", expected " + type;
  return std::nullopt;
}
}  // namespace

std::uint64_t Args::u64(std::string_view key) {
  auto v = find(key, true);
  if (!v) return 0;
  std::string reason;
  auto n = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64", reason);
  if (!n) fail(key, reason);
  return n.value_or(0);
}

std::uint32_t Args::u32(std::string_view key) {
  auto v = find(key, true);
  if (!v) return 0;
  std::string reason;
  auto n = read_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32", reason);
  if (!n) fail(key, reason);
  // The cast loses nothing because read_unsigned has already checked the limit. A failed read also
  // yields 0, so only ok() tells it from a real 0.
  return static_cast<std::uint32_t>(n.value_or(0));
}

std::uint16_t Args::u16(std::string_view key) {
  auto v = find(key, true);
  if (!v) return 0;
  std::string reason;
  auto n = read_unsigned(*v, std::numeric_limits<std::uint16_t>::max(), "u16", reason);
  if (!n) fail(key, reason);
  return static_cast<std::uint16_t>(n.value_or(0));
}

std::optional<std::uint16_t> Args::opt_u16(std::string_view key) {
  auto v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  std::string reason;
  auto n = read_unsigned(*v, std::numeric_limits<std::uint16_t>::max(), "u16", reason);
  if (!n) {
    fail(key, reason);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*n);
}

std::vector<std::string> Args::texts(std::string_view key) {
  auto v = find(key, true);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) {
    fail(key, "invalid type: " + describe_json(*v) + ", expected a sequence");
    return out;
  }
  for (const auto& e : *v) {
    if (!e.is_string()) {
      fail(key, "invalid type: " + describe_json(e) + ", expected a string");
      // Drops the strings gathered so far, so a caller never sees part of a list.
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::uint8_t> Args::byte_list(std::string_view key) {
  auto v = find(key, true);
  std::vector<std::uint8_t> out;
  if (!v) return out;
  if (!v->is_array()) {
    fail(key, "invalid type: " + describe_json(*v) + ", expected a sequence");
    return out;
  }
  out.reserve(v->size());
  for (const auto& e : *v) {
    std::string reason;
    // With [0, 255, 256] the third element fails as "invalid value", and the two bytes already
    // read are discarded.
    auto n = read_unsigned(e, 255, "u8", reason);
    if (!n) {
      fail(key, reason);
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// A required key holding null passes and gives a null value, so a body that cares must check for
// it. opt_json answers nothing in that case.
shell::Json Args::json(std::string_view key) {
  auto v = find(key, true);
  return v ? *v : shell::Json();
}

std::optional<shell::Json> Args::opt_json(std::string_view key) {
  auto v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// Accepts a choice written as a plain string or as an object with one key whose value is null:
// "dark" and {"dark": null} both select dark. The name must then equal an allowed one exactly.
std::string Args::one_of(std::string_view key, std::span<const std::string_view> allowed) {
  auto v = find(key, true);
  if (!v) return {};
  std::string name;
  if (v->is_string()) {
    name = v->get<std::string>();
  } else if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    name = v->begin().key();
  } else {
    fail(key, "invalid type: " + describe_json(*v) + ", expected enum");
    return {};
  }
  for (auto a : allowed)
    if (a == name) return name;
  // Lists the allowed names in backquotes, separated by commas, in the order given, so that the
  // message for an unknown name shows every valid choice.
  std::string expected;
  for (std::size_t i = 0; i < allowed.size(); ++i)
    expected += (i ? ", `" : "`") + std::string(allowed[i]) + "`";
  fail(key, "unknown variant `" + name + "`, expected one of " + expected);
  return {};
}

std::shared_ptr<shell::ByteChannel> Args::channel(std::string_view key) {
  auto v = find(key, true);
  if (!v) return nullptr;
  // The order of these tests matters: indexing a const JSON object with a missing key is
  // undefined, so contains() has to come before the look-ups.
  if (!v->is_object() || !v->contains("__channel") || !(*v)["__channel"].is_number_integer() ||
      (*v)["__channel"].get<std::int64_t>() < 0) {
    fail(key, "invalid type: " + describe_json(*v) + ", expected a channel");
    return nullptr;
  }
  auto id = (*v)["__channel"].get<std::uint64_t>();
  // A well-formed id can still fail: the invocation may carry no channel lookup, or the lookup may
  // not find the id. Both give the "not available" error, not a type error.
  std::shared_ptr<shell::ByteChannel> ch = inv_.channel ? inv_.channel(id) : nullptr;
  if (!ch) fail(key, "channel " + std::to_string(id) + " is not available");
  return ch;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(App& app) : app_(app), bodies_(kTable.size()) {}

// An unlisted name is a programming mistake and ends the process at once. Binding a name again
// replaces its body. bodies_ has no lock, so finish binding before calls start to arrive.
void Dispatcher::bind(std::string_view name, Body body) {
  auto i = index_of(name);
  if (i == kTable.size()) {
    std::fprintf(stderr, "binding an unlisted command: %.*s\n", int(name.size()), name.data());
    std::abort();
  }
  bodies_[i] = std::move(body);
}

bool Dispatcher::bound(std::string_view name) const {
  auto i = index_of(name);
  return i < kTable.size() && static_cast<bool>(bodies_[i]);
}

std::vector<std::string_view> Dispatcher::unbound() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (!bodies_[i]) out.push_back(kTable[i].name);
  return out;
}

// Lets exceptions through, so callers catch them: the disk lane does so itself and the other path
// uses run_guarded. An unlisted name returns without any reply; dispatch filters those out
// beforehand.
void Dispatcher::run_body(const shell::Invocation& inv) {
  auto i = index_of(inv.name);
  if (i == kTable.size()) return;
  // A listed command without a body still gets a reply, so the page is not left waiting.
  if (!bodies_[i]) {
    inv.reply.error(CmdError("NOT_IMPLEMENTED").with("command", inv.name));
    return;
  }
  inv.reply.send(bodies_[i](app_, inv));
}

void Dispatcher::run_guarded(const shell::Invocation& inv) {
  try {
    run_body(inv);
  } catch (...) {
    log::error("tarnwick_lib::dispatcher", "command {} panicked", inv.name);
    inv.reply.error(CmdError("COMMAND_PANICKED").with("command", inv.name));
  }
}

// False means the name is unknown and nothing was answered, which leaves the call to the caller.
// True means only that the call was accepted: a Task command may still be waiting in the pool.
bool Dispatcher::dispatch(shell::Invocation inv) {
  const CommandInfo* info = find_command(inv.name);
  if (!info) return false;
  if (info->mode == Mode::Task) {
    // The task owns the invocation but holds only a bare pointer to the dispatcher, which must
    // therefore outlive the queued work. info points into the table, so moving inv does not affect
    // it.
    app_.spawn([this, inv = std::move(inv)] { run_guarded(inv); });
    return true;
  }
  run_guarded(inv);
  return true;
}

// ---- start-up instant ----

namespace {
// The first call fixes the instant and later calls return the same one. mark_process_start
// therefore has to run early, or the elapsed time would count from the first question.
std::chrono::steady_clock::time_point process_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
std::atomic<bool> g_startup_consumed{false};
}  // namespace

void mark_process_start() { (void)process_start(); }

std::uint64_t startup_elapsed_ms() {
  // The steady clock is unaffected by changes to the system time. The conversion cuts off
  // fractions, so 12.9 ms is reported as 12.
  auto d = std::chrono::steady_clock::now() - process_start();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// exchange reads and sets the flag in one atomic step, so exactly one caller gets "cold" even when
// several ask at once.
std::string startup_kind() { return g_startup_consumed.exchange(true) ? "hot" : "cold"; }

}  // namespace tarnwick
