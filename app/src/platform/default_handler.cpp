/*
 * Reads and changes which application opens a content type, through GIO. Application ids travel
 * without their .desktop ending: it is cut from what GIO reports and added back before a lookup.
 * set_handler gets its GAppInfo either from an entry freshly written for this program or from an
 * installed one, registers it, then polls default_handler until the change shows. An empty
 * optional means success from set_handler, but no known default from default_handler.
 */
#include "platform/default_handler.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "documents/disk.h"

namespace tarnwick::platform {

namespace {

namespace fs = std::filesystem;

// Owns one GObject reference and drops it on every way out of a scope. Copying is deleted because
// two owners would unref the same reference twice.
template <typename T>
struct GPtr {
  T* p = nullptr;
  explicit GPtr(T* x) : p(x) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() {
    if (p) g_object_unref(p);
  }
};

std::string id_without_suffix(const char* id) {
  std::string s = id ? id : "";
  constexpr std::string_view suffix = ".desktop";
  // The size test comes first because the unsigned subtraction would wrap for a shorter id.
  // "x.desktop" has 9 characters and is cut to 1.
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.resize(s.size() - suffix.size());
  return s;
}

std::string failure(std::string_view type, std::string_view why) { return std::string(type) + ": " + std::string(why); }

}  // namespace

std::optional<std::string> desktop_entry(const fs::path& exe) {
  // One argument in double quotes: ", `, $ and \ escaped with a backslash, % doubled; then the
  // value's own escaping doubles every backslash.
  std::string quoted = "\"";
  for (char c : exe.native()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  // After this second pass a $ in the path has two backslashes before it, and a single backslash
  // in the path has become four.
  for (char c : quoted) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Tarnwick\nExec=" + exec +
         " %F\nMimeType=text/markdown;\nTerminal=false\nNoDisplay=true\n";
}

std::optional<std::string> GioHandlers::default_handler(std::string_view type) {
  // A string_view need not end in a null, which the C call relies on, hence the temporary string.
  GPtr<GAppInfo> info(g_app_info_get_default_for_type(std::string(type).c_str(), FALSE));
  if (!info.p) return std::nullopt;
  const char* id = g_app_info_get_id(info.p);
  if (!id) return std::nullopt;
  return id_without_suffix(id);
}

std::optional<std::string> GioHandlers::set_handler(std::string_view type, std::string_view id) {
  GAppInfo* raw = nullptr;
  if (default_app::same_id(id, default_app::OWN_ID)) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failure(type, ec.message());
    auto entry = desktop_entry(exe);
    if (!entry) return failure(type, "the application's path cannot stand in a desktop entry");
    fs::path file = fs::path(g_get_user_data_dir()) / "applications" / (std::string(default_app::OWN_ID) + ".desktop");
    if (auto st = disk::atomic_replace(file, *entry); !st.ok()) return failure(type, st.error().debug());
    raw = G_APP_INFO(g_desktop_app_info_new_from_filename(file.c_str()));
    if (!raw) return failure(type, "the desktop entry " + file.string() + " was not accepted");
  } else {
    raw = G_APP_INFO(g_desktop_app_info_new((std::string(id) + ".desktop").c_str()));
    if (!raw) return failure(type, "no application " + std::string(id) + ".desktop");
  }
  GPtr<GAppInfo> info(raw);
  GError* err = nullptr;
  if (!g_app_info_set_as_default_for_type(info.p, std::string(type).c_str(), &err)) {
    std::string msg = err && err->message ? err->message : "failed";
    if (err) g_error_free(err);
    return failure(type, msg);
  }
  // GIO picks the changed table up a moment later; the answer that follows should show it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The registration has already succeeded by now, so running out of time still returns success.
  while (std::chrono::steady_clock::now() < until) {
    auto now = default_handler(type);
    if (now && default_app::same_id(*now, id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace tarnwick::platform
