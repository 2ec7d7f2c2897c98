#include "terminal/registry.h"

#include <cstring>

namespace tarnwick::terminal {

uint64_t Terminals::insert(Session s) {
  std::lock_guard lock(mu_);
  s.id = next_id_.fetch_add(1);
  uint64_t id = s.id;
  sessions_.emplace(id, std::move(s));
  return id;
}

bool Terminals::record_exit(uint64_t id, int32_t code) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second.exit_code = code;
  it->second.token.reset();
  return true;
}

bool Terminals::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(id) > 0;
}

std::optional<uint64_t> Terminals::bind_token(std::string_view token) {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) {
    if (!s.exit_code && s.token && *s.token == token) {
      s.bound = true;
      return id;
    }
  }
  return std::nullopt;
}

std::vector<uint64_t> Terminals::ids() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

namespace {

// Decodes one UTF-8 code point at `i` (advancing `len`); invalid bytes decode as themselves with
// length 1, which never matches a white-space code point.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (b < 0x80) { len = 1; return b; }
  if ((b & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) { len = 2; return ((b & 0x1F) << 6) | c1; }
  } else if ((b & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) { len = 3; return ((b & 0x0F) << 12) | (c1 << 6) | c2; }
  } else if ((b & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) { len = 4; return ((b & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3; }
  }
  len = 1;
  return 0xFFFFFFFF;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 1;
    char32_t c = decode_at(text, start, len);
    if (!is_unicode_space(c)) break;
    start += len;
  }
  // Walk forward remembering the end of the last non-space code point.
  size_t end = start;
  size_t i = start;
  while (i < text.size()) {
    size_t len = 1;
    char32_t c = decode_at(text, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> annotated_full_name(std::string_view name, const std::optional<std::string>& annotation) {
  if (!annotation) return std::nullopt;
  std::string trimmed = trim_unicode_space(*annotation);
  if (trimmed.empty()) return std::nullopt;
  std::string out(name);
  out += " \xC2\xB7 ";
  out += trimmed;
  return out;
}

}  // namespace tarnwick::terminal
