/*
 * Carries a quit from the request to the end of the process: `request` asks the user when sessions
 * are busy, `proceed` lets the page save, and `finish` ends the sessions and exits, restarts or
 * relaunches. What waits for the page is kept in `PageHold` under its mutex, and is settled by the
 * page, by a repeated request or by the guard timer. Settling it raises `generation`, which tells
 * an outdated guard that its hold is gone. The mutex is released before the page is told, a window
 * is closed or `finish` runs.
 */
#include "core/quit.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/dispatcher.h"
#include "core/launch.h"
#include "base/log.h"
#include "core/settings.h"
#include "core/task_pool.h"
#include "desktop/update_sources.h"
#include "terminal/terminal_state.h"

extern char** environ;

namespace tarnwick::quit {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tarnwick_lib::quit";

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += " \u00b7 ";
    out += labels[i];
  }
  return out;
}

// Ends the sessions and carries out the continuation.
void finish(App& app, Then then) {
  launch::QUITTING.exchange(true);
  // The sessions end before the continuation because that may not return: an update relaunch
  // leaves through _Exit.
  app.state<TerminalState>()->end_all();
  switch (then) {
    case Then::Exit:
      app.shell().exit(0);
      return;
    case Then::UpdateRelaunch:
      relaunch_for_update_now(app);
      return;
    case Then::Restart:
      app.shell().restart();
      return;
  }
}

// `finish` from the main thread: ending the sessions blocks, so it runs on a thread of its own.
// QUITTING is set before it starts, so that the event loop lets close requests through at once.
void finish_off_main(App& app, Then then) {
  launch::QUITTING.exchange(true);
  App* a = &app;
  std::thread([a, then] {
    name_this_thread("quit");
    finish(*a, then);
  }).detach();
}

bool page_listens(App& app) { return app.shell().page_handles_close(shell::kMainWindow); }

void guard_fired(App& app, std::uint64_t generation) {
  auto hold = app.states().try_get<PageHold>();
  if (!hold) return;
  PageHold::Kind kind;
  Then then;
  {
    std::lock_guard lock(hold->mutex);
    // A guard armed for generation 4 finds 5 once that hold is settled and does nothing; a later
    // hold has a guard with its own number. A close that was turned into a quit keeps its number,
    // so its guard still matches and carries out the quit.
    if (hold->generation != generation || hold->kind == PageHold::Kind::None) return;
    kind = hold->kind;
    then = hold->then;
    hold->kind = PageHold::Kind::None;
    ++hold->generation;
  }
  log::warn(kTarget, "the page did not answer the close request within {} ms; going on without it",
            kPageGuard.count());
  if (kind == PageHold::Kind::Quit)
    finish_off_main(app, then);
  else
    app.shell().close_window(shell::kMainWindow);
}

// Tells the page to save and close its window, and arms the guard for this hold.
void tell_page(App& app, std::uint64_t generation) {
  log::info(kTarget, "close request held until the page has saved");
  shell::Json payload = shell::Json::object();
  payload["id"] = "window.close";
  app.emit("tw:menu-command", payload);
  App* a = &app;
  // Nothing cancels this timer when the page answers; it fires all the same and `guard_fired`
  // compares the generation.
  app.shell().post_main_after(kPageGuard, [a, generation] { guard_fired(*a, generation); });
}
}  // namespace

std::string_view then_name(Then t) {
  switch (t) {
    case Then::Exit:
      return "exit";
    case Then::Restart:
      return "restart";
    case Then::UpdateRelaunch:
      return "updateRelaunch";
  }
  return "exit";
}

std::optional<Then> then_from(std::string_view name) {
  if (name == "exit") return Then::Exit;
  if (name == "restart") return Then::Restart;
  if (name == "updateRelaunch") return Then::UpdateRelaunch;
  return std::nullopt;
}

