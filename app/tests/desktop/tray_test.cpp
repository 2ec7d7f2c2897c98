// The tray on the headless shell: install, refresh and its icon, the tray's commands, the actions
// of its items with and without a main window, and the fan-out of menu events.

#include <gtest/gtest.h>

#include "bridge/socket.h"
#include "core/core_fixture.h"
#include "desktop/tray.h"

namespace tarnwick::testing {
namespace {

using shell::Json;
using shell::TrayIcon;

// The ids and labels of the tray's top-level menu, as the shell holds it.
std::vector<std::string> top_labels(const shell::HeadlessShell& sh) {
  std::vector<std::string> out;
  auto t = sh.tray(tray::kTrayId);
  // No tray gives an empty list, so callers that use front() need an installed tray.
  if (!t) return out;
  // Entries without a label, such as separators, show as a dash.
  for (const auto& e : t->menu) out.push_back(e.value("label", std::string("-")));
  return out;
}

// Adds a row to the attention table through the socket's own entry point. This also leads to a
// tray refresh at the next pump, without a call to refresh_soon.
void light(App& app, std::uint64_t terminal) { socket::note_attention(app, attention::MessageNote{terminal, "/h"}); }
// Marks the terminal as seen, which removes the row that light made for it.
void unlight(App& app, std::uint64_t terminal) { socket::note_attention(app, attention::SeenNote{terminal}); }

TEST(Tray, InstallMakesThePlainItemAndRefreshFollowsTheAttentionTable) {
  Core core;
  auto t = core.shell->tray(tray::kTrayId);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->icon, TrayIcon::Plain);
  EXPECT_EQ(top_labels(*core.shell).front(), "Open Tarnwick");
  // Installing settles the state to No; before that it is Unset, as the next test shows.
  EXPECT_EQ(core.app.state<tray::TrayState>()->data.lit, tray::Lit::No);

  // Plain -> attention -> a second row changes the menu only -> plain again.
  struct Step {
    std::function<void()> act;
    TrayIcon icon;
    // A running total since the tray was made, not a count per step.
    int icons_set;
    std::string first_label;
  };
  // The second light leaves the total at 1, because the icon is set only when it changes. Both
  // rows must go before it turns plain again, which makes the total 2.
  const std::vector<Step> steps{
      {[] {}, TrayIcon::Plain, 0, "Open Tarnwick"},
      {[&] { light(core.app, 1); }, TrayIcon::Attention, 1, "Needs You"},
      {[&] { light(core.app, 2); }, TrayIcon::Attention, 1, "Needs You"},
      {[&] {
         unlight(core.app, 1);
         unlight(core.app, 2);
       },
       TrayIcon::Plain, 2, "Open Tarnwick"},
  };
  int menus = core.shell->tray(tray::kTrayId)->menus_set;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].act();
    tray::refresh_soon(core.app);
    // The item is read only after the pump, which gives the refresh asked for by refresh_soon its
    // turn.
    core.shell->pump();
    auto now = core.shell->tray(tray::kTrayId);
    EXPECT_EQ(now->icon, steps[i].icon) << "step " << i;
    EXPECT_EQ(now->icons_set, steps[i].icons_set) << "step " << i;
    // Greater, not exactly one more, since light and unlight can cause a refresh of their own
    // besides the one asked for here.
    EXPECT_GT(now->menus_set, menus) << "step " << i << ": the menu is rebuilt at every refresh";
    menus = now->menus_set;
    EXPECT_EQ(top_labels(*core.shell).front(), steps[i].first_label) << "step " << i;
  }
}

