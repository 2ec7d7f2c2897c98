#include "platform/tray_icon.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/log.h"

#ifdef TW_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

extern "C" GResource* tw_tray_get_resource(void);

namespace tarnwick::platform {

namespace {

constexpr const char* kTarget = "tarnwick_lib::tray_icon";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Writes the embedded icon `name` into `folder`.
void write_icon(const std::string& folder, const std::string& name) {
  GError* error = nullptr;
  GBytes* bytes = g_resource_lookup_data(tw_tray_get_resource(), ("/tray/" + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  // The bundle is built from the same folder as the program; a missing icon is a broken build.
  if (!bytes) std::abort();
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string path = folder + "/" + name;
  if (!g_file_set_contents(path.c_str(), data, static_cast<gssize>(size), &error)) {
    log::warn(kTarget, "tray: cannot write {}: {}", path, error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_bytes_unref(bytes);
}

bool prefers_dark() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  std::string n = name ? name : "";
  g_free(name);
  return dark || (n.size() >= 5 && (n.compare(n.size() - 5, 5, "-dark") == 0 || n.compare(n.size() - 5, 5, ":dark") == 0));
}

}  // namespace

bool in_icon_search_path(const std::string& folder) {
  gchar** paths = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &n);
  bool found = false;
  for (gint i = 0; i < n && !found; ++i) found = paths[i] && folder == paths[i];
  g_strfreev(paths);
  return found;
}

void add_to_icon_search_path(const std::string& folder) {
  // Where no status notifier host runs, the item falls back to a status icon, which looks for its
  // icon folder in the default theme's search path and, when the folder is missing there, reads on
  // past the end of that list (a crash, depending on what lies behind it). With the folder already
  // listed the look-up ends inside the list.
  if (!in_icon_search_path(folder)) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
}

std::string item_path(const std::string& id) {
  // As the indicator library names it: the id with every character but ASCII letters, digits and
  // "_" made "_".
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) path += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return path;
}

std::string tray_icon_folder() {
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    // One folder per user, its files replaced whole at each start: the icons are the program's own
    // bytes, so a second instance writing the same files changes nothing, and no folder is left
    // behind per run.
    folder = std::string(g_get_user_runtime_dir()) + "/tarnwick-icons";
    ::mkdir(folder.c_str(), 0700);
    for (const char* kind : {"plain", "attention"})
      for (const char* panel : {"light", "dark"}) write_icon(folder, std::string("tw-tray-") + kind + "-" + panel + ".png");
  });
  return folder;
}

struct TrayIndicator::Impl {
#ifdef TW_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
#endif
  GtkWidget* menu = nullptr;
  guint watch = 0;
  gulong dark_handler = 0, theme_handler = 0;
  GDBusConnection* bus = nullptr;
  guint register_check = 0;
  std::string path;  // the item's object path
  guint signal_registered = 0;
  shell::TrayIcon icon = shell::TrayIcon::Plain;
};

TrayIndicator::TrayIndicator(const std::string& id, GtkWidget* menu, shell::TrayIcon icon) : impl_(std::make_unique<Impl>()) {
  impl_->menu = menu;
  g_object_ref_sink(menu);
  impl_->icon = icon;
  impl_->path = item_path(id);
#ifdef TW_HAVE_APPINDICATOR
  const std::string folder = tray_icon_folder();
  add_to_icon_search_path(folder);
  impl_->indicator = app_indicator_new_with_path(id.c_str(), "tw-tray-plain-light",
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  app_indicator_set_title(impl_->indicator, "Tarnwick");
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  apply_variant();
  set_icon(icon);
  auto swap = +[](GObject*, GParamSpec*, gpointer self) { static_cast<TrayIndicator*>(self)->apply_variant(); };
  if (GtkSettings* s = gtk_settings_get_default()) {
    impl_->dark_handler = g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(swap), this);
    impl_->theme_handler = g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(swap), this);
  }
#else
  (void)id;
  log::warn(kTarget, "tray: built without libayatana-appindicator; no tray item is shown");
