#pragma once
// disk: crash-safe replacement of files, and the conversion of a document's stored form (optional
// byte-order mark, CR LF line ends) to the LF-only text the section engine works on.
//
// Every replacement writes a hidden temporary file beside the target, gives it the old file's
// permission bits before any content goes in, flushes it, renames it over the target and flushes
// the folder, so a reader, a crash or a full disk never sees a half-written file. Symbolic links
// are followed first: a link stays a link and the file it points to is replaced.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

// Where the application's own writes are announced before they happen, so that the change
// notification they cause is not reported back as an outside edit. The file watcher's state
// implements it; `disk` never depends on the watcher itself.
class ExpectedWrites {
 public:
  virtual ~ExpectedWrites() = default;
  // `bytes` are about to be written at `path`; called before the file changes.
  virtual void expect_write(const std::filesystem::path& path, std::string_view bytes) = 0;
  // The write announced with these bytes failed: drop that expectation again.
  virtual void forget_write(const std::filesystem::path& path, std::string_view bytes) = 0;
  // The same two for a caller that has the content hash of `bytes` at hand already (`content_hash`,
  // the one the file watcher keeps): a watcher takes it rather than hashing a large buffer again.
  // By default the bytes are announced as above.
  virtual void expect_hashed(const std::filesystem::path& path, std::string_view bytes, std::uint64_t) {
    expect_write(path, bytes);
  }
  virtual void forget_hashed(const std::filesystem::path& path, std::string_view bytes, std::uint64_t) {
    forget_write(path, bytes);
  }
};

namespace disk {

// Links followed before a target is given up as a loop or an over-long chain.
inline constexpr int kMaxLinks = 40;

// The path at the end of the chain of symbolic links starting at `path`. Relative link targets are
// taken from the link's own folder; nothing is canonicalised. A chain still ending in a link after
// `kMaxLinks` links (a loop, or a chain that is too long) fails with WRITE_FAILED {path, detail}.
Result<std::filesystem::path> resolve_target(const std::filesystem::path& path);

// Replaces the content of the file at the end of `path`'s link chain with `bytes`, creating missing
// folders. Errors: INVALID_PATH {path}, CREATE_DIR_FAILED {path, detail}, WRITE_FAILED {path,
// detail}, SAVE_FAILED {path, detail}. On failure the target keeps its old content and mode and the
// temporary file is removed.
Status atomic_replace(const std::filesystem::path& path, std::string_view bytes);

// atomic_replace, announcing the bytes to `expected` first (for the path given and, when it differs,
// for the link's final target) unless `skip` is set or `expected` is null. A failed write takes the
// announcements back. `hash`, when given, is the bytes' content hash, announced with them.
Status write(const std::filesystem::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected,
             std::optional<std::uint64_t> hash = std::nullopt);

// Writes like `write` only when nothing at all exists at `path` (a file, a folder, a dangling link):
// true when written, false when something was already there, also when it appeared while this call
// was writing (the final rename never replaces an entry).
Result<bool> create_if_missing(const std::filesystem::path& path, std::string_view bytes, bool skip,
                               ExpectedWrites* expected);

// A document's text with its stored conventions taken off.
struct Decoded {
  std::string text;  // no byte-order mark, LF line ends
  bool crlf = false;  // the stored text held at least one CR LF pair
  bool bom = false;   // the stored text began with EF BB BF
};

Decoded decode(std::string_view stored);

std::string encode(std::string_view text, bool crlf, bool bom);

// One version of a file: which file it is and what its last change left. Any write, truncation,
// permission change or replacement by another file gives a different stamp.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file's bytes and the stamp of the version they were read from.
struct Snapshot {
  std::string bytes;
  FileStamp stamp;
};

// The whole content of the regular file at `path` (links followed). READ_FAILED {path, detail} when it
// cannot be opened or read, or is a folder, a pipe, a socket or a device. A file that changes while it
// is read is read again, so the bytes are never a mix of two versions.
Result<Snapshot> read_snapshot(const std::filesystem::path& path);
Result<std::string> read_bytes(const std::filesystem::path& path);

// Replaces the file at the end of `path`'s link chain with `bytes` like `atomic_replace`, but only
// while it is still the version `was` that the caller read (same file, stamp and bytes): true when
// replaced, false when the file was changed, replaced, removed or is held open for writing by someone
// else (nothing is written then, and the caller reads it again). Errors as for `atomic_replace`.
// With `expected`, the bytes are announced to it like `write` does (with `hash` when given) before the
// file is replaced, and taken back when it is not.
Result<bool> replace_if_unchanged(const std::filesystem::path& path, std::string_view bytes, const Snapshot& was,
                                  ExpectedWrites* expected = nullptr, std::optional<std::uint64_t> hash = std::nullopt);

// Test seam: called at fixed points of a read or a guarded replacement, so a test can change the file
// at exactly that moment. `Read`: the bytes are read, the second look at the file is next (`aside`
// empty). `BeforeSwap`: the new content sits complete in the temporary file `aside`, the check and
// the swap are next. `AfterSwap`: the new file is in place and the old one is at `aside`, the check
// for writers that reached the old file is next. Passing an empty function removes the hook.
enum class TestStage { Read, BeforeSwap, AfterSwap };
void set_hook_for_test(std::function<void(TestStage, const std::filesystem::path& target,
                                          const std::filesystem::path& aside)> hook);

// One lock per file: a section write (read, change, store) and an editor save of the same file never
// interleave. The key is the file at the end of the link chain, made absolute; `atomic_replace` takes
// it too. The lock is recursive, so a holder may write the file itself.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  struct Entry;  // defined in disk.cpp

 private:
  std::string key_;
  Entry* entry_;
};

}  // namespace disk
}  // namespace tarnwick
