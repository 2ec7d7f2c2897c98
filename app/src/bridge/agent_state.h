#pragma once
// A terminal's agent state as the agent binding derives it, and the record of the last published
// state that the binding keeps inside each terminal session.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

struct AgentState {
  enum class Kind { Starting, Listening, Busy, Disconnected, Exited };
  Kind kind = Kind::Starting;
  int32_t exit_code = 0;  // meaningful only for Exited

  static AgentState starting() { return {Kind::Starting, 0}; }
  static AgentState listening() { return {Kind::Listening, 0}; }
  static AgentState busy() { return {Kind::Busy, 0}; }
  static AgentState disconnected() { return {Kind::Disconnected, 0}; }
  static AgentState exited(int32_t code) { return {Kind::Exited, code}; }

  // "starting", "listening", "busy", "disconnected" or "exited".
  const char* name() const {
    switch (kind) {
      case Kind::Starting: return "starting";
      case Kind::Listening: return "listening";
      case Kind::Busy: return "busy";
      case Kind::Disconnected: return "disconnected";
      case Kind::Exited: return "exited";
    }
    return "starting";
  }
  // Same state; for Exited the same code as well.
  bool operator==(const AgentState& o) const {
    return kind == o.kind && (kind != Kind::Exited || exit_code == o.exit_code);
  }
};

// The last published agent state of one terminal, kept inside its terminal session.
struct AgentRecord {
  AgentState state;
  std::string full_name;
  std::optional<std::string> self_name;
};

}  // namespace tarnwick