#endif
  impl_->watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
        auto* t = static_cast<TrayIndicator*>(self);
        if (!t->impl_->bus) {
          t->impl_->bus = G_DBUS_CONNECTION(g_object_ref(bus));
          t->impl_->signal_registered = g_dbus_connection_signal_subscribe(
              bus, nullptr, kWatcher, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE,
              +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer p) {
                static_cast<TrayIndicator*>(p)->shown_.store(true);
              },
              t, nullptr);
        }
        t->query_host();
        // The item registers itself with the watcher, but its own watch of the watcher can see it
        // before its own connection to the bus is ready, and then it never registers (now and then
        // on a busy machine). A while after the watcher appears, an item not yet connected to it is
        // registered from here, under the same bus name and object path.
        if (t->impl_->register_check) g_source_remove(t->impl_->register_check);
        t->impl_->register_check = g_timeout_add_seconds(
            3,
            +[](gpointer p) -> gboolean {
              auto* self = static_cast<TrayIndicator*>(p);
              self->impl_->register_check = 0;
              self->ensure_registered();
              return G_SOURCE_REMOVE;
            },
            t);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<TrayIndicator*>(self);
        if (t->shown_.exchange(false)) log::info(kTarget, "tray: the status notifier host went away");
      },
      this, nullptr);
}

TrayIndicator::~TrayIndicator() {
  if (impl_->register_check) g_source_remove(impl_->register_check);
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  if (impl_->bus) {
    if (impl_->signal_registered) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->signal_registered);
    g_object_unref(impl_->bus);
  }
  if (GtkSettings* s = gtk_settings_get_default()) {
    if (impl_->dark_handler) g_signal_handler_disconnect(s, impl_->dark_handler);
    if (impl_->theme_handler) g_signal_handler_disconnect(s, impl_->theme_handler);
  }
#ifdef TW_HAVE_APPINDICATOR
  if (impl_->indicator) g_object_unref(impl_->indicator);
#endif
  if (impl_->menu) g_object_unref(impl_->menu);
}

void TrayIndicator::ensure_registered() {
#ifdef TW_HAVE_APPINDICATOR
  gboolean connected = FALSE;
  g_object_get(impl_->indicator, "connected", &connected, nullptr);
  if (connected || !impl_->bus) return;
  log::info(kTarget, "tray: the item has not registered with the status notifier watcher; registering it");
  g_dbus_connection_call(impl_->bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", impl_->path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
#endif
}

void TrayIndicator::query_host() {
  if (!impl_->bus) return;
  g_dbus_connection_call(
      impl_->bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer self) {
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        bool host = false;
        if (r) {
          GVariant* v = nullptr;
          g_variant_get(r, "(v)", &v);
          if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v);
          if (v) g_variant_unref(v);
          g_variant_unref(r);
        }
        static_cast<TrayIndicator*>(self)->shown_.store(host);
      },
      this);
}

void TrayIndicator::set_menu(GtkWidget* menu, GtkWidget* secondary) {
  g_object_ref_sink(menu);
#ifdef TW_HAVE_APPINDICATOR
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (secondary) app_indicator_set_secondary_activate_target(impl_->indicator, secondary);
#else
  (void)secondary;
#endif
  if (impl_->menu) g_object_unref(impl_->menu);
  impl_->menu = menu;
}

void TrayIndicator::set_icon(shell::TrayIcon icon) {
  impl_->icon = icon;
#ifdef TW_HAVE_APPINDICATOR
  app_indicator_set_status(impl_->indicator,
                           icon == shell::TrayIcon::Attention ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
#endif
}

void TrayIndicator::apply_variant() {
#ifdef TW_HAVE_APPINDICATOR
  // A dark panel takes the light glyph.
  const char* variant = prefers_dark() ? "-dark" : "-light";
  app_indicator_set_icon_full(impl_->indicator, (std::string("tw-tray-plain") + variant).c_str(), "Tarnwick");
  app_indicator_set_attention_icon_full(impl_->indicator, (std::string("tw-tray-attention") + variant).c_str(),
                                        "Tarnwick needs you");
#endif
}

}  // namespace tarnwick::platform
