// The quit protocol, exit and close requests, and the terminate signal.
#include <chrono>
#include <thread>

#include "core/core_fixture.h"
#include "eventually.h"
#include "core/quit.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// Busy sessions as the terminal registry would report them, and a record of ending them.
struct FakeSessions {
  std::vector<std::string> labels;
  std::atomic<int> ended{0};
  void install(App& app) {
    auto st = app.state<TerminalState>();
    st->running_labels = [this] { return labels; };
    st->end_all_for_quit = [this] {
      ++ended;
      labels.clear();
    };
  }
};

void wait_for(const std::function<bool()>& cond) {
  twtest::eventually(cond, std::chrono::seconds(15));
}

TEST(Quit, NoBusySessionExitsAtOnce) {
  Core core;
  FakeSessions s;
  s.install(core.app);
  EXPECT_EQ(core.call("app_quit").kind, Answer::Kind::Value);
  EXPECT_EQ(core.shell->exit_code(), 0);
  EXPECT_EQ(s.ended, 2);  // by proceed, then again (finding none) at the exit event
  EXPECT_TRUE(launch::QUITTING);
  EXPECT_TRUE(core.shell->events_named("tw:quit-confirm").empty());
}

TEST(Quit, BusySessionsWithAWindowAskThePage) {
  Core core;
  FakeSessions s{{"claude · fix tests", "zsh"}};
  s.install(core.app);
  core.call("relaunch");
  auto ev = core.shell->events_named("tw:quit-confirm");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"labels":["claude · fix tests","zsh"],"then":"restart"})");
  EXPECT_FALSE(core.shell->exit_code());
  EXPECT_EQ(s.ended, 0);
  EXPECT_FALSE(launch::QUITTING);
  core.call("quit_confirmed", Json{{"then", "restart"}});
  EXPECT_TRUE(core.shell->restarted());
  EXPECT_GE(s.ended, 1);
}

