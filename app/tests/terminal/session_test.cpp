// Real sessions: a login bash in a pseudo-terminal, on the headless shell, inside a temporary HOME.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge/agent_binding.h"
#include "bridge/socket.h"
#include "core/core_fixture.h"
#include "eventually.h"
#include "terminal/commands.h"
#include "terminal/output.h"
#include "terminal/writer.h"
#include "twick/socket_path.h"

namespace tarnwick::terminal {
namespace {

using tarnwick::testing::code_of;
using tarnwick::testing::Core;
using twtest::eventually;
namespace fs = std::filesystem;

struct Sink : shell::ByteChannel {
  mutable std::mutex mu;
  std::string got;
  std::uint64_t id() const override { return 7; }
  bool send(std::string_view b) override {
    std::lock_guard l(mu);
    got.append(b);
    return true;
  }
  std::string text() const {
    std::lock_guard l(mu);
    return got;
  }
  bool has(std::string_view s) const { return text().find(s) != std::string::npos; }
};

// A process of the group `pgid`, the leader included, still exists (zombies aside).
bool group_alive(pid_t pgid) { return ::kill(pgid, 0) == 0 || group_has_others(pgid); }

struct Sessions : ::testing::Test {
  Sessions() {
    old_shell_ = ::getenv("SHELL") ? std::optional<std::string>(::getenv("SHELL")) : std::nullopt;
    ::setenv("SHELL", "/bin/bash", 1);
  }
  ~Sessions() override {
    core.app.state<TerminalState>()->end_all();
    if (old_shell_)
      ::setenv("SHELL", old_shell_->c_str(), 1);
    else
      ::unsetenv("SHELL");
  }
  Terminals& terms() { return *core.app.state<TerminalState>()->terminals; }
  shell::Json open(shell::Json extra = shell::Json::object()) {
    shell::Json args = {{"home", core.home.root().string()}, {"profile", "shell"}, {"resume", false}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    auto a = core.call("terminal_open", args);
    EXPECT_EQ(a.kind, shell::Answer::Kind::Value) << a.envelope().dump();
    return a.value;
  }
  std::shared_ptr<Sink> attach(uint64_t id, std::string* scrollback = nullptr) {
    auto sink = std::make_shared<Sink>();
    auto r = terminal_attach(terms(), id, sink);
    EXPECT_TRUE(r.ok());
    if (scrollback && r.ok()) *scrollback = r.value();
    return sink;
  }
  void type(uint64_t id, const std::string& text) {
    auto a = core.call("terminal_write", {{"id", id}, {"data", text}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::Value) << a.envelope().dump();
  }
  pid_t pid_of(uint64_t id) {
    return terms().with_session(id, [](Session& s) { return s.proc ? s.proc->pid : 0; }).value_or(0);
  }
  // The shell is at its prompt (it has printed something and reads input).
  void wait_prompt(uint64_t id, Sink& sink) {
    type(id, "echo ready-$((40+2))\r");
    ASSERT_TRUE(eventually([&] { return sink.has("ready-42"); })) << sink.text();
  }
  std::vector<shell::HeadlessShell::Event> exits() { return core.shell->events_named("tw:terminal-exit"); }

  Core core;
  std::optional<std::string> old_shell_;
};

TEST_F(Sessions, EchoDescriptorsSignalsAndTwick) {
  // Descriptors the application holds without close-on-exec do not reach the session: one low,
  // below the launch's own descriptors, and one high, above them.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3) << std::strerror(errno);
  const int high = ::fcntl(low, F_DUPFD, 200);
  ASSERT_GE(high, 200) << std::strerror(errno);
  ASSERT_EQ(::fcntl(low, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
  // Nor do the ignored SIGPIPE of the application and the signals a thread blocks.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto meta = open();
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(low);
  ::close(high);

  EXPECT_EQ(meta["profile"], "shell");
  EXPECT_EQ(meta["kind"], "shell");
  EXPECT_EQ(meta["alive"], true);
  EXPECT_EQ(meta["exitCode"], nullptr);
  EXPECT_EQ(meta["fullName"], meta["name"].get<std::string>() + " \xC2\xB7 bash");
  uint64_t id = meta["id"];
  auto sink = attach(id);
  wait_prompt(id, *sink);
  type(id, "echo FD=$(ls /proc/self/fd | tr '\\n' ' ')=; grep -E '^Sig(Blk|Ign)' /proc/self/status | tr '\\t\\n' '  '; "
           "echo; echo CLI=$(command -v twick)=; echo TOK=${#TWICK_SESSION_TOKEN}= TERM=$TERM= CWD=$(pwd)=\r");
  ASSERT_TRUE(eventually([&] { return sink->has("CWD=" + core.home.root().string() + "="); })) << sink->text();
  auto out = sink->text();
  // The terminal's three and the descriptor ls reads /proc/self/fd through; neither held one.
  EXPECT_NE(out.find("FD=0 1 2 3 ="), std::string::npos) << "held " << low << " and " << high << ": " << out;
  EXPECT_NE(out.find("SigBlk: 0000000000000000 SigIgn: 0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("CLI=" + (fs::path(TW_BIN_DIR) / "twick").string() + "="), std::string::npos) << out;
  EXPECT_NE(out.find("TOK=64= TERM=xterm-256color="), std::string::npos) << out;
}

TEST_F(Sessions, RingKeepsTheLastMebibyteBeforeAttach) {
  uint64_t id = open()["id"];
  type(id, "head -c 3145728 /dev/zero | tr '\\0' x; echo; echo done-$((1+1))\r");
  auto output = *terms().with_session(id, [](Session& s) { return s.output; });
  ASSERT_TRUE(eventually([&] { return output->contents().find("done-2") != std::string::npos; },
                         std::chrono::seconds(30)));
  std::string back;
  auto sink = attach(id, &back);
  EXPECT_EQ(back.size(), kRingCapacity);
  EXPECT_EQ(back.substr(0, 4096), std::string(4096, 'x'));
  EXPECT_NE(back.find("done-2"), std::string::npos);
}

TEST_F(Sessions, AttachTwiceAndAfterExit) {
  uint64_t id = open()["id"];
  auto first = attach(id);
  wait_prompt(id, *first);
  std::string back;
  auto second = attach(id, &back);
  EXPECT_NE(back.find("ready-42"), std::string::npos);
  auto first_before = first->text();
  type(id, "echo two-$((1+1))\r");
  ASSERT_TRUE(eventually([&] { return second->has("two-2"); }));
  EXPECT_EQ(first->text(), first_before);  // the replaced viewer gets nothing more

  // The exit refreshes the tray, once the exit is recorded: the refresh sees the session's row as
  // exited.
  struct Refreshes {
    std::mutex mu;
    std::vector<bool> saw_exited;  // per refresh: whether the tray's row of the session was exited
  };
  auto refreshes = std::make_shared<Refreshes>();
  std::weak_ptr<Terminals> weak_terms = core.app.state<TerminalState>()->terminals;
  core.app.states().try_get<socket::BridgeHooks>()->tray_refresh_soon = [refreshes, weak_terms, id](App&) {
    bool exited = false;
    if (auto t = weak_terms.lock())
      for (const auto& row : t->tray_rows()) exited = exited || (row.id == id && row.exited);
    std::lock_guard l(refreshes->mu);
    refreshes->saw_exited.push_back(exited);
  };
  type(id, "exit 3\r");
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  EXPECT_EQ(exits().back().payload.dump(), "{\"id\":" + std::to_string(id) + ",\"code\":3}");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(refreshes->mu);
    return std::find(refreshes->saw_exited.begin(), refreshes->saw_exited.end(), true) != refreshes->saw_exited.end();
  })) << "no tray refresh after the exit";
  std::string after;
  attach(id, &after);
  EXPECT_NE(after.find("two-2"), std::string::npos);
  auto list = core.call("terminal_list").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["alive"], false);
  EXPECT_EQ(list[0]["exitCode"], 3);
  EXPECT_EQ(code_of(core.call("terminal_write", {{"id", id}, {"data", "x"}})), "TERMINAL_GONE");
  EXPECT_EQ(core.call("terminal_resize", {{"id", id}, {"cols", 10}, {"rows", 0}}).value, nullptr);

  core.call("terminal_close", {{"id", id}, {"reason", "userClose"}});
  EXPECT_EQ(code_of(core.call("terminal_attach", {{"id", id}, {"output", {{"__channel", 1}}}})), "TERMINAL_GONE");
  EXPECT_TRUE(core.call("terminal_list").value.empty());
}

TEST_F(Sessions, BusyWhileAJobRunsAndKilledBySignalIsOne) {
  uint64_t id = open()["id"];
  auto sink = attach(id);
  wait_prompt(id, *sink);
  EXPECT_TRUE(core.call("terminal_running").value.empty());
  type(id, "sleep 30\r");
  ASSERT_TRUE(eventually([&] { return core.call("terminal_running").value == shell::Json::array({id}); }));
  EXPECT_EQ(terms().running_labels().size(), 1u);
  // The job has become sleep (a ^C before its exec could meet the shell's own handling).
  ASSERT_TRUE(eventually([&] {
    pid_t fg = terms().with_session(id, [](Session& s) { return ::tcgetpgrp(s.master->fd); }).value_or(-1);
    std::ifstream comm("/proc/" + std::to_string(fg) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "sleep";
  }));
  type(id, "\x03");  // ^C ends the job
  ASSERT_TRUE(eventually([&] { return core.call("terminal_running").value.empty(); })) << sink->text();
  type(id, "kill -9 $$\r");
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  EXPECT_EQ(exits().back().payload["code"], 1);
  EXPECT_TRUE(core.call("terminal_running").value.empty());
}

TEST_F(Sessions, CloseHangsUpThenKillsAndAnnouncesNothing) {
  uint64_t id = open()["id"];
  auto sink = attach(id);
  wait_prompt(id, *sink);
  type(id, "exec sh -c \"trap '' HUP; echo trapped-\\$((2+2)); sleep 100\"\r");
  ASSERT_TRUE(eventually([&] { return sink->has("trapped-4"); }));
  pid_t pid = pid_of(id);
  ASSERT_GT(pid, 0);
  auto t0 = std::chrono::steady_clock::now();
  core.call("terminal_close", {{"id", id}, {"reason", "userClose"}});
  EXPECT_TRUE(core.call("terminal_list").value.empty());  // hidden while it ends
  ASSERT_TRUE(eventually([&] { return !group_alive(pid); }, std::chrono::seconds(5)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(780));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(exits().empty());
}

TEST_F(Sessions, OutputAfterTheShellExitsStillWaitsForALaggingPage) {
  // A page that lags: the pump must not read ahead of it, before the shell exits or after.
  struct Lagging : Sink {
    std::atomic<bool> lag{false};
    std::atomic<int> waits{0};
    bool lagging() const override { return lag.load(); }
    void wait_caught_up(std::chrono::milliseconds limit) override {
      ++waits;
      std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
    }
  };
  uint64_t id = open()["id"];
  auto sink = std::make_shared<Lagging>();
  ASSERT_TRUE(terminal_attach(terms(), id, sink).ok());
  wait_prompt(id, *sink);
  // A job that outlives the shell and then writes 4 MB to the terminal, and says when it is done.
  const fs::path go = core.home.root() / "go", done = core.home.root() / "done";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  type(id, "(read x < " + go.string() + "; head -c 4000000 /dev/zero | tr '\\0' y; touch " + done.string() +
               ") & exit 0\r");
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  sink->lag = true;
  const std::size_t before = sink->text().size();
  const int waits_before = sink->waits.load();
  std::ofstream(go) << "go\n";  // the job has it open for reading already, or opens it now
  // Held back: the job cannot finish while the page lags (the terminal's buffer fills), and the
  // pump keeps asking the page instead of reading on.
  ASSERT_TRUE(eventually([&] { return fs::exists(done) || sink->waits.load() >= waits_before + 40; }));
  EXPECT_FALSE(fs::exists(done));
  EXPECT_LT(sink->text().size() - before, 256u * 1024) << "read ahead of a lagging page";
  // Caught up: everything arrives, nothing lost.
  sink->lag = false;
  ASSERT_TRUE(eventually([&] { return fs::exists(done); }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] {
    auto t = sink->text();
    return std::count(t.begin(), t.end(), 'y') >= 4000000;
  }, std::chrono::seconds(30)));
}

TEST_F(Sessions, EndAllForQuitLeavesNoProcess) {
  uint64_t a = open()["id"];
  uint64_t b = open()["id"];
  EXPECT_EQ(b, a + 1);
  auto sa = attach(a);
  auto sb = attach(b);
  wait_prompt(a, *sa);
  wait_prompt(b, *sb);
  type(a, "sleep 300\r");
  type(b, "exec sh -c \"trap '' HUP; sleep 300\"\r");
  ASSERT_TRUE(eventually([&] { return terms().running_ids().size() >= 1; }));
  pid_t pa = pid_of(a), pb = pid_of(b);
  core.app.state<TerminalState>()->end_all();
  EXPECT_TRUE(terms().quitting());
  ASSERT_TRUE(eventually([&] { return !group_alive(pa) && !group_alive(pb); }, std::chrono::seconds(3)));
  EXPECT_TRUE(exits().empty());
}

TEST_F(Sessions, WritesNeverBlockAndOverflowFails) {
  uint64_t id = open()["id"];
  auto sink = attach(id);
  wait_prompt(id, *sink);
  type(id, "stty raw -echo; echo raw-$((3+3)); sleep 100\r");
  ASSERT_TRUE(eventually([&] { return sink->has("raw-6"); }));
  const std::string chunk(64 * 1024, 'y');
  std::size_t accepted = 0;
  std::string failure;
  for (int i = 0; i < 160 && failure.empty(); ++i) {
    auto a = core.call("terminal_write", {{"id", id}, {"data", chunk}});
    if (a.kind == shell::Answer::Kind::Value)
      accepted += chunk.size();
    else
      failure = code_of(a);
    // Other commands are answered meanwhile.
    ASSERT_EQ(core.call("terminal_list").value.size(), 1u);
  }
  EXPECT_EQ(failure, "TERMINAL_WRITE_FAILED");
  EXPECT_GE(accepted, kInputQueueCap - chunk.size());
  EXPECT_LT(accepted, 10u * 1024 * 1024);
}

TEST_F(Sessions, BadInput) {
  struct Case {
    shell::Json args;
    std::string code;   // a CmdError code, or "" for the shell's argument rejection
  };
  const std::string home = core.home.root().string();
  fs::create_directories(core.home.root() / "dir");
  std::ofstream(core.home.root() / "file") << "x";
  fs::create_symlink(core.home.root() / "nowhere", core.home.root() / "dangling");
  fs::create_symlink(core.home.root() / "dir", core.home.root() / "linked");
  auto args = [&](std::string profile, std::string h) {
    return shell::Json{{"home", h}, {"profile", profile}, {"resume", false}};
  };
  auto with = [&](shell::Json a, const char* k, shell::Json v) {
    a[k] = v;
    return a;
  };
  Case cases[] = {
      {args("Shell", home), "UNKNOWN_PROFILE"},
      {args("", home), "UNKNOWN_PROFILE"},
      {args("shell", home + "/file"), "TERMINAL_HOME_MISSING"},
      {args("shell", home + "/dangling"), "TERMINAL_HOME_MISSING"},
      {args("shell", "relative/dir"), "TERMINAL_HOME_MISSING"},
      {with(args("shell", home), "cols", 70000), ""},
      {with(args("shell", home), "setup", "Install"), ""},
      {shell::Json{{"home", home}, {"profile", "shell"}}, ""},
  };
  for (const auto& c : cases) {
    auto a = core.call("terminal_open", c.args);
    if (c.code.empty())
      EXPECT_EQ(a.kind, shell::Answer::Kind::Text) << c.args.dump();
    else
      EXPECT_EQ(code_of(a), c.code) << c.args.dump();
  }
  EXPECT_EQ(code_of(core.call("terminal_open", args("shell", home + "/file"))), "TERMINAL_HOME_MISSING");
  EXPECT_EQ(core.call("terminal_close", {{"id", 1}, {"reason", "UserClose"}}).kind, shell::Answer::Kind::Text);
  EXPECT_EQ(core.call("terminal_close", {{"id", 99}, {"reason", "userClose"}}).value, nullptr);
  EXPECT_EQ(core.call("terminal_resize", {{"id", 99}, {"cols", 1}, {"rows", 1}}).value, nullptr);
  EXPECT_EQ(code_of(core.call("terminal_write", {{"id", 99}, {"data", "x"}})), "TERMINAL_GONE");

  // An unrunnable shell takes no id.
  ::setenv("SHELL", (core.home.root() / "no-such-shell").c_str(), 1);
  auto failed = core.call("terminal_open", args("shell", home));
  EXPECT_EQ(code_of(failed), "TERMINAL_OPEN_FAILED");
  ::setenv("SHELL", "/bin/bash", 1);
  auto ok = open(shell::Json{{"home", (core.home.root() / "linked").string()}, {"cols", 120}});
  EXPECT_EQ(ok["id"], 1);  // no earlier open took an id
  auto size = terms().with_session(1, [](Session& s) {
    winsize ws{};
    ::ioctl(s.master->fd, TIOCGWINSZ, &ws);
    return std::pair<int, int>(ws.ws_row, ws.ws_col);
  });
  EXPECT_EQ(size, (std::pair<int, int>(24, 80)));  // only cols given: the default size
}

// A stand-in for Claude Code on the user's PATH: it records how it was started, runs the editor's
// MCP server as the real agent does, registers a change wait when told to, and ends with code 7
// when told to (both told through the terminal, one line each).
constexpr const char* kFakeClaude = R"sh(#!/bin/sh
rec="$HOME/agent-record"
{
  printf 'argc=%s\n' "$#"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'cwd=%s\n' "$(pwd)"
  printf 'path=%s\n' "$PATH"
  printf 'token=%s\n' "$TWICK_SESSION_TOKEN"
  printf 'term=%s colorterm=%s\n' "$TERM" "$COLORTERM"
  printf 'twick=%s\n' "$(command -v twick)"
} > "$rec.part" && mv "$rec.part" "$rec"
echo "fake-agent: up"
{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fake","version":"1"}}}'
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  read -r line
  printf '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait_for_change","arguments":{"workspace":"%s","timeout_secs":600}}}\n' "$PWD"
  read -r line
} | twick mcp > "$HOME/agent-mcp.out"
echo "fake-agent: done"
exit 7
)sh";

TEST_F(Sessions, AgentProfileStartsTheAgentOnThePath) {
  // The socket server is one per process: when an earlier test of this process started it for its
  // own HOME, this test runs again alone, in a child process of its own, and that run counts.
  if (auto sock = twick::socket_path(); !sock || !fs::exists(*sock)) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string cmd = fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + filter;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return;
  }
  // The agent lies in a folder that the user's own profile puts on the PATH (the login shell's
  // system profile sets PATH afresh, so the inherited one would not do).
  const fs::path bin = core.home.root() / "agent-bin";
  fs::create_directories(bin);
  {
    std::ofstream(bin / "claude") << kFakeClaude;
    std::ofstream(core.home.root() / ".bash_profile") << "PATH=\"$HOME/agent-bin:$PATH\"\n";
  }
  fs::permissions(bin / "claude", fs::perms::owner_all);
  auto meta = open(shell::Json{{"profile", "claude"}});
  EXPECT_EQ(meta["kind"], "agent");
  EXPECT_EQ(meta["profile"], "claude");
  EXPECT_EQ(meta["fullName"], meta["name"].get<std::string>() + " \xC2\xB7 Claude Code");
  const uint64_t id = meta["id"];
  const std::string token = terms().with_session(id, [](Session& s) { return s.token.value_or(""); }).value_or("");
  ASSERT_EQ(token.size(), 64u);
  // Everything the terminal showed: what the ring held at the attach, then what the channel got.
  std::string back;
  auto sink = attach(id, &back);
  auto shown = [&] { return back + sink->text(); };
  ASSERT_TRUE(eventually([&] { return shown().find("fake-agent: up") != std::string::npos; },
                         std::chrono::seconds(30)))
      << shown();

  // What the profile promises: the listen command as the one argument, the home as the working
  // folder, the executable folder first on the PATH (so `twick` is the application's), the token.
  const std::string record = testing::slurp(core.home.root() / "agent-record");
  const std::string bin_dir = fs::path(TW_BIN_DIR).string();
  for (const std::string& want :
       {std::string("argc=1\narg=/tarnwick:listen\n"), "cwd=" + core.home.root().string() + "\n",
        "path=" + bin_dir + ":", "token=" + token + "\n", std::string("term=xterm-256color colorterm=truecolor\n"),
        "twick=" + bin_dir + "/twick\n"})
    EXPECT_NE(record.find(want), std::string::npos) << want << " in\n" << record;
  EXPECT_NE(record.find("/agent-bin"), std::string::npos) << record;

  // The states of this terminal as published, in order.
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& e : core.shell->events_named("tw:agent-state"))
      if (e.payload["terminal"] == id && e.payload["state"].is_string()) out.push_back(e.payload["state"]);
    return out;
  };
  auto last_state = [&] {
    auto s = states();
    return s.empty() ? std::string() : s.back();
  };
  // Its MCP server attached with the token: the agent works (busy) until it waits for a change.
  ASSERT_TRUE(eventually([&] { return last_state() == "busy"; }, std::chrono::seconds(30))) << shown();
  EXPECT_EQ(core.call("terminal_running").value, shell::Json::array({id}));
  EXPECT_EQ(terms().running_labels(), std::vector<std::string>{meta["fullName"].get<std::string>()});
  type(id, "listen\r");
  ASSERT_TRUE(eventually([&] { return last_state() == "listening"; }, std::chrono::seconds(30))) << shown();
  EXPECT_TRUE(core.call("terminal_running").value.empty());

