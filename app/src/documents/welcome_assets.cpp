// The welcome note's files, read from the resource bundle compiled from app/assets/welcome. Each
// is looked up once and kept for the life of the process.
#include "documents/welcome_assets.h"

#include <gio/gio.h>

#include <cstdlib>

extern "C" GResource* tw_welcome_get_resource(void);

namespace tarnwick::welcome {
namespace {

std::string_view lookup(const char* name) {
  GError* error = nullptr;
  GBytes* bytes = g_resource_lookup_data(tw_welcome_get_resource(), name, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  // The bundle is built from the same folder as the program; a missing file is a broken build.
  if (bytes == nullptr) std::abort();
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  return {static_cast<const char*>(data), size};  // the bytes are never released
}

}  // namespace

std::string_view text() {
  static const std::string_view v = lookup("/welcome/Welcome.md");
  return v;
}

std::string_view command_palette_png() {
  static const std::string_view v = lookup("/welcome/command-palette.png");
  return v;
}

std::string_view window_png() {
  static const std::string_view v = lookup("/welcome/window.png");
  return v;
}

}  // namespace tarnwick::welcome
