/*
 * Builds the startup configuration, decides which files the web interface may load, and forwards
 * events and background work from App to the shell and the task pool. File access works in two
 * steps: a grant is recorded both in the scope and in a locked list of normalized paths, and a
 * later request is checked against both. The directory lookups turn a failure into an empty
 * optional, dropping the reason.
 */
#include "core/app.h"

#include <algorithm>
#include <cstdlib>

#include "core/build_config.h"
#include "core/task_pool.h"
#include "desktop/update_sources.h"
#include "twick/socket_path.h"
#include "twick/version.h"

namespace tarnwick {

namespace fs = std::filesystem;

// The pointer refers to an element of `windows`, so adding or removing windows can invalidate it;
// null when no label matches.
const shell::WindowConfig* AppConfig::main_window() const {
  for (const auto& w : windows)
    if (w.label == shell::kMainWindow) return &w;
  return nullptr;
}

AppConfig make_app_config() {
  AppConfig c;
  c.version = std::string(build_config::version());
  shell::WindowConfig main;  // the defaults of WindowConfig are the main window's settings
  main.title = c.product_name;
  c.windows.push_back(main);
  c.shipped_updater = update_sources::shipped_updater();
  c.updater = c.shipped_updater;
  return c;
}

void AppAssets::grant_file(const fs::path& file) {
  scope_.grant_file(file);
  std::lock_guard lock(mutex_);
  files_.push_back(file.lexically_normal().native());
}

// A request whose resolved file lies outside the grants passes only if its own path was granted by
// name, as with a granted link to a file elsewhere. Names are compared after lexical
// normalization, so "/a/./b/../c.png" matches a grant of "/a/c.png".
std::optional<std::string> AppAssets::serve(std::string_view requested_path) const {
  auto real = scope_.serve(requested_path);
  if (!real) return std::nullopt;
  // The file the request resolves to must itself lie in a grant.
  if (scope_.serve(*real)) return real;
  std::lock_guard lock(mutex_);
  const std::string key = fs::path(std::string(requested_path)).lexically_normal().native();
  for (const auto& f : files_)
    if (f == key) return real;
  return std::nullopt;
}

App::App(std::shared_ptr<shell::Shell> shell, AppConfig config)
    : shell_(std::move(shell)), config_(std::move(config)), tasks_(std::make_unique<TaskPool>(4)) {}

// Defined here because unique_ptr needs the complete TaskPool type to delete it.
App::~App() = default;

void App::emit(std::string_view name, const shell::Json& payload) { (void)shell_->emit(name, payload); }

void App::spawn(std::function<void()> fn) { tasks_->spawn(std::move(fn)); }

std::optional<fs::path> support_dir() {
  auto d = twick::support_dir();
  if (!d) return std::nullopt;
  return *d;
}
std::optional<fs::path> state_dir() {
  auto d = twick::log_dir();
  if (!d) return std::nullopt;
  return *d;
}

std::optional<fs::path> App::config_dir() const { return support_dir(); }
std::optional<fs::path> App::log_dir() const { return state_dir(); }

}  // namespace tarnwick
