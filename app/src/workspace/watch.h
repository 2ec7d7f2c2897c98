#pragma once
// watch: per-file watching of the documents the web interface has open.
//
// Files are watched by registering their folders (non-recursively) with the file-change notifier;
// users of one file and files of one folder share one registration through counts. Every own write
// records the content hash of the bytes it is about to write (`expect_write`); a notification after
// which the file holds exactly those bytes is an echo and stays silent towards the web interface.
// Two consumers are fed from each notification of a watched file: the web interface gets
// "tw:file-changed" {path, exists} at once (echoes excepted), and the change-wait wake-up is called
// once per file, 300 ms after the file's last notification (echoes included).
//
// Beside it live the three functions the rest of the native side shares: `canonical_key`,
// `wire_path` and `content_hash`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/disk.h"
#include "base/error.h"
#include "workspace/inotify.h"

namespace tarnwick {

// The key under which a file is watched and compared: its parent folder made canonical (links
// resolved, "." and ".." removed) joined with its last name unchanged. When the parent cannot be
// resolved it is kept as given; a path without a parent or a last name ("/", "", "a/..") is its own
// key. The last name is never resolved, so a key names a link, not its target.
std::filesystem::path canonical_key(const std::filesystem::path& path);

// The text of a path sent to the web interface and to clients: its bytes with every sequence that is
// not valid UTF-8 replaced by U+FFFD. Backslashes are ordinary name characters on Linux and are
// kept as they are.
std::string wire_path(const std::filesystem::path& path);

// SipHash-1-3 with both keys zero over `bytes` as one message; shared with the change-wait baselines.
std::uint64_t content_hash(std::string_view bytes);

// Payload of "tw:file-changed".
struct FileChanged {
  std::string path;  // wire path of the watched file's canonical key
  bool exists = false;
  nlohmann::ordered_json to_json() const;  // {"path", "exists"} in this order
  bool operator==(const FileChanged&) const = default;
};

// Broadcasts one event with its payload to the web interface; failures are the emitter's business.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// Wakes the change waits registered under a canonical key.
using WakeFn = std::function<void(const std::string& canonical_key)>;

namespace watch {

// The pending wake-ups of the debounce thread: each push moves that key's deadline to `now + quiet`
// (no upper bound on the delay); `take_due` removes and returns the keys whose deadline has come.
class DebounceQueue {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DebounceQueue(Clock::duration quiet) : quiet_(quiet) {}
  void push(const std::string& key, Clock::time_point now) { pending_[key] = now + quiet_; }
  std::vector<std::string> take_due(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;
  bool empty() const { return pending_.empty(); }

 private:
  Clock::duration quiet_;
  std::map<std::string, Clock::time_point> pending_;
};

}  // namespace watch

struct WatchOptions {
  std::chrono::milliseconds quiet{300};  // the wake-up's quiet period
  fsnotify::Options notifier{};
};

// The file watcher: counts, expected hashes, the notifier and the wake-debounce thread.
class WatchCore {
 public:
  using EmitFn = std::function<void(const FileChanged&)>;
  WatchCore(EmitFn emit, WakeFn wake, WatchOptions options = {});
  ~WatchCore();
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  // Errors: WATCHER_INIT_FAILED {detail}; INVALID_PATH {path}; WATCH_FAILED {path: folder, detail}.
  Status watch(const std::filesystem::path& path);
  void unwatch(const std::filesystem::path& path);
  void expect_write(const std::filesystem::path& path, std::string_view bytes);
  // Drops the expectation of `path` when it is still the one these bytes recorded.
  void forget_write(const std::filesystem::path& path, std::string_view bytes);
  // The same two with the bytes' `content_hash` computed by the caller.
  void expect_hash(const std::filesystem::path& path, std::uint64_t hash);
  void forget_hash(const std::filesystem::path& path, std::uint64_t hash);
  // Replaces the wake-up (the change-wait registry arrives after the watcher in setup).
  void set_wake(WakeFn wake);

  // Introspection for tests: the count of a key, and the number of registered folders.
  unsigned watch_count(const std::filesystem::path& key) const;
  std::size_t folder_count() const;

  struct Inner;  // shared with the notifier's handler

 private:
  void run_wake_debounce();

  std::shared_ptr<Inner> inner_;
  WatchOptions options_;
  std::mutex watcher_mu_;
  std::unique_ptr<fsnotify::Notifier> watcher_;
  std::thread debounce_thread_;
};

// The managed file-watch state: what `disk::write` is handed for the application's own writes.
class WatchState : public ExpectedWrites {
 public:
  WatchState(WatchCore::EmitFn emit, WakeFn wake, WatchOptions options = {})
      : core_(std::move(emit), std::move(wake), std::move(options)) {}
  WatchCore& core() { return core_; }
  void expect_write(const std::filesystem::path& path, std::string_view bytes) override {
    core_.expect_write(path, bytes);
  }
  void forget_write(const std::filesystem::path& path, std::string_view bytes) override {
    core_.forget_write(path, bytes);
  }
  void expect_hashed(const std::filesystem::path& path, std::string_view, std::uint64_t hash) override {
    core_.expect_hash(path, hash);
  }
  void forget_hashed(const std::filesystem::path& path, std::string_view, std::uint64_t hash) override {
    core_.forget_hash(path, hash);
  }

 private:
  WatchCore core_;
};

namespace watch {
// The watch state of the application: each outside change is logged at Info ("external change: {}
// (exists: {})") and broadcast as "tw:file-changed"; wake-ups go to `wake` (which may be empty
// until the change-wait registry exists; see WatchCore::set_wake).
std::unique_ptr<WatchState> init(EventEmitter emitter, WakeFn wake = {});
}  // namespace watch

// IPC command bodies.
Status watch_file(WatchState& state, std::string_view path);
void unwatch_file(WatchState& state, std::string_view path);

}  // namespace tarnwick
