// What each socket command does: the checks every request passes, the eleven commands, and the
// section requests that go to the web interface's live buffer first and to the disk otherwise.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <variant>

#include "bridge/agent_binding.h"
#include "bridge/change_wait.h"
#include "documents/disk.h"
#include "core/launch.h"
#include "base/log.h"
#include "documents/section.h"
#include "bridge/socket.h"
#include "twick/opens_as.h"
#include "workspace/watch.h"

namespace tarnwick::socket {

namespace {

// Turns one request into one reply, or into a promise to reply later. handle_request checks the
// protocol version and the session rule, then dispatches on the command's type to a handler that
// returns a message at once or nullopt when the answer comes later. Later answers travel over a
// duplicate of the connection's stream, stored under a wait or reveal id before any main-thread
// work is posted. Opening and revealing only queue an item for the main thread. end_page_sessions
// closes the edit sessions whose page has gone.
constexpr const char* kTarget = "tarnwick_lib::socket";

// Both counters are atomic, so each fetch_add yields a different id even when connections are
// served on several threads. Ids start at 1 and are separate from the request ids that clients
// choose.
std::atomic<uint64_t> NEXT_WAIT_ID{1};
std::atomic<uint64_t> NEXT_REVEAL_ID{1};

namespace fs = std::filesystem;

// The defaults describe a path that can't be examined, so callers can test the flags without a
// separate error case.
struct PathInfo {
  bool exists = false;  // metadata readable, links followed
  bool dir = false;
  bool regular = false;
};
// Any stat failure counts as missing, including a dangling link or a folder that may not be
// searched. A link to a folder reports dir, because stat follows links.
PathInfo probe(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

// The client always sends absolute paths; a relative one would resolve against the application's
// own working folder, and a NUL byte would cut the path short at the system call.
std::optional<twick::ServerMsg> refuse_path(uint64_t id, const std::string& path) {
  if (path.find('\0') != std::string::npos) return error_reply(id, "INVALID_ARGS", "path contains a NUL byte");
  if (path.empty() || path[0] != '/') return error_reply(id, "INVALID_ARGS", "path must be absolute: " + path);
  return std::nullopt;
}

// Uses the same canonical form that handle_section sends to the page, so opening and section
// requests name a document alike.
std::string wire(const std::string& path) { return wire_path(canonical_key(fs::path(path))); }

// The tasks run after the handler may have returned. They own their item by move but hold the App
// by reference, so the App has to outlive them.
void post_main(App& app, std::function<void()> task) { app.shell().post_main(std::move(task)); }

// Gives a later answer its own stream, sharing the connection's lock. On failure it returns
// nullopt and fills error with the detail parameter, or with the error code when there is none; on
// success error is left alone.
std::optional<sock::ClientStream> dup_stream(const Connection& conn, std::string& error) {
  auto r = sock::ClientStream::duplicate(conn.fd, conn.lock);
  if (!r) {
    const std::string* d = r.error().param("detail");
    error = d ? *d : r.error().code();
    return std::nullopt;
  }
  return std::move(r.value());
}

// Success means that the document was accepted for opening, not that it is on screen. With wait
// set, the reply carries the wait id and the stored duplicate stream is kept for the end of the
// edit session.
twick::ServerMsg do_open(App& app, Connection& conn, uint64_t id, const twick::cmd::Open& c) {
  if (auto bad = refuse_path(id, c.path)) return *bad;
  PathInfo info = probe(c.path);
  if (info.dir) return error_reply(id, "PATH_IS_DIRECTORY", c.path);
  if (twick::opens_as(c.path) == twick::OpensAs::Image) {
    if (c.wait) return error_reply(id, "WAIT_NOT_SUPPORTED", c.path);
    // A missing image fails here too, since regular is then false. Without this check the creation
    // step below would leave an empty file under an image name.
    if (!info.regular) return error_reply(id, "READ_FAILED", c.path);
  }
  if (!info.exists) {
    auto watch = app.states().try_get<WatchState>();
    auto created = disk::create_if_missing(fs::path(c.path), "", false, watch.get());
    if (!created) return error_reply(id, created.error().code(), c.path);
  }
  std::string wpath = wire(c.path);
  std::optional<uint64_t> wait_id;
  if (c.wait) {
    wait_id = NEXT_WAIT_ID.fetch_add(1);
    std::string err;
    auto stream = dup_stream(conn, err);
    if (!stream) return error_reply(id, "SOCKET_ERROR", err);
    if (auto waits = app.states().try_get<WaitSessions>()) {
      // The entry goes into the map before the task is posted, so the main thread can find it by
      // id. If it is gone by then, the task opens the document without a wait.
      std::lock_guard lock(waits->mu);
      waits->map[*wait_id] = WaitSession{id, std::move(*stream), false};
    }
    conn.wait_ids.push_back(*wait_id);
  }
  PendingItem item;
  item.path = wpath;
  item.wait_id = wait_id;
  item.source = c.source;
  post_main(app, [&app, item = std::move(item)]() mutable {
    if (item.wait_id) {
      auto focused = app.shell().window_exists(shell::kMainWindow) ? app.shell().window_focused(shell::kMainWindow)
                                                                   : Result<bool>(false);
      // True when there is no main window, when it is not focused, or when the focus query fails.
      // It is worked out before the item is queued, while the window is still as the user left it.
      bool hide_after = !(focused.ok() && focused.value());
      bool still_waiting = false;
      if (auto waits = app.states().try_get<WaitSessions>()) {
        std::lock_guard lock(waits->mu);
        auto it = waits->map.find(*item.wait_id);
        if (it != waits->map.end()) {
          it->second.hide_after = hide_after;
          // Lets end_page_sessions tell an item that has not reached the queue yet from one that
          // was already taken out of it; both are absent from the queue's list of ids.
          it->second.queued = true;
          still_waiting = true;
        }
      }
      // The client went away before the document was queued: open it as a plain document rather
      // than start an edit session that nobody waits for and that could never be completed.
      if (!still_waiting) item.wait_id.reset();
    }
    launch::queue_open_item(app, std::move(item));
  });
  twick::OpenData data{wait_id};
  return twick::Response::success(id, data.to_json());
}

twick::ServerMsg do_open_folder(App& app, uint64_t id, const twick::cmd::OpenFolder& c) {
  if (auto bad = refuse_path(id, c.path)) return *bad;
  if (!probe(c.path).dir) return error_reply(id, "NOT_A_DIRECTORY", c.path);
  PendingItem item;
  item.path = wire(c.path);
  item.folder = true;
  post_main(app, [&app, item = std::move(item)]() mutable { launch::queue_open_item(app, std::move(item)); });
  return twick::Response::success(id);
}

// Unlike do_open, a missing file is an error and is not created. A plain reveal is answered once
// queued, while one with a heading returns nullopt and is answered through the stream registered
// under its reveal id.
std::optional<twick::ServerMsg> do_reveal(App& app, Connection& conn, uint64_t id, const twick::cmd::Reveal& c) {
  if (auto bad = refuse_path(id, c.path)) return *bad;
  PathInfo info = probe(c.path);
  if (info.dir) return error_reply(id, "PATH_IS_DIRECTORY", c.path);
  if (!info.exists) return error_reply(id, "READ_FAILED", c.path);
  if (c.heading && twick::opens_as(c.path) == twick::OpensAs::Image) return error_reply(id, "NOT_A_DOCUMENT", c.path);
  PendingItem item;
  item.path = wire(c.path);
  if (c.heading) {
    uint64_t reveal_id = NEXT_REVEAL_ID.fetch_add(1);
    std::string err;
    auto stream = dup_stream(conn, err);
    if (!stream) return error_reply(id, "SOCKET_ERROR", err);
    // Registered before the item is posted, so an outcome reported for this id can find the stream
    // waiting for it.
    add_reveal(app, reveal_id, id, std::move(*stream));
    conn.reveal_ids.push_back(reveal_id);
    item.reveal = PendingReveal{*c.heading, reveal_id};
  }
  post_main(app, [&app, item = std::move(item)]() mutable { launch::queue_open_item(app, std::move(item)); });
  if (c.heading) return std::nullopt;
  return twick::Response::success(id);
}

// Copies the snapshot under its lock and serializes the copy afterwards, which keeps the lock
// short. Without a snapshot the reply holds default values.
twick::ServerMsg do_status(App& app, uint64_t id) {
  twick::StatusData copy;
  if (auto snap = app.states().try_get<SnapshotState>()) {
    std::lock_guard lock(snap->mu);
    copy = snap->status;
  }
  // Set here whatever the snapshot says, because a process that answers is running.
  copy.running = true;
  return twick::Response::success(id, copy.to_json());
}

twick::ServerMsg do_get_context(App& app, uint64_t id) {
  if (!app.main_window_exists()) return degraded_context_reply(app, id);
  // Asked while the page still loads, the question waits for it; the degraded context is only
  // for a window that went away or a page that did not answer.
  auto reply = bridge_request(app, "context", nullptr, std::chrono::seconds(1));
  if (!reply.answer) return degraded_context_reply(app, id);
  auto& answer = *reply.answer;
  // Only an object can take the extra key; any other kind of answer is passed on unchanged.
  if (answer.is_object()) answer["running"] = true;
  return twick::Response::success(id, std::move(answer));
}

twick::ServerMsg do_execute(App& app, uint64_t id, const twick::cmd::ExecuteCommand& c) {
  if (!app.main_window_exists()) return error_reply(id, "NO_WINDOW", "app is running but no window is open");
  shell::Json payload = shell::Json::object();
  payload["id"] = c.command;
  auto reply = bridge_request(app, "execute", payload, std::chrono::seconds(1));
  // The window can close between the check above and the request, so this outcome is told apart
  // from a page that stayed silent, which gives TIMEOUT.
  if (reply.outcome == FrontendBridge::Outcome::NoWindow)
    return error_reply(id, "NO_WINDOW", "app is running but no window is open");
  if (!reply.answer) return error_reply(id, "TIMEOUT", "frontend did not respond within 1s");
  return twick::Response::success(id, std::move(*reply.answer));
}

struct SectionWrite {
  std::optional<std::string> heading;
  std::string operation;
  std::string content;
  std::optional<std::string> base_hash;
};
// A type of its own rather than a flag, so the variant alone decides between reading and writing
// in handle_section.
struct SectionRead {
  std::optional<std::string> heading;
};
using SectionOp = std::variant<SectionRead, SectionWrite>;

// Asks the page first and uses the disk only when there is no window or the page says the document
// is not active there. Any other answer from the page is final, even an error, so the disk never
// overrides a live buffer.
twick::ServerMsg handle_section(App& app, uint64_t id, const std::string& path, std::optional<uint64_t> terminal,
                                const SectionOp& op) {
  if (auto bad = refuse_path(id, path)) return *bad;
  if (probe(path).dir) return error_reply(id, "PATH_IS_DIRECTORY", path);
  fs::path key = canonical_key(fs::path(path));
  const bool is_read = std::holds_alternative<SectionRead>(op);
  shell::Json payload = shell::Json::object();
  payload["path"] = wire_path(key);
  // An absent value is sent as an explicit null, so the page finds the same keys in every request
  // of one kind.
  auto opt = [](const std::optional<std::string>& v) { return v ? shell::Json(*v) : shell::Json(nullptr); };
  if (is_read) {
    payload["heading"] = opt(std::get<SectionRead>(op).heading);
  } else {
    const auto& w = std::get<SectionWrite>(op);
    payload["heading"] = opt(w.heading);
    payload["operation"] = w.operation;
    payload["content"] = w.content;
    payload["baseHash"] = opt(w.base_hash);
  }
  payload["terminal"] = terminal ? shell::Json(*terminal) : shell::Json(nullptr);

  // Starting from NoWindow makes the case without a window skip the timeout check and reach the
  // disk code below.
  FrontendBridge::Reply reply{FrontendBridge::Outcome::NoWindow, std::nullopt};
  if (app.main_window_exists())
    reply = bridge_request(app, is_read ? "read_section" : "write_section", payload, std::chrono::seconds(3));
  // A window that went away before its page could be asked leaves the disk to answer, as when there
  // was none. A question the page was sent, or one held until the page's bound passed, is never
  // answered from the disk: that page may hold unsaved edits of the document.
  if (reply.outcome != FrontendBridge::Outcome::NoWindow && !reply.answer)
    return error_reply(id, is_read ? "READ_TIMEOUT" : "WRITE_TIMEOUT",
                       "frontend did not respond; refusing to touch a possibly-live buffer");
  if (reply.answer) {
    shell::Json* answer = &*reply.answer;
    // For example, {"notActive": true} goes on to the disk, {"ok": true, "data": 5} succeeds with
    // 5, and {"ok": true} succeeds without data. An object with a readable "error" fails with that
    // error, and anything else ends as BRIDGE_ERROR.
    bool not_active = answer->is_object() && answer->contains("notActive") && (*answer)["notActive"] == true;
    if (!not_active) {
      if (answer->is_object() && answer->contains("ok") && (*answer)["ok"] == true) {
        if (answer->contains("data")) return twick::Response::success(id, std::move((*answer)["data"]));
        return twick::Response::success(id);
      }
      if (answer->is_object() && answer->contains("error")) {
        auto body = twick::ErrorBody::read((*answer)["error"]);
        if (body) return twick::Response::failure(id, *body);
      }
      return twick::Response::failure(id, twick::ErrorBody{"BRIDGE_ERROR", {}});
    }
  }
  if (is_read) {
    auto r = section::read_from_disk(key, std::get<SectionRead>(op).heading);
    if (!r) return cmd_error_reply(id, r.error());
    return twick::Response::success(id, r->to_json());
  }
  const auto& w = std::get<SectionWrite>(op);
  auto r = section::write_to_disk(key, w.heading, w.operation, w.content, w.base_hash);
  if (!r) return cmd_error_reply(id, r.error());
  return twick::Response::success(id, r->to_json());
}

// Returns a message only on refusal. On success it returns nullopt, and the registry holds the
// duplicate stream for the answer.
std::optional<twick::ServerMsg> do_wait(App& app, Connection& conn, uint64_t id, std::optional<uint64_t> terminal,
                                        const twick::cmd::WaitForChange& c) {
  if (c.workspace && c.name && terminal)
    if (auto b = app.states().try_get<AgentBinding>()) b->note_annotation(*terminal, *c.name);
  std::optional<fs::path> key;
  uint64_t baseline = 0;
  if (c.path) {
    if (auto bad = refuse_path(id, *c.path)) return *bad;
    PathInfo info = probe(*c.path);
    if (info.dir) return error_reply(id, "PATH_IS_DIRECTORY", *c.path);
    if (!info.exists) return error_reply(id, "NOT_FOUND", *c.path);
    key = canonical_key(fs::path(*c.path));
    auto text = read_utf8_file(*key);
    if (!text) return error_reply(id, "NOT_FOUND", *c.path);
    // The hash is what later content is compared with, so it is taken before watching starts. A
    // wait on the workspace alone keeps the baseline at 0 and has no key.
    baseline = content_hash(*text);
  }
  if (!c.path && !c.workspace)
    return error_reply(id, "INVALID_ARGS", "wait_for_change needs at least one of path / workspace");
  auto reg = app.states().try_get<ChangeWaitRegistry>();
  if (!reg) return error_reply(id, "SOCKET_ERROR", "change waits are not available");
  std::string err;
  auto stream = dup_stream(conn, err);
  if (!stream) return error_reply(id, "SOCKET_ERROR", err);
  if (key) {
    auto watch = app.states().try_get<WatchState>();
    if (!watch) return cmd_error_reply(id, CmdError("WATCHER_INIT_FAILED").with("detail", "file watcher not available"));
    // Watching comes before registering, so a watcher error can be answered directly without
    // leaving a registered wait behind.
    auto st = watch->core().watch(*key);
    if (!st) return cmd_error_reply(id, st.error());  // the duplicate closes as it goes out of scope
  }
  WaitSpec spec{terminal, key, baseline, c.workspace, c.name};
  uint64_t wait = reg->register_wait(spec, std::move(*stream), id, wait_timeout(c.timeout_secs));
  conn.change_wait_ids.push_back(wait);
  // The file may have changed after the baseline was read but before the wait was registered, when
  // no wait existed to be woken. Waking the key once now covers that gap, so this has to stay
  // after register_wait.
  if (key) reg->wake(*key);
  return std::nullopt;
}

// Each way of not delivering gives the same kind of reply with false, not an error: no session, no
// binding, no home for the session, no window, or a failed emit.
twick::ServerMsg do_post_message(App& app, uint64_t id, std::optional<uint64_t> session, const twick::cmd::PostMessage& c) {
  auto binding = app.states().try_get<AgentBinding>();
  if (!session || !binding) return post_message_reply(id, false);
  auto target = binding->reply_home(*session);
  if (!target) return post_message_reply(id, false);
  auto& [terminal, home] = *target;
  // Noted before delivery is tried, so the message raises attention even when no window is open.
  note_attention(app, attention::MessageNote{terminal, home});
  bool delivered = false;
  if (app.main_window_exists()) {
    shell::Json ev = shell::Json::object();
    ev["text"] = c.text;
    ev["home"] = home;
    ev["terminal"] = terminal;
    delivered = app.shell().emit("tw:agent-message", ev).ok();
  }
  return post_message_reply(id, delivered);
}

twick::ServerMsg do_attach(App& app, Connection& conn, uint64_t id, const twick::cmd::AttachSession& c) {
  if (conn.session) return error_reply(id, "ALREADY_ATTACHED", "one session per connection");
  auto binding = app.states().try_get<AgentBinding>();
  if (!binding) return error_reply(id, "SOCKET_ERROR", "agent sessions are not available");
  uint64_t session = binding->attach(c.cwd, c.token);
  // From here on handle_request refuses every other command on this connection. A second attach
  // still gets through to this handler and is told ALREADY_ATTACHED.
  conn.session = session;
  shell::Json data = shell::Json::object();
  data["session"] = session;
  return twick::Response::success(id, data);
}

}  // namespace

// A returned message is the immediate reply; nullopt tells the caller to send nothing now. The
// version is checked before anything else, so a mismatched client causes no side effects.
std::optional<twick::ServerMsg> handle_request(const twick::Request& request, App& app, Connection& conn) {
  const uint64_t id = request.id;
  if (request.proto != twick::kProtoVersion)
    return error_reply(id, "PROTO_MISMATCH", "server speaks v" + std::to_string(twick::kProtoVersion));
  if (conn.session && !std::holds_alternative<twick::cmd::AttachSession>(request.cmd))
    return error_reply(id, "SESSION_CONNECTION",
                       "this connection announces a session; send tool calls on their own connection");
  // Stays empty when the request names no session or no binding exists. Section requests then send
  // null for it, and waits skip the annotation.
  std::optional<uint64_t> terminal;
  if (request.session)
    if (auto b = app.states().try_get<AgentBinding>()) terminal = b->terminal_of(*request.session);

  return std::visit(
      [&](const auto& c) -> std::optional<twick::ServerMsg> {
        using T = std::decay_t<decltype(c)>;
        // The final else takes AttachSession. A new command type without its own branch would also
        // land there and be rejected by do_attach's parameter type when compiled.
        if constexpr (std::is_same_v<T, twick::cmd::Open>) return do_open(app, conn, id, c);
        else if constexpr (std::is_same_v<T, twick::cmd::OpenFolder>) return do_open_folder(app, id, c);
        else if constexpr (std::is_same_v<T, twick::cmd::Reveal>) return do_reveal(app, conn, id, c);
        else if constexpr (std::is_same_v<T, twick::cmd::Status>) return do_status(app, id);
        else if constexpr (std::is_same_v<T, twick::cmd::GetContext>) return do_get_context(app, id);
        else if constexpr (std::is_same_v<T, twick::cmd::ExecuteCommand>) return do_execute(app, id, c);
        else if constexpr (std::is_same_v<T, twick::cmd::ReadSection>)
          return handle_section(app, id, c.path, terminal, SectionRead{c.heading});
        else if constexpr (std::is_same_v<T, twick::cmd::WriteSection>)
          return handle_section(app, id, c.path, terminal, SectionWrite{c.heading, c.operation, c.content, c.base_hash});
        else if constexpr (std::is_same_v<T, twick::cmd::WaitForChange>) return do_wait(app, conn, id, terminal, c);
        else if constexpr (std::is_same_v<T, twick::cmd::PostMessage>) return do_post_message(app, id, request.session, c);
        else return do_attach(app, conn, id, c);
      },
      request.cmd);
}

// Ends the sessions whose document had already left the queue for the page. Waits that are still
// queued, or not queued yet, are kept for a later page.
void end_page_sessions(App& app) {
  auto waits = app.states().try_get<WaitSessions>();
  if (!waits) return;
  std::vector<uint64_t> still_queued;
  // Read before waits->mu is taken, so the queue is not called with that lock held. Without a
  // queue the list is empty, and each queued wait counts as taken.
  if (auto queue = app.states().try_get<PendingOpen>()) still_queued = queue->wait_ids();
  std::vector<std::pair<uint64_t, WaitSession>> ended;
  {
    std::lock_guard lock(waits->mu);
    for (auto it = waits->map.begin(); it != waits->map.end();) {
      // Say wait 4 is not queued yet, wait 5 is queued and still listed, and wait 6 is queued but
      // no longer listed: only 6 is ended.
      const bool taken = it->second.queued &&
                         std::find(still_queued.begin(), still_queued.end(), it->first) == still_queued.end();
      if (!taken) {
        ++it;
        continue;
      }
      // The entry is moved out before erase destroys it, and erase returns the next position, so
      // this branch must not advance the iterator itself.
      ended.emplace_back(it->first, std::move(it->second));
      it = waits->map.erase(it);
    }
  }
  // The clients are written to after the lock is released, so a slow one can't hold up other users
  // of the map.
  for (auto& [wait_id, entry] : ended) {
    log::warn(kTarget, "edit session {} ends as discarded: the window's page is gone", wait_id);
    entry.stream.write_line(
        twick::write_server_msg(twick::Event{entry.request_id, "session-closed", twick::Outcome::Discarded}));
    // The stream is a duplicate, so closing it alone would leave the connection's own descriptor
    // open. Shutting down first, after the event is written, ends the conversation for the client.
    entry.stream.shutdown();
    entry.stream.close();
  }
}

}  // namespace tarnwick::socket
