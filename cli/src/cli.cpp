/*
 * Turns a command line into one Invocation, carries it out and returns the process exit status.
 * The commands that open something resolve their paths against the working directory and check
 * them locally before connecting. Each command then gives the connection to a Reader, keeps a
 * duplicate descriptor for sending, and matches replies to requests by number. Runtime failures
 * leave through fail1 with status 1, misuse gives 2 and a discarded edit 3. The process helpers
 * find out who started twick, for the label of a waiting session.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conn.h"
#include "json_text.h"
#include "mcp.h"
#include "twick/opens_as.h"
#include "twick/proc_files.h"
#include "twick/version.h"

namespace twick::cli {

namespace {

const char* const kUsage =
    "twick — Tarnwick CLI\n"
    "\n"
    "USAGE:\n"
    "  twick [open] [OPTIONS] <file>...        open file(s) in Tarnwick; an image\n"
    "                                          (png, jpg, gif, webp, svg) opens\n"
    "                                          read-only in the viewer beside the\n"
    "                                          document and is never created\n"
    "  twick [open] <folder>                   open a folder as a workspace\n"
    "                                          (an existing directory, or `twick .`;\n"
    "                                          not combinable with --wait or files)\n"
    "  twick reveal [--json] <file> [heading]  open a file and scroll to a heading\n"
    "                                          (exact, then case-insensitive, never by\n"
    "                                          prefix; `::` path and #k as in\n"
    "                                          read_section; no heading = open and\n"
    "                                          activate only)\n"
    "  twick status [--json]                   report app state (never launches the app)\n"
    "  twick mcp                               run an MCP server on stdio (for MCP\n"
    "                                          clients to spawn, e.g. `claude mcp add\n"
    "                                          twick -- twick mcp`; stays alive\n"
    "                                          until stdin closes)\n"
    "  twick --version                         print the version and exit\n"
    "  twick --help\n"
    "\n"
    "OPTIONS:\n"
    "  --wait             block until the tab is closed (single file only);\n"
    "                     suitable for EDITOR=\"twick --wait\"\n"
    "  --source <name>    label shown on the session tab (e.g. git, claude)\n"
    "  --json             machine-readable single-line JSON on stdout\n"
    "\n"
    "EXIT CODES:\n"
    "  0  success; with --wait: the user finished (content saved to disk)\n"
    "  1  runtime error (connection failed, timeout, channel closed mid-wait,\n"
    "     heading not found — the file is still opened; a folder path written with\n"
    "     a trailing '/' that does not exist)\n"
    "  2  usage error (unknown command/flag; --wait or extra files with a folder;\n"
    "     --wait with an image)\n"
    "  3  with --wait: the user explicitly discarded the session";

using json = nlohmann::json;

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Prints {"data": data, "ok": true} as one compact line.
void print_ok(const json& data) { write_out(compact(json{{"data", data}, {"ok", true}}) + "\n"); }

int usage_error(const std::string& message) {
  write_err("twick: " + message + "\n\n" + usage_text() + "\n");
  return 2;
}

bool starts_with_dash(const std::string& a) { return !a.empty() && a[0] == '-'; }

// `from` is 1 after the word "open" and 0 when the first argument is already an option or a file.
// Options and files may be mixed, so their number is checked after the loop.
Invocation parse_open(const std::vector<std::string>& args, size_t from) {
  Open o;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--wait") {
      o.wait = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--source") {
      if (i + 1 >= args.size()) return UsageError{"--source requires a value"};
      // The next argument is taken whatever it looks like: "--source --wait f" sets the label
      // "--wait" and leaves wait off. The increment keeps the value from being read again as an
      // option or file.
      o.source = args[++i];
    } else if (starts_with_dash(a)) {
      return UsageError{"unknown option '" + a + "'"};
    } else {
      o.files.push_back(a);
    }
  }
  if (o.files.empty()) return UsageError{"missing file argument"};
  if (o.wait && o.files.size() > 1) return UsageError{"--wait takes exactly one file"};
  return o;
}

Invocation parse_reveal(const std::vector<std::string>& args) {
  Reveal r;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      r.json = true;
    } else if (starts_with_dash(a)) {
      return UsageError{"unknown option '" + a + "' for reveal"};
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) return UsageError{"missing file argument"};
  if (positional.size() > 2) return UsageError{"reveal takes a file and an optional heading"};
  r.file = positional[0];
  if (positional.size() == 2) r.heading = positional[1];
  return r;
}

// Retries with 256, 512, 1024 bytes and so on while ERANGE says the path did not fit. Other
// failures, such as a deleted working directory, end as NO_CWD.
Res<std::string> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return RunErr::from_errno("NO_CWD", errno);
    buf.resize(buf.size() * 2);
  }
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only when stat succeeds, so a dangling link or a path behind a folder that may not be
// searched counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The message of a refusal: the application's error value as compact JSON, or the fallback text.
std::string refusal_message(const std::optional<json>& value, const char* fallback) {
  return value ? compact(*value) : std::string(fallback);
}

int fail1(bool json_out, const RunErr& err) {
  fail(json_out, err);
  return 1;
}

}  // namespace

const std::string& usage_text() {
  static const std::string text = kUsage;
  return text;
}

// Help is looked for before version, and both before anything else, at every position: "open
// --source -h" gives Help, not a label. After that the first argument alone picks the command, so
// a file called "status" has to be given as "open status" or "./status".
Invocation parse(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return Help{};
  for (const auto& a : args)
    if (a == "-V" || a == "--version") return Version{};
  if (args.empty()) return UsageError{"missing file argument"};
  const std::string& first = args[0];
  if (first == "mcp") {
    if (args.size() == 1) return Mcp{};
    return UsageError{"unexpected argument '" + args[1] + "' for mcp"};
  }
  if (first == "open") return parse_open(args, 1);
  if (first == "reveal") return parse_reveal(args);
  if (first == "status") {
    Status s;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--json") return UsageError{"unexpected argument '" + args[i] + "' for status"};
      s.json = true;
    }
    return s;
  }
  // The three options of open may stand first without the word "open", as in "twick --wait f". For
  // an unknown option further along, parse_open gives the same text.
  if (starts_with_dash(first) && first != "--wait" && first != "--json" && first != "--source")
    return UsageError{"unknown option '" + first + "'"};
  return parse_open(args, 0);
}

int run_with(const std::vector<std::string>& args) {
  Invocation inv = parse(args);
  if (auto* o = std::get_if<Open>(&inv)) return open(o->files, o->wait, o->json, o->source);
  if (auto* r = std::get_if<Reveal>(&inv)) return reveal(r->file, r->heading, r->json);
  if (auto* s = std::get_if<Status>(&inv)) return status(s->json);
  if (std::holds_alternative<Mcp>(inv)) return mcp::run();
  if (std::holds_alternative<Version>(inv)) {
    write_out(std::string("twick ") + kVersion + "\n");
    return 0;
  }
  if (std::holds_alternative<Help>(inv)) {
    write_out(usage_text() + "\n");
    return 0;
  }
  // Here UsageError is the one alternative left. A new alternative of Invocation needs its own
  // branch above, or std::get throws std::bad_variant_access.
  return usage_error(std::get<UsageError>(inv).message);
}

json error_object(const RunErr& err) {
  return json{{"error", {{"code", err.code}, {"params", {{"detail", err.message}}}}}, {"ok", false}};
}

void fail(bool json_out, const RunErr& err) {
  if (json_out)
    write_out(compact(error_object(err)) + "\n");
  else
    write_err("twick: " + err.message + "\n");
}

// With cwd "/home/u", "a.md" gives "/home/u/a.md" and "../b" gives "/home/u/../b"; with cwd "/"
// the second test avoids "//a.md". An empty argument gives "/home/u/", which open then treats as a
// folder.
std::string resolve_against(const std::string& cwd, const std::string& arg) {
  if (!arg.empty() && arg[0] == '/') return arg;
  if (!cwd.empty() && cwd.back() == '/') return cwd + arg;
  return cwd + "/" + arg;
}

// The kernel ends the name with a line break, which stays in the result; both functions that take
// the name trim it themselves.
std::string process_name(long pid) {
  return twick::proc::read_file(pid, "comm").value_or(std::string());
}

// Requires a known shell name, compared exactly after trimming, and a short option holding c
// before the first argument that is not an option. "sh -c x" passes; "sh build.sh -c" stops at
// build.sh and gives false.
bool is_shell_running_command(const std::string& raw, const std::vector<std::string>& argv) {
  std::string name = raw;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  static const char* const kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "busybox"};
  bool shell = false;
  for (const char* s : kShells) shell = shell || name == s;
  if (!shell) return false;
  // Options before the command string: "-c", or a cluster holding c such as "-ec".
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") return false;
    // Long options are stepped over even when they contain a c: in "bash --norc -c x" the first is
    // skipped and the second decides.
    if (a[1] != '-' && a.find('c') != std::string::npos) return true;
  }
  return false;
}

namespace {

// The arguments, each ended by a NUL (a last one without its NUL counts too); none for a process
// that is gone.
std::vector<std::string> process_argv(long pid) {
  std::vector<std::string> out;
  auto text = twick::proc::read_file(pid, "cmdline");
  if (!text) return out;
  // For "sh", "-c" and "x", each with its NUL, pos goes 0, 3, 6, 8 and stops at the size of 8, so
  // the final NUL adds no empty argument. An empty argument in the middle is kept.
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto end = text->find('\0', pos);
    if (end == std::string::npos) end = text->size();
    out.emplace_back(*text, pos, end - pos);
    pos = end + 1;
  }
  return out;
}

long parent_of(long pid) {
  auto stat = twick::proc::read_stat(pid);
  return stat ? stat->ppid : -1;
}

}  // namespace

// Goes up one level at most. When git (100) runs "sh -c" (200), which runs twick, the parent is
// 200 and the result 100. If the shell's parent cannot be found, the shell itself is the answer.
long source_process(long parent) {
  if (!is_shell_running_command(process_name(parent), process_argv(parent))) return parent;
  long grand = parent_of(parent);
  return grand > 0 ? grand : parent;
}

// The name "git" with its line break gives "git", "/usr/bin/vi/" gives "vi", and "/" stays "/"
// because nothing follows its slash. A name of white space alone gives no label.
std::optional<std::string> label_from_process_name(const std::string& raw) {
  std::string name = lossy_utf8(raw);
  const char* ws = " \t\n\r\f\v";
  auto b = name.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  auto e = name.find_last_not_of(ws);
  name = name.substr(b, e - b + 1);
  // The last path component, ignoring trailing slashes; the text itself when it has none.
  std::string trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty()) return name;
  return last;
}

int open_folder(const std::string& arg, bool json_out) {
  auto cwd = current_dir();
  if (!cwd.ok()) return fail1(json_out, cwd.error());
  std::string resolved = resolve_against(cwd.value(), arg);
  if (!is_dir(resolved)) return fail1(json_out, RunErr("DIR_NOT_FOUND", "directory not found: " + arg));
  auto c = conn::connect_or_launch();
  if (!c.ok()) return fail1(json_out, c.error());
  // The Reader takes over the original descriptor, so sending needs one of its own, and the
  // duplicate has to be made before the move.
  auto w = conn::dup_fd(c.value().fd.get());
  if (!w.ok()) return fail1(json_out, w.error());
  conn::Reader reader(std::move(c.value().fd));
  std::string path = lossy_utf8(resolved);
  Request req{1, kProtoVersion, std::nullopt, cmd::OpenFolder{path}};
  if (auto s = conn::send(w.value().get(), req); !s.ok()) return fail1(json_out, s.error());
  if (!c.value().launched) conn::perform_activation();
  auto reply = conn::read_response(reader, 1);
  if (!reply.ok()) return fail1(json_out, reply.error());
  if (!reply.value().ok)
    return fail1(json_out, RunErr("OPEN_FOLDER_FAILED", refusal_message(reply.value().value, "open folder failed")));
  if (json_out) print_ok(json{{"folder", path}});
  return 0;
}

// Tells files from a folder first, then sends one request per file and, with wait, stays until the
// session ends. Misuse is refused before connecting, so it never launches the application. With
// wait, `files` must hold exactly one entry, as parse_open ensures.
int open(const std::vector<std::string>& files, bool wait, bool json_out,
         const std::optional<std::string>& source) {
  auto cwd = current_dir();
  if (!cwd.ok()) return fail1(json_out, cwd.error());
  std::vector<std::string> resolved;
  bool folder_mode = false;
  for (const auto& f : files) {
    resolved.push_back(resolve_against(cwd.value(), f));
    const std::string& r = resolved.back();
    // A missing path counts as a folder only when written with a trailing slash: "notes/" goes on
    // to fail in open_folder with DIR_NOT_FOUND, while a missing "notes.md" is sent as a file.
    if (!folder_mode && (is_dir(r) || (!exists(r) && !f.empty() && f.back() == '/'))) folder_mode = true;
  }
  if (folder_mode) {
    if (files.size() > 1) {
      write_err("twick: a folder must be opened on its own, not alongside files\n");
      return 2;
    }
    if (wait) {
      write_err("twick: --wait does not apply to a folder\n");
      return 2;
    }
    return open_folder(files[0], json_out);
  }
  if (wait && opens_as(resolved[0]) == OpensAs::Image) {
    write_err("twick: --wait does not apply to an image (it opens read-only in the viewer)\n");
    return 2;
  }
  std::optional<std::string> label = source;
  if (wait && !label) label = label_from_process_name(process_name(source_process(static_cast<long>(::getppid()))));

  auto c = conn::connect_or_launch();
  if (!c.ok()) return fail1(json_out, c.error());
  auto w = conn::dup_fd(c.value().fd.get());
  if (!w.ok()) return fail1(json_out, w.error());
  conn::Reader reader(std::move(c.value().fd));
  json opened = json::array();
  for (size_t i = 0; i < resolved.size(); ++i) {
    // Numbers run from 1 in argument order; read_event accepts only number 1, which is why a wait
    // can follow just one file.
    uint64_t id = i + 1;
    std::string path = lossy_utf8(resolved[i]);
    Request req{id, kProtoVersion, std::nullopt, cmd::Open{path, wait, label}};
    if (auto s = conn::send(w.value().get(), req); !s.ok()) return fail1(json_out, s.error());
    // Each reply is awaited before the next file is sent. A refusal ends the command at once, with
    // the earlier files already accepted and the later ones never sent.
    auto reply = conn::read_response(reader, id);
    if (!reply.ok()) return fail1(json_out, reply.error());
    if (!reply.value().ok)
      return fail1(json_out, RunErr("OPEN_FAILED", refusal_message(reply.value().value, "open failed")));
    opened.push_back(path);
  }
  if (!c.value().launched) conn::perform_activation();
  if (wait) {
    // Must come after the reply and use the same Reader, whose buffer may already hold the event.
    // A connection lost during the wait gives status 1, so a caller such as git does not take it
    // for a finished edit.
    auto outcome = conn::read_event(reader);
    if (!outcome.ok()) return fail1(json_out, outcome.error());
    bool done = outcome.value() == Outcome::Done;
    if (json_out) print_ok(json{{"outcome", done ? "done" : "discarded"}});
    return done ? 0 : 3;
  }
  if (json_out) print_ok(json{{"opened", opened}});
  return 0;
}

int reveal(const std::string& file, const std::optional<std::string>& heading, bool json_out) {
  auto cwd = current_dir();
  if (!cwd.ok()) return fail1(json_out, cwd.error());
  std::string resolved = resolve_against(cwd.value(), file);
  if (is_dir(resolved)) {
    write_err("twick: '" + file + "' is a directory\n");
    return 2;
  }
  auto c = conn::connect_or_launch();
  if (!c.ok()) return fail1(json_out, c.error());
  auto w = conn::dup_fd(c.value().fd.get());
  if (!w.ok()) return fail1(json_out, w.error());
  conn::Reader reader(std::move(c.value().fd));
  std::string path = lossy_utf8(resolved);
  Request req{1, kProtoVersion, std::nullopt, cmd::Reveal{path, heading}};
  if (auto s = conn::send(w.value().get(), req); !s.ok()) return fail1(json_out, s.error());
  // Comes before the reply is read, so activation happens even when the heading turns out not to
  // exist.
  if (!c.value().launched) conn::perform_activation();
  auto reply = conn::read_response(reader, 1);
  if (!reply.ok()) return fail1(json_out, reply.error());
  if (!reply.value().ok) {
    const auto& v = reply.value().value;
    // The value is const here, and operator[] on a const object must not be given a missing key,
    // so contains has to be asked first.
    if (v && v->is_object() && v->contains("code") && (*v)["code"] == "HEADING_NOT_FOUND")
      return fail1(json_out, RunErr("HEADING_NOT_FOUND", "heading not found: '" + heading.value_or("") +
                                                             "' (file opened, viewport unchanged)"));
    return fail1(json_out, RunErr("REVEAL_FAILED", refusal_message(v, "reveal failed")));
  }
  if (json_out) print_ok(json{{"revealed", path}});
  return 0;
}

int status(bool json_out) {
  auto path = conn::socket_path();
  if (!path.ok() && path.error().code == "NO_HOME") return fail1(json_out, path.error());
  // Any other failure to reach the socket (a path no socket can have included) means that no
  // application is serving.
  auto fd = path.ok() ? conn::connect_to(path.value()) : Res<Fd>(path.error());
  if (!fd.ok()) {
    if (json_out)
      print_ok(json{{"running", false}});
    else
      write_out("Tarnwick is not running\n");
    // Not running is an answer, not a failure: the status is 0, and a script has to look at the
    // "running" member.
    return 0;
  }
  auto w = conn::dup_fd(fd.value().get());
  if (!w.ok()) return fail1(json_out, w.error());
  conn::Reader reader(std::move(fd.value()));
  Request req{1, kProtoVersion, std::nullopt, cmd::Status{}};
  if (auto s = conn::send(w.value().get(), req); !s.ok()) return fail1(json_out, s.error());
  auto reply = conn::read_response(reader, 1);
  if (!reply.ok() || !reply.value().ok) return fail1(json_out, RunErr("STATUS_FAILED", "status request failed"));
  json data = reply.value().value ? *reply.value().value : json{{"running", true}};
  if (json_out)
    print_ok(data);
  else
    print_status_human(data);
  return 0;
}

// Builds the whole text before one write. A member that is absent or of another type is left out,
// so {"folder":"/n","tabs":["a"]} gives the first line, "folder: /n", "tabs:" and an indented "a".
void print_status_human(const json& data) {
  std::string out = "Tarnwick is running\n";
  if (data.is_object()) {
    if (auto it = data.find("folder"); it != data.end() && it->is_string())
      out += "folder: " + it->get<std::string>() + "\n";
    if (auto it = data.find("active"); it != data.end() && it->is_string())
      out += "active: " + it->get<std::string>() + "\n";
    if (auto it = data.find("tabs"); it != data.end() && it->is_array()) {
      out += "tabs:\n";
      for (const auto& t : *it)
        if (t.is_string()) out += "  " + t.get<std::string>() + "\n";
    }
  }
  write_out(out);
}

}  // namespace twick::cli
