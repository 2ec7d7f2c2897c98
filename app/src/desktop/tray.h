#pragma once
// The tray: an icon on the desktop's panel whose menu gives quick access to the editor (terminal
// sessions whose agent needs the user, the main window, new notes, every terminal session by home,
// every home with its recent files, the settings, quitting) and whose image carries a mark while any
// terminal needs the user.
//
// The menu is recomputed from a snapshot by the pure `tray_menu_spec` and realised through the
// shell at every refresh. Refreshes run on the main thread; other threads ask for one with
// `refresh_soon`. A picked item reaches `handle_menu_event`; an action for the page is sent as a
// "tw:" event while the main window exists and queued in `PendingActions` (for
// `take_pending_actions`) while it does not.
//
// Locks: `refresh` takes the attention table's lock, the terminal registry's map lock and the
// `TrayState` mutex one after another, never two at once; native objects are touched after the
// `TrayState` mutex is released.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/attention.h"
#include "shell/shell.h"
#include "terminal/registry.h"

namespace tarnwick {
class App;
class Dispatcher;
}  // namespace tarnwick

namespace tarnwick::tray {

inline constexpr std::string_view kTrayId = "tw-tray";

struct RecentEntry {
  std::string name;
  std::string path;
  bool operator==(const RecentEntry&) const = default;
};

struct TrayHome {
  std::string root;
  std::string name;
  std::vector<RecentEntry> files;
  bool operator==(const TrayHome&) const = default;
};

// Reads the "homes" array of `sync_tray_state`: every home needs "root", "name" and "files", every
// file "name" and "path", all of the right type. The reason of the first fault otherwise.
Result<std::vector<TrayHome>> read_homes(const nlohmann::ordered_json& value);

struct NeedRow {
  std::string label;
  std::uint64_t id = 0;
  std::uint8_t kind = 0;  // 0 replied, 1 done, 2 exited
};

using TraySession = terminal::TraySession;
using TrayLabels = std::array<std::string_view, 16>;

// The labels for a language code: exactly "zh", "ja" or "ko" selects that language, everything
// else English.
const TrayLabels& labels_for(std::string_view code);

struct TraySnapshot {
  std::vector<NeedRow> needs;
  std::vector<TrayHome> homes;
  std::vector<TraySession> sessions;
  bool show_clipboard = true;
};

using MenuNode = shell::MenuEntry;

std::vector<NeedRow> need_rows(const std::vector<attention::Lit>& rows);
// The builders below make every id and label valid UTF-8: an ill-formed sequence in a path or a
// session's name shows as U+FFFD.
MenuNode item(std::string_view id, std::string_view label, bool enabled);
std::vector<MenuNode> tray_menu_spec(const TrayLabels& labels, const TraySnapshot& snapshot);
MenuNode terminals_submenu(const TrayLabels& labels, const TraySnapshot& snapshot);
MenuNode homes_submenu(const TrayLabels& labels, const std::vector<TrayHome>& homes);
MenuNode home_submenu(const TrayHome& home, const TrayLabels& labels);

// Realises the menu through the shell; the shell's error of the first node that failed.
Result<std::shared_ptr<shell::NativeMenu>> build_menu(App& app, const std::vector<MenuNode>& nodes);

// ---- state ----

enum class Lit { No, Yes, Unset };

struct TrayData {
  std::vector<TrayHome> homes;
  Lit lit = Lit::Unset;
};

// The managed tray state.
struct TrayState {
  std::mutex mutex;
  TrayData data;
};

struct TrayAction {
  std::string kind;
  std::optional<std::string> arg;
  static TrayAction simple(std::string kind) { return TrayAction{std::move(kind), std::nullopt}; }
  nlohmann::ordered_json to_json() const;  // {"kind", "arg"}, "arg" left out when absent
  bool operator==(const TrayAction&) const = default;
};

// The managed queue of actions kept while no main window exists.
struct PendingActions {
  std::mutex mutex;
  std::vector<TrayAction> actions;
};

// Creates the tray item (menu of an empty snapshot, plain icon) and sets lit to no. The shell's
// error of the menu or the item. The item is made whether or not a host shows it: a host that
// appears later shows it then.
Status install(App& app, std::string_view lang);
// Rebuilds the menu and, when lit changed, the icon. Main thread; failures are logged.
void refresh(App& app);
// Posts `refresh` to the main thread. Any thread.
void refresh_soon(App& app);

// The effect of a picked item (ids of other menus do nothing).
void handle_menu_event(App& app, std::string_view id);
// Sends the action to the page of the main window, or queues it and recreates the window.
void dispatch(App& app, TrayAction action);
// The "tw:" event and payload for an action.
std::pair<std::string, nlohmann::ordered_json> event_of(const TrayAction& action);
// An unsigned decimal ("+" allowed) up to 2^64 - 1; nothing otherwise.
std::optional<std::uint64_t> session_number(std::string_view text);

std::vector<TrayAction> take_pending_actions(App& app);
void sync_tray_state(App& app, std::vector<TrayHome> homes);

// Binds `sync_tray_state` and `take_pending_actions`.
void register_commands(Dispatcher& d, App& app);

}  // namespace tarnwick::tray
