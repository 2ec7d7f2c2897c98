// The driver side of the black-box socket tests: runs only inside the child process that
// bridge_fixture.h starts (it is skipped otherwise). It builds the application as `run` does, on the
// headless shell with a temporary HOME, runs its setup (which starts the socket server), and obeys
// control requests on standard input (answers on standard output, prefixed "@@ ").

#include <condition_variable>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <mutex>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <vector>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"

#include "bridge/agent_binding.h"
#include "core/app.h"
#include "bridge/change_wait.h"
#include "core/dispatcher.h"
#include "core/launch.h"
#include "core/lib.h"
#include "shell/headless/headless_shell.h"
#include "bridge/socket.h"
#include "terminal/registry.h"
#include "terminal/terminal_state.h"
#include "workspace/watch.h"

#include "bridge/bridge_fixture.h"

using namespace tarnwick;
using Json = nlohmann::ordered_json;

TEST(BridgeDriver, Serve) {
  if (!std::getenv(bridge_test::kDriverEnv)) GTEST_SKIP() << "runs only as the black-box tests' child";

  // The application as `run` builds it, on the headless shell: the managed states, every command
  // body, and the real setup sequence with the event-loop callback.
  auto shell = std::make_shared<shell::HeadlessShell>();
  App app(shell, make_app_config());
  register_run_states(app);
  Dispatcher d(app);
  register_all_commands(d, app);
  shell->set_ipc_handler([&d](shell::Invocation inv) { return d.dispatch(std::move(inv)); });
  // Hiding the application shows up as an event the tests can see.
  app.state<socket::BridgeHooks>()->hide_app = [](App& a) { a.emit("test:hide-app", nullptr); };
  // Holding the main thread lets a test order its tasks against what clients do meanwhile.
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool held = false;

  std::atomic<bool> ready{false};
  std::thread loop([&] {
    shell->run(app.config().windows, [&app] { return setup(app); }, [&](const shell::RunEvent& e) {
      on_run_event(app, e);
      if (std::holds_alternative<shell::ReadyEvent>(e)) ready.store(true);
    });
  });
  // Setup has run when the ready event has been delivered; the bind may also have failed.
  twtest::eventually([&] { return ready.load(); }, std::chrono::seconds(30));

  std::map<std::string, size_t> seen;
  auto out = [](const Json& j) {
    std::string l = "@@ " + j.dump() + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    Json req = Json::parse(line, nullptr, false);
    std::string op = req.value("op", "");
    Json r = Json::object();
    if (op == "ping") {
      r["ok"] = socket::serving();
    } else if (op == "invoke") {
      auto a = shell->invoke(req["name"].get<std::string>(), req["args"]).get();
      r["answer"] = a.envelope();
    } else if (op == "events") {
      std::string name = req["name"];
      auto evs = shell->events_named(name);
      Json arr = Json::array();
      for (size_t i = seen[name]; i < evs.size(); ++i) arr.push_back(evs[i].payload);
      seen[name] = evs.size();
      r["events"] = arr;
    } else if (op == "close_window") {
      r["ok"] = shell->request_close(shell::kMainWindow);
    } else if (op == "open_window") {
      r["ok"] = shell->create_window(*app.config().main_window(), shell::Theme::System).ok();
    } else if (op == "hold_main") {
      {
        std::lock_guard l(hold_mu);
        held = true;
      }
      shell->post_main([&] {
        std::unique_lock l(hold_mu);
        hold_cv.wait(l, [&] { return !held; });
      });
      r["ok"] = true;
    } else if (op == "release_main") {
      {
        std::lock_guard l(hold_mu);
        held = false;
      }
      hold_cv.notify_all();
      r["ok"] = true;
    } else if (op == "child_sockets") {
      // What a child process started now inherits: the socket descriptors among its open files.
      FILE* f = ::popen("ls -l /proc/self/fd", "r");
      std::string listing;
      char buf[4096];
      size_t n;
      while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) listing.append(buf, n);
      if (f) ::pclose(f);
      size_t count = 0;
      for (size_t pos = 0; (pos = listing.find("socket:", pos)) != std::string::npos; ++pos) ++count;
      r["sockets"] = count;
      r["listing"] = listing;
    } else if (op == "fd_limit") {
      // Lowers the descriptor limit to "value", or else to a full table: every free number below
      // the highest open descriptor is taken by a filler and the limit is put just above it, as
      // when a process has opened all it may. With "restore" the limit and the free numbers come
      // back.
      static rlimit saved{};
      static std::vector<int> fillers;
      rlimit rl{};
      ::getrlimit(RLIMIT_NOFILE, &rl);
      if (req.value("restore", false)) {
        r["ok"] = ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
        for (int f : fillers) ::close(f);
        fillers.clear();
      } else {
        saved = rl;
        if (req.contains("value")) {
          rl.rlim_cur = req["value"].get<rlim_t>();
        } else {
          int highest = 0;
          for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            const std::string name = e.path().filename().string();
            highest = std::max(highest, std::atoi(name.c_str()));
          }
          int f = -1;
          while ((f = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 && f <= highest) fillers.push_back(f);
          if (f >= 0) ::close(f);
          rl.rlim_cur = static_cast<rlim_t>(highest + 1);
        }
        r["ok"] = ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
      }
    } else if (op == "ensure_serving") {
      socket::ensure_serving(app);
      r["ok"] = socket::serving();
    } else if (op == "focus_window") {
      r["ok"] = shell->focus_window(shell::kMainWindow).ok();
    } else if (op == "add_terminal") {
      terminal::Session s;
      s.home = req.value("home", "/home/h");
      s.kind = req.value("kind", "agent") == "agent" ? terminal::Kind::Agent : terminal::Kind::Shell;
      s.profile = s.kind == terminal::Kind::Agent ? "claude" : "shell";
      s.name = req.value("name", "fox");
      s.full_name = req.value("fullName", "fox · Claude Code");
      s.token = req.value("token", "");
      uint64_t id = app.state<TerminalState>()->terminals->insert(std::move(s));
      app.state<AgentBinding>()->recompute(id);
      r["id"] = id;
    } else if (op == "take_pending") {
      Json arr = Json::array();
      for (auto& item : app.state<PendingOpen>()->take()) arr.push_back(item.to_json());
      r["items"] = arr;
    } else if (op == "pending_waits") {
      r["count"] = app.state<ChangeWaitRegistry>()->pending();
    } else {
      r["error"] = "unknown op";
    }
    out(r);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
