#pragma once
// The agent binding: every agent session attached over the socket, the terminal whose session
// token it presented, and each terminal's derived agent state (starting, listening, busy,
// disconnected, exited), published as a StateEvent whenever it or the terminal's shown names change.
//
// Lock order: this table's lock first; under it the terminal registry's map lock (bind_token,
// with_session, ids), the change-wait registry's lock (through bound_waits) and, through the
// publishing function, the attention table's lock. None of those call back into the binding.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/agent_state.h"
#include "terminal/registry.h"

namespace tarnwick {

struct StateEvent {
  uint64_t seq = 0;
  uint64_t terminal = 0;
  std::string home;
  std::optional<AgentState> state;  // none: the terminal has no agent state
  std::string full_name;
  std::optional<std::string> self_name;
  // {"seq","terminal","home","state","exitCode","fullName","selfName"}, all seven always written.
  nlohmann::ordered_json to_json() const;
};

class AgentBinding {
 public:
  using BoundWaits = std::function<size_t(uint64_t terminal)>;
  using OnAgentState = std::function<void(const StateEvent&)>;

  AgentBinding(std::shared_ptr<terminal::Terminals> terminals, BoundWaits bound_waits, OnAgentState on_agent_state);

  // Records a new agent session (ids from 1), bound to the running terminal whose token equals
  // `token`, if any. Never fails.
  uint64_t attach(const std::string& cwd, const std::optional<std::string>& token);
  void detach(uint64_t session);
  std::optional<uint64_t> terminal_of(uint64_t session) const;
  // The bound terminal and its home folder; none when unbound or the terminal session is gone.
  std::optional<std::pair<uint64_t, std::string>> reply_home(uint64_t session) const;
  // Stores the name an agent gave itself for a terminal that has bound sessions.
  void note_annotation(uint64_t terminal, const std::string& name);
  void recompute(uint64_t terminal);
  // The current state of every terminal with an agent record, ascending terminal id, each carrying
  // the current seq.
  std::vector<StateEvent> states() const;

 private:
  void recompute_locked(uint64_t terminal);

  std::shared_ptr<terminal::Terminals> terminals_;
  BoundWaits bound_waits_;
  OnAgentState on_agent_state_;

  mutable std::mutex mu_;
  uint64_t next_session_ = 0;
  std::unordered_map<uint64_t, std::optional<uint64_t>> session_terminal_;
  std::unordered_map<uint64_t, std::set<uint64_t>> terminal_sessions_;
  std::unordered_map<uint64_t, std::string> annotations_;
  uint64_t seq_ = 0;
};

// The body of the IPC command `agent_states`: the JSON array of `states()`.
nlohmann::ordered_json agent_states(const AgentBinding& binding);

}  // namespace tarnwick
