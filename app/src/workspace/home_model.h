#pragma once
// home_model: the index of each home folder the web interface works in, for its file tree and its
// quick-open list.
//
// A home is built by one bounded walk of its folder tree (2 seconds, 10,000 listed files) on a thread
// of its own, then kept fresh from its recursive watch: notifications settle for 100 ms and the
// folders they touch are relisted under the home's lock, with pruning of vanished folders and walks
// of new ones; a changed ".gitignore" (or lost notifications) rebuilds the whole index. Every change
// of a listing raises the home's version and is announced as "tw:home-changed".
//
// Lock order: the registry's lock is never held while a home walks or sets up its watch; a home's
// state lock is taken on its own (announcements are made after it is released).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "workspace/inotify.h"
#include "workspace/watch.h"

namespace tarnwick {

// Payload of "tw:home-changed".
struct HomeChanged {
  std::string root;
  std::uint64_t version = 0;
  std::vector<std::string> dirs;  // path texts of the folders whose listings changed
  bool all = false;               // a full rebuild: dirs holds the root alone
  nlohmann::ordered_json to_json() const;
  bool operator==(const HomeChanged&) const = default;
};

// Result of `home_files`.
struct FileIndex {
  std::vector<std::string> files;  // paths relative to the home, '/'-separated, in byte order
  bool truncated = false;
  std::uint64_t version = 0;
  nlohmann::ordered_json to_json() const;
};

// One element of the result of `home_list_dir`.
struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  nlohmann::ordered_json to_json() const;
  bool operator==(const DirEntry&) const = default;
};

namespace home_model {

// One child of a folder in the index.
struct Entry {
  std::string name;  // last component, invalid UTF-8 replaced by U+FFFD
  bool is_dir = false;
  bool operator==(const Entry&) const = default;
};

// Folder key (path relative to the home, '/'-separated; "" for the home itself) -> its children in
// walk order. A present key holds a complete listing; an absent one is unknown to the index.
using Listings = std::map<std::string, std::vector<Entry>>;

using Clock = std::chrono::steady_clock;

struct WalkLimits {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The walk stops once more than this many whole seconds have passed since it began.
  std::chrono::seconds max_whole_seconds{1};
  std::size_t max_files = 10000;
  // When set, the time limit counts from this instant instead of the walk's own start, so that
  // several walks share one budget.
  std::optional<Clock::time_point> since;
};

// The root rule: a text of two or more bytes loses its trailing '/'s; a text made only of slashes
// becomes "/". Nothing else changes.
std::string normalise(std::string_view text);

// The parent key of a folder key: the text before its last '/', or "".
std::string parent_key(std::string_view key);

// Walks `start` (inside `root_path`) into `m` under the limits; true when a limit stopped it. Folders
// whose listings were only partly read lose their keys, up to and including the start's.
bool walk_into(const std::string& root_path, const std::string& start, Listings& m, const WalkLimits& limits);

// The direct, listed entries of one folder, in byte order of names. LIST_DIR_FAILED {path, detail:
// "not a directory"} when `folder` is not an existing folder (links followed).
Result<std::vector<Entry>> list_one(const std::string& folder);

// Removes `key` and every key below it ("" removes everything).
void remove_subtree(Listings& m, const std::string& key);

}  // namespace home_model

struct HomeOptions {
  home_model::WalkLimits limits;
  std::chrono::milliseconds settle{100};
  bool watch = true;
  fsnotify::Options notifier{};
};

class HomeModel : public std::enable_shared_from_this<HomeModel> {
 public:
  using Emit = std::function<void(const HomeChanged&)>;
  HomeModel(std::string root, std::string root_path, std::shared_ptr<const Emit> emit, HomeOptions options);
  ~HomeModel();
  HomeModel(const HomeModel&) = delete;
  HomeModel& operator=(const HomeModel&) = delete;

  const std::string& root() const { return root_; }
  const std::string& root_path() const { return root_path_; }

  // One full build on the calling thread; a rebuild (not the first build) is announced.
  void build();
  // A full rebuild when the home has been built before; nothing otherwise.
  void build_again();
  // The folder key that a path text names. NOT_IN_HOME {path, root} for a text outside the home or
  // one with an empty, "." or ".." component below the root.
  Result<std::string> rel_from_wire(std::string_view text) const;
  // Relists the folders of `keys` (kept for after the first build when it has not completed).
  void relist(const std::set<std::string>& keys);
  // The listing of one folder, from the index when it holds it, else from disk.
  Result<std::vector<DirEntry>> list_dir(std::string_view dir);
  // The quick-open list; waits for the first build.
  FileIndex files();
  std::vector<DirEntry> entries_out(const std::string& key, const std::vector<home_model::Entry>& list) const;

  // Starts the first build on its own thread, and the settle thread, which first sets up the home's
  // recursive watch (a set-up over a large tree takes a while; nobody waits for it) and then
  // settles its notifications. Called once by the registry.
  void start();
  // Waits until the watch set-up has finished, whether or not it succeeded (for tests).
  void wait_watch_setup();

  // For tests and diagnostics.
  std::uint64_t version() const;
  bool watching() const;
  bool holds(const std::string& key) const;

 private:
  struct Queue;
  struct State {
    home_model::Listings entries;
    bool truncated = false;
    bool built = false;
    std::uint64_t version = 0;
    std::set<std::string> pending;
  };

  bool watch(const std::shared_ptr<Queue>& queue);
  static void settle_loop(std::shared_ptr<Queue> queue, std::weak_ptr<HomeModel> weak, std::chrono::milliseconds settle);
  void settle_batch(const std::vector<std::pair<std::string, bool>>& batch);
  std::string folder_path(const std::string& key) const;
  std::string path_text(const std::string& key) const;
  std::optional<std::string> key_of(const std::string& path) const;
  void announce(const HomeChanged& change) const;

  const std::string root_;
  const std::string root_path_;
  std::shared_ptr<const Emit> emit_;
  const HomeOptions options_;

  mutable std::mutex mu_;  // guards state_
  std::condition_variable ready_;
  State state_;

  mutable std::mutex watcher_mu_;
  std::condition_variable watch_setup_cv_;
  bool watch_setup_done_ = false;
  std::unique_ptr<fsnotify::Notifier> watcher_;
  std::shared_ptr<Queue> queue_;
  std::thread settle_thread_;
};

// The registry of homes, most recently used first, at most 4.
class HomeModels {
 public:
  explicit HomeModels(HomeModel::Emit emit, HomeOptions options = {});
  std::shared_ptr<HomeModel> get(std::string_view root);
  std::vector<std::string> roots() const;

  static constexpr std::size_t kMaxHomes = 4;

 private:
  std::shared_ptr<const HomeModel::Emit> emit_;
  HomeOptions options_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<HomeModel>> models_;
};

namespace home_model {
// The registry of the application: changes are broadcast as "tw:home-changed".
std::unique_ptr<HomeModels> init(EventEmitter emitter);
}  // namespace home_model

// IPC command bodies.
FileIndex home_files(HomeModels& homes, std::string_view root);
Result<std::vector<DirEntry>> home_list_dir(HomeModels& homes, std::string_view root, std::string_view dir);
Status home_refresh(HomeModels& homes, std::string_view root, std::optional<std::string_view> dir);

}  // namespace tarnwick