  type(id, "stop\r");
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }, std::chrono::seconds(30))) << shown();
  EXPECT_EQ(exits().back().payload.dump(), "{\"id\":" + std::to_string(id) + ",\"code\":7}");
  ASSERT_TRUE(eventually([&] { return last_state() == "exited"; })) << testing::slurp(core.home.root() / "agent-mcp.out");
  EXPECT_NE(shown().find("fake-agent: done"), std::string::npos) << shown();
  EXPECT_NE(testing::slurp(core.home.root() / "agent-mcp.out").find("\"id\":1"), std::string::npos);
  {
    auto seen = states();
    std::vector<std::string> order{"starting", "busy", "listening", "exited"};
    auto at = seen.begin();
    for (const auto& want : order) {
      at = std::find(at, seen.end(), want);
      ASSERT_NE(at, seen.end()) << want << " missing from the published states in order";
    }
  }
  EXPECT_TRUE(core.call("terminal_running").value.empty());

  // The attention row lights on the exit; closing the terminal clears it.
  auto rows = [&] { return core.call("session_attention").value["rows"]; };
  ASSERT_TRUE(eventually([&] {
    auto r = rows();
    return r.size() == 1 && r[0]["terminal"] == id && r[0]["need"] == "exited";
  })) << rows().dump();
  core.call("terminal_close", {{"id", id}, {"reason", "userClose"}});
  EXPECT_TRUE(rows().empty()) << rows().dump();
  EXPECT_TRUE(core.call("terminal_list").value.empty());
}

