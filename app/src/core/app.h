#pragma once
// App: the application context handed to every command body, callback and service.
//
// What it gives:
//   shell()        the web-view shell (windows, events, main-thread posting); see shell/shell.h
//   config()       the fixed application configuration (identity, version, the "main" window)
//   states()       the typed state registry: managed states by type (`state<T>()` aborts when a
//                  state was never registered, `states().try_get<T>()` answers null)
//   emit()         broadcast an event "tw:..." with a JSON payload to the page; errors are dropped
//   assets()       run-time grants of the asset scheme tw-asset://localhost/<path> (folders and
//                  single files; the scheme serves only image files below a grant, never through a
//                  dot-folder, after canonicalising the requested path)
//   spawn()        run work on the asynchronous task pool
//   config_dir()   the configuration folder (settings.json, the socket); nothing without a home
//   log_dir()      the log folder
//   launch_args()  the process's arguments and working folder, for the first launch's file arguments
//
// The pending-open queue is the managed state `PendingOpen` (launch.h): queue items through
// `launch::queue_open_item(app, item)`, never by touching the queue directly.
//
// The App is created once in `run` (or by a test) and lives until the process exits; it is shared
// by reference. All members are safe to use from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/fs_commands.h"
#include "shell/shell.h"
#include "core/state_registry.h"

namespace tarnwick {

class TaskPool;

// The application configuration carried in the binary.
struct AppConfig {
  std::string product_name = "Tarnwick";
  std::string version;                       // "0.15.6"
  std::string identifier = "com.fenwold.tarnwick";
  std::vector<shell::WindowConfig> windows;  // the one window "main"
  // The updater's configuration ("plugins.updater": endpoints and public key): the one it runs
  // with and the one shipped in the binary (they are the same except in test builds).
  shell::Json updater;
  shell::Json shipped_updater;
  // The entry labelled "main", or nothing.
  const shell::WindowConfig* main_window() const;
};
// Builds the configuration: identity, version and the "main" window (1100 x 760, minimum
// 600 x 480, centred, file drops off).
AppConfig make_app_config();

// The asset scheme's grants: the documents layer's grant table, with the path canonicalised before
// it is served: a file reached through a link is served only when the file it resolves to lies in
// a grant as well, or when the link itself was granted as a single file.
class AppAssets : public fs_commands::AssetGrants {
 public:
  void grant_folder(const std::filesystem::path& folder) override { scope_.grant_folder(folder); }
  void grant_file(const std::filesystem::path& file) override;
  // The file to read for a requested absolute path, or nothing.
  std::optional<std::string> serve(std::string_view requested_path) const;

 private:
  fs_commands::AssetScope scope_;
  mutable std::mutex mutex_;
  std::vector<std::string> files_;  // single-file grants, as given (normalised)
};

class App {
 public:
  App(std::shared_ptr<shell::Shell> shell, AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() { return *shell_; }
  const AppConfig& config() const { return config_; }
  StateRegistry& states() { return states_; }
  template <typename T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

  void emit(std::string_view name, const shell::Json& payload);
  // The asset scheme's grants (see AppAssets and fs_commands::AssetScope for what it serves).
  AppAssets& assets() { return assets_; }
  void spawn(std::function<void()> fn);
  bool main_window_exists() { return shell_->window_exists(shell::kMainWindow); }

  std::optional<std::filesystem::path> config_dir() const;
  std::optional<std::filesystem::path> log_dir() const;

  struct LaunchArgs {
    std::vector<std::string> args;      // first entry the program itself
    std::optional<std::string> cwd;     // nothing when the working folder cannot be read
  };
  void set_launch_args(LaunchArgs a) { launch_args_ = std::move(a); }
  const LaunchArgs& launch_args() const { return launch_args_; }

 private:
  std::shared_ptr<shell::Shell> shell_;
  AppConfig config_;
  StateRegistry states_;
  AppAssets assets_;
  std::unique_ptr<TaskPool> tasks_;
  LaunchArgs launch_args_;
};

// The per-user support folder of the application (settings, socket):
// ${XDG_CONFIG_HOME:-$HOME/.config}/com.fenwold.tarnwick; nothing when neither is set.
std::optional<std::filesystem::path> support_dir();
// ${XDG_STATE_HOME:-$HOME/.local/state}/com.fenwold.tarnwick; nothing when neither is set.
std::optional<std::filesystem::path> state_dir();

}  // namespace tarnwick
