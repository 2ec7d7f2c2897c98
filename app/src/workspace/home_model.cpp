/*
 * Keeps the folder listings of each opened root in memory, answers listing and file-index requests
 * from them, and announces changes. The registry finds or creates a model per root and starts it;
 * a detached thread then fills the map with one walk. Notifications travel from the watcher's
 * handler through a queue to a settle thread, which gathers them into batches and turns each into
 * a relisting of some folders or a full rebuild. Map keys are paths relative to the root, with ""
 * for the root itself. One mutex guards the listings and their version, a second the watcher's
 * setup, and the registry has its own; events are sent with none of them held.
 */
#include "workspace/home_model.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>

#include <twick/opens_as.h>

#include "base/log.h"
#include "workspace/walker.h"

namespace tarnwick {
namespace {

constexpr std::string_view kTarget = "tarnwick_lib::home_model";

bool is_folder(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `path` is `root` or lies below it (texts compared, nothing resolved).
bool inside(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  // The character after the shared prefix decides: "/a/bc" is not inside "/a/b". A root ending in
  // '/' has already matched its separator.
  return root.back() == '/' || path[root.size()] == '/';
}

// The folder key of a path inside `root`: its relative path as wire text.
std::string rel_key(const std::string& path, const std::string& root) {
  // The path must have passed inside() first. "/h/a/b" under "/h" gives "a/b"; under "/" a single
  // character is skipped, as that root is its own separator.
  if (path.size() == root.size()) return {};
  std::size_t skip = root.back() == '/' ? root.size() : root.size() + 1;
  return wire_path(path.substr(skip));
}

std::string child_key(const std::string& key, const std::string& name) {
  return key.empty() ? name : key + "/" + name;
}

// Linux refuses names longer than 15 characters, and the result is not looked at, so a longer name
// would simply not appear.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

nlohmann::ordered_json HomeChanged::to_json() const {
  nlohmann::ordered_json j;
  j["root"] = root;
  j["version"] = version;
  j["dirs"] = dirs;
  j["all"] = all;
  return j;
}

nlohmann::ordered_json FileIndex::to_json() const {
  nlohmann::ordered_json j;
  j["files"] = files;
  j["truncated"] = truncated;
  j["version"] = version;
  return j;
}

nlohmann::ordered_json DirEntry::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["path"] = path;
  j["is_dir"] = is_dir;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Walks and listings

namespace home_model {

std::string normalise(std::string_view text) {
  std::string t(text);
  // Keeps "" and "/" as they are; "/h//" becomes "/h" below.
  if (t.size() < 2) return t;
  while (!t.empty() && t.back() == '/') t.pop_back();
  // A text of slashes alone names the file-system root, never an empty (relative) path.
  if (t.empty()) t = "/";
  return t;
}

// "a/b" gives "a", and both "a" and "" give "", so a loop climbing with this must stop at the
// empty key itself.
std::string parent_key(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

// Adds the listings at and below start to m, with keys relative to root_path. Returns true when a
// limit cut the walk short, and false when it ran through or start lies outside the root.
bool walk_into(const std::string& root_path, const std::string& start, Listings& m, const WalkLimits& limits) {
  if (!inside(start, root_path)) return false;
  const std::string start_key = rel_key(start, root_path);
  // A caller that sets since lets several walks draw on one time budget. The file count still
  // starts at zero in each call.
  const Clock::time_point began = limits.since ? *limits.since : limits.now();
  // Creates the key even if the folder proves empty, and drops an older listing so that entries
  // are not added twice.
  m[start_key].clear();
  std::size_t files = 0;
  std::optional<std::string> stop_parent;
  const std::size_t skip = root_path.back() == '/' ? root_path.size() : root_path.size() + 1;
  auto out_of_time = [&] {
    // Elapsed time is cut to whole seconds before the comparison, so a limit of 5 lets 5.9 seconds
    // pass and stops at 6.
    return std::chrono::duration_cast<std::chrono::seconds>(limits.now() - began) > limits.max_whole_seconds;
  };

  // The listing of the entry's parent, kept between entries of one folder.
  std::string last_parent = "\x01";  // no key equals this
  std::vector<Entry>* last_list = nullptr;

  walker::Options opts;
  opts.interrupt = out_of_time;
  auto outcome = walker::walk(start, opts, [&](const walker::Entry& e) {
    if (e.path.size() <= skip || !inside(e.path, root_path)) return true;
    std::string key = wire_path(std::string_view(e.path).substr(skip));
    std::string parent = parent_key(key);
    // The time limit is checked at every entry, listed or not, so that no folder can stall the walk.
    if (out_of_time()) {
      stop_parent = std::move(parent);
      return false;
    }
    if (!e.is_dir && !twick::listed(e.name)) return true;
    // Checked before the file is added, and after unlisted files are passed over. With a limit of
    // 2, a home of exactly two listed files is complete; a third listed file ends the walk.
    if (!e.is_dir && files >= limits.max_files) {
      stop_parent = std::move(parent);
      return false;
    }
    if (parent != last_parent || !last_list) {
      last_list = &m[parent];
      last_parent = parent;
    }
    last_list->push_back(Entry{lossy_utf8(e.name), e.is_dir});
    if (e.is_dir) {
      m[key].clear();
      last_list = nullptr;  // the map changed shape around the cached listing's neighbours
    } else {
      ++files;
    }
    return true;
  });
  // The walker can also stop by itself through opts.interrupt, between calls of the visitor. The
  // path it names then takes the place of the stopping entry's folder.
  if (!stop_parent && !outcome.interrupted.empty() && inside(outcome.interrupted, root_path)) {
    stop_parent = rel_key(outcome.interrupted, root_path);
  }
  if (!stop_parent) return false;
  // Remove the listings that were only partly read: the stopping entry's folder and its ancestors
  // up to the start.
  std::string p = *stop_parent;
  // With start key "a" and a stop in "a/b/c", the keys "a/b/c", "a/b" and "a" go. A missing key
  // makes list_dir read the folder from disk, where a partial listing would be served as if it
  // were complete.
  for (;;) {
    m.erase(p);
    if (p == start_key || p.empty()) break;
    p = parent_key(p);
  }
  return true;
}

Result<std::vector<Entry>> list_one(const std::string& folder) {
  // The walk's outcome is ignored below, so this test is what tells a missing folder from an empty
  // one.
  if (!is_folder(folder)) {
    return CmdError("LIST_DIR_FAILED").with("path", std::filesystem::path(folder)).with("detail", "not a directory");
  }
  std::vector<Entry> out;
  walker::Options opts;
  opts.max_depth = 1;
  walker::walk(folder, opts, [&](const walker::Entry& e) {
    if (e.is_dir || twick::listed(e.name)) out.push_back(Entry{lossy_utf8(e.name), e.is_dir});
    return true;
  });
  return out;
}

void remove_subtree(Listings& m, const std::string& key) {
  if (key.empty()) {
    m.clear();
    return;
  }
  m.erase(key);
  // The slash keeps siblings out: removing "a" takes "a/b" but leaves "a-b" and "ab". Keys with
  // the same prefix are adjacent in the ordered map, so the loop can end at the first one that
  // differs.
  const std::string prefix = key + "/";
  for (auto it = m.lower_bound(prefix); it != m.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = m.erase(it);
  }
}

}  // namespace home_model

// ---------------------------------------------------------------------------------------------
// One home

// The change queue from the notifier's handler to the settle thread: (path, rescan) pairs.
struct HomeModel::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, bool>> items;
  bool closed = false;
  // The waiting thread is notified after the mutex is released, so it does not wake just to block
  // on it. Pushes after close() are dropped.
  void push(std::string path, bool rescan) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      items.emplace_back(std::move(path), rescan);
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

HomeModel::HomeModel(std::string root, std::string root_path, std::shared_ptr<const Emit> emit, HomeOptions options)
    : root_(std::move(root)), root_path_(std::move(root_path)), emit_(std::move(emit)), options_(std::move(options)) {}

// The order matters: the notifier ends first so that nothing new is queued, then the queue is
// closed to wake the settle thread, and then that thread is joined. Joining before closing could
// wait forever. The notifier is moved out so that its destruction happens without watcher_mu_
// held.
HomeModel::~HomeModel() {
  std::unique_ptr<fsnotify::Notifier> notifier;
  {
    std::lock_guard lock(watcher_mu_);
    notifier = std::move(watcher_);
  }
  notifier.reset();  // its handler holds the queue's sending side only
  if (queue_) queue_->close();
  if (settle_thread_.joinable()) {
    // The settle thread may hold the last reference; it then ends at its next look at the queue.
    if (settle_thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Detaching is enough because the loop owns its own reference
      // to the queue and touches the model only through a weak pointer.
      settle_thread_.detach();
    } else {
      settle_thread_.join();
    }
  }
}

std::string HomeModel::folder_path(const std::string& key) const {
  if (root_path_.empty()) return {};  // an empty root names no folder (never the working folder)
  if (key.empty()) return root_path_;
  return root_path_.back() == '/' ? root_path_ + key : root_path_ + "/" + key;
}

// Builds on root_, the name callers use, whereas folder_path builds on the resolved root_path_.
// Results and events carry the first; disk access uses the second.
std::string HomeModel::path_text(const std::string& key) const {
  if (key.empty()) return root_;
  return root_ == "/" ? "/" + key : root_ + "/" + key;
}

std::optional<std::string> HomeModel::key_of(const std::string& path) const {
  if (!inside(path, root_path_)) return std::nullopt;
  return rel_key(path, root_path_);
}

// Called without mu_ held, so a handler may call back into the model.
void HomeModel::announce(const HomeChanged& change) const {
  if (emit_ && *emit_) (*emit_)(change);
}

// Call this once, on a model already owned by a shared_ptr, since shared_from_this needs an owner;
// that rules out the constructor. The build thread holds a strong reference and keeps the model
// alive until its walk ends, while the settle thread gets a weak one. A second call with watching
// on would assign over a joinable thread and end the program.
void HomeModel::start() {
  auto self = shared_from_this();
  std::thread([self] {
    name_thread("tw-home-build");
    self->build();
  }).detach();
  if (!options_.watch) {
    std::lock_guard lock(watcher_mu_);
    watch_setup_done_ = true;
    return;
  }
  queue_ = std::make_shared<Queue>();
  settle_thread_ = std::thread(&HomeModel::settle_loop, queue_, weak_from_this(), options_.settle);
}

// Returns once the setup has been tried, even if it failed; watching() tells which.
void HomeModel::wait_watch_setup() {
  std::unique_lock lock(watcher_mu_);
  watch_setup_cv_.wait(lock, [&] { return watch_setup_done_; });
}

void HomeModel::build() {
  home_model::Listings m;
  // The walk runs without the lock, so during a rebuild readers keep getting the old listings
  // until the new map is swapped in.
  const bool truncated = home_model::walk_into(root_path_, root_path_, m, options_.limits);
  bool was_built;
  std::uint64_t version;
  std::set<std::string> pending;
  {
    std::lock_guard lock(mu_);
    was_built = state_.built;
    state_.entries = std::move(m);
    state_.truncated = truncated;
    version = ++state_.version;
    state_.built = true;
    // Taken in the same locked section that sets built. A concurrent relist therefore either
    // parked its keys before this point or sees the finished map and works on it directly; no key
    // falls between the two.
    pending.swap(state_.pending);
  }
  ready_.notify_all();
  // relist takes mu_ itself, so this has to wait until the lock is released. The first build is
  // not announced, as files() waits for it.
  if (!pending.empty()) relist(pending);
  if (was_built) announce(HomeChanged{root_, version, {root_}, true});
}

// Does nothing while the first build is running. Otherwise the walk runs on the calling thread,
// which waits for all of it.
void HomeModel::build_again() {
  bool built;
  {
    std::lock_guard lock(mu_);
    built = state_.built;
  }
  if (built) build();
}

// Turns a caller's path into a key. With root "/h", "/h/a/b/" gives "a/b" and "/h" gives "";
// "/hx", "/h//a" and "/h/../x" are refused.
Result<std::string> HomeModel::rel_from_wire(std::string_view text) const {
  const std::string t = home_model::normalise(text);
  if (t == root_) return std::string();
  const std::string prefix = root_ == "/" ? "/" : root_ + "/";
  auto refuse = [&] { return CmdError("NOT_IN_HOME").with("path", t).with("root", root_); };
  if (t.size() <= prefix.size() || t.compare(0, prefix.size(), prefix) != 0) return refuse();
  std::string rest = t.substr(prefix.size());
  // Checked component by component: a text prefix alone would let "<root>/../x" out of the home.
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = rest.find('/', from);
    std::string_view comp = std::string_view(rest).substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (comp.empty() || comp == "." || comp == "..") return refuse();
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return rest;
}

// Reads the given folders again and updates the map, their vanished subfolders and their new ones.
// Before the first build is in, the keys are parked for build() to handle. Keys without a listing
// are skipped.
void HomeModel::relist(const std::set<std::string>& keys) {
  std::optional<HomeChanged> change;
  {
    std::lock_guard lock(mu_);
    if (!state_.built) {
      state_.pending.insert(keys.begin(), keys.end());
      return;
    }
    auto& entries = state_.entries;
    std::vector<std::string> changed;
    // The walks of new folders share one time budget: the lock they hold keeps home_files and
    // listings waiting, and that wait stays bounded however many folders appeared.
    home_model::WalkLimits growth = options_.limits;
    growth.since = growth.now();
    // The set is ordered, so "a" comes before "a/b". If "a" has vanished, its whole subtree is
    // removed first and the later key is simply not found.
    for (const auto& k : keys) {
      auto it = entries.find(k);
      if (it == entries.end()) continue;
      const std::vector<home_model::Entry> old = it->second;
      const std::string f = folder_path(k);
      if (!is_folder(f)) {
        home_model::remove_subtree(entries, k);
        changed.push_back(k);
        continue;
      }
      auto listed = home_model::list_one(f);
      // The folder can vanish between the test and the listing; the old listing then stays.
      if (!listed.ok()) continue;
      std::vector<home_model::Entry>& now = listed.value();
      auto has_dir = [](const std::vector<home_model::Entry>& list, const std::string& name) {
        return std::any_of(list.begin(), list.end(), [&](const home_model::Entry& e) { return e.is_dir && e.name == name; });
      };
      for (const auto& e : old) {
        // Also covers a folder replaced by a file of the same name, since has_dir looks for
        // folders only.
        if (e.is_dir && !has_dir(now, e.name)) home_model::remove_subtree(entries, child_key(k, e.name));
      }
      for (const auto& e : now) {
        if (!e.is_dir || has_dir(old, e.name)) continue;
        const std::string ck = child_key(k, e.name);
        // A new folder may arrive with content, so it is walked in full, unless a listing for it
        // is already there.
        if (!entries.count(ck)) home_model::walk_into(root_path_, folder_path(ck), entries, growth);
      }
      // Compared before the move empties now. Editing a file's content leaves the names equal, so
      // it causes neither a new version nor an event.
      const bool differs = now != old;
      entries[k] = std::move(now);
      if (differs) changed.push_back(k);
    }
    if (!changed.empty()) {
      // One version step and one event cover all the changed folders of this call.
      HomeChanged c{root_, ++state_.version, {}, false};
      for (const auto& k : changed) c.dirs.push_back(path_text(k));
      change = std::move(c);
    }
  }
  if (change) announce(*change);
}

std::vector<DirEntry> HomeModel::entries_out(const std::string& key, const std::vector<home_model::Entry>& list) const {
  std::vector<DirEntry> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(DirEntry{e.name, path_text(child_key(key, e.name)), e.is_dir});
  // Folders come first, then names by byte value, so "Zoo" sorts before "apple".
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return out;
}

// Does not wait for the first build: a folder without a listing is read from disk, with the lock
// released meanwhile.
Result<std::vector<DirEntry>> HomeModel::list_dir(std::string_view dir) {
  auto k = rel_from_wire(dir);
  if (!k.ok()) return std::move(k).take_error();
  {
    std::lock_guard lock(mu_);
    auto it = state_.entries.find(k.value());
    if (it != state_.entries.end()) return entries_out(k.value(), it->second);
  }
  auto listed = home_model::list_one(folder_path(k.value()));
  if (!listed.ok()) {
    return CmdError("LIST_DIR_FAILED").with("detail", "not a directory").with("path", std::string(dir));
  }
  std::lock_guard lock(mu_);
  // Before the first build ends, a stored listing would be lost when the map is replaced. The lock
  // was also free during the read, so a listing another thread put in by then is kept.
  if (state_.built && !state_.entries.count(k.value())) state_.entries[k.value()] = listed.value();
  return entries_out(k.value(), listed.value());
}

FileIndex HomeModel::files() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return state_.built; });
  FileIndex out;
  for (const auto& [key, list] : state_.entries) {
    for (const auto& e : list) {
      if (!e.is_dir) out.files.push_back(child_key(key, e.name));
    }
  }
  // The map yields files folder by folder, with those of the root first, so the full paths still
  // need sorting.
  std::sort(out.files.begin(), out.files.end());
  out.truncated = state_.truncated;
  out.version = state_.version;
  return out;
}

std::uint64_t HomeModel::version() const {
  std::lock_guard lock(mu_);
  return state_.version;
}

bool HomeModel::watching() const {
  std::lock_guard lock(watcher_mu_);
  return watcher_ != nullptr;
}

// Keys name folders; a file's key is not found even when its folder is listed.
bool HomeModel::holds(const std::string& key) const {
  std::lock_guard lock(mu_);
  return state_.entries.count(key) != 0;
}

bool HomeModel::watch(const std::shared_ptr<Queue>& queue) {
  // Shared because the handler outlives this call and has to be copyable, which an atomic is not.
  // The handler captures the queue and not the model, so the watcher does not keep its own owner
  // alive.
  auto warned = std::make_shared<std::atomic<bool>>(false);
  fsnotify::Options opts = options_.notifier;
  opts.thread_name = "tw-home-notify";
  int err = 0;
  auto notifier = fsnotify::Notifier::create(
      [queue, warned](const std::vector<fsnotify::Event>& events) {
        for (const auto& ev : events) {
          if (ev.error != 0) {
            // Out of watches for a new folder: the rest of the home keeps its live refresh.
            if (!warned->exchange(true)) {
              log::warn(kTarget, "home model: cannot watch {}: {}", wire_path(ev.path), render(OsError::from_errno(ev.error)));
            }
            continue;
          }
          queue->push(ev.path.native(), (ev.kinds & fsnotify::kRescan) != 0);
        }
      },
      opts, &err);
  if (!notifier) {
    log::warn(kTarget, "home model: no watcher for {}: {}", root_, render(OsError::from_errno(err)));
    return false;
  }
  err = root_path_.empty() ? ENOENT : notifier->add(root_path_, /*recursive=*/true);
  if (err != 0) {
    log::warn(kTarget, "home model: cannot watch {}: {}", root_, render(OsError::from_errno(err)));
    return false;
  }
  std::lock_guard lock(watcher_mu_);
  // Stored only after the root was added; on the failing paths above the local notifier is
  // destroyed and watching() stays false.
  watcher_ = std::move(notifier);
  return true;
}

void HomeModel::settle_loop(std::shared_ptr<Queue> queue, std::weak_ptr<HomeModel> weak, std::chrono::milliseconds settle) {
  name_thread("tw-home-settle");
  bool watching = false;
  if (auto home = weak.lock()) {
    watching = home->watch(queue);
    {
      std::lock_guard lock(home->watcher_mu_);
      // Set even if watch() failed, or wait_watch_setup would never return.
      home->watch_setup_done_ = true;
    }
    home->watch_setup_cv_.notify_all();
  }
  // Without a watch there is nothing to settle: the home changes only on request.
  if (!watching) return;
  for (;;) {
    std::vector<std::pair<std::string, bool>> batch;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return !queue->items.empty() || queue->closed; });
      // Each new path restarts the wait. With a settle time of 300 ms and paths arriving at 0, 200
      // and 400 ms, the batch closes at 700 ms. Closing the queue discards what was gathered.
      for (;;) {
        if (queue->closed) return;
        while (!queue->items.empty()) {
          batch.push_back(std::move(queue->items.front()));
          queue->items.pop_front();
        }
        // The batch is complete after `settle` without a new path.
        if (!queue->cv.wait_for(lock, settle, [&] { return !queue->items.empty() || queue->closed; })) break;
      }
    }
    // The strong reference lasts for one batch, so the model can be destroyed while the loop
    // waits. If it turns out to be the last one, the destructor runs on this thread.
    auto home = weak.lock();
    if (!home) return;
    home->settle_batch(batch);
  }
}

