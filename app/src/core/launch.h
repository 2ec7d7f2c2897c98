#pragma once
// launch: the process-wide flags READY and QUITTING, the file arguments of a launch, opened file
// URLs, the pending-open queue that the web interface drains, and the main window's recovery.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "shell/shell.h"

namespace tarnwick {

class Dispatcher;

namespace launch {

// Set by the ready event, never cleared: open requests show the main window only after it.
extern std::atomic<bool> READY;
// Set by the quit protocol's proceed step and the update relaunch: exit and close requests pass.
extern std::atomic<bool> QUITTING;

// The file paths named by a launch's arguments (the first is the program and is skipped): options
// (anything beginning with "-") are dropped, file URLs turned into their path (dropped when their
// host is neither empty nor "localhost"), absolute paths kept, others joined to `cwd` as one more
// component. Nothing is normalised or checked.
std::vector<std::filesystem::path> file_args(const std::vector<std::string>& args, const std::string& cwd);

// The path of a file URL (RFC 8089): nothing when it has no hierarchical path or its host is other
// than empty or "localhost". Segments are percent-decoded as bytes; the scheme is not examined.
std::optional<std::filesystem::path> url_to_path(std::string_view url);

}  // namespace launch

struct PendingReveal {
  std::string heading;
  std::uint64_t reveal_id = 0;
};

// One open request for the web interface.
struct PendingItem {
  std::string path;
  std::optional<std::uint64_t> wait_id;
  std::optional<std::string> source;
  std::optional<PendingReveal> reveal;
  bool folder = false;
  // {"path", "waitId"?, "source"?, "reveal"?, "folder"? (only when true)}
  shell::Json to_json() const;
};

// The managed queue of open requests, in arrival order.
class PendingOpen {
 public:
  void push(PendingItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  void push_all(std::vector<PendingItem> items) {
    std::lock_guard lock(mutex_);
    for (auto& i : items) items_.push_back(std::move(i));
  }
  std::vector<PendingItem> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }
  // The wait ids of the queued edit sessions.
  std::vector<uint64_t> wait_ids() {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> ids;
    for (const auto& i : items_)
      if (i.wait_id) ids.push_back(*i.wait_id);
    return ids;
  }

 private:
  std::mutex mutex_;
  std::vector<PendingItem> items_;
};

namespace launch {

// Queues a plain open request for `path`; a path that is not valid UTF-8 is refused with a warning
// (its text form would name a different file).
void queue_open(App& app, const std::filesystem::path& path);
// Logs "open request: <path>", creates a missing document (not a folder item, opens as a document,
// nothing at all at the path) as the application's own write, appends the item, shows the main
// window when READY, and emits "tw:pending-open" (null payload).
void queue_open_item(App& app, PendingItem item);
std::vector<PendingItem> take_pending_open(PendingOpen& queue);

// Shows and focuses the main window, or rebuilds it (with the theme of the settings) when it was
// closed; a failed rebuild is logged, not retried.
void ensure_main_window(App& app);
void follow_active_space(App& app, std::string_view label);

// Appends the first launch's own file arguments to the queue: no event, nothing created.
void queue_first_launch_args(App& app);

void register_commands(Dispatcher& d, App& app);

}  // namespace launch
}  // namespace tarnwick
