#pragma once
// Terminals: the one table of terminal sessions, shared by the agent binding, the quit protocol
// and the tray. It numbers and names the sessions, lists them (for the web interface, the tray and
// the quit confirmation), ties an agent's MCP session to its terminal by the session token, records
// how each process ended and ends sessions by hanging up their process group (killing it when it
// does not go).
//
// Locks: the map lock guards the map and every session in it. It is never held while an Output's
// lock is taken, while the exit hook runs, or while the agent binding, the attention table or the
// tray is called; the agent binding takes its own lock first and this one second. Each session's
// process has a lock of its own (`Proc::mu`) under which the exit waiter reaps it and every signal
// to its group is sent, so a group is signalled only while its leader is unreaped and its id cannot
// have been reused. The map lock may be held when a process lock is taken, never the other way.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/agent_state.h"
#include "twick/utf8.h"

namespace tarnwick::terminal {

class Output;
class InputWriter;

enum class Kind { Agent, Shell };
inline const char* kind_name(Kind k) { return k == Kind::Agent ? "agent" : "shell"; }

enum class Reason { UserClose, RemoveHome, Quit };
const char* reason_log_name(Reason r);                          // "UserClose", "RemoveHome", "Quit"
std::optional<Reason> reason_from(std::string_view json_name);  // "userClose", "removeHome", "quit"

// Sends `sig` to the process group `pgid`: 0 or -1 with errno, as killpg. Tests put their own in.
using KillGroup = std::function<int(pid_t pgid, int sig)>;

// A session's child process: its id (also its process group id), whether it has ended, whether it
// has been reaped, and the lock that makes reaping and signalling exclusive.
struct Proc {
  pid_t pid = 0;
  std::atomic<bool> exited{false};
  std::mutex mu;
  bool reaped = false;  // under mu
  // Sends `sig` to the group while the leader is unreaped. 0 when sent; else the errno (ESRCH when
  // the leader is already reaped).
  int signal_group(const KillGroup& kill, int sig);
};

// The controlling side of a session's pseudo-terminal: resizing and the foreground group.
struct Master {
  int fd = -1;
  explicit Master(int f) : fd(f) {}
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
};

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

  std::shared_ptr<Output> output;
  std::shared_ptr<Proc> proc;             // null for a record without a process
  std::shared_ptr<Master> master;         // dropped when the process ends or the session is ended
  std::shared_ptr<InputWriter> writer;    // likewise
  // Ended by `end_session` while its process still ran: hidden from every listing, lookup and name
  // until the exit waiter has reaped it (and then removed).
  bool ending = false;
  // Its process group outlived its end (a member the hang-up and kill could not reach): listed
  // again as alive and busy, so that a quit still asks.
  bool lingering = false;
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

// What the web interface sees of a session.
struct SessionMeta {
  uint64_t id = 0;
  std::string home, profile;
  Kind kind = Kind::Shell;
  std::string name, full_name;
  bool alive = true;
  std::optional<int32_t> exit_code;
  // {"id","home","profile","kind","name","fullName","alive","exitCode"}
  template <typename J>
  J to_json() const {
    J j = J::object();
    j["id"] = id;
    j["home"] = home;
    j["profile"] = profile;
    j["kind"] = kind_name(kind);
    j["name"] = name;
    j["fullName"] = full_name;
    j["alive"] = alive;
    j["exitCode"] = exit_code ? J(*exit_code) : J(nullptr);
    return j;
  }
};
SessionMeta meta_of(const Session& s);

extern const std::array<std::string_view, 32> NAME_WORDS;

class Terminals : public std::enable_shared_from_this<Terminals> {
 public:
  using ExitHook = std::function<void(uint64_t id, int32_t code)>;
  using Pick = std::function<std::size_t(std::size_t n)>;

