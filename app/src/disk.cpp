#include "disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "log.h"

namespace tarnwick::disk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "tarnwick_lib::disk";

// Process-wide sequence of temporary files; with the process id it makes every temporary name unique.
std::atomic<std::uint64_t> g_tmp_seq{0};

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

ReplaceOutcome replace_impl(const fs::path& path, std::string_view bytes, Replace mode) {
  if (has_nul(path)) return {CmdError("INVALID_PATH").with("path", path)};
  auto resolved = resolve_target(path);
  if (!resolved) return {resolved.error()};
  const fs::path target = std::move(resolved.value());

  const fs::path parent = target.parent_path();
  const fs::path name = target.filename();
  if (parent.empty() || name.empty() || name == "." || name == "..") {
    return {CmdError("INVALID_PATH").with("path", target)};
  }

  PathLock lock(target);

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    // create_directories reports an existing non-folder at the path as an error; so do we.
    return {CmdError("CREATE_DIR_FAILED").with("path", parent).with("detail", ec)};
  }

  struct stat old {};
  bool had_old = ::stat(target.c_str(), &old) == 0;
  if (mode == Replace::NeverOverwrite && had_old) return {ok_status(), true};
  // Set-id bits are never carried over to the new file; the rest of the permission set is.
  const mode_t keep = had_old ? (old.st_mode & 01777) : 0;

  const fs::path tmp = parent / temp_name(target);
  auto fail = [&](std::string_view code, int err) {
    ::unlink(tmp.c_str());
    return ReplaceOutcome{CmdError(code).with("path", target).with("detail", OsError::from_errno(err))};
  };

  // Until the old permissions are in place the temporary file is readable by its owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, had_old ? 0600 : 0666);
  if (fd < 0) {
    int e = errno;
    return {CmdError("WRITE_FAILED").with("path", target).with("detail", OsError::from_errno(e))};
  }
  if (had_old && ::fchmod(fd, keep) != 0) {
    int e = errno;
    ::close(fd);
    return fail("WRITE_FAILED", e);
  }
  if (int e = write_all(fd, bytes)) {
    ::close(fd);
    return fail("WRITE_FAILED", e);
  }
  if (int e = fsync_retry(fd)) {
    ::close(fd);
    return fail("WRITE_FAILED", e);
  }
  if (::close(fd) != 0) return fail("WRITE_FAILED", errno);

  if (mode == Replace::NeverOverwrite) {
    if (int e = rename_noreplace(tmp, target)) {
      ::unlink(tmp.c_str());
      if (e == EEXIST) return {ok_status(), true};
      return {CmdError("SAVE_FAILED").with("path", target).with("detail", OsError::from_errno(e))};
    }
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail("SAVE_FAILED", errno);
  }
  // Without flushing the folder the rename itself may be lost in a crash.
  if (int e = fsync_dir(parent)) {
    log::warn(kLog, "flushing the folder {} failed after a save: {}", lossy_utf8(parent.native()),
              render(OsError::from_errno(e)));
    return {CmdError("SAVE_FAILED").with("path", target).with("detail", OsError::from_errno(e))};
  }
  return {};
}

Result<bool> write_impl(const fs::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected,
                        Replace mode) {
  if (has_nul(path)) return CmdError("INVALID_PATH").with("path", path);
  auto resolved = resolve_target(path);
  if (!resolved) return resolved.error();
  const bool record = expected != nullptr && !skip;
  const bool linked = !same_components(resolved.value(), path);
  if (record) {
    expected->expect_write(path, bytes);
    if (linked) expected->expect_write(resolved.value(), bytes);
  }
  ReplaceOutcome out = replace_impl(path, bytes, mode);
  if (record && (!out.status.ok() || out.existed)) {
    // Nothing of these bytes reached the file: a notification must not be silenced on their account.
    expected->forget_write(path, bytes);
    if (linked) expected->forget_write(resolved.value(), bytes);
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

Status write(const fs::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected) {
  auto r = write_impl(path, bytes, skip, expected, Replace::Always);
  if (!r) return r.error();
  return ok_status();
}

Result<bool> create_if_missing(const fs::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected) {
  if (has_nul(path)) return CmdError("INVALID_PATH").with("path", path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  return write_impl(path, bytes, skip, expected, Replace::NeverOverwrite);
}

Result<std::string> read_bytes(const fs::path& path) {
  auto failed = [&](int e) { return CmdError("READ_FAILED").with("path", path).with("detail", OsError::from_errno(e)); };
  if (has_nul(path)) return CmdError("INVALID_PATH").with("path", path);
  // Non-blocking, so that opening a named pipe does not wait for a writer; only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failed(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    // A pipe, socket or device never ends or never starts: reading one would stall the caller.
    ::close(fd);
    return CmdError("READ_FAILED").with("path", path).with("detail", "not a regular file");
  }
  // Read straight into the string: a regular file's size is known, other files grow it as needed.
  std::string out;
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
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
  ::close(fd);
  return out;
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
