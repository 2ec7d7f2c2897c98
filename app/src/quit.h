#pragma once
// quit: the one protocol by which the application exits, restarts or relaunches after an update.
// Busy terminal sessions are confirmed first (by the web interface through "tw:quit-confirm" when
// the main window exists, else by a native dialog); then every session is ended and the
// continuation carried out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace tarnwick {

class Dispatcher;

enum class Then { Exit, Restart, UpdateRelaunch };

namespace quit {

std::string_view then_name(Then t);  // "exit", "restart", "updateRelaunch"
std::optional<Then> then_from(std::string_view name);

void request(App& app, Then then);
void proceed(App& app, Then then);
void relaunch_for_update_now(App& app);

// The native confirmation's texts for a language code ("zh", "ja", "ko"; anything else English).
struct DialogTexts {
  std::string message;
  std::string quit;
  std::string cancel;
};
DialogTexts dialog_texts(std::string_view lang, const std::vector<std::string>& labels);

// The bundle folder three levels above the executable when it ends in ".app"; nothing otherwise.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& exe);
// The detached script that waits for `pid` to end and then re-opens `bundle`.
std::string relaunch_script(long pid, const std::filesystem::path& bundle);
// Single-quotes a text for /bin/sh.
std::string shell_quote(std::string_view text);

void register_commands(Dispatcher& d, App& app);

}  // namespace quit
}  // namespace tarnwick
