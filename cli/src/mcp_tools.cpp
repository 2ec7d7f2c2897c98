// The nine tool calls of `twick mcp`: argument checks, one socket request per call on a connection
// of its own, and the turning of the application's reply into a tool result.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cli.h"
#include "conn.h"
#include "json_text.h"
#include "mcp.h"
#include "twick/version.h"

namespace twick::mcp {

using json = nlohmann::json;

// The payload travels as text inside the result, so it is JSON within a JSON string: `{"ok":true}`
// becomes `{"content":[{"text":"{\"ok\":true}","type":"text"}]}`. The explicit `json::array` keeps
// the single content object wrapped in a list.
json tool_ok(const json& payload) {
  return json{{"content", json::array({json{{"text", compact(payload)}, {"type", "text"}}})}};
}

json tool_err(const RunErr& err) { return tool_err(err, json::object()); }

// Indexing with `[key]` creates what is absent and overwrites what is there, so an `extra` member
// wins over a detail of the same name. `extra` has to be an object, as its keys become the names
// in `params`.
json tool_err(const RunErr& err, const json& extra) {
  json body = cli::error_object(err);
  for (const auto& [key, value] : extra.items()) body["error"]["params"][key] = value;
  return json{{"content", json::array({json{{"text", compact(body)}, {"type", "text"}}})}, {"isError", true}};
}

// Takes the code from the application's error when it has a string `code`, else the caller's
// default. With default WRITE_FAILED, `{"code":"CONFLICT"}` gives CONFLICT, while `{"code":7}` or
// a bare string gives WRITE_FAILED.
RunErr remote_err(const std::optional<json>& error_value, const char* default_code) {
  if (!error_value) return RunErr(default_code, "request failed");
  std::string code = default_code;
  if (error_value->is_object())
    if (auto c = error_value->find("code"); c != error_value->end() && c->is_string()) code = c->get<std::string>();
  // The whole error value is kept as the message, not just its code, so that further members, such
  // as the fresh baseHash of a conflict, still reach the agent.
  return RunErr(code, compact(*error_value));
}

namespace {

// A protocol error (bad arguments) thrown out of a tool body and caught in call_tool.
struct ArgError {
  std::string message;
};

// The pointer refers into `args` and is valid as long as `args` is. Null means absent, or `args`
// is not an object; a member written as JSON null gives a non-null pointer, which the callers'
// type checks then turn away.
const json* member(const json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// Absent, wrongly typed and empty all give the same message. The order of the tests matters:
// `get_ref` throws the library's own type error on a value that is not a string, and call_tool
// does not catch that.
std::string required_text(const json& args, const char* name) {
  const json* v = member(args, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    throw ArgError{std::string("missing required argument: ") + name};
  return v->get<std::string>();
}

std::optional<std::string> optional_text(const json& args, const char* name) {
  const json* v = member(args, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> optional_nonempty(const json& args, const char* name) {
  auto t = optional_text(args, name);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// An unusable value is dropped, not refused: -1, 2.5, 120.0 and `"60"` all count as not given,
// while 0 is passed on as 0.
std::optional<uint64_t> timeout_seconds(const json& args) {
  const json* v = member(args, "timeout_seconds");
  // Only a number written as a non-negative integer that fits 64 bits (the reader keeps those
  // unsigned; fractions and exponents are floats, negatives signed).
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

// An absolute path is returned untouched. A relative one is joined to the working directory as it
// is at the time of the call, which can fail, for instance when that directory has been removed.
Res<std::string> resolve(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // With a null buffer getcwd allocates the result itself, so it has to be released with `free`,
  // after the copy into `base`.
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return RunErr::from_errno("NO_CWD", errno);
  std::string base = cwd;
  std::free(cwd);
  return cli::resolve_against(base, path);
}

// stat follows symbolic links, so a link to a directory counts as one. Any failure gives false: a
// missing path passes where a directory is refused and fails where one is demanded.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The id can be the same for every request because each has a connection of its own; exchange
// waits for the reply to id 1, so the two must change together. Session 0 means there is none, and
// the field is then left unset.
Request request(Cmd command) {
  Request r;
  r.id = 1;
  if (uint64_t s = session_id(); s != 0) r.session = s;
  r.cmd = std::move(command);
  return r;
}

// The reply to a tool request, or nothing when the application is not running (only for the
// tools that never launch it).
using Exchanged = Res<std::optional<conn::Reply>>;

enum class Connect { Launch, Only };

// Connects (launching or not), sends the request and waits for the reply to id 1. With
// `cancellable`, a duplicate of the connection is registered for the client's cancellation.
Exchanged exchange(Connect how, const Request& req, bool cancellable = false, bool* cancelled_early = nullptr) {
  // There are three outcomes: an error, a reply, or an empty optional. The empty one arises with
  // Connect::Only when connecting fails, or with an early cancellation, so callers that launch
  // without `cancellable` may dereference the value unchecked.
  Fd sock;
  if (how == Connect::Launch) {
    // Calls run concurrently: launching tools take turns, so that the application is started once
    // and the others find it serving.
    static std::mutex launch_mu;
    // Held until the end of this branch, so it covers connecting and launching but not the
    // request: a slow reply to one tool does not hold up the next launch.
    std::lock_guard lock(launch_mu);
    auto c = conn::connect_or_launch();
    if (!c.ok()) return c.error();
    sock = std::move(c.value().fd);
  } else {
    auto path = conn::socket_path();
    if (!path.ok()) return path.error();
    auto c = conn::connect_to(path.value());
    // Any failure to connect is read as "not running", whereas failing to work out the socket's
    // path just above is a real error.
    if (!c.ok()) return std::optional<conn::Reply>();
    sock = std::move(c.value());
  }
  // The reader owns a duplicate descriptor while `sock` stays here for sending and registering.
  // Both refer to the same connection.
  auto rd = conn::dup_fd(sock.get());
  if (!rd.ok()) return rd.error();
  conn::Reader reader(std::move(rd.value()));
  // Registered before anything is sent, so a cancellation can reach the socket for the whole wait.
  // On refusal nothing is sent and the empty result looks like "not running"; the flag tells them
  // apart, so a caller that sets `cancellable` must pass `cancelled_early`.
  if (cancellable && !register_cancellable(sock.get())) {
    *cancelled_early = true;
    return std::optional<conn::Reply>();
  }
  if (auto s = conn::send(sock.get(), req); !s.ok()) return s.error();
  auto reply = conn::read_response(reader, 1);
  if (!reply.ok()) return reply.error();
  return std::optional<conn::Reply>(std::move(reply.value()));
}

// The data of a successful reply, or `fallback` when it carried none.
json data_or(const conn::Reply& reply, json fallback) { return reply.value ? *reply.value : std::move(fallback); }

json open_or_reveal(const std::string& path_arg, const std::optional<std::string>& heading, bool reveal) {
  auto resolved = resolve(path_arg);
  if (!resolved.ok()) return tool_err(resolved.error());
  // The resolved bytes are used for the file system tests, while this UTF-8 form goes into
  // requests and results, since JSON text cannot hold other bytes.
  std::string path = lossy_utf8(resolved.value());
  if (is_dir(resolved.value())) return tool_err(RunErr("PATH_IS_DIRECTORY", path));
  // Both alternatives are wrapped in Cmd because the two sides of `?:` need a common type.
  Cmd command = reveal ? Cmd(cmd::Reveal{path, heading}) : Cmd(cmd::Open{path, false, std::nullopt});
  auto ex = exchange(Connect::Launch, request(std::move(command)));
  if (!ex.ok()) return tool_err(ex.error());
  const conn::Reply& reply = *ex.value();
  if (!reply.ok) return tool_err(remote_err(reply.value, reveal ? "REVEAL_FAILED" : "OPEN_FAILED"));
  if (reveal)
    return tool_ok(json{{"heading", heading ? json(*heading) : json(nullptr)}, {"ok", true}, {"revealed", path}});
  return tool_ok(json{{"ok", true}, {"opened", path}});
}

json open_folder(const std::string& path_arg) {
  auto resolved = resolve(path_arg);
  if (!resolved.ok()) return tool_err(resolved.error());
  std::string path = lossy_utf8(resolved.value());
  if (!is_dir(resolved.value())) return tool_err(RunErr("NOT_A_DIRECTORY", path));
  auto ex = exchange(Connect::Launch, request(cmd::OpenFolder{path}));
  if (!ex.ok()) return tool_err(ex.error());
  const conn::Reply& reply = *ex.value();
  if (!reply.ok) return tool_err(remote_err(reply.value, "OPEN_FOLDER_FAILED"));
  return tool_ok(json{{"folder", path}, {"ok", true}});
}

json get_context() {
  auto ex = exchange(Connect::Only, request(cmd::GetContext{}));
  if (!ex.ok()) return tool_err(ex.error());
  json payload;
  if (!ex.value()) {
    payload = json{{"running", false}};
  } else {
    const conn::Reply& reply = *ex.value();
    if (!reply.ok) return tool_err(remote_err(reply.value, "CONTEXT_FAILED"));
    payload = data_or(reply, json{{"running", true}});
  }
  // Indexing by name throws on a value that is neither an object nor null, hence the test. Set
  // last, it replaces a `version` that the application sent.
  if (payload.is_object()) payload["version"] = kVersion;
  return tool_ok(payload);
}

const char* const kNotRunningExecute = "Tarnwick is not running — execute_command needs a live window";
const char* const kNotRunningSection =
    "Tarnwick is not running — the live buffer only exists app-side; edit the file with your own tools instead";
const char* const kNotRunningWait =
    "Tarnwick is not running — wait_for_change needs the app's file watcher and sidebar; poll with your own "
    "tools instead";

// The "outline" list of a whole-document read's data, when it has one.
std::optional<json> outline_of(const conn::Reply& reply) {
  // Anything but a successful object reply with a list under `outline` gives nothing. The list is
  // returned as a copy, so it outlives the reply.
  if (!reply.ok || !reply.value || !reply.value->is_object()) return std::nullopt;
  auto it = reply.value->find("outline");
  if (it == reply.value->end() || !it->is_array()) return std::nullopt;
  return *it;
}

// The common body of the tools that never launch: not running is `not_running`, a refusal
// `remote_err` with the default code, success the data or `fallback`. With `outline`, the outline
// that the reply's data carries is handed on there.
json plain_exchange(const Request& req, const char* not_running, const char* default_code, json fallback,
                    std::optional<json>* outline = nullptr) {
  // The outcomes are told apart in a fixed order: failed exchange, no application, refusal,
  // success. `outline` is written on success alone and otherwise keeps what the caller put there.
  auto ex = exchange(Connect::Only, req);
  if (!ex.ok()) return tool_err(ex.error());
  if (!ex.value()) return tool_err(RunErr("NOT_RUNNING", not_running));
  const conn::Reply& reply = *ex.value();
  if (!reply.ok) return tool_err(remote_err(reply.value, default_code));
  if (outline) *outline = outline_of(reply);
  return tool_ok(data_or(reply, std::move(fallback)));
}

// The presence of `operation` makes this a write. `content` is then dereferenced unchecked, so a
// caller that gives an operation must give content too; a read ignores `base_hash`.
json section_request(const std::string& path_arg, const std::optional<std::string>& heading,
                     const std::optional<std::string>& operation, const std::optional<std::string>& content,
                     const std::optional<std::string>& base_hash, std::optional<json>* outline = nullptr) {
  auto resolved = resolve(path_arg);
  if (!resolved.ok()) return tool_err(resolved.error());
  std::string path = lossy_utf8(resolved.value());
  if (is_dir(resolved.value())) return tool_err(RunErr("PATH_IS_DIRECTORY", path));
  bool write = operation.has_value();
  Cmd command = write ? Cmd(cmd::WriteSection{path, heading, *operation, *content, base_hash})
                      : Cmd(cmd::ReadSection{path, heading});
  return plain_exchange(request(std::move(command)), kNotRunningSection,
                        write ? "WRITE_FAILED" : "READ_FAILED", json{{"ok", true}}, outline);
}

json post_message(const std::string& text) {
  auto ex = exchange(Connect::Only, request(cmd::PostMessage{text}));
  if (!ex.ok()) return tool_err(ex.error());
  json undelivered{{"delivered", false}, {"ok", true}};
  if (!ex.value()) return tool_ok(undelivered);
  const conn::Reply& reply = *ex.value();
  if (!reply.ok) return tool_ok(undelivered);
  return tool_ok(data_or(reply, json{{"delivered", true}, {"ok", true}}));
}

json cancelled_payload() { return json{{"cancelled", true}, {"changed", false}, {"source", "cancelled"}}; }

json wait_for_change(const json& args) {
  auto path_arg = optional_nonempty(args, "path");
  auto workspace_arg = optional_nonempty(args, "workspace");
  // Thrown, so it becomes a protocol error, while the path problems found below are returned as
  // tool failures.
  if (!path_arg && !workspace_arg) throw ArgError{"wait_for_change needs at least one of: path, workspace"};
  auto name = optional_nonempty(args, "name");
  auto timeout = timeout_seconds(args);
  cmd::WaitForChange fields;
  if (path_arg) {
    auto resolved = resolve(*path_arg);
    if (!resolved.ok()) return tool_err(resolved.error());
    std::string path = lossy_utf8(resolved.value());
    if (is_dir(resolved.value())) return tool_err(RunErr("PATH_IS_DIRECTORY", path));
    fields.path = path;
  }
  if (workspace_arg) {
    auto resolved = resolve(*workspace_arg);
    if (!resolved.ok()) return tool_err(resolved.error());
    std::string ws = lossy_utf8(resolved.value());
    if (!is_dir(resolved.value())) return tool_err(RunErr("NOT_A_DIRECTORY", ws));
    fields.workspace = ws;
  }
  fields.name = name;
  fields.timeout_secs = timeout;
  bool cancelled_early = false;
  auto ex = exchange(Connect::Only, request(std::move(fields)), true, &cancelled_early);
  // Has to come before the tests of `ex`: an early cancellation leaves an empty value, which would
  // otherwise be reported as NOT_RUNNING.
  if (cancelled_early) return tool_ok(cancelled_payload());
  if (!ex.ok()) {
    // A cancellation during the wait surfaces as a failed exchange. was_cancelled looks at the
    // calling thread's record, so this must run on the call's own thread before end_call removes
    // that record.
    if (was_cancelled()) return tool_ok(cancelled_payload());
    return tool_err(ex.error());
  }
  if (!ex.value()) return tool_err(RunErr("NOT_RUNNING", kNotRunningWait));
  const conn::Reply& reply = *ex.value();
  if (!reply.ok) return tool_err(remote_err(reply.value, "WAIT_FAILED"));
  return tool_ok(data_or(reply, json{{"changed", false}, {"timedOut", true}}));
}

}  // namespace

// Reads the arguments with `member` instead of required_text because it runs outside call_tool,
// where nothing here would catch an ArgError. Any failure simply means no outline.
std::optional<json> document_outline(const json& args) {
  const json* path_arg = member(args, "path");
  if (!path_arg || !path_arg->is_string()) return std::nullopt;
  auto resolved = resolve(path_arg->get<std::string>());
  if (!resolved.ok()) return std::nullopt;
  auto ex = exchange(Connect::Only, request(cmd::ReadSection{lossy_utf8(resolved.value()), std::nullopt}));
  if (!ex.ok() || !ex.value()) return std::nullopt;
  return outline_of(*ex.value());
}

// The session is ensured first because request() picks up its id while the body runs. A tool
// failure is still a `result` with code 0; bad arguments and unknown names give no result and code
// -32602.
CallOutcome call_tool(const std::string& name, const json& args) {
  ensure_session();
  try {
    json result;
    std::optional<json> outline;
    if (name == "open_file") {
      result = open_or_reveal(required_text(args, "path"), std::nullopt, false);
    } else if (name == "open_folder") {
      result = open_folder(required_text(args, "path"));
    } else if (name == "reveal") {
      std::string path = required_text(args, "path");
      result = open_or_reveal(path, optional_text(args, "heading"), true);
    } else if (name == "get_context") {
      result = get_context();
    } else if (name == "execute_command") {
      std::string id = required_text(args, "id");
      result = plain_exchange(request(cmd::ExecuteCommand{id}), kNotRunningExecute, "EXECUTE_FAILED",
                              json{{"ran", true}});
    } else if (name == "read_section") {
      std::string path = required_text(args, "path");
      result = section_request(path, optional_text(args, "heading"), std::nullopt, std::nullopt, std::nullopt,
                               &outline);
    } else if (name == "write_section") {
      // Separate statements fix the order of the checks: with both `path` and `operation` missing,
      // the message names `path`. As arguments of one call they could be evaluated in any order.
      std::string path = required_text(args, "path");
      auto heading = optional_text(args, "heading");
      std::string operation = required_text(args, "operation");
      const json* content = member(args, "content");
      if (!content || !content->is_string()) throw ArgError{"missing required argument: content"};
      auto base_hash = optional_text(args, "baseHash");
      result = section_request(path, heading, operation, content->get<std::string>(), base_hash);
    } else if (name == "wait_for_change") {
      result = wait_for_change(args);
    } else if (name == "post_message") {
      result = post_message(required_text(args, "text"));
    } else {
      return CallOutcome{std::nullopt, -32602, "unknown tool: " + name};
    }
    return CallOutcome{std::move(result), 0, {}, std::move(outline)};
  } catch (const ArgError& e) {
    return CallOutcome{std::nullopt, -32602, e.message};
  }
}

}  // namespace twick::mcp
