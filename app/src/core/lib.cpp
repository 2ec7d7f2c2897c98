#include "core/lib.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agents/commands.h"
#include "bridge/change_wait.h"
#include "bridge/agent_binding.h"
#include "core/command_bindings.h"
#include "core/disk_lane.h"
#include "workspace/home_model.h"
#include "bridge/socket.h"
#include "workspace/watch.h"
#include "core/dispatcher.h"
#include "core/feedback.h"
#include "core/launch.h"
#include "base/log.h"
#include "core/quit.h"
#include "core/settings.h"
#include "core/task_pool.h"
#include "desktop/update_sources.h"
#include "desktop/menu.h"
#include "desktop/spell.h"
#include "desktop/tray.h"
#include "terminal/commands.h"
#include "terminal/terminal_state.h"
#include "twick/proc_files.h"
#include "twick/socket_path.h"

extern char** environ;

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwick_lib";

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> parse_pid(std::string_view w) {
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Runs a program and waits for it; its standard output when `capture`. Nothing when it cannot start.
std::optional<std::string> run_program(const std::vector<std::string>& argv, bool capture) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return std::nullopt;
    }
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  }
  pid_t pid;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture) ::close(fds[1]);
  if (rc != 0) {
    if (capture) ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  if (capture) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, std::size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fds[0]);
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Two socket paths name the same socket: the same text, or (for a HOME reached through a link)
// the same existing folder.
bool same_socket(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  const fs::path pa(a), pb(b);
  if (pa.filename() != pb.filename()) return false;
  return fs::equivalent(pa.parent_path(), pb.parent_path(), ec) && !ec;
}

// Builds the application context on a thread with an 8 MiB stack, as start-up has always done for
// the embedded interface.
AppConfig build_context() {
  struct Box {
    AppConfig config;
  } box;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        name_this_thread("app-context");
        static_cast<Box*>(p)->config = make_app_config();
        return nullptr;
      },
      &box);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(1);
  }
  pthread_join(t, nullptr);
  return std::move(box.config);
}

}  // namespace

std::optional<std::string> socket_path_of_environ(std::string_view environ_block) {
  // The process's own view: the variables as its exec received them, NUL-separated; a name set
  // twice counts with its first value, as getenv finds it.
  twick::PathEnv env;
  std::size_t pos = 0;
  while (pos < environ_block.size()) {
    auto end = environ_block.find('\0', pos);
    if (end == std::string_view::npos) end = environ_block.size();
    std::string_view entry = environ_block.substr(pos, end - pos);
    pos = end + 1;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string value(entry.substr(eq + 1));
    if (name == "HOME" && !env.home) env.home = std::move(value);
    else if (name == "XDG_CONFIG_HOME" && !env.xdg_config_home) env.xdg_config_home = std::move(value);
  }
  // twick takes its socket from HOME (and an absolute XDG_CONFIG_HOME beside it); without a HOME
  // it has no socket at all.
  if (!env.home || env.home->empty()) return std::nullopt;
  auto path = twick::socket_path(env);
  if (!path) return std::nullopt;
  return std::move(*path);
}

std::vector<std::string> sweep_victims(std::string_view ps_output, pid_t self, uid_t me,
                                       const std::string& our_socket, const InspectProcess& inspect) {
  std::vector<std::string> victims;
  const std::string text = lossy_utf8(ps_output);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto w = words_of(line);
    if (w.size() < 3 || w[1] != "1" || w.back() != "mcp") continue;
    std::string_view program = w[2];
    auto slash = program.rfind('/');
    if ((slash == std::string_view::npos ? program : program.substr(slash + 1)) != "twick") continue;
    auto pid = parse_pid(w[0]);
    if (!pid || static_cast<pid_t>(*pid) == self || *pid == 0) continue;
    // Only this user's servers of this installation's socket: another HOME's (or another
    // XDG_CONFIG_HOME's) `twick mcp` belongs to an application that is not this one.
    auto seen = inspect(static_cast<pid_t>(*pid));
    if (!seen || seen->uid != me) continue;
    auto theirs = socket_path_of_environ(seen->environ);
    if (!theirs || !same_socket(*theirs, our_socket)) continue;
    victims.emplace_back(w[0]);
  }
  return victims;
}

std::optional<ProcessView> inspect_process(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  auto environ_block = twick::proc::read_file(pid, "environ");
  if (!environ_block) return std::nullopt;
  return ProcessView{st.st_uid, std::move(*environ_block)};
}

