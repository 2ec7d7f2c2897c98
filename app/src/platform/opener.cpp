/*
 * Opens links and shows files through the desktop; both methods return nothing on success and a
 * readable text on failure. reveal tries the session bus first and, when there is no bus or no
 * reply, ends in launch_default with the parent folder, the same helper open_uri uses.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace tarnwick::platform {

namespace {

// Takes ownership of the error: its message is copied before the free, and fallback is used when
// there is none.
std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

std::optional<std::string> launch_default(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return std::nullopt;
  return take_message(error, "no application opens this link");
}

}  // namespace

std::optional<std::string> GioOpener::open_uri(std::string_view uri) {
  return launch_default(std::string(uri).c_str());
}

std::optional<std::string> GioOpener::reveal(const std::filesystem::path& canonical_path) {
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> item(g_filename_to_uri(canonical_path.c_str(), nullptr, &error), g_free);
  if (!item) return take_message(error, "the path cannot be written as a URI");

  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr),
                                                                  g_object_unref);
  if (bus) {
    // The null marks the end of the array for the ^as format.
    const gchar* items[] = {item.get(), nullptr};
    // Waits at most 3000 ms. No error is collected, since every failure, a timeout included, leads
    // to opening the folder instead.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (reply) {
      g_variant_unref(reply);
      return std::nullopt;
    }
  }
  // No file manager service: open the folder that holds the item.
  std::unique_ptr<gchar, decltype(&g_free)> folder(
      g_filename_to_uri(canonical_path.parent_path().c_str(), nullptr, nullptr), g_free);
  if (!folder) return std::string("the folder cannot be written as a URI");
  return launch_default(folder.get());
}

}  // namespace tarnwick::platform
