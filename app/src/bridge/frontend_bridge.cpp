// The front-end bridge (questions to the web interface and their answers), the IPC commands through
// which the web interface reports back to the socket side, and the installation of the bridge's
// managed states and registries.

#include <algorithm>
#include <chrono>
#include <optional>

#include "bridge/agent_binding.h"
#include "bridge/attention.h"
#include "bridge/change_wait.h"
#include "core/dispatcher.h"
#include "base/log.h"
#include "bridge/socket.h"
#include "terminal/registry.h"
#include "workspace/watch.h"

namespace tarnwick::socket {

namespace {
constexpr const char* kTarget = "tarnwick_lib::socket";

// Milliseconds since the Unix epoch: the web interface compares a request's deadline with Date.now().
uint64_t epoch_ms_after(std::chrono::seconds d) {
  auto t = std::chrono::system_clock::now() + d;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::shared_ptr<BridgeHooks> hooks(App& app) { return app.states().try_get<BridgeHooks>(); }

attention::Publish attention_publish(App& app) {
  return attention::Publish{
      [&app](const nlohmann::ordered_json& snap) { app.emit("tw:session-attention", snap); },
      [&app] {
        if (auto h = hooks(app); h && h->tray_refresh_soon) h->tray_refresh_soon(app);
      }};
}

}  // namespace

// One question, from its arrival until it is sent (or dropped unsent). Guarded by the bridge's mu_.
struct FrontendBridge::Held {
  uint64_t token = 0;
  std::string kind;
  shell::Json payload;
  std::chrono::seconds timeout{0};
  Emit emit;
  Clock::time_point arrived;                        // on the bridge's clock
  bool sent = false;
  std::chrono::steady_clock::time_point sent_at;    // real time: the answer's wait counts from here
};

namespace {
// How often a held question looks at the window and the clock when nothing wakes it sooner.
constexpr std::chrono::milliseconds kRecheck{100};
}  // namespace

FrontendBridge::FrontendBridge(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::pair<uint64_t, std::shared_ptr<FrontendBridge::Slot>> FrontendBridge::open() {
  uint64_t token = next_token_.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  pending_.emplace(token, slot);
  return {token, slot};
}

void FrontendBridge::close(uint64_t token) {
  std::lock_guard lock(mu_);
  pending_.erase(token);
}

bool FrontendBridge::answer(uint64_t token, shell::Json data) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lock(slot->mu);
    slot->value = std::move(data);
  }
  slot->cv.notify_all();
  return true;
}

size_t FrontendBridge::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t FrontendBridge::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

bool FrontendBridge::page_listens_locked(const Page& page) const {
  // Without news of loads nothing is known, and the page is taken to listen, as it always was.
  if (!page.load) return true;
  return ready_load_ && *ready_load_ == page.load->count;
}

namespace {
void send(const FrontendBridge::Emit& emit, uint64_t token, const std::string& kind, const shell::Json& payload,
          std::chrono::seconds timeout) {
  shell::Json ev = shell::Json::object();
  ev["token"] = token;
  ev["kind"] = kind;
  ev["payload"] = payload;
  // When the native side stops waiting: an answer the web interface would compute after this is
  // already lost, and a write applied after it would contradict the time-out the client was given.
  ev["deadline"] = epoch_ms_after(timeout);
  // A failed broadcast is not noticed here; the question still waits its time.
  if (emit) emit(ev);
}
}  // namespace

void FrontendBridge::release_locked() {
  // The map is ordered by token, which is the order the questions were asked in. Sending under the
  // lock keeps that order against questions asked meanwhile, which are sent at once.
  for (auto& [token, q] : held_) {
    send(q->emit, q->token, q->kind, q->payload, q->timeout);
    q->sent = true;
    q->sent_at = std::chrono::steady_clock::now();
  }
  held_.clear();
  held_cv_.notify_all();
}

void FrontendBridge::page_ready(std::optional<shell::PageLoad> load) {
  std::lock_guard lock(mu_);
  ready_load_ = load ? load->count : 0;
  release_locked();
}

void FrontendBridge::recheck() {
  std::lock_guard lock(mu_);
  held_cv_.notify_all();
}

FrontendBridge::Reply FrontendBridge::ask(std::string_view kind, const shell::Json& payload, std::chrono::seconds timeout,
                                          const Emit& emit, const std::function<Page()>& page) {
  Page seen = page();
  if (!seen.window) return {Outcome::NoWindow, std::nullopt};
  auto [token, slot] = open();
  auto q = std::make_shared<Held>();
  q->token = token;
  q->kind = std::string(kind);
  q->payload = payload;
  q->timeout = timeout;
  q->emit = emit;
  q->arrived = now_();
  // Held at most the bound from its own arrival and from the start of the page's current load
  // (a reload while it waits gives the new page its time, but never more than the bound in all).
  auto hold_until = [&](const shell::PageLoad& load) {
    return std::min(q->arrived, Clock::time_point(load.started)) + kReadyBound;
  };

  std::unique_lock lock(mu_);
  if (page_listens_locked(seen) || now_() >= hold_until(*seen.load)) {
    // The page listens, or it had its time to come up and did not say so: asked as before.
    send(q->emit, q->token, q->kind, q->payload, q->timeout);
    q->sent = true;
    q->sent_at = std::chrono::steady_clock::now();
  } else {
    held_.emplace(token, q);
    while (!q->sent) {
      held_cv_.wait_for(lock, kRecheck);
      if (q->sent) break;
      // The window is looked at without the lock: the shell takes locks of its own.
      lock.unlock();
      seen = page();
      lock.lock();
      if (q->sent) break;
      if (!seen.window) {
        // Gone before the question could be sent: no page ever saw it.
        held_.erase(token);
        lock.unlock();
        close(token);
        return {Outcome::NoWindow, std::nullopt};
      }
      if (page_listens_locked(seen)) {
        release_locked();
        break;
      }
      if (now_() >= hold_until(*seen.load)) {
        // The page did not come up in time; the question is dropped unsent.
        log::warn(kTarget, "bridge request {} ({}) dropped: the page did not report ready within {} s", token,
                  q->kind, kReadyBound.count());
        held_.erase(token);
        lock.unlock();
        close(token);
        return {Outcome::NoAnswer, std::nullopt};
      }
    }
  }
  const auto until = q->sent_at + timeout;
  lock.unlock();

  std::optional<shell::Json> out;
  {
    std::unique_lock sl(slot->mu);
    // The wait alone decides: an answer that lands after it is lost.
    if (slot->cv.wait_until(sl, until, [&] { return slot->value.has_value(); })) out = std::move(slot->value);
  }
  close(token);
  if (!out) return {Outcome::NoAnswer, std::nullopt};
  return {Outcome::Answered, std::move(out)};
}

FrontendBridge::Reply bridge_request(App& app, std::string_view kind, const shell::Json& payload,
                                     std::chrono::seconds timeout) {
  auto bridge = app.states().try_get<FrontendBridge>();
  if (!bridge) return {FrontendBridge::Outcome::NoAnswer, std::nullopt};
  return bridge->ask(
      kind, payload, timeout, [&app](const shell::Json& ev) { app.emit("tw:bridge-request", ev); },
      [&app] {
        FrontendBridge::Page p;
        p.window = app.main_window_exists();
        p.load = app.shell().page_load(shell::kMainWindow);
        return p;
      });
}

void bridge_response(FrontendBridge& bridge, uint64_t token, shell::Json data) { bridge.answer(token, std::move(data)); }

void bridge_ready(App& app, FrontendBridge& bridge) { bridge.page_ready(app.shell().page_load(shell::kMainWindow)); }

unsigned sidebar_send(App& app, uint64_t terminal, std::vector<twick::SidebarMessage> messages) {
  for (auto& m : messages)
    if (m.context && m.context->empty()) m.context.reset();
  auto reg = app.states().try_get<ChangeWaitRegistry>();
  if (!reg) return 0;
  return reg->deliver_messages(terminal, messages);
}

void answer_reveal(RevealSession& entry, bool found) {
  twick::Response r = found ? twick::Response::success(entry.request_id)
                            : twick::Response::failure(entry.request_id,
                                                       twick::ErrorBody::with_detail("HEADING_NOT_FOUND", "heading not found"));
  entry.stream.write_line(twick::write_server_msg(r));
  entry.stream.close();
}

void add_reveal(App& app, uint64_t reveal_id, uint64_t request_id, sock::ClientStream stream) {
  auto reveals = app.states().try_get<RevealSessions>();
  if (!reveals) return;
  auto cell = std::make_shared<CancelCell>();
  std::shared_ptr<WaitClock> clock;
  std::chrono::seconds bound{};
  {
    std::lock_guard lock(reveals->mu);
    reveals->map[reveal_id] = RevealSession{request_id, std::move(stream), TimerCancel(cell)};
    clock = reveals->clock;
    bound = reveals->bound;
  }
  // Whoever takes the entry out of the map answers it: the web interface's reveal_complete, the
  // end of the connection (which answers nothing), or this timer. Taking it closes the cell, which
  // ends the timer's wait early.
  std::weak_ptr<RevealSessions> weak = reveals;
  auto timer = [weak, cell, clock, bound, reveal_id] {
    if (!clock->wait(*cell, bound)) return;
    auto sessions = weak.lock();
    if (!sessions) return;
    std::optional<RevealSession> entry;
    {
      std::lock_guard lock(sessions->mu);
      auto it = sessions->map.find(reveal_id);
      if (it == sessions->map.end()) return;
      entry = std::move(it->second);
      sessions->map.erase(it);
    }
    log::warn(kTarget, "reveal {} had no answer from the window within {} s; answered as heading not found", reveal_id,
              bound.count());
    answer_reveal(*entry, false);
  };
  if (!sock::spawn_detached("tw-reveal-bound", std::move(timer)))
    log::warn(kTarget, "reveal {}: no thread for its time bound; it waits for the window's answer alone", reveal_id);
}

void reveal_complete(App& app, uint64_t reveal_id, bool found) {
  auto reveals = app.states().try_get<RevealSessions>();
  if (!reveals) return;
  std::optional<RevealSession> entry;
  {
    std::lock_guard lock(reveals->mu);
    auto it = reveals->map.find(reveal_id);
    if (it == reveals->map.end()) return;
    entry = std::move(it->second);
    reveals->map.erase(it);
  }
  answer_reveal(*entry, found);
}

void session_complete(App& app, uint64_t wait_id, std::string_view outcome) {
  auto waits = app.states().try_get<WaitSessions>();
  if (!waits) return;
  auto result = outcome == "discarded" ? twick::Outcome::Discarded : twick::Outcome::Done;
  std::optional<WaitSession> entry;
  {
    std::lock_guard lock(waits->mu);
    auto it = waits->map.find(wait_id);
    if (it == waits->map.end()) return;
    entry = std::move(it->second);
    waits->map.erase(it);
  }
  entry->stream.write_line(twick::write_server_msg(twick::Event{entry->request_id, "session-closed", result}));
  entry->stream.shutdown();
  if (entry->hide_after)
    if (auto h = hooks(app); h && h->hide_app) h->hide_app(app);
  entry->stream.close();
}

void report_workspace_state(SnapshotState& state, std::optional<std::string> folder, std::vector<std::string> tabs,
                            std::optional<std::string> active) {
  std::lock_guard lock(state.mu);
  state.status = twick::StatusData{false, std::move(folder), std::move(tabs), std::move(active)};
}

void note_attention(App& app, const attention::AttentionNote& n) {
  if (auto att = app.states().try_get<attention::Attention>()) attention::note(*att, attention_publish(app), n);
}

void register_states(App& app) {
  auto& s = app.states();
  s.manage(std::make_shared<attention::Attention>());
  s.manage(std::make_shared<WaitSessions>());
  s.manage(std::make_shared<RevealSessions>());
  s.manage(std::make_shared<SnapshotState>());
  s.manage(std::make_shared<FrontendBridge>());
  s.manage(std::make_shared<BridgeHooks>());
}

std::shared_ptr<ChangeWaitRegistry> install_change_waits(App& app) {
  ChangeWaitCallbacks cb;
  cb.on_path_done = [&app](const std::filesystem::path& path) {
    if (auto w = app.states().try_get<WatchState>()) w->core().unwatch(path);
  };
  cb.on_path_waiters = [&app](const std::filesystem::path& path, size_t count) {
    shell::Json p = shell::Json::object();
    p["path"] = wire_path(path);
    p["count"] = count;
    app.emit("tw:watch-presence", p);
  };
  cb.on_workspace_listeners = [&app](const std::string& workspace, size_t count, const std::optional<std::string>& name) {
    shell::Json p = shell::Json::object();
    p["workspace"] = workspace;
    p["count"] = count;
    p["name"] = name ? shell::Json(*name) : shell::Json(nullptr);
    app.emit("tw:agent-listening", p);
  };
  cb.on_terminal_waits = [&app](uint64_t terminal) {
    if (auto b = app.states().try_get<AgentBinding>()) b->recompute(terminal);
  };
  cb.content_hash = [](std::string_view bytes) { return content_hash(bytes); };
  auto reg = std::make_shared<ChangeWaitRegistry>(std::move(cb));
  app.states().manage(reg);
  reg = app.states().get<ChangeWaitRegistry>();
  if (auto w = app.states().try_get<WatchState>()) {
    std::weak_ptr<ChangeWaitRegistry> weak = reg;
    w->core().set_wake([weak](const std::string& key) {
      if (auto r = weak.lock()) r->wake(key);
    });
  }
  return reg;
}

std::shared_ptr<AgentBinding> install_agent_binding(App& app, std::shared_ptr<terminal::Terminals> terminals) {
  auto reg = app.states().try_get<ChangeWaitRegistry>();
  auto binding = std::make_shared<AgentBinding>(
      std::move(terminals),
      [reg](uint64_t terminal) -> size_t { return reg ? reg->bound_waits(terminal) : 0; },
      [&app](const StateEvent& ev) {
        app.emit("tw:agent-state", ev.to_json());
        if (auto att = app.states().try_get<attention::Attention>()) {
          attention::StateNote n{ev.terminal, ev.home, ev.state ? std::optional<std::string>(ev.state->name()) : std::nullopt,
                                 ev.full_name};
          attention::note(*att, attention_publish(app), n);
        }
        if (auto h = hooks(app); h && h->tray_refresh_soon) h->tray_refresh_soon(app);
      });
  app.states().manage(binding);
  return app.states().get<AgentBinding>();
}

void register_commands(Dispatcher& d, App& app) {
  d.bind("bridge_response", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto bridge = a.state<FrontendBridge>(app, "bridge");
    uint64_t token = a.u64("token");
    shell::Json data = a.json("data");
    if (!a.ok()) return a.rejection();
    bridge_response(*bridge, token, std::move(data));
    return shell::Answer::of_value(nullptr);
  });
  d.bind("bridge_ready", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto bridge = a.state<FrontendBridge>(app, "bridge");
    if (!a.ok()) return a.rejection();
    // Only the main window's page answers bridge requests.
    if (inv.window == shell::kMainWindow) bridge_ready(app, *bridge);
    return shell::Answer::of_value(nullptr);
  });
  d.bind("sidebar_send", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    uint64_t terminal = a.u64("terminal");
    shell::Json raw = a.json("messages");
    std::vector<twick::SidebarMessage> messages;
    if (a.ok()) {
      if (!raw.is_array()) {
        a.fail("messages", "invalid type: " + describe_json(raw) + ", expected a sequence");
      } else {
        for (const auto& m : raw) {
          auto r = twick::SidebarMessage::read(m);
          if (!r) {
            a.fail("messages", r.error());
            break;
          }
          messages.push_back(std::move(r.value()));
        }
      }
    }
    if (!a.ok()) return a.rejection();
    return shell::Answer::of_value(sidebar_send(app, terminal, std::move(messages)));
  });
  d.bind("reveal_complete", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    uint64_t id = a.u64("revealId");
    bool found = a.boolean("found");
    if (!a.ok()) return a.rejection();
    reveal_complete(app, id, found);
    return shell::Answer::of_value(nullptr);
  });
  d.bind("session_complete", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    uint64_t id = a.u64("waitId");
    std::string outcome = a.text("outcome");
    if (!a.ok()) return a.rejection();
    session_complete(app, id, outcome);
    return shell::Answer::of_value(nullptr);
  });
  d.bind("report_workspace_state", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto state = a.state<SnapshotState>(app, "state");
    auto folder = a.opt_text("folder");
    auto tabs = a.texts("tabs");
    auto active = a.opt_text("active");
    if (!a.ok()) return a.rejection();
    report_workspace_state(*state, std::move(folder), std::move(tabs), std::move(active));
    return shell::Answer::of_value(nullptr);
  });
  d.bind("agent_states", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto binding = a.state<AgentBinding>(app, "binding");
    if (!a.ok()) return a.rejection();
    return shell::Answer::of_value(agent_states(*binding));
  });
  d.bind("session_attention", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto att = a.state<attention::Attention>(app, "attention");
    if (!a.ok()) return a.rejection();
    return shell::Answer::of_value(att->snapshot().to_json());
  });
  d.bind("session_attention_seen", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto att = a.state<attention::Attention>(app, "attention");
    uint64_t terminal = a.u64("terminal");
    if (!a.ok()) return a.rejection();
    attention::note(*att, attention_publish(app), attention::SeenNote{terminal});
    return shell::Answer::of_value(nullptr);
  });
}

}  // namespace tarnwick::socket
