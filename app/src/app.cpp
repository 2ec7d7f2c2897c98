/*
 * Builds the default configuration with its one window, keeps the granted folders and files, and
 * hands events to the shell and work to a task pool. Grants are stored as canonical paths and a
 * requested path is made canonical before it is compared, so links and dot segments are settled on
 * both sides. One mutex guards both grant lists, and the file system is asked before it is taken.
 */
#include "app.h"

#include <algorithm>
#include <cstdlib>

#include "task_pool.h"
#include "twick/opens_as.h"
#include "twick/socket_path.h"
#include "twick/version.h"

namespace tarnwick {

namespace fs = std::filesystem;

// The pointer leads into this config's own window list, so it holds only while that list is
// unchanged; null when no window has the main label.
const shell::WindowConfig* AppConfig::main_window() const {
  for (const auto& w : windows)
    if (w.label == shell::kMainWindow) return &w;
  return nullptr;
}

AppConfig make_app_config() {
  AppConfig c;
  c.version = twick::kVersion;
  shell::WindowConfig main;  // the defaults of WindowConfig are the main window's settings
  main.title = c.product_name;
  c.windows.push_back(main);
  return c;
}

namespace {

bool is_image_name(const fs::path& p) { return twick::opens_as(p.native()) == twick::OpensAs::Image; }

// The components of `p` below `base`, or nothing when `p` is not below (or equal to) `base`.
std::optional<std::vector<std::string>> below(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    // Whole components are compared, so /a/bc is not below /a/b.
    if (pi == p.end() || *pi != *bi) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; pi != p.end(); ++pi) rest.push_back(pi->string());
  return rest;
}

}  // namespace

// False when the folder cannot be resolved, for instance because it does not exist; granting it
// twice succeeds and adds nothing.
bool AssetScope::grant_dir(const fs::path& dir) {
  std::error_code ec;
  auto c = fs::canonical(dir, ec);
  if (ec) return false;
  std::lock_guard lock(mutex_);
  if (std::find(dirs_.begin(), dirs_.end(), c) == dirs_.end()) dirs_.push_back(std::move(c));
  return true;
}

bool AssetScope::grant_file(const fs::path& file) {
  std::error_code ec;
  auto c = fs::canonical(file, ec);
  if (ec) return false;
  std::lock_guard lock(mutex_);
  if (std::find(files_.begin(), files_.end(), c) == files_.end()) files_.push_back(std::move(c));
  return true;
}

std::optional<fs::path> AssetScope::resolve(std::string_view requested) const {
  if (requested.empty() || requested.front() != '/') return std::nullopt;
  // A system call would stop at the zero byte and look at a shorter path than the one requested.
  if (requested.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(fs::path(std::string(requested)), ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(c, ec) || ec) return std::nullopt;
  if (!is_image_name(c)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& f : files_)
    if (f == c) return c;
  for (const auto& d : dirs_) {
    auto rest = below(c, d);
    if (!rest || rest->empty()) continue;
    bool hidden = false;
    // The last component, the file's own name, is not tested: with /d granted, /d/.x/a.png is
    // refused but /d/.a.png passes.
    for (std::size_t i = 0; i + 1 < rest->size(); ++i)  // folders below the grant
      if (!(*rest)[i].empty() && (*rest)[i][0] == '.') hidden = true;
    if (!hidden) return c;
  }
  return std::nullopt;
}

App::App(std::shared_ptr<shell::Shell> shell, AppConfig config)
    : shell_(std::move(shell)), config_(std::move(config)), tasks_(std::make_unique<TaskPool>(4)) {}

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
