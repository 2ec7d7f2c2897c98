#pragma once
// The tray item on Linux: a StatusNotifierItem through libayatana-appindicator3. A host shows it
// when a StatusNotifierWatcher owns its name on the session bus and reports a registered host; with
// none the item waits and registers when one appears (no host is no error). Main thread only.
//
// Images: the plain icon and the attention image, each in a light-panel and a dark-panel variant,
// embedded in the program, written once into PNG files under the user's runtime folder and named
// through the icon theme path.
// The variant follows GTK's dark preference and is swapped when it changes, without a refresh.

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace tarnwick::platform {

class TrayIndicator {
 public:
  // Makes the item with `menu` (taken over) and the plain or attention status.
  TrayIndicator(const std::string& id, GtkWidget* menu, shell::TrayIcon icon);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // Replaces the menu (taken over); `secondary` (an item of it, or null) is what the middle click
  // activates.
  void set_menu(GtkWidget* menu, GtkWidget* secondary);
  void set_icon(shell::TrayIcon icon);
  // Whether a host shows the item (a watcher owns its name and reports a registered host).
  bool shown() const { return shown_.load(); }

 private:
  void apply_variant();
  void query_host();
  void ensure_registered();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> shown_{false};
};

// Writes the four embedded icons (once per process) into a folder of the runtime directory; the
// folder.
std::string tray_icon_folder();

// Whether `folder` is in the default icon theme's search path; adds it when it is not (the item
// is made only after this).
bool in_icon_search_path(const std::string& folder);
// The object path under which the indicator library exports the item `id`.
std::string item_path(const std::string& id);
void add_to_icon_search_path(const std::string& folder);

}  // namespace tarnwick::platform