DialogTexts dialog_texts(std::string_view lang, const std::vector<std::string>& labels) {
  const std::string n = std::to_string(labels.size());
  const std::string joined = join_labels(labels);
  if (lang == "zh") return {n + " 个会话在运行,确定退出吗?\n" + joined, "退出", "取消"};
  if (lang == "ja") return {n + " 個のセッションが実行中です。終了しますか?\n" + joined, "終了", "キャンセル"};
  if (lang == "ko") return {"세션 " + n + "개가 실행 중입니다. 그래도 종료할까요?\n" + joined, "종료", "취소"};
  // One label gives "1 session is running", two give "2 sessions are running"; the labels follow
  // on the next line.
  return {n + " session" + (labels.size() == 1 ? " is" : "s are") + " running. Quit anyway?\n" + joined, "Quit",
          "Cancel"};
}

void request(App& app, Then then, bool ask_page) {
  auto labels = app.state<TerminalState>()->busy_labels();
  bool window = app.main_window_exists();
  if (labels.empty()) {
    proceed(app, then, ask_page);
    return;
  }
  // Nothing is remembered here while the page asks the user. The page gets the continuation by
  // name and sends it back with `quit_confirmed`, so a declined question leaves nothing to undo.
  if (window) {
    shell::Json payload = shell::Json::object();
    payload["labels"] = labels;
    payload["then"] = then_name(then);
    app.emit("tw:quit-confirm", payload);
    return;
  }
  auto lang = app.state<LangState>()->code;
  auto texts = dialog_texts(lang, labels);
  shell::MessageDialog d{app.config().product_name, texts.message, true, texts.quit, texts.cancel};
  App* a = &app;
  app.shell().show_message_dialog(std::move(d), [a, then](bool ok) {
    if (!ok) return;
    // Ending the sessions blocks: do it on a short-lived thread of its own, not the main thread.
    std::thread([a, then] {
      name_this_thread("quit-answer");
      proceed(*a, then);
    }).detach();
  });
}

void proceed(App& app, Then then, bool ask_page) {
  auto hold = ask_page ? app.states().try_get<PageHold>() : nullptr;
  if (hold) {
    // Asked before the mutex is taken. Once QUITTING is set the page is not asked any more.
    const bool listens = !launch::QUITTING.load() && page_listens(app);
    std::unique_lock lock(hold->mutex);
    if (hold->kind == PageHold::Kind::Close) {
      // The page was asked for a close already: its answer, or the guard, now goes on with the quit.
      hold->kind = PageHold::Kind::Quit;
      // The generation stays as it is, so the guard armed for the close also covers the quit, and
      // the page is not told twice.
      hold->then = then;
      return;
    }
    // The newer continuation wins here: with a Restart held, a second request for Exit drops the
    // hold and exits.
    if (hold->kind == PageHold::Kind::Quit || hold->kept_open) {
      // A second request: it goes on without the page.
      hold->kind = PageHold::Kind::None;
      hold->kept_open = false;
      ++hold->generation;
    } else if (listens) {
      hold->kind = PageHold::Kind::Quit;
      hold->then = then;
      // Copied under the lock, as another thread may raise the member after the unlock.
      const auto generation = ++hold->generation;
      lock.unlock();
      tell_page(app, generation);
      return;
    }
  }
  // The lock ended with the block above, so the sessions are ended without holding it; this blocks
  // the calling thread.
  finish(app, then);
}

// Decides what becomes of a close request. With nothing held, a page that listens is told first
// (Hold), and one that does not lets the window close. A repeated request, or the page reporting
// that it is ready, settles the hold: a held quit goes on (Quitting), otherwise the window closes
// (Close).
CloseStep close_requested(App& app, bool page_ready) {
  auto hold = app.states().try_get<PageHold>();
  if (!hold) return CloseStep::Close;
  const bool listens = page_listens(app);
  std::unique_lock lock(hold->mutex);
  // Copied before the reset below, because the answer depends on what was held.
  const auto kind = hold->kind;
  if (page_ready || kind != PageHold::Kind::None || hold->kept_open) {
    // The page has saved and closes its window, or this is a second request: what was held goes on.
    const Then then = hold->then;
    hold->kind = PageHold::Kind::None;
    hold->kept_open = false;
    ++hold->generation;
    lock.unlock();
    if (kind != PageHold::Kind::Quit) return CloseStep::Close;
    finish_off_main(app, then);
    return CloseStep::Quitting;
  }
  if (!listens) return CloseStep::Close;
  hold->kind = PageHold::Kind::Close;
  const auto generation = ++hold->generation;
  lock.unlock();
  tell_page(app, generation);
  return CloseStep::Hold;
}

