/*
 * Decides which terminals are lit as needing the user's attention and hands out versioned lists of
 * them. A note goes through Attention, which locks, lets Table update its maps and, if a visible
 * row changed, raises the version and copies the rows. The free function note then publishes that
 * copy after the lock is released.
 */
#include "bridge/attention.h"

#include <algorithm>

namespace tarnwick::attention {

const char* need_name(Need n) {
  switch (n) {
    case Need::Replied: return "replied";
    case Need::Done: return "done";
    case Need::Exited: return "exited";
  }
  return "replied";
}

nlohmann::ordered_json Lit::to_json() const {
  nlohmann::ordered_json j;
  j["terminal"] = terminal;
  j["home"] = home;
  j["fullName"] = full_name;
  j["need"] = need_name(need);
  j["seq"] = seq;
  return j;
}

nlohmann::ordered_json Snapshot::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : rows) arr.push_back(r.to_json());
  j["rows"] = std::move(arr);
  return j;
}

std::vector<Lit> Table::rows() const {
  std::vector<Lit> out;
  out.reserve(lit_.size());
  for (const auto& [t, row] : lit_) out.push_back(row);
  // Newest first; light gives each row a fresh seq, so no two rows tie.
  std::sort(out.begin(), out.end(), [](const Lit& a, const Lit& b) { return a.seq > b.seq; });
  return out;
}

// Replaces a row the terminal already has, so a newer need takes over and moves it to the top.
void Table::light(uint64_t terminal, const std::string& home, Need need) {
  ++seq_;
  auto fn = full_name_.find(terminal);
  lit_[terminal] = Lit{terminal, home, fn == full_name_.end() ? std::string() : fn->second, need, seq_};
}

bool Table::apply(const AttentionNote& note) {
  if (auto* s = std::get_if<StateNote>(&note)) {
    std::optional<std::string> prev;
    if (auto it = last_state_.find(s->terminal); it != last_state_.end()) prev = it->second;
    last_state_[s->terminal] = s->state;
    // Stored before light is called, since light takes the row's name from this map.
    full_name_[s->terminal] = s->full_name;
    if (prev == "busy" && s->state == "listening") {
      light(s->terminal, s->home, Need::Done);
      return true;
    }
    // A repeated exited note lights nothing, so a row the user has seen does not return. A
    // terminal whose first note is exited does light.
    if (s->state == "exited" && prev != "exited") {
      light(s->terminal, s->home, Need::Exited);
      return true;
    }
    // A rename alone keeps the row's need and seq, and so its place.
    if (auto it = lit_.find(s->terminal); it != lit_.end() && it->second.full_name != s->full_name) {
      it->second.full_name = s->full_name;
      return true;
    }
    return false;
  }
  if (auto* m = std::get_if<MessageNote>(&note)) {
    light(m->terminal, m->home, Need::Replied);
    return true;
  }
  if (auto* seen = std::get_if<SeenNote>(&note)) {
    // The last state stays known, so the next note is still compared with it.
    return lit_.erase(seen->terminal) > 0;
  }
  const auto& closed = std::get<ClosedNote>(note);
  last_state_.erase(closed.terminal);
  full_name_.erase(closed.terminal);
  return lit_.erase(closed.terminal) > 0;
}

std::optional<Snapshot> Attention::apply(const AttentionNote& note) {
  std::lock_guard lock(mu_);
  if (!table_.apply(note)) return std::nullopt;
  ++version_;
  // Rows and version are read under one lock and belong together. Two threads may publish in
  // either order; the higher version is the newer list.
  return Snapshot{version_, table_.rows()};
}

Snapshot Attention::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{version_, table_.rows()};
}

std::vector<Lit> Attention::rows() const {
  std::lock_guard lock(mu_);
  return table_.rows();
}

void note(Attention& attention, const Publish& publish, const AttentionNote& n) {
  auto snap = attention.apply(n);
  if (!snap) return;
  if (publish.emit) publish.emit(snap->to_json());
  if (publish.tray_refresh_soon) publish.tray_refresh_soon();
}

}  // namespace tarnwick::attention
