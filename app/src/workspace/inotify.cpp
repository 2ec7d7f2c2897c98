#include "workspace/inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace tarnwick::fsnotify {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool skipped_below_root(std::string_view name) { return name == ".git" || name == "node_modules"; }

bool under(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  if (path.size() == dir.size()) return true;
  return dir.back() == '/' || path[dir.size()] == '/';
}

}  // namespace

// Notifications of one delivery, merged per path, in the order of each path's first event.
struct Notifier::Batch {
  std::vector<Event> events;
  std::unordered_map<std::string, std::size_t> index;
  void add(const std::string& path, std::uint32_t kinds) {
    auto [it, inserted] = index.try_emplace(path, events.size());
    if (inserted) {
      events.push_back(Event{kinds, path, 0});
    } else {
      events[it->second].kinds |= kinds;
    }
  }
  void fail(const std::string& path, int error) { events.push_back(Event{0, path, error}); }
};

std::unique_ptr<Notifier> Notifier::create(Handler handler, Options options, int* err) {
  int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) {
    if (err) *err = errno;
    return nullptr;
  }
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    if (err) *err = errno;
    ::close(ifd);
    return nullptr;
  }
  std::unique_ptr<Notifier> n(new Notifier(std::move(handler), std::move(options), ifd, efd));
  n->thread_ = std::thread([p = n.get()] { p->run(); });
  if (err) *err = 0;
  return n;
}

Notifier::Notifier(Handler handler, Options options, int ifd, int efd)
    : handler_(std::move(handler)), options_(std::move(options)), ifd_(ifd), efd_(efd) {}

Notifier::~Notifier() {
  std::uint64_t one = 1;
  ssize_t w = ::write(efd_, &one, sizeof one);
  (void)w;
  // Never destroyed from its own handler (owners drop it from other threads), so this join ends.
  if (thread_.joinable()) thread_.join();
  ::close(ifd_);
  ::close(efd_);
}

int Notifier::add(const std::filesystem::path& folder, bool recursive) {
  std::lock_guard lock(mu_);
  const std::string& p = folder.native();
  if (regs_.count(p)) return 0;
  Reg reg;
  reg.recursive = recursive;
  int e = arm(p, reg, nullptr);
  if (e != 0) return e;
  regs_.emplace(p, reg);
  return 0;
}

void Notifier::remove(const std::filesystem::path& folder) {
  std::lock_guard lock(mu_);
  auto it = regs_.find(folder.native());
  if (it == regs_.end()) return;
  drop_reg_watches(it->first);
  regs_.erase(it);
}

std::size_t Notifier::watch_count() const {
  std::lock_guard lock(mu_);
  return wds_.size();
}

// Watches the registration's root (and, when recursive, every folder below it). Called with mu_ held.
int Notifier::arm(const std::string& reg_path, Reg& reg, Batch* batch) {
  int wd = add_watch(reg_path, IN_ONLYDIR);
  if (wd < 0) return errno;
  wds_[wd] = Watch{reg_path, reg_path};
  reg.root_wd = wd;
  reg.pending = false;
  if (reg.recursive) {
    int e = arm_subtree(reg_path, reg_path, batch, /*strict=*/batch == nullptr);
    if (e != 0) {
      drop_reg_watches(reg_path);
      reg.root_wd = -1;
      return e;
    }
  }
  return 0;
}

// Adds watches for every folder below `dir` (not `dir` itself). With `strict`, running out of watches
// fails the whole call; otherwise the failure is reported in the batch and the rest goes on.
int Notifier::arm_subtree(const std::string& dir, const std::string& reg, Batch* batch, bool strict) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;  // unreadable or vanished: nothing below it can be watched
  std::vector<std::string> subdirs;
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == ".." || skipped_below_root(name)) continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.push_back(join(dir, name));
  }
  ::closedir(d);
  for (const auto& sub : subdirs) {
    int wd = add_watch(sub, IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      int e = errno;
      if (e == ENOSPC || e == ENOMEM) {
        if (strict) return e;
        if (batch) batch->fail(sub, e);
      }
      continue;  // vanished or unreadable meanwhile
    }
    auto it = wds_.find(wd);
    if (it != wds_.end() && it->second.path != sub) {
      // The same folder reached through a second path (a bind mount): watched once, not descended.
      continue;
    }
    wds_[wd] = Watch{sub, reg};
    int e = arm_subtree(sub, reg, batch, strict);
    if (e != 0) return e;
  }
  return 0;
}