void orphan_sweep() {
  // Without a socket path of our own there is no telling which servers are ours.
  auto ours = twick::socket_path();
  if (!ours) return;
  auto out = run_program({"ps", "-axo", "pid=,ppid=,command="}, true);
  if (!out) return;
  for (const auto& v : sweep_victims(*out, ::getpid(), ::geteuid(), *ours, inspect_process))
    (void)run_program({"kill", v}, false);
}

bool resident(App& app) {
  return app.state<SettingsState>()->read([](const Settings& s) { return s.resident; });
}

void register_run_states(App& app) {
  app.states().manage(std::make_shared<PendingOpen>());
  app.states().manage(std::make_shared<quit::PageHold>());
  // Attention, WaitSessions, RevealSessions, SnapshotState, FrontendBridge (and the bridge's hooks).
  socket::register_states(app);
}

Status setup(App& app) {
  log::info(kTarget, "startup: builder setup reached at {} ms", startup_elapsed_ms());
  app.shell().bound_input_method();
  auto loaded = settings::load(app);
  settings::apply_theme(app, loaded.settings.theme);
  if (app.main_window_exists()) launch::follow_active_space(app, shell::kMainWindow);
  const auto language = loaded.settings.language;
  app.states().manage(std::make_shared<LangState>(
      LangState{settings::resolve(language ? std::optional<std::string_view>(*language) : std::nullopt)}));
  app.states().manage(std::make_shared<SettingsState>(std::move(loaded)));
  if (auto s = menu::install(app, app.state<LangState>()->code); !s.ok()) return s;
  {
    // Every menu event, of the menu bar and of the tray alike, reaches both handlers.
    App* a = &app;
    app.shell().add_menu_event_handler([a](std::string_view id) { on_menu_event(*a, id); });
    app.shell().add_menu_event_handler([a](std::string_view id) { tray::handle_menu_event(*a, id); });
  }
  // Without a platform checker spelling answers empty lists. With spelling switched on, the
  // dictionaries load off the main thread so that the first check does not wait for them; with it
  // off (the default) only whether there are any is found out, for the page's spelling gate, and
  // they load at the first check.
  if (!app.states().try_get<spell::Checker>()) {
    auto source = app.states().try_get<spell::DictionarySource>();
    app.states().manage(std::make_shared<spell::Checker>(
        source && source->make ? source->make(app.state<LangState>()->code) : nullptr));
  }
  {
    auto checker = app.state<spell::Checker>();
    const bool spelling = app.state<SettingsState>()->read([](const Settings& s) { return s.check_spelling; });
    app.spawn([checker, spelling] {
      if (spelling)
        (void)checker->available();
      else
        checker->probe();
    });
  }

  App* a = &app;
  EventEmitter emitter = [a](std::string_view name, const nlohmann::ordered_json& payload) { a->emit(name, payload); };
  std::shared_ptr<WatchState> watch = watch::init(emitter);
  app.states().manage(watch);
  app.states().manage(std::static_pointer_cast<ExpectedWrites>(watch));  // for the pending-open queue
  app.states().manage(std::shared_ptr<HomeModels>(home_model::init(emitter)));
  if (auto hooks = app.states().try_get<socket::BridgeHooks>(); hooks && !hooks->hide_app)
    hooks->hide_app = [](App& a) { a.shell().hide_app(); };
  if (auto hooks = app.states().try_get<socket::BridgeHooks>(); hooks && !hooks->tray_refresh_soon)
    hooks->tray_refresh_soon = [](App& a) { tray::refresh_soon(a); };
  socket::install_change_waits(app);
  app.states().manage(terminal::init(app));
  socket::install_agent_binding(app, app.state<TerminalState>()->terminals);
  socket::start(app);
  launch::queue_first_launch_args(app);
  app.states().manage(std::make_shared<tray::TrayState>());
  app.states().manage(std::make_shared<tray::PendingActions>());
  if (auto s = tray::install(app, app.state<LangState>()->code); !s.ok()) return s;
  return ok_status();
}

