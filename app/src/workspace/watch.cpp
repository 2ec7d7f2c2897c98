#include "workspace/watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/log.h"
#include "workspace/siphash.h"

namespace tarnwick {
namespace {

constexpr std::string_view kTarget = "tarnwick_lib::watch";

// A path split into its parent folder and last name, with the usual rules for texts: trailing
// slashes do not count, repeated slashes are one separator, "/" and "" have no parent, a trailing
// "." names the folder before it ("a/b/." is "a/b"), and a path ending in ".." (or that is only
// ".") has no last name. The parent of a bare name is the empty path.
struct Split {
  std::string parent;
  std::string name;
};

std::optional<Split> split(const std::string& s) {
  std::size_t end = s.size();
  std::size_t slash;
  std::string name;
  for (;;) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // "" or only slashes
    slash = s.rfind('/', end - 1);
    name = s.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
    if (name != "." || slash == std::string::npos) break;
    end = slash;  // drop the trailing "." and look at what precedes it
  }
  if (name == "." || name == "..") return std::nullopt;
  if (slash == std::string::npos) return Split{"", name};
  std::size_t pend = slash;
  while (pend > 0 && s[pend - 1] == '/') --pend;
  return Split{pend == 0 ? "/" : s.substr(0, pend), name};
}

std::string join(const std::string& parent, const std::string& name) {
  if (parent.empty()) return name;
  if (parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

// The whole content of a regular file, following links; nullopt when it cannot be opened or read, or
// is not a regular file (opening a named pipe would block the notifier's thread, and with it every
// later notification).
std::optional<std::string> read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::filesystem::path canonical_key(const std::filesystem::path& path) {
  const std::string& s = path.native();
  auto sp = split(s);
  if (!sp) return path;
  std::string parent = sp->parent;
  if (!parent.empty()) {
    if (char* real = ::realpath(parent.c_str(), nullptr)) {
      parent = real;
      std::free(real);
    }
  }
  return join(parent, sp->name);
}

std::string wire_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::uint64_t content_hash(std::string_view bytes) { return siphash::sip13(bytes); }

nlohmann::ordered_json FileChanged::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["exists"] = exists;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Debounce queue

std::vector<std::string> watch::DebounceQueue::take_due(Clock::time_point now) {
  std::vector<std::string> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second <= now) {
      due.push_back(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::optional<watch::DebounceQueue::Clock::time_point> watch::DebounceQueue::next_deadline() const {
  std::optional<Clock::time_point> best;
  for (const auto& [key, at] : pending_) {
    if (!best || at < *best) best = at;
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Shared state

struct WatchCore::Inner {
  EmitFn emit;

  // Lock order: watched, then dirs (then the watcher slot). expected is never held with another.
  mutable std::mutex watched_mu;
  std::map<std::string, unsigned> watched;  // canonical key -> outstanding watch calls
  mutable std::mutex dirs_mu;
  std::map<std::string, unsigned> dirs;  // registered folder -> watched keys in it
  std::mutex expected_mu;
  std::map<std::string, std::uint64_t> expected;  // canonical key -> hash of the last own write

  // The wake channel to the debounce thread.
  std::mutex chan_mu;
  std::condition_variable chan_cv;
  std::deque<std::string> chan;
  bool closed = false;

  std::mutex wake_mu;
  WakeFn wake;

  bool is_watched(const std::string& key) const {
    std::lock_guard lock(watched_mu);
    return watched.count(key) != 0;
  }

  void send(const std::string& key) {
    {
      std::lock_guard lock(chan_mu);
      if (closed) return;
      chan.push_back(key);
    }
    chan_cv.notify_one();
  }

  void handle_path(const std::filesystem::path& p) {
    std::string key = canonical_key(p).native();
    if (is_watched(key)) {
      bool exists = true;
      bool echo = false;
      struct stat st;
      if (::stat(key.c_str(), &st) != 0) {
        exists = false;
      } else if (auto bytes = read_all(key)) {
        std::uint64_t h = content_hash(*bytes);
        std::lock_guard lock(expected_mu);
        auto it = expected.find(key);
        echo = it != expected.end() && it->second == h;
      }
      if (!echo && emit) emit(FileChanged{wire_path(key), exists});
    }
    // The wake-up follows every notification of a watched file, echoes included.
    std::string again = canonical_key(p).native();
    if (is_watched(again)) send(again);
  }

  void handle(const std::vector<fsnotify::Event>& events) {
    for (const auto& ev : events) {
      if (ev.error != 0) continue;
      if (ev.kinds & fsnotify::kRescan) {
        // The folder itself moved, vanished or came back, or events were lost: every watched file
        // in it is looked at again.
        std::vector<std::string> keys;
        {
          std::lock_guard lock(watched_mu);
          for (const auto& [key, count] : watched) {
            auto sp = split(key);
            if (sp && sp->parent == ev.path.native()) keys.push_back(key);
          }
        }
        for (const auto& key : keys) handle_path(key);
        continue;
      }
      handle_path(ev.path);
    }
  }
};

WatchCore::WatchCore(EmitFn emit, WakeFn wake, WatchOptions options)
    : inner_(std::make_shared<Inner>()), options_(std::move(options)) {
  inner_->emit = std::move(emit);
  inner_->wake = std::move(wake);
  debounce_thread_ = std::thread([this] { run_wake_debounce(); });
}

WatchCore::~WatchCore() {
  std::unique_ptr<fsnotify::Notifier> notifier;
  {
    std::lock_guard lock(watcher_mu_);
    notifier = std::move(watcher_);
  }
  notifier.reset();  // stops the notifier's thread (outside the lock): no handler runs after this
  {
    std::lock_guard lock(inner_->chan_mu);
    inner_->closed = true;
  }
  inner_->chan_cv.notify_all();
  if (debounce_thread_.joinable()) debounce_thread_.join();
}

void WatchCore::set_wake(WakeFn wake) {
  std::lock_guard lock(inner_->wake_mu);
  inner_->wake = std::move(wake);
}

void WatchCore::run_wake_debounce() {
  pthread_setname_np(pthread_self(), "tw-wake");
  watch::DebounceQueue queue(options_.quiet);
  Inner& in = *inner_;
  std::unique_lock lock(in.chan_mu);
  for (;;) {
    auto ready = [&] { return !in.chan.empty() || in.closed; };
    if (queue.empty()) {
      in.chan_cv.wait(lock, ready);
    } else {
      in.chan_cv.wait_until(lock, *queue.next_deadline(), ready);
    }
    if (in.closed) return;  // pending keys are dropped without a wake
    auto now = watch::DebounceQueue::Clock::now();
    while (!in.chan.empty()) {
      queue.push(in.chan.front(), now);
      in.chan.pop_front();
    }
    auto due = queue.take_due(now);
    if (due.empty()) continue;
    lock.unlock();
    WakeFn wake;
    {
      std::lock_guard wl(in.wake_mu);
      wake = in.wake;
    }
    if (wake) {
      for (const auto& key : due) wake(key);
    }
    lock.lock();
  }
}

Status WatchCore::watch(const std::filesystem::path& path) {
  fsnotify::Notifier* notifier = nullptr;
  {
    std::lock_guard lock(watcher_mu_);
    if (!watcher_) {
      int err = 0;
      std::weak_ptr<Inner> weak = inner_;
      fsnotify::Options opts = options_.notifier;
      opts.thread_name = "tw-watch";
      watcher_ = fsnotify::Notifier::create(
          [weak](const std::vector<fsnotify::Event>& events) {
            if (auto in = weak.lock()) in->handle(events);
          },
          opts, &err);
      if (!watcher_) {
        return CmdError("WATCHER_INIT_FAILED").with("detail", OsError::from_errno(err));
      }
    }
    notifier = watcher_.get();  // kept until this core ends
  }
  std::string key = canonical_key(path).native();
  auto sp = split(key);
  if (!sp) return CmdError("INVALID_PATH").with("path", std::filesystem::path(key));
  const std::string& folder = sp->parent;

  // The watched lock is held until the folder is registered, so that a second watch of the same
  // file never reports success for a registration that then fails and is rolled back.
  std::lock_guard wlock(inner_->watched_mu);
  unsigned& count = inner_->watched[key];
  if (++count > 1) return ok_status();
  std::lock_guard dlock(inner_->dirs_mu);
  unsigned& dcount = inner_->dirs[folder];
  if (++dcount > 1) return ok_status();
  int err;
  {
    std::lock_guard lock(watcher_mu_);
    err = folder.empty() ? ENOENT : notifier->add(folder, /*recursive=*/false);
  }
  if (err == 0) return ok_status();
  inner_->dirs.erase(folder);
  inner_->watched.erase(key);
  return CmdError("WATCH_FAILED").with("path", std::filesystem::path(folder)).with("detail", OsError::from_errno(err));
}

void WatchCore::unwatch(const std::filesystem::path& path) {
  std::string key = canonical_key(path).native();
  {
    std::lock_guard lock(inner_->watched_mu);
    auto it = inner_->watched.find(key);
    if (it == inner_->watched.end()) return;
    if (--it->second > 0) return;
    inner_->watched.erase(it);
  }
  {
    std::lock_guard lock(inner_->expected_mu);
    inner_->expected.erase(key);
  }
  auto sp = split(key);
  if (!sp) return;
  std::lock_guard dlock(inner_->dirs_mu);
  auto it = inner_->dirs.find(sp->parent);
  if (it == inner_->dirs.end()) return;
  if (--it->second > 0) return;
  inner_->dirs.erase(it);
  std::lock_guard lock(watcher_mu_);
  if (watcher_) watcher_->remove(sp->parent);
}

void WatchCore::expect_write(const std::filesystem::path& path, std::string_view bytes) {
  expect_hash(path, content_hash(bytes));
}

void WatchCore::forget_write(const std::filesystem::path& path, std::string_view bytes) {
  forget_hash(path, content_hash(bytes));
}

void WatchCore::expect_hash(const std::filesystem::path& path, std::uint64_t hash) {
  std::string key = canonical_key(path).native();
  std::lock_guard lock(inner_->expected_mu);
  inner_->expected[key] = hash;
}

void WatchCore::forget_hash(const std::filesystem::path& path, std::uint64_t hash) {
  std::string key = canonical_key(path).native();
  std::lock_guard lock(inner_->expected_mu);
  auto it = inner_->expected.find(key);
  if (it != inner_->expected.end() && it->second == hash) inner_->expected.erase(it);
}

unsigned WatchCore::watch_count(const std::filesystem::path& key) const {
  std::lock_guard lock(inner_->watched_mu);
  auto it = inner_->watched.find(key.native());
  return it == inner_->watched.end() ? 0 : it->second;
}

std::size_t WatchCore::folder_count() const {
  std::lock_guard lock(inner_->dirs_mu);
  return inner_->dirs.size();
}

std::unique_ptr<WatchState> watch::init(EventEmitter emitter, WakeFn wake) {
  auto emit = [emitter = std::move(emitter)](const FileChanged& change) {
    log::info(kTarget, "external change: {} (exists: {})", change.path, change.exists ? "true" : "false");
    if (emitter) emitter("tw:file-changed", change.to_json());
  };
  return std::make_unique<WatchState>(std::move(emit), std::move(wake));
}

Status watch_file(WatchState& state, std::string_view path) {
  return state.core().watch(std::filesystem::path(std::string(path)));
}

void unwatch_file(WatchState& state, std::string_view path) {
  state.core().unwatch(std::filesystem::path(std::string(path)));
}

}  // namespace tarnwick
