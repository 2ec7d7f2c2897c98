// Ending sessions with the group signals put in by the test: a group is signalled only while its
// leader is unreaped (its id cannot have been taken by another process), and a session whose
// process outlives its end is listed again instead of being forgotten.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "terminal/registry.h"
#include "twick/proc_files.h"

namespace tarnwick::terminal {
namespace {

using twtest::eventually;

// Whether `pid` is still a child of this process that has not been reaped (running or a zombie).
bool unreaped_child(pid_t pid) {
  auto stat = twick::proc::read_stat(pid);
  return stat && stat->ppid == ::getpid();
}

// A group signal as the registry sent it, and whether the group's leader was still unreaped then.
struct Sent {
  pid_t pgid;
  int sig;
  bool leader_unreaped;
  bool operator==(const Sent&) const = default;
  friend void PrintTo(const Sent& s, std::ostream* o) {
    *o << "(" << s.pgid << ", " << strsignal(s.sig) << (s.leader_unreaped ? ", leader unreaped)" : ", leader REAPED)");
  }
};

std::string describe(const std::vector<Sent>& v) {
  std::ostringstream o;
  for (const auto& s : v) o << "(" << s.pgid << ", " << strsignal(s.sig) << ", " << s.leader_unreaped << ") ";
  return o.str();
}

// Records every group signal; `deliver` decides what really happens (by default nothing: the
// signal is swallowed and reported as sent).
struct Signals {
  std::mutex mu;
  std::vector<Sent> sent;
  std::function<int(pid_t, int)> deliver = [](pid_t, int) { return 0; };
  KillGroup fn() {
    return [this](pid_t pgid, int sig) {
      std::lock_guard l(mu);
      sent.push_back({pgid, sig, unreaped_child(pgid)});
      return deliver(pgid, sig);
    };
  }
  std::vector<Sent> all() {
    std::lock_guard l(mu);
    return sent;
  }
};

// A child that leads a process group of its own and runs `script` under /bin/sh.
pid_t spawn_group(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may run first
  return pid;
}

struct Ending : ::testing::Test {
  std::shared_ptr<Terminals> terms = std::make_shared<Terminals>();
  Signals signals;
  std::vector<pid_t> groups;  // killed at the end while anything of them remains
  std::atomic<int> announced{0};  // exits announced through the exit hook

