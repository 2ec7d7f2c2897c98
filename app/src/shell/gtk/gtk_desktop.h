#pragma once
// The GTK shell's desktop services: the menu bar of every main window, the menu accelerators, the
// tray item, the clipboard and the input-method bound. Main thread only, except `tray_item_shown`.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tarnwick::platform {
class TrayIndicator;
}

namespace tarnwick::shell {

class GtkDesktop {
 public:
  GtkDesktop();
  ~GtkDesktop();

  // Puts the window's content together: the menu bar (when one is set) above the web view. Called
  // once per window, before it is shown; the window's destruction detaches it.
  void attach(GtkWidget* window, WebKitWebView* view);

  Status set_menu_bar(const std::vector<MenuEntry>& menu);
  Result<std::shared_ptr<NativeMenu>> make_menu(const std::vector<MenuEntry>& entries);
  void add_menu_event_handler(std::function<void(std::string_view id)> handler);
  Status tray_create(TrayConfig config);
  bool tray_exists(std::string_view id);
  Status tray_set_menu(std::string_view id, std::shared_ptr<NativeMenu> menu);
  Status tray_set_icon(std::string_view id, TrayIcon icon);
  bool tray_item_shown() const;
  void request_clipboard_text(std::function<void(std::optional<std::string>)> answer);
  void bound_input_method();

  // A picked menu item: every handler sees the id.
  void menu_event(std::string_view id);

 private:
  struct Attached {
    GtkWidget* window;
    WebKitWebView* view;
    GtkWidget* box;
    GtkWidget* menubar = nullptr;
  };
  void build_menubar(Attached& a);
  void run_role(MenuEntry::Role role, GtkWidget* window, WebKitWebView* view);
  bool on_unhandled_key(GtkWidget* window, WebKitWebView* view, GdkEventKey* event);
  Attached* focused();

  std::vector<MenuEntry> menu_bar_;
  bool has_menu_bar_ = false;
  std::vector<std::unique_ptr<Attached>> attached_;
  std::vector<std::function<void(std::string_view)>> handlers_;
  std::map<std::string, std::unique_ptr<platform::TrayIndicator>, std::less<>> trays_;
  bool in_accelerator_ = false;
};

}  // namespace tarnwick::shell
