#include "terminal/registry.h"

#include "twick/utf8.h"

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

std::vector<TraySession> Terminals::tray_rows() const {
  std::lock_guard lock(mu_);
  std::vector<TraySession> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) {
    TraySession row;
    row.home = s.home;
    row.label = s.binding ? s.binding->full_name : s.full_name;
    row.id = id;
    if (s.binding) row.status = std::string(s.binding->state.name());
    row.exited = s.exit_code.has_value();
    out.push_back(std::move(row));
  }
  return out;
}

std::string trim_unicode_space(std::string_view text) { return std::string(twick::utf8::trim_white_space(text)); }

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