TEST_F(Sessions, NoDescriptorOrThreadIsLeftBehind) {
  auto count = [](const char* dir) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
  };
  // Warm up the application's own threads and descriptors first.
  {
    uint64_t id = open()["id"];
    core.call("terminal_close", {{"id", id}, {"reason", "userClose"}});
  }
  ASSERT_TRUE(eventually([&] { return terms().list().empty() && terms().ids().empty(); }));
  std::size_t fds = 0, tasks = 0;
  ASSERT_TRUE(eventually([&] {
    std::size_t f = count("/proc/self/fd"), t = count("/proc/self/task");
    bool steady = f == fds && t == tasks;
    fds = f;
    tasks = t;
    return steady;
  }));
  for (int i = 0; i < 3; ++i) {
    uint64_t id = open()["id"];
    auto sink = attach(id);
    wait_prompt(id, *sink);
    if (i == 0) {
      type(id, "exit\r");
      ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
    }
    core.call("terminal_close", {{"id", id}, {"reason", "userClose"}});
  }
  EXPECT_TRUE(eventually([&] { return count("/proc/self/fd") <= fds && count("/proc/self/task") <= tasks; }))
      << count("/proc/self/fd") << " fds (was " << fds << "), " << count("/proc/self/task") << " threads (was "
      << tasks << ")";
}