int Notifier::add_watch(const std::string& path, std::uint32_t extra) {
  if (options_.max_watches != 0 && wds_.size() >= options_.max_watches) {
    errno = ENOSPC;
    return -1;
  }
  return inotify_add_watch(ifd_, path.c_str(), kMask | extra);
}

void Notifier::drop_reg_watches(const std::string& reg) {
  for (auto it = wds_.begin(); it != wds_.end();) {
    if (it->second.reg == reg) {
      inotify_rm_watch(ifd_, it->first);
      it = wds_.erase(it);
    } else {
      ++it;
    }
  }
}

void Notifier::drop_subtree(const std::string& dir) {
  for (auto it = wds_.begin(); it != wds_.end();) {
    if (under(it->second.path, dir)) {
      inotify_rm_watch(ifd_, it->first);
      it = wds_.erase(it);
    } else {
      ++it;
    }
  }
}

void Notifier::process(const inotify_event& ev, Batch& batch) {
  if (ev.mask & IN_Q_OVERFLOW) {
    // The kernel dropped events: every registration may have changed anywhere. Recursive ones are
    // walked again so that folders created meanwhile get their watches.
    for (auto& [path, reg] : regs_) {
      if (reg.pending) continue;
      if (reg.recursive) arm_subtree(path, path, &batch, false);
      batch.add(path, kRescan);
    }
    return;
  }
  auto it = wds_.find(ev.wd);
  if (it == wds_.end()) return;
  const Watch w = it->second;
  auto reg_it = regs_.find(w.reg);
  const bool is_root = reg_it != regs_.end() && reg_it->second.root_wd == ev.wd;

  if (ev.mask & IN_IGNORED) {
    wds_.erase(it);
    if (is_root) {
      // The registered folder itself is gone (deleted, unmounted): look for it again later.
      drop_reg_watches(w.reg);
      reg_it->second.root_wd = -1;
      reg_it->second.pending = true;
      batch.add(w.reg, kRescan);
    }
    return;
  }
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    if (is_root) {
      batch.add(w.reg, kRescan);
      // A moved folder keeps its watches under a path that is no longer true: drop them all and
      // wait for a folder at the registered path again.
      drop_reg_watches(w.reg);
      reg_it->second.root_wd = -1;
      reg_it->second.pending = true;
    }
    return;  // below the root, the parent's own event names the folder
  }
  if (ev.len == 0) return;
  std::string path = join(w.path, ev.name);
  std::uint32_t kinds = 0;
  if (ev.mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreate;
  if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) kinds |= kModify;
  if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) kinds |= kRemove;
  if (kinds == 0) return;
  batch.add(path, kinds);

  if (reg_it != regs_.end() && reg_it->second.recursive && (ev.mask & IN_ISDIR)) {
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
      drop_subtree(path);
    }
    if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !skipped_below_root(ev.name)) {
      drop_subtree(path);  // a folder renamed over another one replaces its watches
      int wd = add_watch(path, IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) {
        int e = errno;
        if (e == ENOSPC || e == ENOMEM) batch.fail(path, e);
      } else {
        wds_[wd] = Watch{path, w.reg};
        arm_subtree(path, w.reg, &batch, false);
      }
    }
  }
}

bool Notifier::drain(Batch& batch) {
  alignas(inotify_event) char buf[64 * 1024];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(ifd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return any;
    }
    any = true;
    std::lock_guard lock(mu_);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      process(*ev, batch);
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void Notifier::retry_pending(Batch& batch) {
  std::lock_guard lock(mu_);
  for (auto& [path, reg] : regs_) {
    if (!reg.pending) continue;
    if (arm(path, reg, &batch) == 0) batch.add(path, kRescan);
  }
}

void Notifier::run() {
  pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
  using clock = std::chrono::steady_clock;
  auto next_retry = clock::now() + options_.retry;
  for (;;) {
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      for (auto& [path, reg] : regs_) pending = pending || reg.pending;
    }
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_retry - clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    Batch batch;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      drain(batch);
      // Gather what follows within the latency window into the same delivery.
      auto until = clock::now() + options_.latency;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - clock::now()).count();
        if (left <= 0) break;
        timespec ts{0, static_cast<long>(left * 1000)};
        int rr = ::ppoll(fds, 2, &ts, nullptr);
        if (rr < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (rr > 0 && (fds[0].revents & POLLIN)) drain(batch);
      }
    }
    if (pending && clock::now() >= next_retry) {
      retry_pending(batch);
      next_retry = clock::now() + options_.retry;
    } else if (!pending) {
      next_retry = clock::now() + options_.retry;
    }
    if (!batch.events.empty()) handler_(batch.events);
  }
}

}  // namespace tarnwick::fsnotify