TEST(Tray, RefreshBeforeInstallDoesNothingAndAFailedBuildKeepsTheOldMenu) {
  // Passing false leaves the application unstarted, so setup has not run and the states that
  // refresh reads are added by hand.
  Core core(false);
  core.app.states().manage(std::make_shared<LangState>(LangState{"en"}));
  core.app.states().manage(std::make_shared<tray::TrayState>());
  tray::refresh(core.app);  // no item yet
  EXPECT_FALSE(core.shell->tray(tray::kTrayId));
  // Still Unset: without an item, refresh must not record an icon state that was not shown.
  EXPECT_EQ(core.app.state<tray::TrayState>()->data.lit, tray::Lit::Unset);

  Core started;
  light(started.app, 4);
  // Set after the start and before the pump, so the first menu was built normally and only the
  // refresh caused by light fails.
  started.shell->fail_menus(true);
  started.shell->pump();
  auto t = started.shell->tray(tray::kTrayId);
  EXPECT_EQ(t->icon, TrayIcon::Attention) << "the icon step runs although the menu failed";
  EXPECT_EQ(top_labels(*started.shell).front(), "Open Tarnwick") << "the previous menu stays";
}

TEST(Tray, InstallFailsWhenItsMenuCannotBeMade) {
  Core core(false);
  core.shell->fail_menus(true);
  App* a = &core.app;
  // Setup runs inside start, so a menu that fails to build surfaces as the failure of start
  // itself.
  auto s = core.shell->start(core.app.config().windows, [a] { return setup(*a); }, [](const shell::RunEvent&) {});
  EXPECT_FALSE(s.ok());
}

TEST(Tray, SyncTrayStateReplacesTheHomesAndRefusesBadArguments) {
  Core core;
  auto homes = Json::parse(R"([{"root":"/w/a","name":"A","files":[{"name":"my_notes.md","path":"/w/a/my_notes.md"}]}])");
  auto r = core.call("sync_tray_state", Json{{"homes", homes}});
  EXPECT_EQ(r.kind, shell::Answer::Kind::Value);
  // Read without a pump: the command has already rebuilt the menu when it returns.
  auto menu = core.shell->tray(tray::kTrayId)->menu;
  std::string dump = menu.dump();
  EXPECT_NE(dump.find("tray-file:/w/a/my_notes.md"), std::string::npos);

  // Three ways to fail: no homes at all, a number in place of the list, and a home that lacks its
  // name and files.
  for (const auto& args : {Json::object(), Json{{"homes", 3}}, Json{{"homes", Json::parse(R"([{"root":"/x"}])")}}}) {
    auto bad = core.call("sync_tray_state", args);
    EXPECT_EQ(bad.kind, shell::Answer::Kind::Text) << args.dump();
    // Compares the beginning only; the reason that follows differs from case to case.
    EXPECT_EQ(bad.data.rfind("invalid args `homes` for command `sync_tray_state`", 0), 0u) << bad.data;
    EXPECT_EQ(core.shell->tray(tray::kTrayId)->menu.dump(), dump) << "nothing changes";
  }
  // An empty list is a valid argument, unlike a missing one, and clears the homes set earlier.
  core.call("sync_tray_state", Json{{"homes", Json::array()}});
  EXPECT_NE(core.shell->tray(tray::kTrayId)->menu.dump().find("No Homes Yet"), std::string::npos);
}

TEST(Tray, TrayRowsComeFromTheRegistry) {
  Core core;
  auto terms = core.app.state<TerminalState>()->terminals;
  terminal::Session a;
  a.home = "/w/a";
  a.full_name = "zsh";
  terminal::Session b;
  b.home = "/w/b";
  b.full_name = "claude";
  auto ia = terms->insert(a);
  auto ib = terms->insert(b);
  // Binds an agent to the second session only. Its name then replaces full_name as the row's label
  // and its state becomes the row's status.
  terms->with_session(ib, [](terminal::Session& s) {
    s.binding = AgentRecord{AgentState::busy(), "claude · tests", std::nullopt};
    return 0;
  });
  // An exit does not remove the session; it stays in the rows with the exited flag set.
  terms->record_exit(ia, 0);
  auto rows = terms->tray_rows();
  ASSERT_EQ(rows.size(), 2u);
  // Rows follow the order of insertion. A session without an agent has no status and is labelled
  // by its full_name.
  EXPECT_EQ(rows[0], (terminal::TraySession{"/w/a", "zsh", ia, std::nullopt, true}));
  EXPECT_EQ(rows[1], (terminal::TraySession{"/w/b", "claude · tests", ib, std::string("busy"), false}));
  // Called directly, so the new menu can be read at once without a pump.
  tray::refresh(core.app);
  std::string dump = core.shell->tray(tray::kTrayId)->menu.dump();
  EXPECT_NE(dump.find("claude · tests \u2014 Running"), std::string::npos);
  EXPECT_NE(dump.find("zsh \u2014 Exited"), std::string::npos);
}