TEST(Quit, BusySessionsWithoutAWindowAskANativeDialog) {
  for (bool confirm : {false, true}) {
    Core core;
    FakeSessions s{{"codex"}};
    s.install(core.app);
    ASSERT_TRUE(core.shell->request_close("main"));
    core.call("app_quit");
    auto dialogs = core.shell->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Tarnwick");
    EXPECT_TRUE(dialogs[0].warning);
    EXPECT_EQ(dialogs[0].ok_label, quit::dialog_texts(core.app.state<LangState>()->code, {"codex"}).quit);
    EXPECT_TRUE(core.shell->events_named("tw:quit-confirm").empty());
    ASSERT_TRUE(core.shell->answer_dialog(confirm));
    if (confirm) {
      wait_for([&] { return core.shell->exit_code().has_value(); });
      EXPECT_EQ(core.shell->exit_code(), 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(core.shell->exit_code());
      EXPECT_EQ(s.ended, 0);
    }
  }
}

TEST(Quit, DialogTexts) {
  struct Case {
    const char* lang;
    std::vector<std::string> labels;
    std::string message, quit, cancel;
  } cases[] = {
      {"en", {"claude"}, "1 session is running. Quit anyway?\nclaude", "Quit", "Cancel"},
      {"fr", {"a", "b", "c"}, "3 sessions are running. Quit anyway?\na \u00b7 b \u00b7 c", "Quit", "Cancel"},
      {"zh", {"a", "b"}, "2 个会话在运行,确定退出吗?\na · b", "退出", "取消"},
      {"ja", {"a"}, "1 個のセッションが実行中です。終了しますか?\na", "終了", "キャンセル"},
      {"ko", {"a"}, "세션 1개가 실행 중입니다. 그래도 종료할까요?\na", "종료", "취소"},
  };
  for (const auto& c : cases) {
    auto t = quit::dialog_texts(c.lang, c.labels);
    EXPECT_EQ(t.message, c.message) << c.lang;
    EXPECT_EQ(t.quit, c.quit);
    EXPECT_EQ(t.cancel, c.cancel);
  }
}

TEST(Quit, UpdateRelaunchOutsideASelfUpdatingInstallationRestartsAsItIs) {
  Core core;
  FakeSessions s{{"zsh"}};
  s.install(core.app);
  core.call("quit_confirmed", Json{{"then", Json{{"updateRelaunch", nullptr}}}});
  EXPECT_GE(s.ended, 1);
  EXPECT_TRUE(s.labels.empty());
  EXPECT_TRUE(core.shell->restarted());
}

TEST(Quit, UpdateRelaunchScriptStartsThePrefixProgramOnceThisProcessEnds) {
  EXPECT_EQ(quit::relaunch_script(4242, "/home/u/Tar'nwick/bin/tarnwick"),
            "while kill -0 4242 2>/dev/null; do sleep 0.1; done; TW_RELAUNCH_WAIT=1 exec "
            "'/home/u/Tar'\\''nwick/bin/tarnwick'");
}

TEST(EventLoop, ExitRequests) {
  struct Case {
    const char* name;
    bool resident;
    std::optional<int> code;
    bool exits;
  } cases[] = {
      {"resident, no code: refused, keeps running", true, std::nullopt, false},
      {"not resident, no code: refused, then quit", false, std::nullopt, true},
      {"own exit with a code: goes ahead", true, 0, true},
  };
  for (const auto& c : cases) {
    Core core;
    core.call("patch_settings", Json{{"patch", Json{{"resident", c.resident}}}});
    core.shell->request_exit(c.code);
    EXPECT_EQ(core.shell->exit_code().has_value(), c.exits) << c.name;
  }
}

TEST(EventLoop, CloseRequests) {
  {
    Core core;  // resident (default): the window closes, the application stays
    EXPECT_TRUE(core.shell->request_close("main"));
    EXPECT_FALSE(core.shell->exit_code());
  }
  {
    Core core;
    core.call("patch_settings", Json{{"patch", Json{{"resident", false}}}});
    FakeSessions s{{"zsh"}};
    s.install(core.app);
    EXPECT_FALSE(core.shell->request_close("main"));  // refused; the page is asked
    EXPECT_EQ(core.shell->events_named("tw:quit-confirm").size(), 1u);
    s.labels.clear();
    EXPECT_FALSE(core.shell->request_close("main"));
    EXPECT_EQ(core.shell->exit_code(), 0);  // no busy session: quit at once
  }
  {
    Core core;
    core.call("patch_settings", Json{{"patch", Json{{"resident", false}}}});
    ASSERT_TRUE(core.shell->create_window(shell::WindowConfig{"other"}, shell::Theme::System).ok());
    EXPECT_TRUE(core.shell->request_close("other"));
    EXPECT_FALSE(core.shell->exit_code());
  }
}

// With `resident` on and no tray item shown, a closed window would leave the application
// unreachable on the desktop: the close puts the window on the task bar (iconified) instead, also
// when the page closes it after saving or the guard closes it for a silent page.
TEST(EventLoop, ResidentCloseWithoutATrayItemIconifies) {
  enum class How {
    Button,     // the desktop asks to close (the close button)
    PageSaved,  // the page handles closes: it is asked, saves and closes its window
    Guard,      // the page handles closes but stays silent until the guard closes the window
    Quitting,   // the close button while the application quits
  };
  using enum How;
  struct Case {
    const char* name;
    bool resident;
    bool tray;
    How how;
    bool window_left;
    int iconified;
    bool quits;
  };
  const Case cases[] = {
      {"no tray item: the window goes to the task bar", true, false, Button, true, 1, false},
      {"a tray item: the window closes", true, true, Button, false, 0, false},
      {"no tray item, the page saved and closed: to the task bar", true, false, PageSaved, true, 1, false},
      {"no tray item, a silent page: to the task bar after the guard", true, false, Guard, true, 1, false},
      {"a tray item, the page saved and closed: the window closes", true, true, PageSaved, false, 0, false},
      {"not resident, no tray item: closing quits", false, false, Button, true, 0, true},
      {"no tray item while quitting: the window closes", true, false, Quitting, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    FakeSessions s;
    s.install(core.app);
    core.shell->set_tray_item_shown(c.tray);
    if (!c.resident) core.call("patch_settings", Json{{"patch", Json{{"resident", false}}}});
    switch (c.how) {
      case Button:
        (void)core.shell->request_close("main");
        break;
      case PageSaved:
        core.shell->set_page_handles_close("main", true);
        EXPECT_FALSE(core.shell->request_close("main"));
        core.shell->close_window("main");
        break;
      case Guard:
        core.shell->set_page_handles_close("main", true);
        EXPECT_FALSE(core.shell->request_close("main"));
        core.shell->advance_clock(quit::kPageGuard);
        break;
      case Quitting:
        launch::QUITTING = true;
        (void)core.shell->request_close("main");
        break;
    }
    auto window = core.shell->window("main");
    EXPECT_EQ(window.has_value(), c.window_left);
    if (window) EXPECT_EQ(window->iconified, c.iconified);
    if (c.quits) {
      wait_for([&] { return core.shell->exit_code().has_value(); });
      EXPECT_EQ(core.shell->exit_code(), 0);
    } else {
      EXPECT_FALSE(core.shell->exit_code());
    }
  }
}

TEST(MenuEvents, ForwardedIdsAndQuit) {
  Core core;
  for (std::string id : {"window.close", "view.toggleTheme", "window.closeTabOrWindow", "workspace.openFolderPicker",
                         "help.about", "App.Quit"})
    on_menu_event(core.app, id);
  auto ev = core.shell->events_named("tw:menu-command");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"id":"window.close"})");
  EXPECT_EQ(ev[3].payload.dump(), R"({"id":"workspace.openFolderPicker"})");
  EXPECT_FALSE(core.shell->exit_code());
  on_menu_event(core.app, "app.quit");
  EXPECT_EQ(core.shell->exit_code(), 0);
}