void HomeModel::settle_batch(const std::vector<std::pair<std::string, bool>>& batch) {
  std::set<std::string> dirs;
  bool rebuild = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, rescan] : batch) {
      if (rescan) {
        // The root vanished, came back, or notifications were lost: only a full rebuild is sure.
        rebuild = true;
        break;
      }
      auto key = key_of(path);
      if (!key) continue;
      bool in_git = false;
      std::size_t from = 0;
      // Compares whole components, so "a/.git/index" is skipped but ".gitignore" is not.
      for (;;) {
        std::size_t slash = key->find('/', from);
        if (std::string_view(*key).substr(from, slash == std::string::npos ? std::string::npos : slash - from) == ".git") {
          in_git = true;
          break;
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
      }
      if (in_git) continue;
      std::string_view last = path;
      last = last.substr(last.rfind('/') + 1);
      // Changed ignore rules can hide or reveal entries at any depth below, which relisting single
      // folders would miss.
      if (last == ".gitignore") {
        rebuild = true;
        break;
      }
      if (!key->empty()) dirs.insert(home_model::parent_key(*key));
      // For "a/x.txt" the parent "a" is relisted, and the path itself only if it is a known
      // folder. Before the first build that cannot be told, so the key is added anyway and relist
      // later skips it if it has no listing.
      if (!state_.built || state_.entries.count(*key)) dirs.insert(*key);
    }
  }
  // Both calls lock mu_ themselves, so they come after the block that held it.
  if (rebuild) {
    build_again();
    return;
  }
  if (!dirs.empty()) relist(dirs);
}

