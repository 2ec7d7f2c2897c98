/*
 * Answers the page's small queries about the application and its host, and passes the page's
 * timing lines to the log. The JSON builders keep no state: each call reads the configuration, the
 * managed states or the os-release file afresh. register_commands ties them to command names, and
 * the dispatcher then runs the bound bodies. The operating-system text is made in two steps,
 * reading the file and then parsing its content, so the parsing works on plain text alone.
 */
#include "core/feedback.h"

#include <fstream>
#include <sstream>

#include "core/dispatcher.h"
#include "base/log.h"
#include "core/settings.h"
#include "desktop/update_sources.h"
#include "desktop/spell.h"
#include "agents/default_app.h"

namespace tarnwick::feedback {

shell::Json capabilities() {
  shell::Json j = shell::Json::object();
  j["agentBridge"] = true;
  return j;
}

shell::Json app_identity(bool updates) {
  shell::Json j = shell::Json::object();
  j["channel"] = "release";
  j["productName"] = "Tarnwick";
  j["updates"] = updates;
  return j;
}

namespace {
// The value of KEY=value in an os-release text, unquoted.
std::optional<std::string> release_value(std::string_view text, std::string_view key) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // The size test keeps line[key.size()] in range, and the '=' must follow the key at once: NAME
    // matches neither PRETTY_NAME=x nor NAMES=x.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // Quotes come off only as a matching pair; the size test keeps a lone quote from counting as
    // both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      std::string out;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash yields the character after it, so "a\"b" gives a"b. The bound excludes the
        // closing quote, so a backslash just before it stays as text.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      v = out;
    }
    // The first matching line wins, even with an empty value.
    return v;
  }
  return std::nullopt;
}
}  // namespace

std::string os_text_from_release(std::optional<std::string_view> os_release) {
  std::string name = "Linux";
  std::optional<std::string> version;
  if (os_release) {
    // An empty value counts as absent, so the default name stays.
    if (auto n = release_value(*os_release, "NAME"); n && !n->empty()) name = lossy_utf8(*n);
    if (auto v = release_value(*os_release, "VERSION_ID"); v && !v->empty()) version = lossy_utf8(*v);
  }
  // NAME="Debian GNU/Linux" with VERSION_ID="12" gives Debian GNU/Linux 12.
  return version ? name + " " + *version : name;
}

std::string os_text() {
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(p, std::ios::binary);
    // Only a file that cannot be opened leads to the next; the two are never merged.
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    return os_text_from_release(buf.str());
  }
  return os_text_from_release(std::nullopt);
}

shell::Json feedback_context(App& app) {
  // Needs LangState, which setup() manages during start-up.
  std::string lang = app.state<LangState>()->code;
  shell::Json j = shell::Json::object();
  j["version"] = app.config().version;
  j["os"] = os_text();
  j["channel"] = "release";
  j["language"] = lang;
  return j;
}

// The line is an argument, not the format string, so braces in it are logged literally.
void perf_log(std::string_view line) { log::info("perf", "{}", line); }

void register_commands(Dispatcher& d, App&) {
  d.bind("capabilities", [](App& app, const shell::Invocation&) {
    // The optional keys are added only when true, so the page sees a missing key rather than
    // false.
    auto caps = capabilities();
    // The page's spelling gate: on when a dictionary loaded, or while the first load still runs
    // (never waited for here: the page asks at start, and the load can take seconds).
    if (spell::offered(app)) caps["spellCheck"] = true;
    // The default-application gate: on where the desktop's handler table is reachable.
    if (app.states().try_get<default_app::Handlers>()) caps["defaultApp"] = true;
    return shell::Answer::of_value(std::move(caps));
  });
  // Only a self-updating installation offers updates; any other is updated by whoever installed it.
  d.bind("app_channel", [](App& app, const shell::Invocation&) {
    return shell::Answer::of_value(app_identity(update_sources::self_updating(app)));
  });
  d.bind("feedback_context",
         [](App& app, const shell::Invocation&) { return shell::Answer::of_value(feedback_context(app)); });
  d.bind("perf_log", [](App&, const shell::Invocation& inv) {
    Args a(inv);
    auto line = a.text("line");
    if (!a.ok()) return a.rejection();
    perf_log(line);
    return shell::Answer::of_value(nullptr);
  });
  d.bind("startup_elapsed_ms",
         [](App&, const shell::Invocation&) { return shell::Answer::of_value(startup_elapsed_ms()); });
  d.bind("startup_kind", [](App&, const shell::Invocation&) { return shell::Answer::of_value(startup_kind()); });
}

}  // namespace tarnwick::feedback
