#pragma once
// socket: the local socket server through which twick (its one-shot commands and its MCP server)
// drives the running editor, the request-and-answer bridge to the web interface, and the IPC
// commands through which the web interface reports back.
//
// One accept thread, one thread per connection. Requests are read line by line; immediate replies
// are written in request order by the connection thread; deferred answers (the end of an edit
// session, a reveal with a heading, a change wait) are written by other threads on their own
// duplicate of the connection's descriptor, under the connection's one write lock.
//
// Managed states (created once, owned by the state registry until exit): WaitSessions,
// RevealSessions, SnapshotState, FrontendBridge, plus the bridge's hooks into the desktop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app.h"
#include "bridge/attention.h"
#include "bridge/change_wait.h"
#include "bridge/client_stream.h"
#include "shell/shell.h"
#include "twick/protocol.h"
#include "twick/records.h"

namespace tarnwick {

class Dispatcher;
class AgentBinding;
class ChangeWaitRegistry;
namespace terminal {
class Terminals;
}

namespace socket {

// Longest request line read; a longer one is answered PROTO_ERROR and the connection closed.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

struct WaitSession {
  uint64_t request_id = 0;
  sock::ClientStream stream;
  bool hide_after = false;
  bool queued = false;  // its open request is in the pending-open queue, or was taken from it by a page
};
struct WaitSessions {
  std::mutex mu;
  std::map<uint64_t, WaitSession> map;
};

// How long a reveal with a heading waits for the web interface's answer. A window that never shows
// the document (no window, a page that is gone or stuck) must not hold its client for good: past
// the bound the reveal is answered as not found, and the fact is logged.
inline constexpr std::chrono::seconds kRevealBound{10};

// Closes a timer's cancel cell when dropped, which ends the timer's wait early.
class TimerCancel {
 public:
  TimerCancel() = default;
  explicit TimerCancel(std::shared_ptr<CancelCell> cell) : cell_(std::move(cell)) {}
  TimerCancel(TimerCancel&&) noexcept = default;
  TimerCancel& operator=(TimerCancel&& other) noexcept {
    if (this != &other) {
      reset();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  TimerCancel(const TimerCancel&) = delete;
  TimerCancel& operator=(const TimerCancel&) = delete;
  ~TimerCancel() { reset(); }
  void reset() {
    if (cell_) cell_->close();
    cell_.reset();
  }

 private:
  std::shared_ptr<CancelCell> cell_;
};

struct RevealSession {
  uint64_t request_id = 0;
  sock::ClientStream stream;
  // The bound's timer, ended when the entry goes (answered, or dropped with its connection).
  TimerCancel bound;
};
struct RevealSessions {
  std::mutex mu;
  std::map<uint64_t, RevealSession> map;
  // What the bound's timers wait on (tests move it by hand), and the bound.
  std::shared_ptr<WaitClock> clock = std::make_shared<SystemWaitClock>();
  std::chrono::seconds bound = kRevealBound;
};

// Records a reveal with a heading under `reveal_id` and starts the timer of its bound: still
// unanswered when the bound has passed, it is answered as not found (HEADING_NOT_FOUND) and logged.
void add_reveal(App& app, uint64_t reveal_id, uint64_t request_id, sock::ClientStream stream);
// Writes a reveal's deferred answer (ok, or HEADING_NOT_FOUND) to its client and closes the stream.
void answer_reveal(RevealSession& entry, bool found);

// The last workspace state the web interface reported.
struct SnapshotState {
  std::mutex mu;
  twick::StatusData status{false, std::nullopt, {}, std::nullopt};
};

// The pending questions to the web interface, by token, and whether the window's page listens.
//
// A page that is still loading has no listener for "tw:bridge-request" yet: a question asked then
// is held, not sent, until the page reports that it listens (`page_ready`). Held questions go out
// in the order they were asked, and each one's answer time counts from that moment. A question is
// held at most `kReadyBound` from the start of the page's load and from its own arrival; when the
// bound passes first it gets no answer, and when the window goes first it never reaches a page.
// When the shell does not tell of page loads, or once the bound has passed without the page
// reporting, questions go out at once as they always did.
class FrontendBridge {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kReadyBound{15};

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<shell::Json> value;
  };
  // What the bridge sees of the main window when it decides: whether it exists, and its page's
  // latest load (nothing when the shell does not follow loads).
  struct Page {
    bool window = false;
    std::optional<shell::PageLoad> load;
  };
  // Sends one "tw:bridge-request" event to the page.
  using Emit = std::function<void(const shell::Json& event)>;

  enum class Outcome {
    Answered,  // `answer` holds the page's answer
    NoAnswer,  // sent and not answered in time, or held until the bound passed (never sent)
    NoWindow,  // the window was gone before the question could be sent: it never reached a page
  };
  struct Reply {
    Outcome outcome = Outcome::NoAnswer;
    std::optional<shell::Json> answer;
  };

  // `now` is the clock of the hold's bound (tests move it by hand); answer times are real time.
  explicit FrontendBridge(std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Asks the page: builds {token, kind, payload, deadline} and sends it through `emit` at once or,
  // while the page loads, when it reports ready; then waits at most `timeout` for the answer.
  // `page` is looked at again while the question is held.
  Reply ask(std::string_view kind, const shell::Json& payload, std::chrono::seconds timeout, const Emit& emit,
            const std::function<Page()>& page);

  // The page whose load is `load` (nothing: the shell does not follow loads) has installed its
  // listener: every held question is sent now, in the order asked.
  void page_ready(std::optional<shell::PageLoad> load);
  // Makes held questions look at the page and the clock again now rather than at their next turn.
  void recheck();
  // Questions held for the page.
  size_t held() const;

  // Registers a new question; tokens start at 1.
  std::pair<uint64_t, std::shared_ptr<Slot>> open();
  // Removes the question (the waiter is done with it).
  void close(uint64_t token);
  // Hands an answer to the question's waiter; false when no question has that token.
  bool answer(uint64_t token, shell::Json data);
  size_t pending() const;

 private:
  struct Held;
  // Sends every held question in token order (mu_ held).
  void release_locked();
  bool page_listens_locked(const Page& page) const;

  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> pending_;
  std::map<uint64_t, std::shared_ptr<Held>> held_;
  // The load whose page reported ready: 0 for a page whose loads the shell does not follow.
  std::optional<uint64_t> ready_load_;
  std::function<Clock::time_point()> now_;
  std::atomic<uint64_t> next_token_{1};
};

// Desktop services the bridge needs that live elsewhere: hiding the application after an edit
// session the user came to from another window, and the tray refresh after attention changes.
// Unset members do nothing.
struct BridgeHooks {
  std::function<void(App&)> hide_app;
  std::function<void(App&)> tray_refresh_soon;
};

// Registers WaitSessions, RevealSessions, SnapshotState, FrontendBridge, Attention and BridgeHooks
// (each empty) with the state registry; states already there are kept.
void register_states(App& app);

// Builds the change-wait registry with setup's four callbacks (release a watch reference, announce
// waiters per path and listeners per workspace, recompute a terminal's agent state), manages it and
// points the file watcher's wake-up at it.
std::shared_ptr<ChangeWaitRegistry> install_change_waits(App& app);
// Builds the agent binding over `terminals` with the registry's bound-wait count and the publishing
// function (broadcast "tw:agent-state", note the attention table, refresh the tray), and manages it.
std::shared_ptr<AgentBinding> install_agent_binding(App& app, std::shared_ptr<terminal::Terminals> terminals);

// Applies a note to the attention table and publishes the change ("tw:session-attention", then the
// tray refresh). Callable from any thread.
void note_attention(App& app, const attention::AttentionNote& note);

// Called once by setup: serves at the socket path unless HOME is unset.
void start(App& app);
// Reopen and second launch: binds again when no accept loop runs (silent when HOME is unset).
void ensure_serving(App& app);
// Binds `path` and starts the accept thread unless one runs; true when this call bound a socket.
bool ensure_serving_with(const std::string& path, App& app);
// True while an accept loop runs.
bool serving();

// Reply builders.
twick::ServerMsg error_reply(uint64_t id, std::string code, std::string detail);
twick::ServerMsg cmd_error_reply(uint64_t id, const CmdError& error);
twick::ServerMsg post_message_reply(uint64_t id, bool delivered);
twick::ServerMsg degraded_context_reply(App& app, uint64_t id);

// Asks the web interface of the main window (event "tw:bridge-request" {token, kind, payload,
// deadline}) through the FrontendBridge and waits at most `timeout` for the answer given through
// `bridge_response`, the time counting from when the event goes out (after the page is ready).
FrontendBridge::Reply bridge_request(App& app, std::string_view kind, const shell::Json& payload,
                                     std::chrono::seconds timeout);

// What one connection announced and owns; handled by its own thread only.
struct Connection {
  int fd = -1;                              // the accepted connection (owned by the thread)
  std::shared_ptr<sock::WriteLock> lock;    // shared by every writer of this connection
  std::optional<uint64_t> session;
  std::vector<uint64_t> wait_ids;
  std::vector<uint64_t> reveal_ids;
  std::vector<uint64_t> change_wait_ids;
};

// Answers one request read on `conn`; nothing when the answer comes later (or never).
std::optional<twick::ServerMsg> handle_request(const twick::Request& request, App& app, Connection& conn);

// The body of each connection thread: reads, answers and finally releases what it announced.
void handle_conn(App& app, int fd);

// IPC command bodies (main thread).
void bridge_response(FrontendBridge& bridge, uint64_t token, shell::Json data);
// The main window's page listens to bridge requests now.
void bridge_ready(App& app, FrontendBridge& bridge);
unsigned sidebar_send(App& app, uint64_t terminal, std::vector<twick::SidebarMessage> messages);
void reveal_complete(App& app, uint64_t reveal_id, bool found);
void session_complete(App& app, uint64_t wait_id, std::string_view outcome);
// The main window's page is gone (main thread): every edit session it had taken from the
// pending-open queue ends as "discarded", since its text may not have been saved. Sessions whose
// open requests still wait in the queue stay for the next page.
void end_page_sessions(App& app);
void report_workspace_state(SnapshotState& state, std::optional<std::string> folder, std::vector<std::string> tabs,
                            std::optional<std::string> active);

// Binds bridge_response, bridge_ready, sidebar_send, reveal_complete, session_complete,
// report_workspace_state, agent_states, session_attention and session_attention_seen.
void register_commands(Dispatcher& d, App& app);

}  // namespace socket
}  // namespace tarnwick
