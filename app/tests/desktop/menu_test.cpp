// The application menu: its tree per language as the shell receives it, and what its items do.

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "desktop/menu.h"

namespace tarnwick::testing {
namespace {

using shell::Json;

// Submenu label -> its entries as "id|role label accelerator".
std::vector<std::string> tree(const Json& bar) {
  // One flat list lets a single comparison cover order, ids, labels and accelerators together.
  std::vector<std::string> out;
  for (const auto& sub : bar) {
    out.push_back(sub["label"].get<std::string>() + ":");
    for (const auto& e : sub["children"]) {
      // Separators are handled first because they are listed without a label, and reading a
      // missing one as a string would throw.
      if (e["kind"] == "separator") {
        out.push_back("  -");
        continue;
      }
      // The application's own items carry an id. The platform's items have only a role, shown in
      // angle brackets to tell them apart: "<copy> Copy Ctrl+C".
      std::string who = e.contains("id") ? e["id"].get<std::string>() : "<" + e["role"].get<std::string>() + ">";
      out.push_back("  " + who + " " + e["label"].get<std::string>() + (e.contains("accelerator") ? " " + e["accelerator"].get<std::string>() : ""));
    }
  }
  return out;
}

// The language has to be in the settings file before the start, since `setup` builds the menu from
// it. That is why the core is made unstarted and started here by hand. Without a language no file
// is written. The menu is returned by value and so outlives the core.
Json menu_bar_for(const std::optional<std::string>& language) {
  Core core(false);
  if (language) spit(core.home.settings_file(), Json{{"language", *language}}.dump());
  App* a = &core.app;
  EXPECT_TRUE(core.shell->start(core.app.config().windows, [a] { return setup(*a); }, [](const shell::RunEvent&) {}).ok());
  return core.shell->menu_bar();
}

TEST(AppMenu, EnglishTree) {
  EXPECT_EQ(tree(menu_bar_for("en")),
            (std::vector<std::string>{"Tarnwick:", "  <about> About Tarnwick", "  -", "  <hide> Hide Tarnwick Ctrl+H", "  -",
                                      "  app.quit Quit Tarnwick Ctrl+Q", "File:",
                                      "  workspace.openFolderPicker Open Folder\u2026 Ctrl+Shift+O", "  -",
                                      "  window.closeTabOrWindow Close Ctrl+W", "  window.close Close Window Ctrl+Shift+W",
                                      "Edit:", "  <undo> Undo Ctrl+Z", "  <redo> Redo Ctrl+Shift+Z", "  -", "  <cut> Cut Ctrl+X",
                                      "  <copy> Copy Ctrl+C", "  <paste> Paste Ctrl+V", "  <selectAll> Select All Ctrl+A",
                                      "View:", "  view.toggleTheme Toggle Light / Dark Appearance", "Window:",
                                      "  <minimize> Minimize Ctrl+M", "  <zoom> Zoom", "  -",
                                      "  <fullScreen> Toggle Full Screen F11"}));
}

// Entries are looked up by their whole text, so a label that changes with its id or accelerator is
// caught, while the order is left to the English test.
TEST(AppMenu, LanguagesChangeOnlyTheOwnLabels) {
  struct Case {
    std::optional<std::string> language;
    std::string file, quit, toggle;
  };
  const std::vector<Case> cases{
      {"zh", "文件:", "  app.quit 退出 Tarnwick Ctrl+Q", "  view.toggleTheme 切换浅色 / 深色外观"},
      {"ja", "ファイル:", "  app.quit Tarnwick を終了 Ctrl+Q", "  view.toggleTheme ライト / ダーク外観を切り替え"},
      {"ko", "파일:", "  app.quit Tarnwick 종료 Ctrl+Q", "  view.toggleTheme 라이트 / 다크 모드 전환"},
  };
  for (const auto& c : cases) {
    auto t = tree(menu_bar_for(c.language));
    EXPECT_NE(std::find(t.begin(), t.end(), c.file), t.end()) << *c.language;
    EXPECT_NE(std::find(t.begin(), t.end(), c.quit), t.end()) << *c.language;
    EXPECT_NE(std::find(t.begin(), t.end(), c.toggle), t.end()) << *c.language;
    // The platform's items keep their English labels.
    EXPECT_NE(std::find(t.begin(), t.end(), "  <copy> Copy Ctrl+C"), t.end()) << *c.language;
    EXPECT_NE(std::find(t.begin(), t.end(), "  <zoom> Zoom"), t.end()) << *c.language;
  }
  // Codes other than exactly zh, ja, ko give English (the settings keep only known languages, so
  // the rule is checked on the menu's own selection too).
  for (std::string code : {"ZH", "de", "zh-Hans", "", "en"}) {
    // The match is exact: neither "ZH" nor "zh-Hans" counts as "zh".
    EXPECT_EQ(menu::labels_for(code).file, "File") << code;
    EXPECT_EQ(menu::menu_spec(code), menu::menu_spec("en")) << code;
  }
}

// Four ids are passed on to the page and do nothing else here. The others must not reach it,
// including near misses such as "app.quitx" and the empty id.
TEST(AppMenu, HandlerTable) {
  struct Case {
    std::string id;
    bool forwarded;
  };
  const std::vector<Case> cases{{"workspace.openFolderPicker", true}, {"window.closeTabOrWindow", true},
                                {"window.close", true},               {"view.toggleTheme", true},
                                {"quit", false},                      {"tray-settings", false},
                                {"app.quitx", false},                 {"", false}};
  for (const auto& c : cases) {
    Core core;
    // Drops what the start-up sent, so that the counts below belong to this pick alone.
    core.shell->clear_events();
    core.shell->pick_menu_item(c.id);  // reaches the menu's handler and the tray's
    // Lets work queued by the pick run before the events are read; otherwise an empty list would
    // prove little.
    core.shell->pump();
    auto e = core.shell->events_named("tw:menu-command");
    if (c.forwarded) {
      ASSERT_EQ(e.size(), 1u) << c.id;
      EXPECT_EQ(e[0].payload, (Json{{"id", c.id}})) << c.id;
      EXPECT_TRUE(core.app.main_window_exists()) << c.id << ": the window stays until the page acts";
    } else {
      EXPECT_TRUE(e.empty()) << c.id;
    }
    if (c.id == "tray-settings") {
      EXPECT_EQ(core.shell->events_named("tw:open-settings").size(), 1u) << "the tray's handler sees it";
    }
    // For "quit" only the missing menu event is checked, as the tray's handler gets the same pick
    // and may act on it.
    if (c.id != "quit") {
      EXPECT_FALSE(core.shell->exit_code()) << c.id;
    }
  }
  // A core of its own, because this pick ends the application. With no busy session it exits at
  // once, and the page is never told.
  Core core;
  core.shell->pick_menu_item("app.quit");
  core.shell->pump();
  EXPECT_EQ(core.shell->exit_code(), 0);
  EXPECT_TRUE(core.shell->events_named("tw:menu-command").empty());
}

// An error while setting the menu must come out of `setup` and fail the whole start, instead of
// leaving an application running without its menu. The failure is switched on before the start
// because the menu is set during it.
TEST(AppMenu, AMenuThatCannotBeSetEndsTheStart) {
  Core core(false);
  core.shell->fail_menus(true);
  App* a = &core.app;
  EXPECT_FALSE(core.shell->start(core.app.config().windows, [a] { return setup(*a); }, [](const shell::RunEvent&) {}).ok());
  EXPECT_TRUE(core.shell->menu_bar().is_null());
}

TEST(AppMenu, SetupBoundsTheInputMethodOnce) {
  Core core;
  // The default core has already been through `setup`, so the count is final here: 0 would mean
  // the bound was never put in place, 2 that it was applied twice.
  EXPECT_EQ(core.shell->input_method_bounds(), 1);
}

}  // namespace
}  // namespace tarnwick::testing
