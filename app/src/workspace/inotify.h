#pragma once
// The file-change notifier: folders registered with the kernel's inotify interface, read on a thread
// of the notifier's own, and delivered to a handler as batches of per-path notifications.
//
// Registration is by path, the way callers think of it, although inotify watches inodes:
// - a registered folder that is deleted or moved away is reported as a rescan of its path and looked
//   for again periodically; when a folder appears at the path again it is watched and reported again;
// - a recursive registration watches every folder below its root, adds a watch for each folder that
//   is created or moved in, and drops the watches of a folder moved out;
// - events that arrive together (within `latency` of the first one) are merged per path, so a burst
//   of writes to one file becomes one notification;
// - a queue overflow (events lost by the kernel) becomes a rescan of every registered folder.
// Links are never followed below a registered root.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct inotify_event;

namespace tarnwick::fsnotify {

enum Kind : std::uint32_t {
  kCreate = 1,  // created, or moved in under this name
  kModify = 2,  // content or metadata changed
  kRemove = 4,  // deleted, or moved away from this name
  kRescan = 8,  // anything at or below the path may have changed (overflow, the folder itself moved)
};

struct Event {
  std::uint32_t kinds = 0;  // union of the kinds seen for this path within one delivery
  std::filesystem::path path;
  int error = 0;  // non-zero: the notifier could not watch the folder `path` (an errno value)
};

struct Options {
  std::chrono::microseconds latency{1000};
  std::chrono::milliseconds retry{250};
  std::string thread_name = "tw-notify";
  // Most kernel watches this notifier takes (0: as many as the kernel grants). Past it, adding a
  // watch fails with ENOSPC exactly as when the user's inotify watches are used up.
  std::size_t max_watches = 0;
};

class Notifier {
 public:
  using Handler = std::function<void(const std::vector<Event>&)>;

  // Creates the inotify instance and starts the delivery thread. On failure returns null and sets
  // *err to the errno value.
  static std::unique_ptr<Notifier> create(Handler handler, Options options, int* err);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registers an existing folder (0, or an errno value: ENOENT/ENOTDIR for a missing folder or a
  // file, ENOSPC when the user's inotify watches are used up). A recursive registration that runs
  // out of watches part-way is undone as a whole.
  int add(const std::filesystem::path& folder, bool recursive);
  // Unregisters a folder; unknown folders are ignored.
  void remove(const std::filesystem::path& folder);

  // Number of kernel watches held (for tests and diagnostics).
  std::size_t watch_count() const;

 private:
  struct Watch {
    std::string path;
    std::string reg;  // the registration it belongs to
  };
  struct Reg {
    bool recursive = false;
    bool pending = false;  // the folder vanished; looked for again every `retry`
    int root_wd = -1;
  };
  struct Batch;

  Notifier(Handler handler, Options options, int ifd, int efd);
  void run();
  bool drain(Batch& batch);
  void process(const ::inotify_event& ev, Batch& batch);
  int arm(const std::string& reg_path, Reg& reg, Batch* batch);
  int arm_subtree(const std::string& dir, const std::string& reg, Batch* batch, bool strict);
  void drop_reg_watches(const std::string& reg);
  void drop_subtree(const std::string& dir);
  void retry_pending(Batch& batch);
  int add_watch(const std::string& path, std::uint32_t extra);

  Handler handler_;
  Options options_;
  int ifd_ = -1;
  int efd_ = -1;
  mutable std::mutex mu_;
  std::unordered_map<int, Watch> wds_;
  std::map<std::string, Reg> regs_;
  std::thread thread_;
};

}  // namespace tarnwick::fsnotify
