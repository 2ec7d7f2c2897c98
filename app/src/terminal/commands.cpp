/*
 * Connects the page's terminal commands to the session registry. A bound handler reads its
 * arguments, answers one rejection if they do not hold, and otherwise calls a body that works on
 * `Terminals` by session id. Opening and closing a session and the exit of its process are also
 * passed on to the tray and to the agent or attention state. The handlers reach the registry
 * through the `TerminalState` that `init` builds, so that state has to be in the application
 * before a command arrives.
 */
#include "terminal/commands.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <array>

#include "bridge/agent_binding.h"
#include "bridge/attention.h"
#include "bridge/socket.h"
#include "core/dispatcher.h"
#include "terminal/output.h"
#include "terminal/writer.h"

namespace tarnwick::terminal {

namespace {

// Does nothing when no hooks are registered or the hook is unset.
void tray_refresh(App& app) {
  if (auto h = app.states().try_get<socket::BridgeHooks>(); h && h->tray_refresh_soon) h->tray_refresh_soon(app);
}

void recompute(App& app, uint64_t id) {
  if (auto b = app.states().try_get<AgentBinding>()) b->recompute(id);
}

CmdError gone(uint64_t id) { return CmdError("TERMINAL_GONE").with("id", id); }

}  // namespace

std::shared_ptr<TerminalState> init(App& app) {
  auto state = std::make_shared<TerminalState>();
  auto terminals = std::make_shared<Terminals>();
  App* a = &app;
  // The registry calls this on its exit-waiter thread after releasing its lock, so the steps here
  // may query the registry again. The `App` pointer is not owning: the application has to outlive
  // the waiter threads.
  terminals->set_exit_hook([a](uint64_t id, int32_t code) {
    shell::Json payload = shell::Json::object();
    payload["id"] = id;
    payload["code"] = code;
    a->emit("tw:terminal-exit", payload);
    recompute(*a, id);
    tray_refresh(*a);
  });
  terminals->set_pick(random_index);
  state->terminals = terminals;
  // Weak, so a copy of these closures kept elsewhere does not keep the registry alive; once it is
  // gone they answer an empty list or do nothing.
  std::weak_ptr<Terminals> weak = terminals;
  state->running_labels = [weak] {
    auto t = weak.lock();
    return t ? t->running_labels() : std::vector<std::string>{};
  };
  state->end_all_for_quit = [weak] {
    if (auto t = weak.lock()) t->end_all_for_quit();
  };
  return state;
}

Result<SessionMeta> terminal_open(App& app, Terminals& terminals, const OpenRequest& req) {
  auto meta = open_session(terminals, req);
  if (!meta.ok()) return meta;
  recompute(app, meta->id);
  tray_refresh(app);
  return meta;
}

Result<std::string> terminal_attach(Terminals& terminals, uint64_t id, std::shared_ptr<shell::ByteChannel> channel) {
  // Takes a shared copy of the output, so it stays valid if the session is removed before the
  // attach. An exited session can still be attached to and shows its last output.
  auto output = terminals.with_session(id, [](Session& s) { return s.output; });
  if (!output || !*output) return gone(id);
  return (*output)->attach(std::move(channel));
}

Status terminal_write(Terminals& terminals, uint64_t id, std::string_view data) {
  // The writer is taken out of a session when it ends or exits, so a null writer is reported just
  // like an unknown id.
  auto writer = terminals.with_session(id, [](Session& s) { return s.exit_code ? nullptr : s.writer; });
  if (!writer || !*writer) return gone(id);
  if (auto err = (*writer)->write(data)) return CmdError("TERMINAL_WRITE_FAILED").with("detail", *err);
  return ok_status();
}

void terminal_resize(Terminals& terminals, uint64_t id, uint16_t cols, uint16_t rows) {
  // An unknown, ended or exited session is passed over silently, since a resize may arrive late.
  // The returned 0 has no meaning.
  terminals.with_session(id, [&](Session& s) {
    if (!s.master || s.exit_code) return 0;
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    (void)::ioctl(s.master->fd, TIOCSWINSZ, &ws);
    return 0;
  });
}

void terminal_close(App& app, Terminals& terminals, uint64_t id, Reason reason) {
  // The result is a running watchdog thread. Destroying it while joinable would terminate the
  // program, so it is detached; the quit path joins it instead.
  if (auto dog = terminals.end_session(id, reason)) dog->detach();
  socket::note_attention(app, attention::ClosedNote{id});
  tray_refresh(app);
}

bool bundled_cli_installed(const std::string& folder) {
  // Without this check an empty folder would make the path "/twick", in the root folder.
  if (folder.empty()) return false;
  struct stat st {};
  return ::stat((folder + "/twick").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void register_commands(Dispatcher& d, App& app) {
  static constexpr std::array<std::string_view, 2> kSteps{"install", "enable"};
  // Each name here must be known to `reason_from`, because the close handler dereferences its
  // result unchecked.
  static constexpr std::array<std::string_view, 3> kReasons{"userClose", "removeHome", "quit"};
  d.bind("terminal_open", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    OpenRequest req;
    req.home = a.text("home");
    req.profile = a.text("profile");
    req.resume = a.boolean("resume");
    if (a.opt_json("setup")) {
      auto step = a.one_of("setup", kSteps);
      // Converts only a step that `one_of` has accepted.
      if (a.ok()) req.setup = agent_profiles::setup_step_from(step);
    }
    req.name = a.opt_text("name");
    req.cols = a.opt_u16("cols");
    req.rows = a.opt_u16("rows");
    auto st = a.state<TerminalState>(app, "state");
    // Must come before `st` is dereferenced, as the state lookup reports its failure through `a`
    // too.
    if (!a.ok()) return a.rejection();
    return answer(terminal_open(app, *st->terminals, req),
                  [](const SessionMeta& m) { return m.to_json<shell::Json>(); });
  });
  d.bind("terminal_attach", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto id = a.u64("id");
    auto channel = a.channel("output");
    auto st = a.state<TerminalState>(app, "state");
    if (!a.ok()) return a.rejection();
    auto r = terminal_attach(*st->terminals, id, std::move(channel));
    // Answered as raw bytes: the ring may begin in the middle of a UTF-8 character.
    return r.ok() ? shell::Answer::of_bytes(std::move(r.value())) : shell::Answer::of_error(r.error());
  });
  d.bind("terminal_write", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto id = a.u64("id");
    auto data = a.text("data");
    auto st = a.state<TerminalState>(app, "state");
    if (!a.ok()) return a.rejection();
    return answer(terminal_write(*st->terminals, id, data));
  });
  d.bind("terminal_resize", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto id = a.u64("id");
    auto cols = a.u16("cols");
    auto rows = a.u16("rows");
    auto st = a.state<TerminalState>(app, "state");
    if (!a.ok()) return a.rejection();
    terminal_resize(*st->terminals, id, cols, rows);
    return shell::Answer::of_value(nullptr);
  });
  d.bind("terminal_close", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto id = a.u64("id");
    auto reason = a.one_of("reason", kReasons);
    auto st = a.state<TerminalState>(app, "state");
    if (!a.ok()) return a.rejection();
    terminal_close(app, *st->terminals, id, *reason_from(reason));
    return shell::Answer::of_value(nullptr);
  });
  d.bind("terminal_list", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto st = a.state<TerminalState>(app, "state");
    if (!a.ok()) return a.rejection();
    shell::Json out = shell::Json::array();
    for (const auto& m : st->terminals->list()) out.push_back(m.to_json<shell::Json>());
    return shell::Answer::of_value(std::move(out));
  });
  d.bind("terminal_running", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto st = a.state<TerminalState>(app, "state");
    if (!a.ok()) return a.rejection();
    return shell::Answer::of_value(shell::Json(st->terminals->running_ids()));
  });
  d.bind("bundled_cli_status", [](App&, const shell::Invocation&) {
    shell::Json out = shell::Json::object();
    out["installed"] = bundled_cli_installed(bundled_dir());
    return shell::Answer::of_value(std::move(out));
  });
  (void)app;
}

}  // namespace tarnwick::terminal
