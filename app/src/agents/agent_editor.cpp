/*
 * Reads and rewrites the VISUAL setting in two agents' config files, one JSON and one dotenv.
 * status_in classifies each file through editor_in and turns the result into a state; enable_in
 * acts only on "not_configured", and disable_in takes out only values that is_ours accepts. Both
 * build the whole new text in memory, pass it to write, which backs up the old bytes first, and
 * then return a fresh status_in. Ownership is judged from the value's words alone, so
 * editor_value, dotenv_line and is_ours have to stay in step.
 */
#include "agents/agent_editor.h"

#include <sys/stat.h>

#include "agents/cli_install.h"
#include "agents/files.h"
#include "agents/visual_env.h"
#include "documents/disk.h"
#include "twick/utf8.h"

namespace tarnwick::agent_editor {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The order matters: status_in pushes one state per entry in this order, and enable_in uses a
// state's index to find its entry here. The last field picks the JSON or the dotenv branch.
constexpr Agent kAgents[] = {
    {"claude", ".claude", "settings.json", true},
    {"codex", ".codex", ".env", false},
};

std::string shown(const Agent& a) { return "~/" + std::string(a.folder) + "/" + std::string(a.file); }
fs::path file_of(const fs::path& home, const Agent& a) { return home / a.folder / a.file; }

// Splits at Unicode white space, decoding one character at a time; start is npos while between
// words. For "a  b" it pushes "a" at the first space, skips the second and pushes "b" after the
// loop. The views point into s, so s has to outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    bool ws = twick::utf8::is_white_space(twick::utf8::decode_at(s, i, len));
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The text's lines, each with its line feed when it has one.
std::vector<std::string_view> raw_lines(std::string_view text) {
  // Joined together, the pieces give the text back byte for byte, which lets the dotenv edits keep
  // other lines as they were. "A=1\nB=2" gives "A=1\n" and "B=2"; an empty text gives no lines.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string_view without_eol(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Key and value must both match, so a VISUAL that names another editor or another agent's id is
// not taken for ours.
bool is_our_visual_line(std::string_view line, std::string_view agent_id) {
  auto a = dotenv_assignment(without_eol(line));
  return a && a->first == "VISUAL" && is_ours(a->second, agent_id);
}

std::optional<Json> parse_object(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value instead of a throw.
  // Arrays and bare values are refused too, since the callers look up members by key.
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The object without `key`, its last member moved into the removed member's place.
Json swap_remove(const Json& obj, const std::string& key) {
  // The values are only pointed to until out is built, so obj must stay unchanged until then.
  // Removing B from A, B, C, D gives A, D, C; a key that is itself last is just dropped, and an
  // absent key gives an equal copy.
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::size_t at = 0;
  while (at < members.size() && members[at].first != key) ++at;
  if (at < members.size()) {
    if (at + 1 < members.size()) members[at] = members.back();
    members.pop_back();
  }
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = *v;
  return out;
}

// Keeps the old bytes beside the file (same permission bits), then replaces the file.
Status write(const fs::path& home, const Agent& agent, const std::optional<std::string>& old, std::string_view text) {
  const fs::path path = file_of(home, agent);
  auto fail = [&](const CmdError& e) {
    return CmdError("AGENT_EDITOR_FAILED").with("detail", shown(agent) + ": " + e.debug());
  };
  if (old) {
    // A failed backup returns before the file itself is touched. Each write replaces the earlier
    // backup, so after an enable and then a disable it holds the enabled text.
    fs::path bak = path;
    bak += ".tarnwick-bak";
    if (auto st = disk::atomic_replace(bak, *old); !st.ok()) return fail(st.error());
    struct stat was {};
    if (::stat(path.c_str(), &was) == 0) ::chmod(bak.c_str(), was.st_mode & 07777);
  }
  if (auto st = disk::atomic_replace(path, text); !st.ok()) return fail(st.error());
  return ok_status();
}

}  // namespace

std::span<const Agent> agents() { return kAgents; }

nlohmann::ordered_json AgentEditorState::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["state"] = state;
  j["reason"] = reason ? Json(*reason) : Json(nullptr);
  j["path"] = path;
  return j;
}

// The first word must be "twick" after its last slash, and "--source" must be followed directly by
// this agent's id. "/opt/x/twick --wait --source codex" is ours for "codex" but not for "claude".
// The folder is not compared, so a value written from another install location still counts.
bool is_ours(std::string_view value, std::string_view agent_id) {
  auto w = words(value);
  if (w.size() < 2) return false;
  auto first = w[0];
  auto slash = first.rfind('/');
  if ((slash == std::string_view::npos ? first : first.substr(slash + 1)) != "twick") return false;
  for (std::size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "--source" && w[i + 1] == agent_id) return true;
  return false;
}

// Returns the trimmed key and value, or nullopt for a comment or a line without "=". One pair of
// matching quotes is taken off: export VISUAL="vim" gives VISUAL and vim. Backslash escapes inside
// the value are left as they stand.
std::optional<std::pair<std::string, std::string>> dotenv_assignment(std::string_view line) {
  auto t = agents::trim(line);
  if (!t.empty() && t.front() == '#') return std::nullopt;
  if (t.size() > 6 && t.substr(0, 7) == "export ") t = agents::trim_start(t.substr(7));
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key(agents::trim(t.substr(0, eq)));
  auto value = agents::trim(t.substr(eq + 1));
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
    value = value.substr(1, value.size() - 2);
  return std::make_pair(std::move(key), std::string(value));
}

// Searches from the end, so the last assignment of a name wins when the file sets it more than
// once.
std::optional<std::string> dotenv_get(std::string_view text, std::string_view name) {
  auto lines = raw_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto a = dotenv_assignment(without_eol(*it));
    if (a && a->first == name) return a->second;
  }
  return std::nullopt;
}

