#include "documents/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"

namespace tarnwick::disk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "tarnwick_lib::disk";

// Reads of a file that keeps changing under them before it is given up.
constexpr int kReadAttempts = 5;

// Process-wide sequence of temporary files; with the process id it makes every temporary name unique.
std::atomic<std::uint64_t> g_tmp_seq{0};

std::mutex g_hook_mutex;
std::atomic<bool> g_has_hook{false};
std::function<void(TestStage, const fs::path&, const fs::path&)> g_hook;

void run_hook(TestStage stage, const fs::path& target, const fs::path& aside) {
  if (!g_has_hook.load(std::memory_order_acquire)) return;
  std::function<void(TestStage, const fs::path&, const fs::path&)> hook;
  {
    std::lock_guard g(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(stage, target, aside);
}

FileStamp stamp_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// A file name must stay within NAME_MAX bytes: the target's own name is shortened (at a UTF-8
// boundary) when the decorations would push the temporary name over it.
std::string temp_name(const fs::path& target) {
  constexpr std::size_t kNameMax = 255;
  std::string name = lossy_utf8(target.filename().native());
  std::string tail = "." + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_seq.fetch_add(1)) + ".tw-tmp";
  std::size_t room = kNameMax - 1 - tail.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + tail;
}

// Writes every byte, retrying short writes and interruptions.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Flushes a folder's entries (the rename) to stable storage.
int fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = fsync_retry(fd);
  // Some file systems cannot flush a folder; that is no failure of the write.
  if (e == EINVAL || e == EROFS) e = 0;
  ::close(fd);
  return e;
}

// Renames without ever replacing an existing entry: EEXIST when something is at `to`.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // The file system has no no-replace rename: a hard link fails just as atomically on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto next = [](fs::path::iterator& it, const fs::path& p) {
    // Empty components come from doubled or trailing separators; they make no difference.
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    next(ia, a);
    next(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

enum class Replace { Always, NeverOverwrite };

struct ReplaceOutcome {
  Status status = ok_status();
  bool existed = false;  // NeverOverwrite found an entry at the target
};

// Where a replacement lands: the end of the link chain, and its folder.
struct Target {
  fs::path path;
  fs::path parent;
};

Result<Target> target_of(const fs::path& path) {
  if (has_nul(path)) return CmdError("INVALID_PATH").with("path", path);
  auto resolved = resolve_target(path);
  if (!resolved) return resolved.error();
  Target t{std::move(resolved.value()), {}};
  t.parent = t.path.parent_path();
  const fs::path name = t.path.filename();
  if (t.parent.empty() || name.empty() || name == "." || name == "..") {
    return CmdError("INVALID_PATH").with("path", t.path);
  }
  return t;
}

CmdError os_failure(std::string_view code, const fs::path& target, int err) {
  return CmdError(code).with("path", target).with("detail", OsError::from_errno(err));
}

// Writes `bytes` into a fresh temporary file beside the target and flushes it. `keep`: the old
// file's permission bits, or none for a new file. On failure the temporary file is removed again.
Result<fs::path> write_temp(const Target& t, std::string_view bytes, std::optional<mode_t> keep) {
  const fs::path tmp = t.parent / temp_name(t.path);
  // Until the old permissions are in place the temporary file is readable by its owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep ? 0600 : 0666);
  if (fd < 0) return os_failure("WRITE_FAILED", t.path, errno);
  int e = 0;
  if (keep && ::fchmod(fd, *keep) != 0) e = errno;
  if (!e) e = write_all(fd, bytes);
  if (!e) e = fsync_retry(fd);
  if (::close(fd) != 0 && !e) e = errno;
  if (e) {
    ::unlink(tmp.c_str());
    return os_failure("WRITE_FAILED", t.path, e);
  }
  return tmp;
}

// Without flushing the folder the rename itself may be lost in a crash.
Status flush_folder(const Target& t) {
  if (int e = fsync_dir(t.parent)) {
    log::warn(kLog, "flushing the folder {} failed after a save: {}", lossy_utf8(t.parent.native()),
              render(OsError::from_errno(e)));
    return os_failure("SAVE_FAILED", t.path, e);
  }
  return ok_status();
}

// ---- leftovers of ended writers ----

// The process id in a temporary name of the form made by `temp_name`: a dot, a non-empty name, a
// dot, the pid, a hyphen, the sequence number and ".tw-tmp". Anything else is not ours.
std::optional<pid_t> leftover_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tw-tmp";
  if (name.empty() || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  auto take_number = [&name]() -> std::string_view {
    std::size_t n = 0;
    while (n < name.size() && name[name.size() - 1 - n] >= '0' && name[name.size() - 1 - n] <= '9') ++n;
    std::string_view digits = name.substr(name.size() - n);
    name.remove_suffix(n);
    return digits;
  };
  const std::string_view seq = take_number();
  if (seq.empty() || (seq.size() > 1 && seq.front() == '0') || !name.ends_with('-')) return std::nullopt;
  name.remove_suffix(1);
  const std::string_view pid = take_number();
  if (pid.empty() || pid.front() == '0' || !name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  if (name.size() < 2) return std::nullopt;  // the leading dot and at least one byte of the name
  pid_t value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (ec != std::errc() || end != pid.data() + pid.size() || value <= 0) return std::nullopt;
  return value;
}

// Removes the temporary files that writers which have since ended (a crash, a kill) left in
// `folder`. A file stays when its process still runs: this one, another live writer, or a process
// that took over the number of an ended one; only regular files named exactly as ours are touched.
void remove_leftovers(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(dir)) {
    auto pid = leftover_pid(e->d_name);
    if (!pid || *pid == self) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) {
      log::info(kLog, "removed {} ({} bytes) left by the ended process {}", lossy_utf8((folder / e->d_name).native()),
                st.st_size, *pid);
    }
  }
  ::closedir(dir);
}

