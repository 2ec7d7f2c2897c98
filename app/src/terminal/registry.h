#pragma once
// Terminals: the one table of terminal sessions, shared by the agent binding, the quit protocol
// and the tray. This holds the registry's records and the operations the agent binding relies on
// (binding by session token, per-session access under the map lock, listing ids); starting and
// ending pseudo-terminal processes is added on top of it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/agent_state.h"

namespace tarnwick::terminal {

enum class Kind { Agent, Shell };

inline const char* kind_name(Kind k) { return k == Kind::Agent ? "agent" : "shell"; }

struct Session {
  uint64_t id = 0;
  std::string home;     // the folder the session was opened in, as passed
  std::string profile;  // "shell" or an agent profile id
  std::string name;       // short name
  std::string full_name;  // name with its suffix
  std::optional<std::string> token;  // present until the process ends
  std::optional<AgentRecord> binding;  // written only by the agent binding
  std::optional<int32_t> exit_code;    // set once, when the process has ended
  Kind kind = Kind::Shell;
  bool bound = false;  // an agent session was tied to this terminal; never cleared
};

// One row of the tray's terminal list.
struct TraySession {
  std::string home;                   // the folder the session was opened in
  std::string label;                  // the agent record's display name, else the full name
  uint64_t id = 0;
  std::optional<std::string> status;  // the bound agent's state name, none without a record
  bool exited = false;                // the session's process has ended
  bool operator==(const TraySession&) const = default;
};

class Terminals {
 public:
  Terminals() = default;
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // Puts a new session into the map under the next id (ids start at 1 and are never reused) and
  // returns that id. The fields other than id are taken from `s`.
  uint64_t insert(Session s);

  // Records that the session's process ended: sets its exit code and drops its token. False when
  // no session has that id.
  bool record_exit(uint64_t id, int32_t code);

  // Removes the session from the map; false when there was none.
  bool remove(uint64_t id);

  // Runs `op` on the session with that id under the map lock and returns its result; nothing when
  // no session has that id. `op` must not call back into the registry.
  template <typename F>
  auto with_session(uint64_t id, F&& op) -> std::optional<decltype(op(std::declval<Session&>()))> {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return op(it->second);
  }

  // The first running session (ascending id) whose token equals `token` byte for byte: marks it
  // bound and returns its id; nothing when none matches.
  std::optional<uint64_t> bind_token(std::string_view token);

  // All session ids in ascending order, ended ones included.
  std::vector<uint64_t> ids() const;

  // One tray row per session in ascending id order, taken under the map lock.
  std::vector<TraySession> tray_rows() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, Session> sessions_;
  std::atomic<uint64_t> next_id_{1};
};

// "{name} · {annotation trimmed}", or nothing when the annotation is absent or blank (Unicode
// white space).
std::optional<std::string> annotated_full_name(std::string_view name, const std::optional<std::string>& annotation);

// `text` without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);

}  // namespace tarnwick::terminal
