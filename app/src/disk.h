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
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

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
// announcements back.
Status write(const std::filesystem::path& path, std::string_view bytes, bool skip, ExpectedWrites* expected);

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

// The whole content of the regular file at `path` (links followed). READ_FAILED {path, detail} when it
// cannot be opened or read, or is a folder, a pipe, a socket or a device.
Result<std::string> read_bytes(const std::filesystem::path& path);
std::string encode(std::string_view text, bool crlf, bool bom);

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
