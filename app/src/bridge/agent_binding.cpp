/*
 * Tracks which agent sessions are attached to which terminal and derives each terminal's agent
 * state from that. Attaching, detaching and outside calls to recompute all end in
 * recompute_locked, which compares the new state and names with the record kept in the terminal
 * session and publishes an event only on a difference. One mutex covers the tables, the sequence
 * number and the publishing call, so events leave in the order of their numbers.
 */
#include "bridge/agent_binding.h"

#include "base/log.h"

namespace tarnwick {

namespace {
constexpr const char* kTarget = "tarnwick_lib::agent_binding";
}

nlohmann::ordered_json StateEvent::to_json() const {
  nlohmann::ordered_json j;
  j["seq"] = seq;
  j["terminal"] = terminal;
  j["home"] = home;
  j["state"] = state ? nlohmann::ordered_json(state->name()) : nlohmann::ordered_json(nullptr);
  // An exit code of 0 is written as 0; null is kept for terminals that have not exited.
  j["exitCode"] = (state && state->kind == AgentState::Kind::Exited) ? nlohmann::ordered_json(state->exit_code)
                                                                       : nlohmann::ordered_json(nullptr);
  j["fullName"] = full_name;
  j["selfName"] = self_name ? nlohmann::ordered_json(*self_name) : nlohmann::ordered_json(nullptr);
  return j;
}

AgentBinding::AgentBinding(std::shared_ptr<terminal::Terminals> terminals, BoundWaits bound_waits,
                           OnAgentState on_agent_state)
    : terminals_(std::move(terminals)), bound_waits_(std::move(bound_waits)), on_agent_state_(std::move(on_agent_state)) {}

uint64_t AgentBinding::attach(const std::string& cwd, const std::optional<std::string>& token) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_session_;
  std::optional<uint64_t> terminal;
  // A missing or unmatched token still yields a session, recorded with no terminal.
  if (token) terminal = terminals_->bind_token(*token);
  log::info(kTarget, "agent session {} attached from {}; bound to terminal {}", id, cwd,
            terminal ? "Some(" + std::to_string(*terminal) + ")" : std::string("None"));
  session_terminal_[id] = terminal;
  if (terminal) {
    terminal_sessions_[*terminal].insert(id);
    recompute_locked(*terminal);
  }
  return id;
}

// An unknown or already detached session is ignored, so a second call does no harm.
void AgentBinding::detach(uint64_t session) {
  std::lock_guard lock(mu_);
  auto it = session_terminal_.find(session);
  if (it == session_terminal_.end()) return;
  std::optional<uint64_t> terminal = it->second;
  session_terminal_.erase(it);
  if (!terminal) return;
  if (auto ts = terminal_sessions_.find(*terminal); ts != terminal_sessions_.end()) {
    ts->second.erase(session);
    if (ts->second.empty()) {
      terminal_sessions_.erase(ts);
      // The name an agent gave itself lasts until the terminal's last session leaves; the
      // recompute below then falls back to the terminal's own name.
      annotations_.erase(*terminal);
    }
  }
  recompute_locked(*terminal);
}

