#pragma once
// The change-wait registry: socket clients waiting for a file to change, for agent-sidebar messages
// sent to their terminal, or for their time-out. Each wait is answered exactly once on its client's
// connection (or dropped silently when that connection closes); whoever removes it from the ledgers
// under the lock ends it, the others find nothing.
//
// Callbacks are never called while the registry's lock is held, and the registry takes no other
// lock while holding its own; the agent binding may call `bound_waits` while holding its table lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/client_stream.h"
#include "twick/records.h"

namespace tarnwick {

// What a wait is registered with.
struct WaitSpec {
  std::optional<uint64_t> terminal;            // the terminal of the request's agent session
  std::optional<std::filesystem::path> path;   // canonical key of the watched file
  uint64_t baseline = 0;                       // content hash of the file at registration
  std::optional<std::string> workspace;        // home folder whose sidebar messages end the wait
  std::optional<std::string> name;             // what the client calls itself (announced only)
};

// The end of a wait's cancel channel that its time-out thread waits on: dropping the waiter
// (answered or disconnected) closes it.
struct CancelCell {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close();
};

// How time-out threads wait: the real clock, or one a test advances by hand.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  // Blocks until `cell` closes (false) or `timeout` has passed (true).
  virtual bool wait(CancelCell& cell, std::chrono::seconds timeout) = 0;
};

class SystemWaitClock : public WaitClock {
 public:
  bool wait(CancelCell& cell, std::chrono::seconds timeout) override;
};

// A clock that only moves when `advance` is called.
class ManualWaitClock : public WaitClock {
 public:
  bool wait(CancelCell& cell, std::chrono::seconds timeout) override;
  void advance(std::chrono::seconds by);
  // Number of time-out threads currently waiting (tests wait for them to be in place).
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::vector<CancelCell*> cells_;
  std::atomic<int64_t> now_{0};
};

struct Waiter {
  std::optional<uint64_t> terminal;  // only when the wait names both a terminal and a workspace
  std::shared_ptr<CancelCell> cancel;
  std::optional<std::filesystem::path> path;
  uint64_t baseline = 0;
  std::optional<std::string> workspace;
  uint64_t request_id = 0;
  sock::ClientStream stream;

  Waiter() = default;
  Waiter(Waiter&&) = default;
  Waiter& operator=(Waiter&&) = default;
  ~Waiter();  // closes the cancel channel
};

struct ChangeWaitCallbacks {
  std::function<void(const std::filesystem::path&)> on_path_done;
  std::function<void(const std::filesystem::path&, size_t count)> on_path_waiters;
  std::function<void(const std::string& workspace, size_t count, const std::optional<std::string>& name)>
      on_workspace_listeners;
  std::function<void(uint64_t terminal)> on_terminal_waits;
  // The content hash the baselines are made with (the watcher's SipHash-1-3 `content_hash`).
  std::function<uint64_t(std::string_view bytes)> content_hash;
};

// A cheap handle; copies share one registry.
class ChangeWaitRegistry {
 public:
  explicit ChangeWaitRegistry(ChangeWaitCallbacks callbacks, std::shared_ptr<WaitClock> clock = nullptr);

  // Indexes and announces the wait, starts its time-out thread and returns its id (1, 2, 3, ...).
  uint64_t register_wait(const WaitSpec& spec, sock::ClientStream stream, uint64_t request_id,
                         std::chrono::seconds timeout);
  // Re-reads the file when waits are registered under `path` and answers those whose baseline
  // differs from its current content hash (all of them when it cannot be read as UTF-8 text).
  void wake(const std::filesystem::path& path);
  // Answers the oldest pending wait bound to `terminal` with all the messages: 1 when a wait took
  // them and its client was written to, else 0 (no messages, no bound wait, lost race, or the
  // write to the client failed so the messages did not arrive).
  unsigned deliver_messages(uint64_t terminal, const std::vector<twick::SidebarMessage>& messages);
  size_t bound_waits(uint64_t terminal) const;
  // Drops the wait without an answer.
  void disconnect(uint64_t id);
  // Pending waits in all (for tests and benchmarks).
  size_t pending() const;

  std::vector<Waiter> remove_batch(const std::vector<uint64_t>& ids);
  // Writes the answer line and closes the waiter's stream; true when the line was written.
  static bool respond(Waiter waiter, const twick::ChangeWaitData& data);

 private:
  struct Shared;
  void run_timeout(uint64_t id, std::shared_ptr<CancelCell> cell, std::chrono::seconds timeout);
  std::shared_ptr<Shared> s_;
};

// The time-out a wait_for_change asks for: absent 120 s, 0 counts as 1 s, at most 600 s.
std::chrono::seconds wait_timeout(std::optional<uint64_t> timeout_secs);

// Reads the file whole as UTF-8 text; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace tarnwick