void page_kept_open(App& app) {
  auto hold = app.states().try_get<PageHold>();
  if (!hold) return;
  {
    std::lock_guard lock(hold->mutex);
    // An answer that comes after the guard has fired finds nothing held. It is ignored, so it does
    // not set `kept_open` and the next close still asks the page.
    if (hold->kind == PageHold::Kind::None) return;
    hold->kind = PageHold::Kind::None;
    hold->kept_open = true;
    ++hold->generation;
  }
  log::info(kTarget, "the page could not save and keeps its window open");
}

void page_holds_close_again(App& app) {
  auto hold = app.states().try_get<PageHold>();
  if (!hold) return;
  bool was_kept_open;
  {
    std::lock_guard lock(hold->mutex);
    // Reading and clearing in one step lets only a real change be logged.
    was_kept_open = std::exchange(hold->kept_open, false);
  }
  if (was_kept_open) log::info(kTarget, "the page can save again; closes ask it first again");
}

// For pid 42 the script polls `kill -0 42`, which sends no signal and only tests whether the
// process exists, every 0.1 seconds, then starts the program. Waiting matters because a start
// beside the old process could count as a second launch. `exec` leaves no shell behind, and the
// quoting keeps a path with spaces in one piece.
std::string relaunch_script(long pid, const fs::path& program) {
  return "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.1; done; TW_RELAUNCH_WAIT=1 exec " +
         shell_quote(lossy_utf8(program.native()));
}

void relaunch_for_update_now(App& app) {
  launch::QUITTING.exchange(true);
  // A self-updating installation starts the version `current` now names, through PREFIX/bin;
  // anything else restarts as it is.
  auto updater = app.states().try_get<update_sources::UpdaterState>();
  if (!updater || !updater->installation().self_updating) {
    log::warn(kTarget, "relaunch_for_update: not a self-updating installation; restarting");
    app.shell().restart();
    return;
  }
  const fs::path program = updater->installation().prefix / "bin" / "tarnwick";
  log::info(kTarget, "relaunch_for_update: detached start of {} once this process ends",
            shell::Json(lossy_utf8(program.native())).dump());
  std::string script = relaunch_script(static_cast<long>(::getpid()), program);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The script gets /dev/null as standard input, output and error, so it does not keep this
  // process's terminal or pipes open.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the script from the terminal, whose hangup would otherwise reach
  // it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child;
  if (::posix_spawn(&child, "/bin/sh", &files, &attr, const_cast<char**>(argv), environ) != 0)
    log::error(kTarget, "relaunch_for_update: could not start {}", lossy_utf8(program.native()));
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  // Ends the process without running destructors; the script is waiting for exactly this.
  std::_Exit(0);
}

void register_commands(Dispatcher& d, App&) {
  auto bind_request = [&](const char* name, Then then) {
    d.bind(name, [then](App& app, const shell::Invocation&) {
      request(app, then);
      return shell::Answer::of_value(nullptr);
    });
  };
  bind_request("app_quit", Then::Exit);
  bind_request("relaunch", Then::Restart);
  bind_request("relaunch_for_update", Then::UpdateRelaunch);
  d.bind("quit_confirmed", [](App& app, const shell::Invocation& inv) {
    // These must stay the names that `then_from` knows: its result is dereferenced below without a
    // check.
    static constexpr std::string_view kThens[] = {"exit", "restart", "updateRelaunch"};
    Args a(inv);
    auto then = a.one_of("then", kThens);
    if (!a.ok()) return a.rejection();
    proceed(app, *then_from(then));
    return shell::Answer::of_value(nullptr);
  });
}

}  // namespace tarnwick::quit
