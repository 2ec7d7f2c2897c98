/*
 * Sorts incoming calls by name: those on the lane list go into a mutex-guarded queue that one
 * detached thread empties through Dispatcher::run_body, and the rest go straight to dispatch. Both
 * sides hold the queue by shared_ptr, so the thread may outlive the Router. Closing only sets a
 * flag; the thread ends once the flag is set and the queue is empty. After that, lane calls fall
 * back to dispatch and run on the caller's thread.
 */
#include "core/disk_lane.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "core/task_pool.h"

namespace tarnwick {

// Routing goes by this list, not by the Lane mode in the dispatcher's table, so keep the two in
// step: a command marked Lane there but absent here would run on the delivering thread.
const std::array<std::string_view, 35> LANE_COMMANDS = {
    "read_file",           "write_file",          "write_attachment",     "create_note",
    "create_folder",       "trash_path",          "rename_path",          "open_scratch_note",
    "open_welcome_note",   "welcome_startup",     "mark_welcome_seeded",  "default_home_dir",
    "git_root_of",         "patch_settings",      "watch_file",           "unwatch_file",
    "install_cli",         "uninstall_cli",       "cli_status",           "install_visual",
    "uninstall_visual",    "visual_status",       "agent_editor_status",  "agent_editor_enable",
    "agent_editor_disable", "default_app_status", "set_default_app",      "revert_default_app",
    "feedback_context",    "terminal_open",       "bundled_cli_status",   "app_quit",
    "quit_confirmed",      "relaunch",            "relaunch_for_update",
};

bool is_lane_command(std::string_view name) {
  for (auto c : LANE_COMMANDS)
    if (c.size() == name.size() && c == name) return true;
  return false;
}

// Defined in this source file, so it can be instantiated only here.
template <typename T>
std::shared_ptr<typename Lane<T>::Shared> Lane<T>::spawn(const char* name, std::function<void(T)> handler) {
  auto shared = std::make_shared<Shared>();
  std::string thread_name = name;
  std::thread t([shared, handler = std::move(handler), thread_name] {
    name_this_thread(thread_name.c_str());
    for (;;) {
      T item;
      {
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return shared->closed || !shared->items.empty(); });
        // Tests the queue and not the closed flag, so calls queued before closing still run.
        // Setting ended under the mutex that offer takes means no item can slip in after the last
        // look.
        if (shared->items.empty()) {
          shared->ended = true;
          return;
        }
        item = std::move(shared->items.front());
        shared->items.pop_front();
      }
      // Runs without the lock, so senders never wait for a command. An exception leaving the
      // handler would end the process.
      handler(std::move(item));
    }
  });
  t.detach();
  return shared;
}

Router::Router(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {
  auto d = dispatcher_;
  try {
    // The lambda's own shared_ptr keeps the dispatcher alive while the lane runs.
    lane_ = Lane<shell::Invocation>::spawn("disk-lane", [d](shell::Invocation inv) {
      // Keep the answerer and the name: a body that throws is answered from here.
      shell::Reply reply = inv.reply;
      std::string name = inv.name;
      try {
        d->run_body(inv);
      } catch (...) {
        log::error("tarnwick_lib::disk_lane", "disk lane: command {} panicked; the lane goes on", name);
        reply.error(CmdError("COMMAND_PANICKED").with("command", name));
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "start the disk lane thread: %s\n", e.what());
    std::exit(1);
  }
}

Router::~Router() {
  if (lane_) Lane<shell::Invocation>::close(*lane_);
}

void Router::stop_lane_for_test() {
  Lane<shell::Invocation>::close(*lane_);
  for (;;) {
    {
      std::lock_guard lock(lane_->mutex);
      if (lane_->ended) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Router::operator()(shell::Invocation inv) {
  if (is_lane_command(inv.name)) {
    // A call handed back by offer is unchanged and still has to be answered.
    auto back = Lane<shell::Invocation>::offer(*lane_, std::move(inv));
    if (!back) return true;
    return dispatcher_->dispatch(std::move(*back));
  }
  return dispatcher_->dispatch(std::move(inv));
}

std::shared_ptr<Router> route(std::shared_ptr<Dispatcher> dispatcher) {
  return std::make_shared<Router>(std::move(dispatcher));
}

}  // namespace tarnwick
