/*
 * Builds a complete application core for one test, without a desktop, and offers small helpers to
 * drive it and read its answers. The private home folder comes first, then the shell and the app
 * on it, then commands, router and shell handlers; starting the shell comes last, because it runs
 * setup against all of these. Tests send commands through the shell, which hands them to the
 * router. Environment variables and launch flags belong to the whole process, so fixtures may nest
 * but must not run side by side in threads.
 */
#pragma once
// A running application core on the headless shell, inside a temporary HOME.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/app.h"
#include "core/disk_lane.h"
#include "core/dispatcher.h"
#include "core/launch.h"
#include "core/lib.h"
#include "core/settings.h"
#include "shell/headless/headless_shell.h"
#include "terminal/terminal_state.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/tw-core-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      // Copied before any change, since setenv and unsetenv may invalidate what getenv returned;
      // nullopt records a variable that was not set.
      const char* old = ::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }
  ~TempHome() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    std::error_code ec;
    // Removal needs the owner's rights on the root, which a test may have taken away. Errors go to
    // ec, so the destructor does not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path settings_file() const { return root_ / ".config/com.fenwold.tarnwick/settings.json"; }

 private:
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A missing file reads as an empty string, just like an empty one.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

inline void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The core on a headless shell: states of `run`, the router, and (when `start`) setup + ready.
struct Core {
  explicit Core(bool start = true, std::vector<std::string> args = {"tarnwick"}, std::optional<std::string> cwd = "/")
      : shell(std::make_shared<shell::HeadlessShell>()), app(shell, make_app_config()) {
    // Both flags outlive a Core: a quit in one test would otherwise carry over into the next.
    launch::READY = false;
    launch::QUITTING = false;
    app.set_launch_args({std::move(args), std::move(cwd)});
    register_run_states(app);
    dispatcher = std::make_shared<Dispatcher>(app);
    register_all_commands(*dispatcher, app);
    router = route(dispatcher);
    auto r = router;
    shell->set_ipc_handler([r](shell::Invocation inv) { return (*r)(std::move(inv)); });
    App* a = &app;
    shell->set_asset_gate([a](std::string_view p) -> std::optional<std::string> {
      return a->assets().serve(p);
    });
    if (start) {
      auto s = shell->start(app.config().windows, [a] { return setup(*a); },
                            [a](const shell::RunEvent& e) { on_run_event(*a, e); });
      EXPECT_TRUE(s.ok());
    }
  }
  shell::Answer call(std::string name, shell::Json args = shell::Json::object()) {
    return shell->call(std::move(name), std::move(args));
  }

  TempHome home;  // before the app: the app reads HOME
  std::shared_ptr<shell::HeadlessShell> shell;
  App app;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<Router> router;
};

// Another kind of answer gives an empty string, so check the kind where empty text is possible.
inline std::string text_of(const shell::Answer& a) { return a.kind == shell::Answer::Kind::Text ? a.data : std::string(); }
inline std::string code_of(const shell::Answer& a) {
  return a.kind == shell::Answer::Kind::Error ? a.value["code"].get<std::string>() : std::string();
}

}  // namespace tarnwick::testing