// ---------------------------------------------------------------------------------------------
// The registry

HomeModels::HomeModels(HomeModel::Emit emit, HomeOptions options)
    : emit_(std::make_shared<const HomeModel::Emit>(std::move(emit))), options_(std::move(options)) {}

std::shared_ptr<HomeModel> HomeModels::get(std::string_view root) {
  const std::string norm = home_model::normalise(root);
  // Moves the model found to the front, which keeps models_ ordered by last use. The pointer is
  // copied before the erase, which would otherwise destroy it. Needs mu_ held.
  auto find_front = [&]() -> std::shared_ptr<HomeModel> {
    auto it = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m->root() == norm; });
    if (it == models_.end()) return nullptr;
    auto model = *it;
    models_.erase(it);
    models_.insert(models_.begin(), model);
    return model;
  };
  {
    std::lock_guard lock(mu_);
    if (auto m = find_front()) return m;
  }
  // Canonicalising may stall on a slow file system: done without the registry's lock.
  std::string root_path = norm;
  // If the path cannot be resolved, the normalised text is used as it is.
  if (!norm.empty()) {
    if (char* real = ::realpath(norm.c_str(), nullptr)) {
      root_path = real;
      std::free(real);
    }
  }
  std::shared_ptr<HomeModel> model;
  std::vector<std::shared_ptr<HomeModel>> dropped;  // ended outside the lock: their threads are joined
  {
    std::lock_guard lock(mu_);
    // Another thread may have added the same root while the lock was free; its model is used, and
    // that thread starts it.
    if (auto m = find_front()) return m;
    model = std::make_shared<HomeModel>(norm, root_path, emit_, options_);
    models_.insert(models_.begin(), model);
    // The least recently used home goes first. A caller still holding one of these keeps it alive
    // until it lets go.
    while (models_.size() > kMaxHomes) {
      dropped.push_back(std::move(models_.back()));
      models_.pop_back();
    }
  }
  dropped.clear();
  model->start();  // the first build's thread and the recursive watch, without the registry's lock
  return model;
}

std::vector<std::string> HomeModels::roots() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : models_) out.push_back(m->root());
  return out;
}

std::unique_ptr<HomeModels> home_model::init(EventEmitter emitter) {
  return std::make_unique<HomeModels>([emitter = std::move(emitter)](const HomeChanged& change) {
    if (emitter) emitter("tw:home-changed", change.to_json());
  });
}

// ---------------------------------------------------------------------------------------------
// Commands

FileIndex home_files(HomeModels& homes, std::string_view root) { return homes.get(root)->files(); }

Result<std::vector<DirEntry>> home_list_dir(HomeModels& homes, std::string_view root, std::string_view dir) {
  return homes.get(root)->list_dir(dir);
}

// Without a folder the whole home is walked again on this thread. With one, just that folder is
// relisted, and a folder that has no listing is left alone.
Status home_refresh(HomeModels& homes, std::string_view root, std::optional<std::string_view> dir) {
  auto home = homes.get(root);
  if (!dir) {
    home->build_again();
    return ok_status();
  }
  auto k = home->rel_from_wire(*dir);
  if (!k.ok()) return std::move(k).take_error();
  home->relist({k.value()});
  return ok_status();
}

}  // namespace tarnwick