ReplaceOutcome replace_impl(const fs::path& path, std::string_view bytes, Replace mode) {
  auto t = target_of(path);
  if (!t) return {t.error()};
  const fs::path& target = t->path;

  PathLock lock(target);

  std::error_code ec;
  fs::create_directories(t->parent, ec);
  if (ec) {
    // create_directories reports an existing non-folder at the path as an error; so do we.
    return {CmdError("CREATE_DIR_FAILED").with("path", t->parent).with("detail", ec)};
  }

  struct stat old {};
  bool had_old = ::stat(target.c_str(), &old) == 0;
  if (mode == Replace::NeverOverwrite && had_old) return {ok_status(), true};
  // Set-id bits are never carried over to the new file; the rest of the permission set is.
  std::optional<mode_t> keep;
  if (had_old) keep = old.st_mode & 01777;

  auto tmp = write_temp(*t, bytes, keep);
  if (!tmp) return {tmp.error()};

  if (mode == Replace::NeverOverwrite) {
    if (int e = rename_noreplace(tmp.value(), target)) {
      ::unlink(tmp->c_str());
      if (e == EEXIST) return {ok_status(), true};
      return {os_failure("SAVE_FAILED", target, e)};
    }
  } else if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return {os_failure("SAVE_FAILED", target, e)};
  }
  if (Status st = flush_folder(*t); !st) return {st};
  remove_leftovers(t->parent);
  return {};
}

// ---- guarded replacement ----

// A read lease on an open file: while it is held, anyone opening the file for writing (or truncating
// it) waits, and the lease shows that someone tried. Not every file system or owner allows one.
enum class Lease { None, Held, Busy };

class HeldFile {
 public:
  explicit HeldFile(int fd) : fd_(fd) {}
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);  // closing gives the lease up; a waiting writer goes ahead
  }
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

  Lease hold() {
    // A broken lease is announced by a signal to the holder. SIGURG does nothing unless a program asks
    // for it, unlike the default SIGIO, which ends the process; the owner is cleared right after, so
    // that no signal is sent at all. Whether someone tried is read with F_GETLEASE instead.
    ::fcntl(fd_, F_SETSIG, SIGURG);
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd_, F_SETOWN, 0);
      lease_ = Lease::Held;
    } else {
      lease_ = errno == EAGAIN ? Lease::Busy : Lease::None;  // EAGAIN: someone has it open for writing
    }
    return lease_;
  }

  // Whether anyone has opened the file for writing, or written it, since `before` was taken.
  bool written_since(const struct stat& before) const {
    if (lease_ == Lease::Held && ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return true;
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return true;
    return now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
  }

 private:
  int fd_ = -1;
  Lease lease_ = Lease::None;
};