  Ending() {
    terms->set_kill(signals.fn());
    terms->set_grace(std::chrono::milliseconds(50));
    terms->set_exit_hook([this](uint64_t, int32_t) { ++announced; });
  }
  ~Ending() override {
    for (pid_t g : groups)
      if (unreaped_child(g) || group_has_others(g)) ::killpg(g, SIGKILL);
    for (pid_t g : groups) EXPECT_TRUE(eventually([&] { return !unreaped_child(g) && !group_has_others(g); })) << g;
  }
  // A running session whose process runs `script`; its exit waiter is started.
  std::pair<uint64_t, std::shared_ptr<Proc>> session(const char* script) {
    auto proc = std::make_shared<Proc>();
    proc->pid = spawn_group(script);
    groups.push_back(proc->pid);
    Session s;
    s.home = "/";
    s.profile = "shell";
    s.kind = Kind::Shell;
    s.proc = proc;
    auto meta = terms->start(std::move(s), std::string("job"), "", "/bin/sh");
    terms->watch_exit(meta.id, proc);
    return {meta.id, proc};
  }
  static bool reaped(Proc& p) {
    std::lock_guard l(p.mu);
    return p.reaped;
  }
};

TEST_F(Ending, NoSignalReachesAReapedLeader) {
  struct Case {
    const char* what;
    // Before the close: let the process end and be reaped first.
    bool ended_before_close;
    // At the watchdog's deadline: the process ends and is reaped after the watchdog found it
    // running and before its kill goes out.
    bool ends_before_kill;
    std::vector<int> want;  // the signals sent, in order
  } cases[] = {
      {"still running at the deadline", false, false, {SIGHUP, SIGKILL}},
      {"reaped between the watchdog's check and its kill", false, true, {SIGHUP}},
      {"reaped before the close", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(signals.mu);
      signals.sent.clear();
    }
    // The kill is delivered for real, so the case ends with the process gone.
    signals.deliver = [](pid_t pgid, int sig) { return sig == SIGKILL ? ::killpg(pgid, SIGKILL) : 0; };
    auto [id, proc] = session(c.ended_before_close ? "exit 0" : "exec sleep 1000");
    const pid_t pid = proc->pid;
    if (c.ended_before_close) {
      ASSERT_TRUE(eventually([&] { return reaped(*proc) && !terms->list().at(0).alive; }));
    }
    terms->set_before_kill([&, pid = pid, proc = proc](uint64_t) {
      if (!c.ends_before_kill) return;
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(eventually([&] { return reaped(*proc); }));
    });
    auto dog = terms->end_session(id, Reason::UserClose);
    EXPECT_EQ(dog.has_value(), !c.ended_before_close);
    if (dog) dog->join();
    std::vector<Sent> want;
    for (int sig : c.want) want.push_back({pid, sig, true});
    EXPECT_EQ(signals.all(), want) << describe(signals.all());
    ASSERT_TRUE(eventually([&] { return reaped(*proc) && terms->ids().empty(); }));
    // Nothing more goes out once the leader is reaped, whatever is asked.
    EXPECT_EQ(proc->signal_group(signals.fn(), SIGKILL), ESRCH);
    EXPECT_FALSE(terms->end_session(id, Reason::Quit).has_value());
    EXPECT_EQ(signals.all(), want) << describe(signals.all());
  }
}

TEST_F(Ending, AFailedKillListsTheSessionAgain) {
  // Neither signal reaches the process: the hang-up is swallowed and the kill is refused.
  signals.deliver = [](pid_t, int sig) {
    if (sig != SIGKILL) return 0;
    errno = EPERM;
    return -1;
  };
  auto [id, proc] = session("exec sleep 1000");
  const SessionMeta before = terms->list().at(0);
  auto dog = terms->end_session(id, Reason::UserClose);
  ASSERT_TRUE(dog.has_value());
  dog->join();
  // Listed again, alive and busy, so that a quit still asks.
  auto list = terms->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_TRUE(list[0].alive);
  EXPECT_FALSE(list[0].exit_code.has_value());
  EXPECT_EQ(terms->running_ids(), std::vector<uint64_t>{id});
  EXPECT_EQ(terms->running_labels(), std::vector<std::string>{before.full_name});
  ASSERT_EQ(terms->tray_rows().size(), 1u);
  EXPECT_FALSE(terms->tray_rows()[0].exited);
  EXPECT_TRUE(unreaped_child(proc->pid));

  // Closing it again tries again (the leader is still unreaped, so it may be signalled).
  dog = terms->end_session(id, Reason::UserClose);
  ASSERT_TRUE(dog.has_value());
  dog->join();
  EXPECT_EQ(signals.all().size(), 4u) << describe(signals.all());
  EXPECT_EQ(terms->running_ids(), std::vector<uint64_t>{id});

  // Once the process does end, the close completes: gone, and no exit is announced for it.
  ::kill(proc->pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return terms->ids().empty(); }));
  EXPECT_TRUE(terms->running_ids().empty());
  EXPECT_EQ(announced, 0);
}

TEST_F(Ending, AGroupThatOutlivesItsLeaderKeepsTheSessionListed) {
  // The hang-up reaches the group: the leader goes, a member that ignores it stays. The watchdog
  // then finds the leader ended and sends no kill to its group.
  signals.deliver = [](pid_t pgid, int sig) { return ::killpg(pgid, sig); };
  auto [id, proc] = session("trap '' HUP; sleep 1000 & trap - HUP; wait");
  ASSERT_TRUE(eventually([&, pid = proc->pid] { return group_has_others(pid); }));
  auto dog = terms->end_session(id, Reason::UserClose);
  ASSERT_TRUE(dog.has_value());
  dog->join();
  ASSERT_TRUE(eventually([&] { return reaped(*proc) && terms->list().size() == 1u; }));
  EXPECT_TRUE(terms->list()[0].alive);
  EXPECT_EQ(terms->running_ids(), std::vector<uint64_t>{id});
  EXPECT_EQ(signals.all(), (std::vector<Sent>{{proc->pid, SIGHUP, true}})) << describe(signals.all());

  // Closing it while the member lives keeps it listed and signals nothing.
  EXPECT_FALSE(terms->end_session(id, Reason::UserClose).has_value());
  EXPECT_EQ(terms->running_ids(), std::vector<uint64_t>{id});
  EXPECT_EQ(signals.all().size(), 1u);

  // Once the member has gone too, closing it removes it.
  ::killpg(proc->pid, SIGKILL);
  ASSERT_TRUE(eventually([&, pid = proc->pid] { return !group_has_others(pid); }));
  EXPECT_FALSE(terms->end_session(id, Reason::UserClose).has_value());
  EXPECT_TRUE(terms->ids().empty());
  EXPECT_TRUE(terms->running_ids().empty());
  EXPECT_EQ(signals.all().size(), 1u);
  EXPECT_EQ(announced, 0);
}

}  // namespace
}  // namespace tarnwick::terminal
