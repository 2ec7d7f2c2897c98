#include "shell/shell.h"

#include <sodium.h>

#include <map>

namespace tarnwick::shell {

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
  if (state_->done.exchange(true)) return;
  if (state_->responder) state_->responder->deliver(std::move(a));
}

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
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
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")})
    if (exists(candidate)) return candidate;
  return std::nullopt;
}

std::string content_type_for(std::string_view name) {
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