  Terminals() = default;
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  void set_exit_hook(ExitHook hook) { exit_hook_ = std::move(hook); }
  void set_pick(Pick pick) { pick_ = std::move(pick); }
  void set_kill(KillGroup kill) { kill_ = std::move(kill); }
  // How long a hung-up group has before it is killed (800 ms).
  void set_grace(std::chrono::milliseconds grace) { grace_ = grace; }
  // Runs in a watchdog once its deadline has passed and it has found the process still running,
  // just before it sends the kill: tests let the process end and be reaped there.
  void set_before_kill(std::function<void(uint64_t id)> hook) { before_kill_ = std::move(hook); }

  // Puts a new session into the map under the next id (ids start at 1 and are never reused) and
  // returns that id. The fields other than id are taken from `s`.
  uint64_t insert(Session s);
  // Names the session (requested name, else a free word) under the map lock, inserts it and answers
  // its meta. `shell` is the login shell path (the suffix of a shell session's full name).
  SessionMeta start(Session s, const std::optional<std::string>& requested, std::string_view agent_display_name,
                    std::string_view shell);
  // Starts the exit waiter of a started session.
  void watch_exit(uint64_t id, std::shared_ptr<Proc> proc);

  // Records that the session's process ended: sets its exit code and drops its token. False when
  // no session has that id.
  bool record_exit(uint64_t id, int32_t code);
  // Removes the session from the map; false when there was none.
  bool remove(uint64_t id);

  // Runs `op` on the session with that id under the map lock and returns its result; nothing when
  // no session has that id (an ending one counts as gone). `op` must not call back into the registry.
  template <typename F>
  auto with_session(uint64_t id, F&& op) -> std::optional<decltype(op(std::declval<Session&>()))> {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.ending) return std::nullopt;
    return op(it->second);
  }

  // The first running session (ascending id) whose token equals `token` byte for byte: marks it
  // bound and returns its id; nothing when none matches.
  std::optional<uint64_t> bind_token(std::string_view token);
  // All session ids in ascending order, exited ones included.
  std::vector<uint64_t> ids() const;
  // The full names and the ids of the busy sessions, ascending id.
  std::vector<std::string> running_labels() const;
  std::vector<uint64_t> running_ids() const;
  // One tray row per session in ascending id order, taken under the map lock.
  std::vector<TraySession> tray_rows() const;
  // The meta of every session, ascending id.
  std::vector<SessionMeta> list() const;

  // Ends the session (hang-up to its group, kill after the grace): the handle of its watchdog, or
  // nothing when there was no such session or no process left to signal.
  std::optional<std::thread> end_session(uint64_t id, Reason reason);
  // Sets quitting, ends every session and waits for their watchdogs.
  void end_all_for_quit();
  bool quitting() const { return quitting_.load(); }

 private:
  bool busy_locked(const Session& s) const;
  std::thread watchdog(std::shared_ptr<Proc> proc, uint64_t id);
  void exit_waiter(uint64_t id, std::shared_ptr<Proc> proc);

  mutable std::mutex mu_;
  std::map<uint64_t, Session> sessions_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> quitting_{false};
  ExitHook exit_hook_;
  Pick pick_;
  KillGroup kill_;
  std::chrono::milliseconds grace_{800};
  std::function<void(uint64_t id)> before_kill_;
};

// Naming.
std::size_t random_index(std::size_t n);
std::string session_name(const std::optional<std::string>& requested, const std::vector<std::string>& used,
                         const Terminals::Pick& pick);
// "{name} · {suffix}": the agent's display name, else the last component of the shell path; the
// name alone when that suffix is empty.
std::string session_full_name(std::string_view name, std::optional<std::string_view> agent_display_name,
                              std::string_view shell);

// "{name} · {annotation trimmed}", or nothing when the annotation is absent or blank (Unicode
// white space).
std::optional<std::string> annotated_full_name(std::string_view name, const std::optional<std::string>& annotation);

// `text` without Unicode white space at either end.
inline std::string trim_unicode_space(std::string_view text) { return std::string(twick::utf8::trim_white_space(text)); }

// Whether any process other than `pid` itself belongs to the process group `pid`.
bool group_has_others(pid_t pid);

}  // namespace tarnwick::terminal
