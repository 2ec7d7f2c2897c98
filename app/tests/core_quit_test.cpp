// The quit protocol, exit and close requests, and the terminate signal.
#include <chrono>
#include <thread>

#include "core_fixture.h"
#include "quit.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// Busy sessions as the terminal registry would report them, and a record of ending them.
struct FakeSessions {
  // Read through the hook at each call, so a test can change the busy sessions after `install`.
  std::vector<std::string> labels;
  // Atomic, because the tests that wait for the exit allow for the ending to run on another
  // thread.
  std::atomic<int> ended{0};
  // Replaces the two hooks the quit protocol asks. Both capture `this`, so they see the current
  // labels and need this object to stay in place. Ending clears the labels, so a later look finds
  // nothing busy, as after a real ending.
  void install(App& app) {
    auto st = app.state<TerminalState>();
    st->running_labels = [this] { return labels; };
    st->end_all_for_quit = [this] {
      ++ended;
      labels.clear();
    };
  }
};

// Polls at most 500 times with 5 ms between, about 2.5 seconds. It returns without a word when the
// time runs out, so the caller has to check the condition again itself.
void wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

// The first half of the protocol only asks: the page gets the labels and what is to follow, and
// nothing has ended or exited yet. The page's `quit_confirmed` then carries the same "then" value
// back, and that call does the ending and the restart.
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
  // Not an exact count, since the sessions may be ended once on the way out and again at the exit
  // event.
  EXPECT_GE(s.ended, 1);
}

TEST(Quit, BusySessionsWithoutAWindowAskANativeDialog) {
  for (bool confirm : {false, true}) {
    Core core;
    FakeSessions s{{"codex"}};
    s.install(core.app);
    // With the default resident setting this closes the window but leaves the application running,
    // so no page is left to show the question.
    ASSERT_TRUE(core.shell->request_close("main"));
    core.call("app_quit");
    auto dialogs = core.shell->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Tarnwick");
    EXPECT_TRUE(dialogs[0].warning);
    // Compared with the texts for whatever language the application picked, so the test doesn't
    // depend on the machine's locale.
    EXPECT_EQ(dialogs[0].ok_label, quit::dialog_texts(core.app.state<LangState>()->code, {"codex"}).quit);
    EXPECT_TRUE(core.shell->events_named("tw:quit-confirm").empty());
    ASSERT_TRUE(core.shell->answer_dialog(confirm));
    if (confirm) {
      // The answer may be acted on by another thread, so the exit is waited for.
      wait_for([&] { return core.shell->exit_code().has_value(); });
      EXPECT_EQ(core.shell->exit_code(), 0);
    } else {
      // That nothing happens can't be polled for; the test gives a wrong exit 50 ms to show
      // itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(core.shell->exit_code());
      EXPECT_EQ(s.ended, 0);
    }
  }
}

// The first line holds the count, the second the labels joined by a middle dot. English has its
// own singular: one label gives "1 session is", three give "3 sessions are". French has no texts
// of its own and gets the English ones.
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

// Here "then" is an object instead of a word. With null for the bundle there is nothing to open
// afterwards, so a plain restart must follow once the sessions are ended.
TEST(Quit, UpdateRelaunchWithoutABundleRestarts) {
  Core core;
  FakeSessions s{{"zsh"}};
  s.install(core.app);
  core.call("quit_confirmed", Json{{"then", Json{{"updateRelaunch", nullptr}}}});
  EXPECT_GE(s.ended, 1);
  EXPECT_TRUE(s.labels.empty());
  EXPECT_TRUE(core.shell->restarted());
}

// A bundle is the folder three levels above the program, and only if its name ends in .app:
// "plain" fails on the name, "/tarnwick" has too few levels.
TEST(Quit, BundleRuleAndScript) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto root = fs::temp_directory_path() / ("tw-bundle-" + std::to_string(::getpid()));
  fs::create_directories(root / "Tar'nwick.app/Contents/MacOS");
  fs::create_directories(root / "plain/Contents/MacOS");
  EXPECT_EQ(quit::bundle_of(root / "Tar'nwick.app/Contents/MacOS/tarnwick"), root / "Tar'nwick.app");
  EXPECT_FALSE(quit::bundle_of(root / "plain/Contents/MacOS/tarnwick"));
  EXPECT_FALSE(quit::bundle_of("/tarnwick"));
  // `kill -0` sends no signal and only tells whether process 4242 still exists, so the new start
  // waits for the old one to be gone. The apostrophe closes the quoted string, adds an escaped
  // quote and opens the string again.
  EXPECT_EQ(quit::relaunch_script(4242, "/Apps/Tar'nwick.app"),
            "while kill -0 4242 2>/dev/null; do sleep 0.1; done; exec open '/Apps/Tar'\\''nwick.app'");
  fs::remove_all(root);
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
    // No busy sessions are installed, so the quit that follows a refused request has nothing to
    // ask about.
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
    // Still refused although nothing is busy: the quit itself ends the application, not the
    // closing of the window.
    EXPECT_FALSE(core.shell->request_close("main"));
    EXPECT_EQ(core.shell->exit_code(), 0);  // no busy session: quit at once
  }
  {
    Core core;
    core.call("patch_settings", Json{{"patch", Json{{"resident", false}}}});
    ASSERT_TRUE(core.shell->create_window(shell::WindowConfig{"other"}, shell::Theme::System).ok());
    // Only the main window's closing leads to a quit; another window just closes, even with the
    // resident setting off.
    EXPECT_TRUE(core.shell->request_close("other"));
    EXPECT_FALSE(core.shell->exit_code());
  }
}

// Four of the six ids reach the page, in the order picked. "help.about" is unknown, and "App.Quit"
// shows that ids are compared with their case: it neither quits nor is forwarded.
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

// A signal leaves no time for questions: the busy session is ended without a dialog, and the exit
// code is 0.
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