// Whether the open file holds exactly `bytes`.
bool holds_bytes(int fd, std::string_view bytes) {
  char buf[65536];
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == bytes.size();
    if (at + static_cast<std::size_t>(n) > bytes.size() ||
        std::memcmp(buf, bytes.data() + at, static_cast<std::size_t>(n)) != 0) {
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
}

enum class Swap { Done, Changed };

// Puts the complete temporary file `tmp` in place of `target` if the target is still the version
// `was`. The check and the swap cannot be one step; the time between them is kept to a few system
// calls, and a writer that gets in there is caught in most cases:
//  - the target is held with a read lease from the check on, so a writer opening it afterwards
//    waits and shows up;
//  - the two files are exchanged rather than renamed over, so the old one still has a name; when a
//    writer reached it meanwhile, it is exchanged back and the writer's change lands in place.
// What remains: a writer whose open found the old file before the exchange but reached the lease
// only after the final look (a window inside one system call), and a file system without leases or
// exchange, where only the check before the swap is made.
Result<Swap> swap_if_unchanged(const Target& t, const fs::path& tmp, const Snapshot& was) {
  const fs::path& target = t.path;
  auto changed = [&]() -> Result<Swap> {
    ::unlink(tmp.c_str());
    return Swap::Changed;
  };
  // Opening a named pipe that took the file's place must not wait for a writer; a link in its place
  // is not the file that was read either.
  HeldFile old(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!old.open()) return changed();
  if (old.hold() == Lease::Busy) return changed();  // being written right now
  struct stat old_st {};
  if (::fstat(old.fd(), &old_st) != 0 || !S_ISREG(old_st.st_mode) || stamp_of(old_st) != was.stamp) {
    return changed();
  }
  // Timestamps may be too coarse to tell two writes apart; the bytes can.
  if (!holds_bytes(old.fd(), was.bytes)) return changed();
  struct stat named {};
  if (::lstat(target.c_str(), &named) != 0 || named.st_dev != old_st.st_dev || named.st_ino != old_st.st_ino) {
    return changed();  // the name leads to another file by now
  }

  HeldFile fresh(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat fresh_st {};
  if (fresh.open()) {
    fresh.hold();
    ::fstat(fresh.fd(), &fresh_st);
  }

  bool exchanged = ::syscall(SYS_renameat2, AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
  if (!exchanged) {
    int e = errno;
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
      ::unlink(tmp.c_str());
      return os_failure("SAVE_FAILED", target, e);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      e = errno;
      ::unlink(tmp.c_str());
      return os_failure("SAVE_FAILED", target, e);
    }
  }
  run_hook(TestStage::AfterSwap, target, exchanged ? tmp : fs::path());

  if (old.written_since(old_st)) {
    if (exchanged) {
      const bool fresh_reached = !fresh.open() || fresh.written_since(fresh_st);
      if (!fresh_reached &&
          ::syscall(SYS_renameat2, AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        // The old file is back under its name; the writer waiting for it goes ahead once it is let go.
        return changed();
      }
    }
    log::warn(kLog, "a writer reached {} while it was being replaced; its change may be lost",
              lossy_utf8(target.native()));
  }
  if (exchanged) ::unlink(tmp.c_str());  // the old file
  return Swap::Done;
}

// Tells `to` of bytes about to be written at `path` and, when links lead elsewhere, at their final
// `target`; with `back`, takes those announcements back. The content hash, when the caller has it,
// goes with them, so that a large buffer is not hashed once per announcement.
void announce(ExpectedWrites& to, const fs::path& path, const fs::path& target, std::string_view bytes,
              std::optional<std::uint64_t> hash, bool back) {
  auto one = [&](const fs::path& p) {
    if (back) {
      hash ? to.forget_hashed(p, bytes, *hash) : to.forget_write(p, bytes);
    } else {
      hash ? to.expect_hashed(p, bytes, *hash) : to.expect_write(p, bytes);
    }
  };
  one(path);
  if (!same_components(target, path)) one(target);
}

Result<bool> write_impl(const fs::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected,
                        std::optional<std::uint64_t> hash, Replace mode) {
  if (has_nul(path)) return CmdError("INVALID_PATH").with("path", path);
  auto resolved = resolve_target(path);
  if (!resolved) return resolved.error();
  const bool record = expected != nullptr && !skip;
  if (record) announce(*expected, path, resolved.value(), bytes, hash, false);
  ReplaceOutcome out = replace_impl(path, bytes, mode);
  if (record && (!out.status.ok() || out.existed)) {
    // Nothing of these bytes reached the file: a notification must not be silenced on their account.
    announce(*expected, path, resolved.value(), bytes, hash, true);
  }
  if (!out.status.ok()) return out.status.error();
  return !out.existed;
}

}  // namespace

Result<fs::path> resolve_target(const fs::path& path) {
  fs::path cur = path;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    if (followed == kMaxLinks) {
      return CmdError("WRITE_FAILED").with("path", path).with("detail", OsError::from_errno(ELOOP));
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(cur, ec);
    if (ec) return cur;
    if (target.is_absolute()) {
      cur = std::move(target);
    } else {
      fs::path folder = cur.parent_path();
      cur = folder.empty() ? std::move(target) : folder / target;
    }
  }
}

Status atomic_replace(const fs::path& path, std::string_view bytes) {
  return replace_impl(path, bytes, Replace::Always).status;
}

Status write(const fs::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected,
             std::optional<std::uint64_t> hash) {
  auto r = write_impl(path, bytes, skip, expected, hash, Replace::Always);
  if (!r) return r.error();
  return ok_status();
}

Result<bool> create_if_missing(const fs::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected) {
  if (has_nul(path)) return CmdError("INVALID_PATH").with("path", path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  return write_impl(path, bytes, skip, expected, std::nullopt, Replace::NeverOverwrite);
}

Result<Snapshot> read_snapshot(const fs::path& path) {
  auto failed = [&](int e) { return CmdError("READ_FAILED").with("path", path).with("detail", OsError::from_errno(e)); };
  if (has_nul(path)) return CmdError("INVALID_PATH").with("path", path);
  for (int attempt = 1;; ++attempt) {
    // Non-blocking, so that opening a named pipe does not wait for a writer; only regular files are read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(errno);
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
      int e = errno;
      ::close(fd);
      return failed(e);
    }
    if (S_ISDIR(before.st_mode)) {
      ::close(fd);
      return failed(EISDIR);
    }
    if (!S_ISREG(before.st_mode)) {
      // A pipe, socket or device never ends or never starts: reading one would stall the caller.
      ::close(fd);
      return CmdError("READ_FAILED").with("path", path).with("detail", "not a regular file");
    }
    // Read straight into the string: the size is known, a file growing meanwhile grows it as needed.
    std::string out;
    out.resize(before.st_size > 0 ? static_cast<std::size_t>(before.st_size) + 1 : 65536);
    std::size_t len = 0;
    for (;;) {
      if (len == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return failed(e);
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    run_hook(TestStage::Read, path, {});
    // A writer at work while the bytes were read (an append, a rewrite in place) changed the file's
    // size or times: what was read may be a mix of two versions, so it is read again.
    struct stat after {};
    int e = ::fstat(fd, &after) != 0 ? errno : 0;
    ::close(fd);
    if (e) return failed(e);
    if (stamp_of(before) == stamp_of(after)) return Snapshot{std::move(out), stamp_of(after)};
    if (attempt == kReadAttempts) {
      return CmdError("READ_FAILED").with("path", path).with("detail", "the file kept changing while it was read");
    }
    // A writer part-way through is given a moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
  }
}

Result<std::string> read_bytes(const fs::path& path) {
  auto r = read_snapshot(path);
  if (!r) return r.error();
  return std::move(r->bytes);
}

Result<bool> replace_if_unchanged(const fs::path& path, std::string_view bytes, const Snapshot& was,
                                  ExpectedWrites* expected, std::optional<std::uint64_t> hash) {
  auto t = target_of(path);
  if (!t) return t.error();
  PathLock lock(t->path);
  // A first look before anything is written: a file changed already needs no temporary file.
  struct stat now {};
  if (::stat(t->path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || stamp_of(now) != was.stamp) return false;
  auto tmp = write_temp(*t, bytes, now.st_mode & 01777);
  if (!tmp) return tmp.error();
  run_hook(TestStage::BeforeSwap, t->path, tmp.value());
  if (expected) announce(*expected, path, t->path, bytes, hash, false);
  auto replaced = [&]() -> Result<bool> {
    auto swapped = swap_if_unchanged(*t, tmp.value(), was);
    if (!swapped) return swapped.error();
    if (swapped.value() == Swap::Changed) return false;
    if (Status st = flush_folder(*t); !st) return st.error();
    return true;
  }();
  if (expected && (!replaced || !replaced.value())) announce(*expected, path, t->path, bytes, hash, true);
  if (replaced && replaced.value()) remove_leftovers(t->parent);
  return replaced;
}

void set_hook_for_test(std::function<void(TestStage, const fs::path&, const fs::path&)> hook) {
  std::lock_guard g(g_hook_mutex);
  g_has_hook.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

Decoded decode(std::string_view stored) {
  Decoded out;
  if (stored.substr(0, 3) == "\xEF\xBB\xBF") {
    out.bom = true;
    stored.remove_prefix(3);
  }
  if (stored.find("\r\n") == std::string_view::npos) {
    out.text.assign(stored);
    return out;
  }
  out.crlf = true;
  out.text.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') continue;  // the LF follows
    out.text.push_back(stored[i]);
  }
  return out;
}

std::string encode(std::string_view text, bool crlf, bool bom) {
  std::string out;
  out.reserve(text.size() + (bom ? 3 : 0) + (crlf ? text.size() / 16 + 16 : 0));
  if (bom) out += "\xEF\xBB\xBF";
  if (!crlf) {
    out.append(text);
    return out;
  }
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// ---- per-file locks ----

struct PathLock::Entry {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  int depth = 0;  // recursion depth of the owner
  int users = 0;  // PathLocks that hold or wait for this entry
};

namespace {
std::mutex g_locks_mutex;
std::map<std::string, PathLock::Entry*>& lock_table() {
  static auto* table = new std::map<std::string, PathLock::Entry*>();
  return *table;
}

std::string lock_key(const fs::path& path) {
  auto r = resolve_target(path);
  fs::path p = r ? r.value() : path;
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(p, ec);
  if (ec) {
    canon = fs::absolute(p, ec);
    if (ec) canon = p;
    canon = canon.lexically_normal();
  }
  return canon.native();
}
}  // namespace

PathLock::PathLock(const fs::path& path) : key_(lock_key(path)) {
  {
    std::lock_guard g(g_locks_mutex);
    auto& slot = lock_table()[key_];
    if (!slot) slot = new Entry();
    entry_ = slot;
    ++entry_->users;
  }
  std::unique_lock g(entry_->m);
  const auto me = std::this_thread::get_id();
  entry_->cv.wait(g, [&] { return entry_->depth == 0 || entry_->owner == me; });
  entry_->owner = me;
  ++entry_->depth;
}

PathLock::~PathLock() {
  {
    std::lock_guard g(entry_->m);
    if (--entry_->depth == 0) entry_->owner = {};
  }
  entry_->cv.notify_all();
  std::lock_guard g(g_locks_mutex);
  if (--entry_->users == 0) {
    lock_table().erase(key_);
    delete entry_;
  }
}

}  // namespace tarnwick::disk
