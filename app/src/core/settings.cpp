/*
 * Reads, checks, changes and stores the user's settings, and works out the interface language.
 * Loading runs from `load_file` through `from_text` to `from_json`; a file that is refused gives
 * the defaults and a damage note instead of an error. `apply_patch` is the way a change gets in:
 * it merges the patch into the JSON form of the current settings, checks the whole with the same
 * `from_json`, writes the file and only then replaces the value in memory. Theme, spelling and the
 * change event follow after the stored value is settled.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "documents/disk.h"
#include "core/dispatcher.h"
#include "desktop/spell.h"
#include "base/log.h"
#include "twick/socket_path.h"

namespace tarnwick {

namespace fs = std::filesystem;
using shell::Json;

namespace {

constexpr const char* kTarget = "tarnwick_lib::settings";
constexpr std::string_view kKeys[] = {"resident",          "language",       "theme",
                                      "scratch_dir",       "welcome_seed_rev", "preferred_agent",
                                      "check_spelling",    "last_seen_version", "setup_card_rev",
                                      "update_source_memory", "update_fail_notice"};

Json opt_text_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Strict readers: the JSON reader's message on a refusal.
std::optional<std::string> read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return "invalid type: " + describe_json(v) + ", expected a boolean";
  out = v.get<bool>();
  return std::nullopt;
}
// Null is a valid value and clears the setting, which is how a patch unsets a text.
std::optional<std::string> read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return "invalid type: " + describe_json(v) + ", expected a string";
  out = v.get<std::string>();
  return std::nullopt;
}
// Accepts whole numbers from 0 to 4294967295. 4294967296 and -1 are refused as an invalid value,
// while 2.0 is a floating-point number to the JSON reader and is refused as an invalid type.
std::optional<std::string> read_u32(const Json& v, std::uint32_t& out) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return "invalid value: " + describe_json(v) + ", expected u32";
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return "invalid value: " + describe_json(v) + ", expected u32";
  return "invalid type: " + describe_json(v) + ", expected u32";
}

// Lenient readers: a value that does not convert gives the default.
SourceMemory read_source_memory(const Json& v) {
  SourceMemory m;
  // One member of the wrong type discards the whole memory, not just that member: a
  // `last_good_failed` of 1 also loses a valid `last_good`. A null or absent `last_good` is fine
  // and means none.
  if (!v.is_object()) return {};
  if (auto it = v.find("last_good"); it != v.end()) {
    if (it->is_string())
      m.last_good = it->get<std::string>();
    else if (!it->is_null())
      return {};
  }
  if (auto it = v.find("last_good_failed"); it != v.end()) {
    if (!it->is_boolean()) return {};
    m.last_good_failed = it->get<bool>();
  }
  return m;
}
std::optional<FailNoticeRecord> read_fail_notice(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto ver = v.find("version");
  auto at = v.find("shown_at");
  // Both members are needed, otherwise there is no notice. A non-finite `shown_at` was written as
  // null, so such a notice is dropped here when the file is read again.
  if (ver == v.end() || at == v.end() || !ver->is_string() || !at->is_number()) return std::nullopt;
  return FailNoticeRecord{ver->get<std::string>(), at->get<double>()};
}

}  // namespace

// Each setting gets its key even when it is unset, then with null. `apply_patch` relies on this:
// it takes a key missing here as an unknown setting.
Json Settings::to_json() const {
  Json j = Json::object();
  j["resident"] = resident;
  j["language"] = opt_text_json(language);
  j["theme"] = opt_text_json(theme);
  j["scratch_dir"] = opt_text_json(scratch_dir);
  j["welcome_seed_rev"] = welcome_seed_rev;
  j["preferred_agent"] = opt_text_json(preferred_agent);
  j["check_spelling"] = check_spelling;
  j["last_seen_version"] = opt_text_json(last_seen_version);
  j["setup_card_rev"] = setup_card_rev;
  Json mem = Json::object();
  mem["last_good"] = opt_text_json(update_source_memory.last_good);
  mem["last_good_failed"] = update_source_memory.last_good_failed;
  j["update_source_memory"] = std::move(mem);
  if (update_fail_notice) {
    Json n = Json::object();
    n["version"] = update_fail_notice->version;
    n["shown_at"] = update_fail_notice->shown_at;  // a non-finite number is written as null
    j["update_fail_notice"] = std::move(n);
  } else {
    j["update_fail_notice"] = nullptr;
  }
  return j;
}

namespace settings {

// Turns a JSON object into settings. An absent key keeps its default and an unknown key is
// ignored, so a file with other keys still loads. A wrong type in a plain setting refuses the
// whole object; the two update records never do.
Result<Settings> from_json(const Json& value) {
  if (!value.is_object())
    return CmdError("INVALID_SETTINGS").with("detail", "invalid type: " + describe_json(value) + ", expected struct Settings");
  Settings s;
  auto member = [&](std::string_view key) -> const Json* {
    auto it = value.find(std::string(key));
    return it == value.end() ? nullptr : &*it;
  };
  std::optional<std::string> err;
  // Keeps the first error only, in the order of the calls below, not in the order of the keys in
  // the text.
  auto check = [&](std::optional<std::string> e) {
    if (!err && e) err = std::move(e);
  };
  if (auto v = member("resident")) check(read_bool(*v, s.resident));
  if (auto v = member("language")) check(read_opt_text(*v, s.language));
  if (auto v = member("theme")) check(read_opt_text(*v, s.theme));
  if (auto v = member("scratch_dir")) check(read_opt_text(*v, s.scratch_dir));
  if (auto v = member("welcome_seed_rev")) check(read_u32(*v, s.welcome_seed_rev));
  if (auto v = member("preferred_agent")) check(read_opt_text(*v, s.preferred_agent));
  if (auto v = member("check_spelling")) check(read_bool(*v, s.check_spelling));
  if (auto v = member("last_seen_version")) check(read_opt_text(*v, s.last_seen_version));
  if (auto v = member("setup_card_rev")) check(read_u32(*v, s.setup_card_rev));
  if (err) return CmdError("INVALID_SETTINGS").with("detail", *err);
  // Read after the error check because these cannot fail: a value of 5 here gives an empty memory,
  // not a refusal.
  if (auto v = member("update_source_memory")) s.update_source_memory = read_source_memory(*v);
  if (auto v = member("update_fail_notice")) s.update_fail_notice = read_fail_notice(*v);
  return s;
}

Result<Settings> from_text(std::string_view text) {
  // Refuse a top-level key that occurs twice; nested objects keep their last value.
  bool duplicate = false;
  std::set<std::string> top_keys;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means a key of the outermost object. Two "theme" keys there are refused, while a
    // repeated "last_good" inside the nested memory is not noticed.
    if (event == Json::parse_event_t::key && depth == 1) {
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return CmdError("INVALID_SETTINGS").with("detail", JsonError::from(e, text));
  }
  // The callback lets parsing go on after a duplicate, so broken JSON later in the text is
  // reported as a syntax error instead.
  if (duplicate) return CmdError("INVALID_SETTINGS").with("detail", "duplicate field");
  return from_json(value);
}

std::string file_text(const Settings& s) {
  // Indented by two spaces, with non-ASCII text left as it is. The strict handler throws on text
  // that is not valid UTF-8 instead of replacing the bad bytes.
  return s.to_json().dump(2, ' ', false, Json::error_handler_t::strict);
}

std::optional<fs::path> settings_path(const App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

// Does not fail: `settings` holds the defaults unless the file was read and accepted, and `damage`
// says why an existing file was not used. No path and no file both give the defaults without
// damage.
Loaded load_file(const std::optional<fs::path>& path) {
  Loaded out;
  if (!path) return out;
  std::error_code ec;
  // The link itself is examined here, whereas the regular-file test below follows it. A link to
  // nothing therefore counts as present and is reported as damage, not taken for a missing file.
  auto st = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(st)) return out;  // no file: the defaults, nothing to keep
  std::string text;
  // Only a regular file is opened: opening a pipe or a device would wait (on the main thread, in
  // setup) for a writer that never comes.
  if (!fs::is_regular_file(*path, ec)) {
    out.damage = "the file cannot be read";
  } else {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream buf;
    // Inserting an empty file sets the failure bit of `buf`, not of `in`, so neither branch is
    // taken. `text` stays empty and `from_text` then refuses it as invalid JSON.
    if (in && (buf << in.rdbuf())) {
      text = buf.str();
    } else if (!in) {
      out.damage = "the file cannot be read";
    }
  }
  if (!out.damage) {
    // Each refusal of `from_text` carries "detail", which is dereferenced below without a check;
    // an error added there must carry it too.
    auto r = from_text(text);
    if (r.ok())
      out.settings = std::move(r.value());
    else
      out.damage = *r.error().param("detail");
  }
  if (out.damage)
    log::warn(kTarget, "settings file {} is unreadable or invalid ({}); using the defaults until the next change",
              path->native(), *out.damage);
  return out;
}

Loaded load(const App& app) { return load_file(settings_path(app)); }

namespace {
// Sets the settings file (not whatever else stands in its place) to 0600.
void make_file_private(const fs::path& path) {
  // The mask includes the set-id and sticky bits, so a mode such as 04600 is corrected as well. A
  // missing file is left alone.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    ::chmod(path.c_str(), 0600);
}

// Moves a refused settings file aside so that the first patch does not destroy it.
void set_aside(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  // The name carries the time in seconds, as in "settings.json.invalid-1700000000". A second file
  // within the same second gets "-1" at the end, the next "-2", so an earlier copy is not
  // overwritten.
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = path;
  aside += ".invalid-" + std::to_string(stamp);
  for (int i = 1; fs::exists(fs::symlink_status(aside, ec)); ++i) {
    aside = path;
    aside += ".invalid-" + std::to_string(stamp) + "-" + std::to_string(i);
  }
  fs::rename(path, aside, ec);
  if (ec)
    log::warn(kTarget, "could not keep the unreadable settings file {}: {}", path.native(), ec.message());
  else
    log::warn(kTarget, "kept the unreadable settings file as {}", aside.native());
}
}  // namespace

// Applies a patch as a whole or not at all. Its members replace the current ones at the top level
// only, so a patch of `update_source_memory` replaces that record entirely, and null clears an
// optional setting. One unknown key or refused value leaves both the file and the value in memory
// unchanged.
Result<Settings> apply_patch(App& app, SettingsState& state, const Json& patch) {
  auto stored = state.locked([&](Settings& current, bool& damaged) -> Result<Settings> {
    if (!patch.is_object()) return CmdError("INVALID_SETTINGS").with("detail", "patch must be an object");
    Json merged = current.to_json();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      auto slot = merged.find(it.key());
      if (slot == merged.end()) return CmdError("UNKNOWN_SETTING").with("key", it.key());
      *slot = it.value();
    }
    // The merged whole is checked, not the patch alone, and this comes before anything on disk is
    // touched.
    auto next = from_json(merged);
    if (!next.ok()) return next;
    auto path = settings_path(app);
    if (!path) return CmdError("CONFIG_DIR_FAILED");
    std::string text = file_text(next.value());
    // Clearing the flag keeps a later patch from moving aside the valid file written here.
    if (damaged) {
      set_aside(*path);
      damaged = false;
    }
    // The settings are the user's alone: their folder is made (or tightened to) 0700 before the
    // write, the file is made 0600 first so that the replacement, which keeps the mode of the file
    // it replaces, is never readable by others, and set 0600 after the first write creates it.
    // Where the folder cannot be made, the write reports its own failure.
    (void)twick::make_private_dir(path->parent_path());
    make_file_private(*path);
    auto w = disk::atomic_replace(*path, text);
    // `current` is still the old value at this point, so after a failed write the memory does not
    // run ahead of the file.
    if (!w.ok()) return w.error();
    make_file_private(*path);
    current = next.value();
    return next;
  });
  // From here on `locked` has returned, so the window, the spelling task and the listeners are
  // reached outside it.
  if (!stored.ok()) return stored;
  if (patch.contains("theme")) apply_theme(app, stored.value().theme);
  // Spelling switched on: the dictionaries load now, off this thread, rather than at the first check.
  if (patch.contains("check_spelling") && stored.value().check_spelling)
    if (auto checker = app.states().try_get<spell::Checker>()) app.spawn([checker] { (void)checker->available(); });
  // Listeners get the complete settings, not just the members that changed.
  app.emit("tw:settings-changed", stored.value().to_json());
  return stored;
}

Settings get_settings(const SettingsState& state) { return state.get(); }

// Reduces a language tag to one of the four supported codes: "zh_CN" becomes "zh-cn" and then
// "zh". Nothing comes back for an absent or unsupported language.
std::optional<std::string> normalize(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string t(*text);
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  for (std::string_view code : {"zh", "ja", "ko", "en"}) {
    if (t == code) return std::string(code);
    // The hyphen after the code is required, so "en-GB" gives "en" but "english" gives nothing.
    if (t.size() > code.size() && t.compare(0, code.size(), code) == 0 && t[code.size()] == '-')
      return std::string(code);
  }
  return std::nullopt;
}

// Takes the first variable that holds a usable value, with LANGUAGE ahead of the locale variables.
// LANGUAGE is a list and only its first entry counts: "ja:en" gives "ja". Encoding and modifier
// are cut off, so "ko_KR.UTF-8" gives "ko_KR".
std::optional<std::string> system_language() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string first(v);
    if (std::string_view(var) == "LANGUAGE") first = first.substr(0, first.find(':'));
    first = first.substr(0, first.find_first_of(".@"));
    if (first.empty()) continue;
    // The C locale names no language and ends the search: with LC_ALL=C, LANG is not looked at.
    if (first == "C" || first == "POSIX") return std::nullopt;
    return first;
  }
  return std::nullopt;
}

// Tries the preference, then the system, then English. An unsupported preference counts as none:
// "fr" on a system set to "ko_KR" gives "ko".
std::string resolve(std::optional<std::string_view> pref, const std::function<std::optional<std::string>()>& system) {
  if (auto c = normalize(pref)) return *c;
  if (system) {
    // Kept in a variable because `normalize` takes a view into this text.
    auto sys = system();
    if (auto c = normalize(sys ? std::optional<std::string_view>(*sys) : std::nullopt)) return *c;
  }
  return "en";
}

shell::Theme theme_of(const std::optional<std::string>& theme) {
  // An unset theme compares unequal to both names, so it follows the system, as does an unknown
  // name.
  if (theme == "dark") return shell::Theme::Dark;
  if (theme == "light") return shell::Theme::Light;
  return shell::Theme::System;
}

void apply_theme(App& app, const std::optional<std::string>& theme) {
  if (!app.main_window_exists()) return;
  auto s = app.shell().set_theme(shell::kMainWindow, theme_of(theme));
  if (!s.ok()) {
    // The detail is optional here, so the error code stands in for it in the log.
    const std::string* detail = s.error().param("detail");
    log::warn(kTarget, "failed to apply window theme: {}", detail ? *detail : s.error().code());
  }
}

// The handlers read their arguments and states first and check `a.ok()` before using them, because
// a state pointer may be dereferenced only after that check.
void register_commands(Dispatcher& d, App&) {
  d.bind("get_settings", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto st = a.state<SettingsState>(app, "state");
    if (!a.ok()) return a.rejection();
    return shell::Answer::of_value(get_settings(*st).to_json());
  });
  d.bind("patch_settings", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto st = a.state<SettingsState>(app, "state");
    auto patch = a.json("patch");
    if (!a.ok()) return a.rejection();
    return answer(apply_patch(app, *st, patch), [](const Settings& s) { return s.to_json(); });
  });
  d.bind("get_language", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto lang = a.state<LangState>(app, "lang");
    if (!a.ok()) return a.rejection();
    return shell::Answer::of_value(lang->code);
  });
  d.bind("resolve_language", [](App&, const shell::Invocation& inv) {
    Args a(inv);
    auto pref = a.opt_text("pref");
    if (!a.ok()) return a.rejection();
    return shell::Answer::of_value(resolve_language(pref ? std::optional<std::string_view>(*pref) : std::nullopt));
  });
}

}  // namespace settings
}  // namespace tarnwick