// Drops every line of ours, not just the last, and copies the rest with their own line ends. With
// nothing to drop the result equals the input, which disable_in detects by its size.
std::string dotenv_unset(std::string_view text, std::string_view agent_id) {
  std::string out;
  for (auto line : raw_lines(text))
    if (!is_our_visual_line(line, agent_id)) out.append(line);
  return out;
}

std::string dotenv_line(std::string_view value) {
  std::string out = "VISUAL=\"";
  for (char c : value) {
    // These four characters are special inside double quotes: a$b is written as a\$b. No line feed
    // is added here; enable_in appends it.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Editor editor_in(const Agent& agent, std::string_view text) {
  if (!agent.json) {
    // VISUAL decides alone when it is present; EDITOR is looked at only without it. An EDITOR
    // value is reported as Other whatever it holds, so enable_in leaves that agent alone.
    if (auto v = dotenv_get(text, "VISUAL")) return is_ours(*v, agent.id) ? Editor::Ours : Editor::Other;
    if (dotenv_get(text, "EDITOR")) return Editor::Other;
    return Editor::None;
  }
  // A blank file is None rather than a parse failure, so that enable_in can start it from an empty
  // object.
  if (agents::trim(text).empty()) return Editor::None;
  auto doc = parse_object(text);
  if (!doc) return Editor::Unreadable;
  auto env = doc->find("env");
  if (env == doc->end() || !env->is_object()) return Editor::None;
  if (auto v = env->find("VISUAL"); v != env->end() && v->is_string())
    return is_ours(v->get<std::string>(), agent.id) ? Editor::Ours : Editor::Other;
  if (auto e = env->find("EDITOR"); e != env->end() && e->is_string()) return Editor::Other;
  return Editor::None;
}

std::string json_text(const nlohmann::ordered_json& doc) {
  // Non-ASCII text is written as it is, and invalid UTF-8 is replaced instead of making dump
  // throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The path is joined without quoting, and is_ours later splits at white space: "/my apps/twick"
// would have "/my" as its first word. This is why status_in checks usable_app_path before it
// reports an agent as free to configure.
std::string editor_value(const fs::path& twick, std::string_view agent_id) {
  return lossy_utf8(twick.native()) + " --wait --source " + std::string(agent_id);
}

bool usable_app_path(const fs::path& twick) {
  auto t = lossy_utf8(twick.native());
  if (agents::has_white_space(t)) return false;
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::vector<AgentEditorState> status_in(const fs::path& home, const std::optional<fs::path>& twick) {
  // Both obstacles are worked out once and used only for an agent whose own file sets no editor; a
  // value found in that file takes precedence over them.
  const bool shell_taken = visual_env::status_at(home).state == "occupied";
  const bool app_unusable = !twick || !usable_app_path(*twick);
  std::vector<AgentEditorState> out;
  for (const auto& a : kAgents) {
    AgentEditorState s{std::string(a.id), "not_configured", std::nullopt, shown(a)};
    std::error_code ec;
    // Without the agent's folder the file is not read, and "absent" also keeps enable_in from
    // creating anything there.
    if (!fs::is_directory(home / a.folder, ec)) {
      s.state = "absent";
      out.push_back(std::move(s));
      continue;
    }
    auto f = agents::read_text(file_of(home, a));
    Editor e = f.kind == agents::FileText::Failed ? Editor::Unreadable : editor_in(a, f.text);
    switch (e) {
      case Editor::Ours: s.state = "configured"; break;
      case Editor::Other: s.state = "occupied"; s.reason = "own_value"; break;
      case Editor::Unreadable: s.state = "occupied"; s.reason = "unreadable"; break;
      case Editor::None:
        if (shell_taken) {
          s.state = "occupied";
          s.reason = "shell_visual";
        } else if (app_unusable) {
          s.state = "occupied";
          s.reason = "app_path";
        }
        break;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<AgentEditorState>> enable_in(const fs::path& home, const fs::path& twick) {
  // The states carry the refusals: an occupied, absent or already configured agent is passed over,
  // and so is every agent when the path is unusable. The file is then read again, because
  // status_in does not return its text.
  auto states = status_in(home, twick);
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i].state != "not_configured") continue;
    const Agent& a = kAgents[i];
    auto f = agents::read_text(file_of(home, a));
    if (f.kind == agents::FileText::Failed) continue;  // never written over
    // Stays empty unless text was read, and write then makes no backup.
    std::optional<std::string> old;
    if (f.kind == agents::FileText::Text) old = f.text;
    const std::string& text = f.text;
    const std::string value = editor_value(twick, a.id);
    std::string next;
    if (!a.json) {
      bool replaced = false;
      for (auto line : raw_lines(text)) {
        if (!replaced && is_our_visual_line(line, a.id)) {
          next += dotenv_line(value) + "\n";
          replaced = true;
        } else {
          next.append(line);
        }
      }
      if (!replaced) {
        // A last line without a line feed would otherwise run into the new one: "A=1" has to
        // become "A=1\n" before VISUAL is appended.
        if (!next.empty() && next.back() != '\n') next += '\n';
        next += dotenv_line(value) + "\n";
      }
    } else {
      Json doc = Json::object();
      if (!agents::trim(text).empty()) {
        auto parsed = parse_object(text);
        // The file may have changed since status_in read it, so a text that no longer parses is
        // left alone.
        if (!parsed) continue;
        doc = std::move(*parsed);
      }
      if (!doc.contains("env")) doc["env"] = Json::object();
      // editor_in reports None for an "env" that is not an object, so this check is what keeps
      // such a file from being rewritten.
      if (!doc["env"].is_object()) continue;
      doc["env"]["VISUAL"] = value;
      next = json_text(doc);
    }
    // The first failure ends the loop; a file already written for an earlier agent stays changed.
    if (auto st = write(home, a, old, next); !st.ok()) return st.error();
  }
  return status_in(home, twick);
}

Result<std::vector<AgentEditorState>> disable_in(const fs::path& home, const std::optional<fs::path>& twick) {
  for (const auto& a : kAgents) {
    auto f = agents::read_text(file_of(home, a));
    if (f.kind != agents::FileText::Text) continue;
    std::string next;
    if (!a.json) {
      next = dotenv_unset(f.text, a.id);
      // A line of ours is at least one byte long, so an unchanged size means nothing was removed
      // and the file needs no rewrite or backup.
      if (next.size() >= f.text.size()) continue;
    } else {
      if (agents::trim(f.text).empty()) continue;
      auto doc = parse_object(f.text);
      if (!doc) continue;
      auto env = doc->find("env");
      if (env == doc->end() || !env->is_object()) continue;
      auto v = env->find("VISUAL");
      if (v == env->end() || !v->is_string() || !is_ours(v->get<std::string>(), a.id)) continue;
      Json new_env = swap_remove(*env, "VISUAL");
      // An "env" left without members is removed as well, so an object that enable_in added for
      // VISUAL alone does not stay behind.
      if (new_env.empty())
        *doc = swap_remove(*doc, "env");
      else
        (*doc)["env"] = std::move(new_env);
      next = json_text(*doc);
    }
    if (auto st = write(home, a, f.text, next); !st.ok()) return st.error();
  }
  return status_in(home, twick);
}

nlohmann::ordered_json to_json(const std::vector<AgentEditorState>& states) {
  Json out = Json::array();
  for (const auto& s : states) out.push_back(s.to_json());
  return out;
}

std::vector<AgentEditorState> agent_editor_status() {
  auto home = agents::home_dir();
  if (!home) return {};
  auto twick = cli_install::cli_binary();
  // A missing twick is passed on as nullopt, which makes unconfigured agents "occupied" with
  // reason "app_path" unless the shell's VISUAL already takes them.
  return status_in(*home, twick.ok() ? std::optional<fs::path>(*twick) : std::nullopt);
}

Result<std::vector<AgentEditorState>> agent_editor_enable() {
  auto home = agents::home_dir();
  if (!home) return CmdError("AGENT_EDITOR_FAILED").with("detail", "unknown path");
  auto twick = cli_install::cli_binary();
  if (!twick.ok()) return CmdError("AGENT_EDITOR_FAILED").with("detail", "no bundled twick");
  return enable_in(*home, *twick);
}

Result<std::vector<AgentEditorState>> agent_editor_disable() {
  auto home = agents::home_dir();
  if (!home) return CmdError("AGENT_EDITOR_FAILED").with("detail", "unknown path");
  auto twick = cli_install::cli_binary();
  // Removal does not need the twick binary; if it is missing, only the states reported afterwards
  // differ.
  return disable_in(*home, twick.ok() ? std::optional<fs::path>(*twick) : std::nullopt);
}

}  // namespace tarnwick::agent_editor
