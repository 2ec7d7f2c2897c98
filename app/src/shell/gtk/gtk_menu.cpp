/*
 * Turns menu descriptions into GTK items and reads, lists and compares their accelerators. append
 * hangs an ItemData on each item except separators; on_activate later reads it to choose the
 * action, and find_item reads it to search by id. The key functions work on descriptions and
 * events alone, so the caller does the key handling.
 */
#include "shell/gtk/gtk_menu.h"

#include <memory>
#include <string>

namespace tarnwick::shell::gtk_menu {

namespace {

struct ItemData {
  MenuEntry::Kind kind;
  MenuEntry::Role role;
  std::string id;
  std::shared_ptr<Actions> actions;
};

// Replaces invalid bytes, because GTK labels require UTF-8; the id in ItemData is left as it was.
std::string valid_label(const std::string& label) {
  gchar* v = g_utf8_make_valid(label.c_str(), static_cast<gssize>(label.size()));
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

void on_activate(GtkMenuItem* item, gpointer) {
  auto* data = static_cast<ItemData*>(g_object_get_data(G_OBJECT(item), "tw-item"));
  // Either function in Actions may be empty, in which case the pick has no effect.
  if (!data || !data->actions) return;
  if (data->kind == MenuEntry::Kind::Item) {
    if (data->actions->item) data->actions->item(data->id);
  } else if (data->kind == MenuEntry::Kind::Standard) {
    if (data->actions->role) data->actions->role(data->role);
  }
}

}  // namespace

void append(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, std::shared_ptr<Actions> actions) {
  for (const auto& e : entries) {
    GtkWidget* w = nullptr;
    if (e.kind == MenuEntry::Kind::Separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(valid_label(e.label).c_str());
      gtk_menu_item_set_use_underline(GTK_MENU_ITEM(w), FALSE);
      gtk_widget_set_sensitive(w, e.enabled);
      auto* data = new ItemData{e.kind, e.role, e.id, actions};
      // The item owns its data: destroying the widget deletes it and releases one share of the
      // Actions, which therefore last as long as the last item using them.
      g_object_set_data_full(G_OBJECT(w), "tw-item", data, +[](gpointer p) { delete static_cast<ItemData*>(p); });
      if (!e.accelerator.empty()) {
        // An accelerator that cannot be parsed costs only the hint; the item is still added.
        if (auto a = parse(e.accelerator)) {
          GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
          if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), a->key, a->mods);
        }
      }
      if (e.kind == MenuEntry::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        append(GTK_MENU_SHELL(sub), e.children, actions);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else {
        g_signal_connect(w, "activate", G_CALLBACK(on_activate), nullptr);
      }
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(shell, w);
  }
}

// Searches depth first and returns a borrowed widget. Only entries of kind Item can match, so a
// submenu or standard item with the same id is passed over.
GtkWidget* find_item(GtkMenuShell* shell, std::string_view id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    auto* data = static_cast<ItemData*>(g_object_get_data(G_OBJECT(w), "tw-item"));
    if (data && data->kind == MenuEntry::Kind::Item && data->id == id) found = w;
    if (!found && GTK_IS_MENU_ITEM(w)) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) found = find_item(GTK_MENU_SHELL(sub), id);
    }
  }
  g_list_free(children);
  return found;
}

std::optional<Accelerator> parse(std::string_view text) {
  Accelerator a;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto plus = text.find('+', pos);
    const bool last = plus == std::string_view::npos;
    std::string part(text.substr(pos, last ? std::string_view::npos : plus - pos));
    // The last part must name a key. Empty text and "Ctrl+" both end in an empty part, which names
    // none, so they give nothing.
    if (last) {
      guint key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
      // Stored in lower case because matches lowers the event's key too: with Shift held, W
      // arrives as the upper-case value.
      a.key = gdk_keyval_to_lower(key);
      return a;
    }
    if (part == "Ctrl" || part == "CmdOrCtrl")
      a.mods = GdkModifierType(a.mods | GDK_CONTROL_MASK);
    else if (part == "Shift")
      a.mods = GdkModifierType(a.mods | GDK_SHIFT_MASK);
    else if (part == "Alt")
      a.mods = GdkModifierType(a.mods | GDK_MOD1_MASK);
    else
      return std::nullopt;
    pos = plus + 1;
  }
  return std::nullopt;
}

bool matches(const Accelerator& a, const GdkEventKey* event) {
  // Other state bits, such as Caps Lock, are masked out. The three compared must be equal, so
  // Ctrl+Shift+W does not trigger "Ctrl+W".
  const auto mask = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK;
  if ((event->state & mask) != (a.mods & mask)) return false;
  return gdk_keyval_to_lower(event->keyval) == a.key;
}

// Flattens the tree in menu order. Disabled entries are left out, so their keys do not fire.
std::vector<MenuEntry> with_accelerators(const std::vector<MenuEntry>& entries) {
  std::vector<MenuEntry> out;
  for (const auto& e : entries) {
    if (e.kind == MenuEntry::Kind::Submenu) {
      auto inner = with_accelerators(e.children);
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (!e.accelerator.empty() && e.enabled) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace tarnwick::shell::gtk_menu