TEST(BundledCli, ARegularFileNamedTwickBesideTheExecutable) {
  char tmpl[] = "/tmp/tw-bundled-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> make;
    bool installed;
  } cases[] = {
      {"a regular file", [](const fs::path& f) { std::ofstream(f / "twick") << "x"; }, true},
      {"a link to a regular file",
       [](const fs::path& f) {
         std::ofstream(f / "real") << "x";
         fs::create_symlink(f / "real", f / "twick");
       },
       true},
      {"a dangling link", [](const fs::path& f) { fs::create_symlink(f / "nowhere", f / "twick"); }, false},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "twick"); }, false},
      {"nothing", [](const fs::path&) {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = root / std::to_string(n++);
    fs::create_directory(folder);
    c.make(folder);
    EXPECT_EQ(bundled_cli_installed(folder.string()), c.installed) << c.what;
  }
  EXPECT_FALSE(bundled_cli_installed(""));  // the executable's folder unknown
  fs::remove_all(root);

  // The command looks beside this executable, where the build puts twick.
  tarnwick::testing::Core core;
  auto a = core.call("bundled_cli_status");
  ASSERT_EQ(a.kind, shell::Answer::Kind::Value) << a.envelope().dump();
  EXPECT_EQ(a.value.dump(), R"({"installed":true})");
  EXPECT_EQ(bundled_dir(), fs::canonical(TW_BIN_DIR).string());
}

}  // namespace
}  // namespace tarnwick::terminal