// None stands both for an unknown session and for one that is bound to no terminal.
std::optional<uint64_t> AgentBinding::terminal_of(uint64_t session) const {
  std::lock_guard lock(mu_);
  auto it = session_terminal_.find(session);
  if (it == session_terminal_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<uint64_t, std::string>> AgentBinding::reply_home(uint64_t session) const {
  // terminal_of takes and releases the mutex itself; it is not recursive, so holding it here would
  // deadlock.
  auto terminal = terminal_of(session);
  if (!terminal) return std::nullopt;
  auto home = terminals_->with_session(*terminal, [](terminal::Session& s) { return s.home; });
  if (!home) return std::nullopt;
  return std::make_pair(*terminal, *home);
}

void AgentBinding::note_annotation(uint64_t terminal, const std::string& name) {
  std::lock_guard lock(mu_);
  // Names for terminals without sessions are dropped, because only detach clears them. Nothing is
  // published here: a new name shows at the next recompute.
  if (terminal_sessions_.count(terminal)) annotations_[terminal] = name;
}

void AgentBinding::recompute(uint64_t terminal) {
  std::lock_guard lock(mu_);
  recompute_locked(terminal);
}

// The caller holds the mutex. The counts and the annotation are gathered before with_session, so
// its callback needs no other table.
void AgentBinding::recompute_locked(uint64_t terminal) {
  size_t sessions = 0;
  if (auto it = terminal_sessions_.find(terminal); it != terminal_sessions_.end()) sessions = it->second.size();
  size_t waits = bound_waits_ ? bound_waits_(terminal) : 0;
  std::optional<std::string> annotation;
  if (auto it = annotations_.find(terminal); it != annotations_.end()) annotation = it->second;

  struct Change {
    std::string home;
    std::optional<AgentState> state;
    std::string full_name;
    std::optional<std::string> self_name;
  };
  // An agent terminal always has a state: its exit comes first, then the lack of sessions, then
  // whether a wait is open. With one session it is busy at 0 waits and listening at 1. A shell
  // terminal has a state only while it runs with a session attached.
  auto change = terminals_->with_session(terminal, [&](terminal::Session& s) -> std::optional<Change> {
    std::optional<AgentState> state;
    if (s.kind == terminal::Kind::Agent) {
      if (s.exit_code) state = AgentState::exited(*s.exit_code);
      else if (sessions == 0) state = s.bound ? AgentState::disconnected() : AgentState::starting();
      else state = waits > 0 ? AgentState::listening() : AgentState::busy();
    } else if (!s.exit_code && sessions > 0) {
      state = waits > 0 ? AgentState::listening() : AgentState::busy();
    }

    std::string full_name = s.full_name;
    std::optional<std::string> self_name;
    // Only shell terminals take the agent's own name, and one that is blank after trimming counts
    // as none.
    if (s.kind == terminal::Kind::Shell && annotation) {
      std::string trimmed = terminal::trim_unicode_space(*annotation);
      if (!trimmed.empty()) {
        full_name = *terminal::annotated_full_name(s.name, trimmed);
        self_name = trimmed;
      }
    }

    // Losing the state is published once, with an empty state; after the record is cleared,
    // further calls stay silent.
    if (!state) {
      if (!s.binding) return std::nullopt;
      s.binding.reset();
      return Change{s.home, std::nullopt, full_name, self_name};
    }
    if (s.binding && s.binding->state == *state && s.binding->full_name == full_name &&
        s.binding->self_name == self_name)
      return std::nullopt;
    s.binding = AgentRecord{*state, full_name, self_name};
    return Change{s.home, state, full_name, self_name};
  });
  // The outer optional is empty when the terminal session is gone, the inner one when nothing
  // changed; neither uses up a sequence number.
  if (!change || !*change) return;
  auto& c = **change;
  StateEvent ev{++seq_, terminal, std::move(c.home), c.state, std::move(c.full_name), std::move(c.self_name)};
  // Runs with the mutex still held, so the receiver must not call back into this object.
  if (on_agent_state_) on_agent_state_(ev);
}

std::vector<StateEvent> AgentBinding::states() const {
  // Holding the mutex keeps publications out while the list is built, so it matches the current
  // seq and any later event has a higher one.
  std::lock_guard lock(mu_);
  std::vector<StateEvent> out;
  for (uint64_t id : terminals_->ids()) {
    auto ev = terminals_->with_session(id, [&](terminal::Session& s) -> std::optional<StateEvent> {
      if (!s.binding) return std::nullopt;
      return StateEvent{seq_, id, s.home, s.binding->state, s.binding->full_name, s.binding->self_name};
    });
    // A terminal may have closed since ids() was read; it is then left out.
    if (ev && *ev) out.push_back(std::move(**ev));
  }
  return out;
}

nlohmann::ordered_json agent_states(const AgentBinding& binding) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& ev : binding.states()) arr.push_back(ev.to_json());
  return arr;
}

}  // namespace tarnwick
