/*
 * Hands one path to GIO's trash call and returns nothing on success, otherwise the error's
 * message, copied before the error is freed, or a fixed text.
 */
#include "platform/trash.h"

#include <gio/gio.h>

#include <memory>

namespace tarnwick::platform {

std::optional<std::string> GioTrash::move_to_trash(const std::filesystem::path& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "the item could not be moved to the Trash";
  if (error) g_error_free(error);
  return text;
}

}  // namespace tarnwick::platform
