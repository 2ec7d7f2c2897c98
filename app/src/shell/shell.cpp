/*
 * Builds the data that passes between the page and the application: answer envelopes, base64 text,
 * asset names with their content types, and menu descriptions as JSON. Apart from the flag that
 * copies of a reply share, the functions here work on their own object or arguments. Menus are
 * built as value trees by the static makers, then serialised by menu_json and to_json calling each
 * other down to the entries without children.
 */
#include "shell/shell.h"

#include <sodium.h>

#include <map>

namespace tarnwick::shell {

// Each inner pair begins with a string, which is why the JSON library reads the outer list as an
// object and not as an array of arrays. Both failure kinds share the "error" key: a command's own
// error puts JSON there, a plain message puts a string.
Json Answer::envelope() const {
  switch (kind) {
    case Kind::Value:
      return {{"ok", true}, {"value", value}};
    case Kind::Bytes:
      return {{"ok", true}, {"bytes", base64_encode(data)}};
    case Kind::Error:
      return {{"ok", false}, {"error", value}};
    case Kind::Text:
      return {{"ok", false}, {"error", data}};
  }
  return nullptr;
}

void Reply::send(Answer a) const {
  if (!state_) return;
  // The exchange sets the flag and reads its old value in one atomic step, so of two threads
  // answering together just one sees false. A separate load and store could let both through. The
  // flag is set before delivery, so answered() may be true while deliver is still running.
  if (state_->done.exchange(true)) return;
  if (state_->responder) state_->responder->deliver(std::move(a));
}

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // This length counts the terminating NUL: 3 input bytes give 5, of which 4 are kept after the
  // resize.
  const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

std::optional<std::string> app_asset_for(std::string_view request_path,
                                         const std::function<bool(const std::string&)>& exists) {
  std::string path(request_path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // The order matters, since an exact file must win over the fallback page. "/settings/" tries
  // "settings", "settings.html", "settings/index.html", then "index.html". The content type has to
  // come from the returned name, because the request may have no extension.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")})
    if (exists(candidate)) return candidate;
  return std::nullopt;
}

std::string content_type_for(std::string_view name) {
  // The last dot counts, so "app.min.js" gives "js"; a name without a dot gives an empty
  // extension, which falls through to the binary type.
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html"},     {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"css", "text/css"},       {"svg", "image/svg+xml"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},    {"json", "application/json"}, {"woff2", "font/woff2"},
      {"woff", "font/woff"},     {"ttf", "font/ttf"},        {"wasm", "application/wasm"},
      {"ico", "image/x-icon"},   {"txt", "text/plain"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace tarnwick::shell

namespace tarnwick::shell {

MenuEntry MenuEntry::item(std::string id, std::string label, bool enabled, std::string accelerator) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.label = std::move(label);
  e.enabled = enabled;
  e.accelerator = std::move(accelerator);
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::submenu(std::string id, std::string label, std::vector<MenuEntry> children, bool enabled) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.id = std::move(id);
  e.label = std::move(label);
  e.children = std::move(children);
  e.enabled = enabled;
  return e;
}

MenuEntry MenuEntry::standard(Role role, std::string label, std::string accelerator) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.role = role;
  e.label = std::move(label);
  e.accelerator = std::move(accelerator);
  return e;
}

std::string_view role_name(MenuEntry::Role role) {
  using R = MenuEntry::Role;
  switch (role) {
    case R::None: return "none";
    case R::About: return "about";
    case R::Hide: return "hide";
    case R::Undo: return "undo";
    case R::Redo: return "redo";
    case R::Cut: return "cut";
    case R::Copy: return "copy";
    case R::Paste: return "paste";
    case R::SelectAll: return "selectAll";
    case R::Minimize: return "minimize";
    case R::Zoom: return "zoom";
    case R::FullScreen: return "fullScreen";
  }
  return "none";
}

Json MenuEntry::to_json() const {
  Json j = Json::object();
  switch (kind) {
    case Kind::Separator:
      j["kind"] = "separator";
      // A separator leaves here with "kind" alone; the label and enabled members below are for the
      // other kinds.
      return j;
    case Kind::Item:
      j["kind"] = "item";
      j["id"] = id;
      break;
    case Kind::Submenu:
      j["kind"] = "submenu";
      j["id"] = id;
      break;
    case Kind::Standard:
      j["kind"] = "standard";
      j["role"] = std::string(role_name(role));
      break;
  }
  j["label"] = label;
  j["enabled"] = enabled;
  if (!accelerator.empty()) j["accelerator"] = accelerator;
  // The children are written even when there are none, as an empty array, so a submenu's JSON has
  // this member in every case.
  if (kind == Kind::Submenu) j["children"] = menu_json(children);
  return j;
}

Json menu_json(const std::vector<MenuEntry>& entries) {
  // Starting from an explicit array makes an empty menu serialise as [] and not as null.
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

}  // namespace tarnwick::shell
