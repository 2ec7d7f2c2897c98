// The window operations the page uses for the mini window and keeping the window on top, as the
// headless shell answers them from its window's frame.
#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"

namespace tarnwick {
namespace {

using shell::Answer;
using shell::HeadlessShell;
using shell::Json;

// Gives each test a headless shell of its own with the main window already created, so no frame or
// recorded change carries over from one test to another. The shell member is declared last, yet
// its initializer still runs before the constructor body that uses it.
struct FrameShell {
  FrameShell() {
    shell::WindowConfig config;  // the main window, 1100 × 760, at least 600 × 480
    EXPECT_TRUE(shell->create_window(config, shell::Theme::System).ok());
  }
  Answer call(const char* name, Json args = Json::object()) { return shell->call(name, std::move(args)); }
  // Returns a copy, so a test that needs the state after a further command has to fetch the window
  // again.
  HeadlessShell::Window main() { return *shell->window(shell::kMainWindow); }
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
};

TEST(WindowFrame, TheQueriesAnswerTheFrameAndTheChangesMoveIt) {
  FrameShell s;
  s.shell->set_window_frame(shell::kMainWindow, 120, 80, 1280, 900);
  EXPECT_EQ(s.call("window_position").value.dump(), R"({"x":120,"y":80})");
  EXPECT_EQ(s.call("window_inner_size").value.dump(), R"({"width":1280,"height":900})");
  EXPECT_EQ(s.call("window_is_fullscreen").value, Json(false));
  EXPECT_EQ(s.call("window_is_maximized").value, Json(false));

  // The mini window and back, as the page does it: size, then the same position.
  EXPECT_EQ(s.call("window_set_size", {{"width", 600}, {"height", 480}}).kind, Answer::Kind::Value);
  EXPECT_EQ(s.call("window_set_position", {{"x", 120}, {"y", 80}}).kind, Answer::Kind::Value);
  EXPECT_EQ(s.call("window_inner_size").value.dump(), R"({"width":600,"height":480})");
  s.call("window_set_size", {{"width", 1280}, {"height", 900}});
  // Fractions are cut off, not rounded: 30.6 becomes 30, where rounding would give 31. A negative
  // coordinate is accepted and kept.
  s.call("window_set_position", {{"x", 30.6}, {"y", -10}});
  auto w = s.main();
  EXPECT_EQ(std::make_tuple(w.x, w.y, w.width, w.height), std::make_tuple(30, -10, 1280, 900));
  // Only the four commands that change the window are recorded, in call order. The queries and the
  // test's own set_window_frame leave no entry.
  EXPECT_EQ(w.window_changes, (std::vector<std::string>{"window_set_size", "window_set_position", "window_set_size",
                                                        "window_set_position"}));
}

TEST(WindowFrame, StatesUnmaximizingAndAlwaysOnTop) {
  FrameShell s;
  s.shell->set_window_state(shell::kMainWindow, true, true);
  EXPECT_EQ(s.call("window_is_fullscreen").value, Json(true));
  EXPECT_EQ(s.call("window_is_maximized").value, Json(true));
  s.call("window_unmaximize");
  EXPECT_EQ(s.call("window_is_maximized").value, Json(false));
  EXPECT_FALSE(s.main().maximized);

  s.call("window_set_always_on_top", {{"value", true}});
  EXPECT_TRUE(s.main().always_on_top);
  s.call("window_set_always_on_top", {{"value", false}});
  EXPECT_FALSE(s.main().always_on_top);
  // A change is recorded by command name without its value, so switching on and then off gives the
  // same entry twice.
  EXPECT_EQ(s.main().window_changes,
            (std::vector<std::string>{"window_unmaximize", "window_set_always_on_top", "window_set_always_on_top"}));
}

TEST(WindowFrame, TheWindowStaysAtLeastItsMinimumSize) {
  FrameShell s;
  // Each side is held to its own minimum: width 300 is raised to 600, while height 900 is above
  // 480 and stays.
  s.call("window_set_size", {{"width", 300}, {"height", 900}});
  EXPECT_EQ(s.call("window_inner_size").value.dump(), R"({"width":600,"height":900})");
}

// Types are strict: the string "1" is no number and the number 1 is no boolean. For a position or
// size the text names the first argument even when the second is the one missing, as with x given
// and y left out.
TEST(WindowFrame, BadArgumentsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    Json args;
    const char* text;
  } cases[] = {
      {"window_set_position", {{"x", 1}}, "invalid args `x` for command `window_set_position`"},
      {"window_set_position", {{"x", "1"}, {"y", 2}}, "invalid args `x` for command `window_set_position`"},
      {"window_set_size", {{"width", 700}}, "invalid args `width` for command `window_set_size`"},
      {"window_set_always_on_top", {{"value", 1}}, "invalid args `value` for command `window_set_always_on_top`"},
      {"window_set_always_on_top", Json::object(), "invalid args `value` for command `window_set_always_on_top`"},
  };
  // One shell serves all the cases, so the checks after the loop would catch a half-applied change
  // from any of them.
  FrameShell s;
  for (const auto& c : cases) {
    auto a = s.call(c.name, c.args);
    EXPECT_EQ(a.kind, Answer::Kind::Text) << c.name << " " << c.args.dump();
    EXPECT_EQ(a.data, c.text) << c.name << " " << c.args.dump();
  }
  auto w = s.main();
  EXPECT_EQ(std::make_tuple(w.x, w.y, w.width, w.height, w.always_on_top), std::make_tuple(0, 0, 1100, 760, false));
  EXPECT_TRUE(w.window_changes.empty());
}

TEST(WindowFrame, AWindowThatDoesNotExistIsRefused) {
  FrameShell s;
  // Calls invoke directly because it takes the window's label, and get() waits for the answer.
  auto a = s.shell->invoke("window_inner_size", Json::object(), "other").get();
  EXPECT_EQ(a.kind, Answer::Kind::Text);
  EXPECT_EQ(a.data, "window not found: other");
}

}  // namespace
}  // namespace tarnwick
