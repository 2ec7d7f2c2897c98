#pragma once
// Helpers shared by the watcher and home index tests: a temporary folder removed afterwards, writes
// made by another process, and a recorder that waits for callbacks from other threads.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace twtest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = fs::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away so that removal works.
    std::string cmd = "chmod -R u+rwx '" + path_.string() + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Runs `script` with /bin/sh -c in a child process and waits for it; returns its exit status.
inline int run_sh(const std::string& script) {
  pid_t pid;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Quotes a path for a shell script.
inline std::string q(const fs::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Collects values handed over by other threads and lets the test wait for them.
template <typename T>
class Recorder {
 public:
  void add(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits until at least n items arrived or `limit` passed; true when they arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  bool wait_until(const std::function<bool(const std::vector<T>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(items_); });
  }
  std::vector<T> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace twtest

#include <git2.h>

namespace twtest {

// Points libgit2's global, XDG, system and program-data configuration folders at `dir` (created
// empty), so that no test reads the real user's Git configuration or global excludes. libgit2
// keeps these paths process-wide once it has looked them up, hence the explicit setting.
inline void isolate_git_config(const fs::path& dir) {
  git_libgit2_init();
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "xdg/git");
  fs::create_directories(dir / "system");
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, (dir / "home").c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (dir / "xdg/git").c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (dir / "system").c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, (dir / "system").c_str());
}

// Makes `dir` the working folder of a new, empty Git repository.
inline bool git_init(const fs::path& dir) {
  git_libgit2_init();
  fs::create_directories(dir);
  git_repository* repo = nullptr;
  if (git_repository_init(&repo, dir.c_str(), 0) != 0) return false;
  git_repository_free(repo);
  return true;
}

}  // namespace twtest