// Closing the main window and quitting while its page handles close requests: the request is held,
// the page is told with the menu command "window.close", and the request goes on when the page
// closes its window, when it stays silent for the guard's time, or at a second request; a page that
// cannot save keeps its window open.
TEST(PageHold, CloseAndQuitWaitForThePage) {
  enum class Step {
    Close,          // the desktop asks to close the main window (its close button)
    Quit,           // the Quit item (app_quit)
    PageCloses,     // the page has saved and closes its window (window_close)
    PageKeepsOpen,  // the page could not save (window_keep_open)
    BeforeGuard,    // the guard's time less one millisecond passes
    PastGuard,      // the whole guard's time passes
    LastMoment,     // one millisecond passes
    Reopen,         // the window is rebuilt and its new page handles close requests again
    PageAsksAgain,  // the page can save again and asks to be told of closes again
  };
  using enum Step;
  struct Case {
    const char* name;
    bool resident;
    bool page_listens;
    std::vector<Step> steps;
    bool window_left;  // the main window still exists at the end (quitting leaves it to the exit)
    bool quits;        // the application exits (with status 0)
    std::size_t asks;  // how often the page was told "window.close"
  };
  const Case cases[] = {
      {"a page that does not listen is not asked", true, false, {Close}, false, false, 0},
      {"held until the page closes its window", true, true, {Close}, true, false, 1},
      {"the page saved and closed: the window closes", true, true, {Close, PageCloses}, false, false, 1},
      {"not resident: the page's close quits without asking again", false, true, {Close, PageCloses}, true, true, 1},
      {"a silent page keeps the window until the guard's time is up", true, true, {Close, BeforeGuard}, true, false, 1},
      {"the guard closes a silent page's window", true, true, {Close, PastGuard}, false, false, 1},
      {"not resident: the guard quits", false, true, {Close, PastGuard}, true, true, 1},
      {"a second close while held closes", true, true, {Close, Close}, false, false, 1},
      {"a failed save keeps the window, also past the guard's time", true, true, {Close, PageKeepsOpen, PastGuard}, true,
       false, 1},
      {"a second close after a failed save closes", true, true, {Close, PageKeepsOpen, Close}, false, false, 1},
      {"a page that saves again is asked at the next close", true, true, {Close, PageKeepsOpen, PageAsksAgain, Close},
       true, false, 2},
      {"a page that saves again is asked at the next quit", true, true, {Quit, PageKeepsOpen, PageAsksAgain, Quit}, true,
       false, 2},
      {"a page that saves again and then fails again: the second close closes", true, true,
       {Close, PageKeepsOpen, PageAsksAgain, Close, PageKeepsOpen, Close}, false, false, 2},
      {"the guard of a finished close leaves a rebuilt window alone", true, true,
       {Close, PageCloses, Reopen, PastGuard}, true, false, 1},
      {"a close after a finished one is held again", true, true, {Close, PageCloses, Reopen, Close}, true, false, 2},
      {"the first close's guard does not end the next close's wait", true, true,
       {Close, PageCloses, Reopen, BeforeGuard, Close, LastMoment}, true, false, 2},
      {"a quit is held until the page closes", true, true, {Quit}, true, false, 1},
      {"a quit goes on when the page closes", true, true, {Quit, PageCloses}, true, true, 1},
      {"a quit goes on when the page stays silent", true, true, {Quit, PastGuard}, true, true, 1},
      {"a quit stops when the page cannot save", true, true, {Quit, PageKeepsOpen, PastGuard}, true, false, 1},
      {"a second quit after a failed save quits", true, true, {Quit, PageKeepsOpen, Quit}, true, true, 1},
      {"a second quit while held quits", true, true, {Quit, Quit}, true, true, 1},
      {"a close while a quit is held quits", true, true, {Quit, Close}, true, true, 1},
      {"a quit joins a held close and goes on with the page's close", true, true, {Close, Quit, PageCloses}, true, true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    FakeSessions s;
    s.install(core.app);
    if (!c.resident) core.call("patch_settings", Json{{"patch", Json{{"resident", false}}}});
    core.shell->set_page_handles_close("main", c.page_listens);
    for (Step step : c.steps) {
      switch (step) {
        case Close:
          (void)core.shell->request_close("main");
          break;
        case Quit:
          core.call("app_quit");
          break;
        case PageCloses:
          core.shell->close_window("main");
          break;
        case PageKeepsOpen:
          core.shell->page_keep_open("main");
          break;
        case BeforeGuard:
          core.shell->advance_clock(quit::kPageGuard - std::chrono::milliseconds(1));
          break;
        case PastGuard:
          core.shell->advance_clock(quit::kPageGuard);
          break;
        case LastMoment:
          core.shell->advance_clock(std::chrono::milliseconds(1));
          break;
        case Reopen:
          core.shell->reopen();
          core.shell->set_page_handles_close("main", true);
          break;
        case PageAsksAgain:
          core.shell->set_page_handles_close("main", true);
          break;
      }
      core.shell->pump();
    }
    if (c.quits) {
      wait_for([&] { return core.shell->exit_code().has_value(); });
      EXPECT_EQ(core.shell->exit_code(), 0);
      EXPECT_GE(s.ended, 1);
    } else {
      // A quit that went on would have set QUITTING before anything else.
      EXPECT_FALSE(launch::QUITTING);
      EXPECT_FALSE(core.shell->exit_code());
    }
    EXPECT_EQ(core.shell->window("main").has_value(), c.window_left);
    std::size_t asks = 0;
    for (const auto& e : core.shell->events_named("tw:menu-command")) asks += e.payload == Json{{"id", "window.close"}};
    EXPECT_EQ(asks, c.asks);
  }
}

// A quit that needs the user's confirmation asks first and lets the page save after the user agreed.
TEST(PageHold, ConfirmedQuitWaitsForThePage) {
  Core core;
  FakeSessions s{{"zsh"}};
  s.install(core.app);
  core.shell->set_page_handles_close("main", true);
  core.call("app_quit");
  EXPECT_EQ(core.shell->events_named("tw:quit-confirm").size(), 1u);
  EXPECT_TRUE(core.shell->events_named("tw:menu-command").empty());
  core.call("quit_confirmed", Json{{"then", "exit"}});
  EXPECT_EQ(core.shell->events_named("tw:menu-command").size(), 1u);
  EXPECT_FALSE(launch::QUITTING);
  EXPECT_EQ(s.ended, 0);
  core.shell->close_window("main");
  wait_for([&] { return core.shell->exit_code().has_value(); });
  EXPECT_EQ(core.shell->exit_code(), 0);
  EXPECT_GE(s.ended, 1);
}

TEST(EventLoop, TerminateSignalEndsSessionsAndExits) {
  Core core;
  FakeSessions s{{"zsh"}};
  s.install(core.app);
  core.shell->terminate_signal(15);
  wait_for([&] { return core.shell->exit_code().has_value(); });
  EXPECT_EQ(core.shell->exit_code(), 0);
  EXPECT_GE(s.ended, 1);
  EXPECT_TRUE(core.shell->dialogs().empty());
}

}  // namespace
}  // namespace tarnwick
