#pragma once
// GTK menus from the application's menu descriptions: menu bars, the tray's menu and the key
// accelerators of menu items. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace tarnwick::shell::gtk_menu {

// What a menu's items do when chosen: the application's items report their id, standard items
// their role. Kept alive by the menus that use it.
struct Actions {
  std::function<void(std::string_view id)> item;
  std::function<void(MenuEntry::Role role)> role;
};

// Appends `entries` to `shell` (a GtkMenu or a GtkMenuBar). Labels are shown as written (never read
// for mnemonics; invalid UTF-8 shows as U+FFFD); accelerators are shown beside their items but
// not bound here. Ids keep their bytes.
void append(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, std::shared_ptr<Actions> actions);

// The item with this id among `shell`'s items and submenus, or null.
GtkWidget* find_item(GtkMenuShell* shell, std::string_view id);

struct Accelerator {
  guint key = 0;                   // lower-case key value
  GdkModifierType mods = GdkModifierType(0);
};
// "Ctrl+Shift+W", "F11": parts joined by "+", the last the key. Nothing for an unknown part.
std::optional<Accelerator> parse(std::string_view text);
// Whether the key event matches (Ctrl, Shift and Alt compared; case ignored).
bool matches(const Accelerator& a, const GdkEventKey* event);

// The entries (items and standard items, in submenus too) that have an accelerator.
std::vector<MenuEntry> with_accelerators(const std::vector<MenuEntry>& entries);

}  // namespace tarnwick::shell::gtk_menu
