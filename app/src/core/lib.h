#pragma once
// lib: the application's entry (`run`), its setup sequence, the event-loop callback and the
// second-launch callback, plus the orphan sweep of left-behind `twick mcp` processes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/app.h"
#include "base/error.h"
#include "shell/shell.h"

namespace tarnwick {

class Dispatcher;
class Router;

// What `run` needs of the desktop platform; main.cpp fills it in with the GTK shell and the Linux
// add-ons, tests with the headless shell.
struct Platform {
  // Add-on 1: logging (standard output and the rotating log file).
  std::function<void()> init_logging;
  // The shell; created before the single-instance check, its display is opened only by `run`.
  std::function<std::shared_ptr<shell::Shell>()> make_shell;
  // Registers the platform's services as managed states (the Trash, the opener).
  std::function<void(App&)> register_states;
  // Add-on 2: single instance. Becomes the running instance (true), or hands `args` and `cwd` to
  // the running one and answers false. `on_second_launch` is called for every later launch.
  using SecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;
  std::function<bool(const std::vector<std::string>& args, const std::string& cwd, SecondLaunch on_second_launch)>
      single_instance;
};

int run(int argc, char** argv, Platform& platform);

// Binds every command body known to this build.
void register_all_commands(Dispatcher& d, App& app);

// Registers the managed states that `run` creates.
void register_run_states(App& app);
// The setup sequence; `menu`/`tray` failures are its only errors.
Status setup(App& app);
// The event-loop callback.
void on_run_event(App& app, const shell::RunEvent& event);
// The hand-over callback of a later launch.
void on_second_launch(App& app, const std::vector<std::string>& args, const std::string& cwd);
// The menu-event handler: "app.quit" asks the quit protocol to exit; "window.close",
// "view.toggleTheme", "window.closeTabOrWindow" and "workspace.openFolderPicker" are passed to the
// page as "tw:menu-command" {"id"}; every other id is ignored.
void on_menu_event(App& app, std::string_view id);
// `resident` from the settings.
bool resident(App& app);

// Orphan sweep: the process ids (as printed) to end among `ps -axo pid=,ppid=,command=` output:
// parent 1, last word "mcp", program base name exactly "twick", a valid 32-bit id that is not
// `self`, and, as `inspect` shows the process, owned by `me` and serving the socket `our_socket`
// (the socket its own HOME and XDG_CONFIG_HOME lead to, by the rule twick follows).
struct ProcessView {
  uid_t uid = 0;
  std::string environ;  // NAME=value entries, each ended by a NUL byte
};
using InspectProcess = std::function<std::optional<ProcessView>(pid_t)>;
std::vector<std::string> sweep_victims(std::string_view ps_output, pid_t self, uid_t me,
                                       const std::string& our_socket, const InspectProcess& inspect);
// The socket a process with this environment (NUL-separated NAME=value entries) uses: nothing
// when it has no HOME or the path cannot be a socket.
std::optional<std::string> socket_path_of_environ(std::string_view environ_block);
// A process's owner and environment from /proc; nothing when either cannot be read.
std::optional<ProcessView> inspect_process(pid_t pid);
// Runs ps, then kill for each victim of this installation's socket.
void orphan_sweep();

}  // namespace tarnwick