void on_run_event(App& app, const shell::RunEvent& event) {
  std::visit(overloaded{
                 [&](const shell::ReadyEvent&) { launch::READY.exchange(true); },
                 [&](const shell::ReopenEvent&) {
                   socket::ensure_serving(app);
                   launch::ensure_main_window(app);
                 },
                 [&](const shell::OpenedUrlsEvent& e) {
                   for (const auto& url : e.urls)
                     if (auto p = launch::url_to_path(url)) launch::queue_open(app, *p);
                 },
                 [&](const shell::ExitRequestedEvent& e) {
                   if (e.code || launch::QUITTING.load()) return;
                   *e.prevent = true;
                   if (!resident(app)) quit::request(app, Then::Exit);
                 },
                 [&](const shell::CloseRequestedEvent& e) {
                   if (e.label != shell::kMainWindow) return;
                   if (launch::QUITTING.load()) return;
                   // The page saves first: the close is held until it has (or has had its chance).
                   if (quit::close_requested(app, e.page_ready) != quit::CloseStep::Close) {
                     *e.prevent = true;
                     return;
                   }
                   if (resident(app)) {
                     // Resident without a tray item: a closed window would leave nothing on the
                     // desktop to reach the application by, so the window goes to the task bar.
                     if (!app.shell().tray_item_shown()) {
                       log::info(kTarget, "no tray item is shown: the main window goes to the task bar");
                       *e.prevent = true;
                       app.shell().iconify_window(shell::kMainWindow);
                     }
                     return;
                   }
                   *e.prevent = true;
                   quit::request(app, Then::Exit, /*ask_page=*/false);
                 },
                 [&](const shell::PageKeptOpenEvent& e) {
                   if (e.label == shell::kMainWindow) quit::page_kept_open(app);
                 },
                 [&](const shell::PageHoldsCloseEvent& e) {
                   if (e.label == shell::kMainWindow && e.value) quit::page_holds_close_again(app);
                 },
                 [&](const shell::PageGoneEvent& e) {
                   // The edit sessions the page had taken cannot be finished by anyone now.
                   if (e.label == shell::kMainWindow) socket::end_page_sessions(app);
                 },
                 [&](const shell::ExitEvent&) { app.state<TerminalState>()->end_all(); },
                 [&](const shell::TerminateSignalEvent&) {
                   // Ending the sessions blocks; never on the main thread.
                   App* a = &app;
                   std::thread([a] {
                     name_this_thread("quit-signal");
                     quit::proceed(*a, Then::Exit);
                   }).detach();
                 },
             },
             event);
}

void on_menu_event(App& app, std::string_view id) {
  if (id == "app.quit") {
    quit::request(app, Then::Exit);
    return;
  }
  for (std::string_view forwarded : {"window.close", "view.toggleTheme", "window.closeTabOrWindow", "workspace.openFolderPicker"}) {
    if (id == forwarded) {
      shell::Json payload = shell::Json::object();
      payload["id"] = std::string(id);
      app.emit("tw:menu-command", payload);
      return;
    }
  }
}

void on_second_launch(App& app, const std::vector<std::string>& args, const std::string& cwd) {
  socket::ensure_serving(app);
  auto paths = launch::file_args(args, cwd);
  if (paths.empty()) {
    launch::ensure_main_window(app);
    return;
  }
  for (const auto& p : paths) launch::queue_open(app, p);
}

void register_all_commands(Dispatcher& d, App& app) {
  settings::register_commands(d, app);
  launch::register_commands(d, app);
  quit::register_commands(d, app);
  feedback::register_commands(d, app);
  register_document_commands(d, app);
  socket::register_commands(d, app);
  terminal::register_commands(d, app);
  tray::register_commands(d, app);
  agents::register_commands(d, app);
  spell::register_commands(d, app);
  update_sources::register_commands(d, app);
}

int run(int argc, char** argv, Platform& platform) {
  mark_process_start();
  orphan_sweep();
  if (platform.init_logging) platform.init_logging();

  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> cwd;
  {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) cwd = buf;
  }

  // The application lives until the process ends; threads that outlive `run` keep using it.
  AppConfig config = build_context();
  auto shell = platform.make_shell();
  auto* app = new App(shell, config);
  app->set_launch_args({args, cwd});
  register_run_states(*app);
  if (platform.register_states) platform.register_states(*app);

  auto dispatcher = std::make_shared<Dispatcher>(*app);
  register_all_commands(*dispatcher, *app);
  std::shared_ptr<Router> router = route(dispatcher);
  shell->set_ipc_handler([router](shell::Invocation inv) { return (*router)(std::move(inv)); });
  shell->set_asset_gate([app](std::string_view p) -> std::optional<std::string> {
    return app->assets().serve(p);
  });

  if (platform.single_instance &&
      !platform.single_instance(args, cwd.value_or(std::string()),
                                [app](std::vector<std::string> a, std::string c) {
                                  // The hand-over is answered on a worker of the task pool.
                                  app->spawn([app, a = std::move(a), c = std::move(c)] { on_second_launch(*app, a, c); });
                                }))
    return 0;

  return shell->run(config.windows, [app] { return setup(*app); },
                    [app](const shell::RunEvent& e) { on_run_event(*app, e); });
}

}  // namespace tarnwick