// A session opened in a folder whose name is not UTF-8, under a name that is not either: the menu
// the shell is handed holds U+FFFD in their place (the headless shell keeps it as JSON text).
TEST(Tray, IllFormedSessionNamesReachTheShellAsReplacementCharacters) {
  Core core;
  auto terms = core.app.state<TerminalState>()->terminals;
  terminal::Session s;
  // The byte e9 would start a three-byte sequence, but the string ends there, so a single U+FFFD
  // takes its place.
  s.home = "/w/caf\xe9";
  s.full_name = "zsh \xff";
  terminal::Session other;
  other.home = "/w/b";
  other.full_name = "b";
  auto id = terms->insert(s);
  // A second folder is needed: with only one group the menu has no header row, and the folder's
  // name would not appear.
  terms->insert(other);
  tray::refresh(core.app);
  std::string dump;
  // The JSON library throws when it dumps a string that is not valid UTF-8, so a bad byte left in
  // the menu would fail here.
  ASSERT_NO_THROW(dump = core.shell->tray(tray::kTrayId)->menu.dump());
  EXPECT_NE(dump.find(R"("id":"tray-terminal-home:/w/caf)" "\uFFFD" R"(","label":"caf)" "\uFFFD" "\""),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("id":"tray-terminal:)" + std::to_string(id) + R"(","label":"zsh )" "\uFFFD" "\""),
            std::string::npos)
      << dump;
}

struct EventCase {
  std::string id;
  std::string event;        // "" for none
  Json payload;
  // The argument is the id's text after its first colon, kept as a string even for a session. An
  // absent value means that the item does nothing.
  std::optional<Json> queued;  // what is queued without a window
};

