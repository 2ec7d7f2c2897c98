#pragma once
// settings: the user's persistent preferences, one record kept as settings.json in the
// configuration folder. Read once at setup (`load`), held in the managed state `SettingsState`, and
// changed only through `apply_patch`, which validates, rewrites the file atomically, swaps the
// record and announces it with "tw:settings-changed". Also the native side's language (`LangState`,
// `normalize`, `resolve`) and the main window's theme (`apply_theme`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "base/error.h"
#include "shell/shell.h"

namespace tarnwick {

class Dispatcher;

// The updater's memory of its two update sources.
struct SourceMemory {
  std::optional<std::string> last_good;
  bool last_good_failed = false;
  bool operator==(const SourceMemory&) const = default;
};

// An update-failure notice the web interface has shown.
struct FailNoticeRecord {
  std::string version;
  double shown_at = 0;
  bool operator==(const FailNoticeRecord&) const = default;
};

struct Settings {
  bool resident = true;
  std::optional<std::string> language;
  std::optional<std::string> theme;
  std::optional<std::string> scratch_dir;
  std::uint32_t welcome_seed_rev = 0;
  std::optional<std::string> preferred_agent;
  bool check_spelling = false;
  std::optional<std::string> last_seen_version;
  std::uint32_t setup_card_rev = 0;
  SourceMemory update_source_memory;
  std::optional<FailNoticeRecord> update_fail_notice;
  bool operator==(const Settings&) const = default;

  // All eleven members in order (the compact form is `to_json().dump()`).
  shell::Json to_json() const;
};

namespace settings {

// Reads a record from a JSON value; the error is the JSON reader's one-line message for the first
// member (in record order) whose value does not fit.
Result<Settings> from_json(const shell::Json& value);
// Reads a record from a file's text (duplicate top-level keys and trailing non-blank text refused).
Result<Settings> from_text(std::string_view text);
// The indented file form: 16 lines for the defaults, no line feed after the closing brace.
std::string file_text(const Settings& s);

// settings.json in the configuration folder; nothing without a home folder.
std::optional<std::filesystem::path> settings_path(const App& app);

struct Loaded {
  Settings settings;
  // Set when a file exists but could not be used: why (it is set aside before the first patch).
  std::optional<std::string> damage;
};
// Reads the file; never fails. Missing file: defaults. Unreadable or invalid file: defaults, a
// warning in the log, and `damage` set.
Loaded load_file(const std::optional<std::filesystem::path>& path);
Loaded load(const App& app);

}  // namespace settings

// The managed settings state. `apply_patch` replaces the record; everybody else copies it out.
class SettingsState {
 public:
  explicit SettingsState(settings::Loaded loaded)
      : settings_(std::move(loaded.settings)), damaged_(loaded.damage.has_value()) {}
  Settings get() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  template <typename F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(settings_);
  }
  // Runs f(record, damaged-flag) under the lock; only `apply_patch` changes them.
  template <typename F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(settings_, damaged_);
  }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
  bool damaged_ = false;  // the file on disk was refused at load and has not been set aside yet
};

// The native side's language, fixed at setup.
struct LangState {
  std::string code;  // "en", "zh", "ja" or "ko"
};

namespace settings {

// Patches the settings (see the error order in settings.cpp); on success the file, the state, the
// window theme (when the patch names "theme") and the event "tw:settings-changed" follow.
Result<Settings> apply_patch(App& app, SettingsState& state, const shell::Json& patch);
Settings get_settings(const SettingsState& state);

// Language codes: the first of "zh", "ja", "ko", "en" that the lower-cased, "_"-to-"-" text equals
// or begins with followed by "-".
std::optional<std::string> normalize(std::optional<std::string_view> text);
// The system's first preferred language (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG).
std::optional<std::string> system_language();
// normalize(pref), else normalize(system language), else "en".
std::string resolve(std::optional<std::string_view> pref,
                    const std::function<std::optional<std::string>()>& system = system_language);
inline std::string resolve_language(std::optional<std::string_view> pref) { return resolve(pref); }

// "dark" and "light" exactly; anything else follows the system.
shell::Theme theme_of(const std::optional<std::string>& theme);
void apply_theme(App& app, const std::optional<std::string>& theme);

void register_commands(Dispatcher& d, App& app);

}  // namespace settings
}  // namespace tarnwick
