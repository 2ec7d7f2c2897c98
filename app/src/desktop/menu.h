#pragma once
// The application menu: the menu bar above the main window's web view, built once at start-up in
// the language of the language code. Five items are the application's own: "app.quit" runs the quit
// protocol, four forward their id to the page as "tw:menu-command" {"id"} (handled in lib.cpp's
// `on_menu_event`). The rest are the platform's standard items acting on the focused window.
//
// Linux has no counterpart of Services, Hide Others and Show All; they are left out. "Mod" is Ctrl,
// and the accelerators run only for keys the page leaves unhandled (the shell sees to that).

#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"

namespace tarnwick {
class App;
}

namespace tarnwick::menu {

struct MenuLabels {
  std::string_view file, edit, view, window, open_folder, close, close_window, toggle_appearance, quit;
};

// Exactly "zh", "ja" or "ko" selects that language; everything else English.
const MenuLabels& labels_for(std::string_view code);

// The whole menu tree for a language code.
std::vector<shell::MenuEntry> menu_spec(std::string_view code);

// Builds the tree and sets it as the application's menu bar; the shell's first error.
Status install(App& app, std::string_view code);

}  // namespace tarnwick::menu