TEST(TrayActions, ItemsSendEventsWithAWindowAndQueueWithout) {
  // With a window the session is parsed, so "+12" is sent as the number 12, and an empty or too
  // large number is sent as null. The queue keeps the text as written, "+12" included. Only the
  // first colon divides an id, so "/w/a b/c:d.md" arrives whole. The last four ids belong to
  // headers, a submenu or another menu and must have no effect.
  const std::vector<EventCase> cases{
      {"tray-new", "tw:new-note", nullptr, Json::parse(R"({"kind":"new-note"})")},
      {"tray-settings", "tw:open-settings", nullptr, Json::parse(R"({"kind":"open-settings"})")},
      {"tray-file:/w/a b/c:d.md", "tw:open-recent", Json{{"path", "/w/a b/c:d.md"}},
       Json::parse(R"({"kind":"open-recent","arg":"/w/a b/c:d.md"})")},
      {"tray-home-open:/w/a", "tw:enter-home", Json{{"path", "/w/a"}}, Json::parse(R"({"kind":"enter-home","arg":"/w/a"})")},
      {"tray-terminal:12", "tw:reveal-session", Json{{"session", 12}}, Json::parse(R"({"kind":"reveal-session","arg":"12"})")},
      {"tray-need:+12", "tw:reveal-session", Json{{"session", 12}}, Json::parse(R"({"kind":"reveal-session","arg":"+12"})")},
      {"tray-need:", "tw:reveal-session", Json{{"session", nullptr}}, Json::parse(R"({"kind":"reveal-session","arg":""})")},
      {"tray-terminal:18446744073709551616", "tw:reveal-session", Json{{"session", nullptr}},
       Json::parse(R"({"kind":"reveal-session","arg":"18446744073709551616"})")},
      {"tray-needs", "", nullptr, std::nullopt},
      {"tray-home:/w/a", "", nullptr, std::nullopt},
      {"tray-terminal-home:/w/a", "", nullptr, std::nullopt},
      {"window.close", "", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh application for each case, so no queued action or closed window carries over.
    Core core;
    core.shell->clear_events();
    tray::handle_menu_event(core.app, c.id);
    core.shell->pump();
    std::vector<shell::HeadlessShell::Event> sent;
    // Leaves out the two events that can arise from attention and theme changes, so that the count
    // below covers the item's action alone.
    for (const auto& e : core.shell->events())
      if (e.name.rfind("tw:", 0) == 0 && e.name != "tw:session-attention" && e.name != "tw:window-theme-changed")
        sent.push_back(e);
    if (c.event.empty()) {
      EXPECT_TRUE(sent.empty()) << c.id;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.id;
      EXPECT_EQ(sent[0].name, c.event) << c.id;
      EXPECT_EQ(sent[0].payload, c.payload) << c.id;
    }
    // With a window present the event is the only delivery; queuing it as well would run the
    // action twice.
    EXPECT_EQ(core.call("take_pending_actions").value, Json::array()) << c.id;

    // Without a window: queued (nothing sent), the window comes back, the queue is taken once.
    ASSERT_TRUE(core.shell->request_close(shell::kMainWindow) || !core.app.main_window_exists()) << c.id;
    // Clears what closing the window sent, so the check for unsent events sees only this action.
    core.shell->clear_events();
    tray::handle_menu_event(core.app, c.id);
    core.shell->pump();
    auto taken = core.call("take_pending_actions").value;
    if (c.queued) {
      EXPECT_EQ(taken, Json::array({*c.queued})) << c.id;
      EXPECT_TRUE(core.app.main_window_exists()) << c.id;
      // The reopened window gets the action from the queue and not as an event too.
      EXPECT_TRUE(core.shell->events_named(c.event).empty()) << c.id;
    } else {
      EXPECT_EQ(taken, Json::array()) << c.id;
    }
    // Taking the actions empties the queue, so a second call returns nothing.
    EXPECT_EQ(core.call("take_pending_actions").value, Json::array()) << c.id;
  }
}

TEST(TrayActions, ClipboardOpenAndQuit) {
  Core core;
  // A clipboard without text still sends the event, with an empty string, and line breaks are
  // kept.
  for (const auto& [clip, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, ""}, {std::string("line one\nline two"), "line one\nline two"}}) {
    core.shell->set_clipboard_text(clip);
    core.shell->clear_events();
    // Goes through the shell's menu route, where the cases above call handle_menu_event directly.
    core.shell->pick_menu_item("tray-new-clipboard");
    core.shell->pump();
    auto e = core.shell->events_named("tw:new-note-from-text");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].payload, (Json{{"text", want}}));
  }
  // "open" recreates a closed window and queues nothing.
  core.shell->request_close(shell::kMainWindow);
  core.shell->pick_menu_item("open");
  core.shell->pump();
  EXPECT_TRUE(core.app.main_window_exists());
  // Opening is complete once the window exists, so nothing is left for the page to pick up.
  EXPECT_EQ(core.call("take_pending_actions").value, Json::array());
  // The middle click (the item's activation) shows the window too.
  core.shell->request_close(shell::kMainWindow);
  core.shell->activate_tray(tray::kTrayId);
  core.shell->pump();
  EXPECT_TRUE(core.app.main_window_exists());
  // "quit" runs the quit protocol (no busy terminals: the application exits), queuing nothing.
  core.shell->clear_events();
  core.shell->pick_menu_item("quit");
  core.shell->pump();
  // The exit code shows that the application really ended, not just that its window closed.
  EXPECT_EQ(core.shell->exit_code(), 0);
  EXPECT_TRUE(core.shell->events_named("tw:menu-command").empty());
}

}  // namespace
}  // namespace tarnwick::testing
