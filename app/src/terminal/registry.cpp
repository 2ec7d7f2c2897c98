/*
 * Keeps the map of terminal sessions and brings their processes to an end. `start` names and
 * inserts a session; the queries read the map under its lock. Ending has two sides: `end_session`
 * hides the session, hangs up its process group and starts a watchdog that kills after a grace
 * period, while `exit_waiter` reaps the leader and then removes the session or records its exit
 * code. The flags `ending` and `lingering` carry the state between them, and the `exited` and
 * `reaped` marks of `Proc` keep signals away from a reused process id.
 */
#include "terminal/registry.h"

#include <dirent.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "core/task_pool.h"
#include "terminal/output.h"
#include "terminal/writer.h"
#include "twick/proc_files.h"
#include "twick/utf8.h"

namespace tarnwick::terminal {

namespace {
constexpr const char* kTarget = "tarnwick_lib::terminal";
}

// `session_name` draws from the free words at random; the order matters only once all are taken
// and numbered names are tried from the front.
const std::array<std::string_view, 32> NAME_WORDS{
    "cat",  "dog",  "fox",  "owl",  "pig",  "cow",  "bee",  "yak",  "emu",  "hen",  "ant",
    "elk",  "bat",  "ram",  "jay",  "koi",  "frog", "duck", "bear", "wolf", "deer", "goat",
    "lion", "mole", "crab", "seal", "swan", "toad", "hare", "lamb", "moth", "wren"};

// These spellings are for the log and differ in case from the names `reason_from` accepts. The
// last return covers a value outside the enumeration.
const char* reason_log_name(Reason r) {
  switch (r) {
    case Reason::UserClose: return "UserClose";
    case Reason::RemoveHome: return "RemoveHome";
    case Reason::Quit: return "Quit";
  }
  return "UserClose";
}

std::optional<Reason> reason_from(std::string_view n) {
  if (n == "userClose") return Reason::UserClose;
  if (n == "removeHome") return Reason::RemoveHome;
  if (n == "quit") return Reason::Quit;
  return std::nullopt;
}

// The lock is held over both the check and the signal, and `exit_waiter` reaps under the same
// lock, so the group id cannot be freed in between. Answers 0 or an errno value, with ESRCH once
// the leader is reaped. A pid of 0 must not reach `killpg`, where it would mean the application's
// own group. A `kill` function passed in replaces the system call and has to set errno on failure.
int Proc::signal_group(const KillGroup& kill, int sig) {
  std::lock_guard lock(mu);
  if (reaped || pid <= 0) return ESRCH;
  int rc = kill ? kill(pid, sig) : ::killpg(pid, sig);
  return rc == 0 ? 0 : errno;
}

Master::~Master() {
  if (fd >= 0) ::close(fd);
}

SessionMeta meta_of(const Session& s) {
  SessionMeta m;
  m.id = s.id;
  m.home = s.home;
  m.profile = s.profile;
  m.kind = s.kind;
  m.name = s.name;
  m.full_name = s.full_name;
  // A lingering session counts as alive although its leader is gone. With exit code 0 recorded, it
  // shows as alive without a code while lingering, and as exited with code 0 otherwise.
  m.alive = !s.exit_code || s.lingering;
  m.exit_code = s.lingering ? std::nullopt : s.exit_code;
  return m;
}

// ---- naming ----

std::size_t random_index(std::size_t n) {
  // Also keeps the remainder below from dividing by zero.
  if (n == 0) return 0;
  uint64_t v = 0;
  // Index 0 is good enough when no entropy is available, as it only picks a name.
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return 0;
  return static_cast<std::size_t>(v % n);
}

// A requested name that is blank or already used is not an error; a free word is chosen instead.
// An accepted name is returned as given, without trimming.
std::string session_name(const std::optional<std::string>& requested, const std::vector<std::string>& used,
                         const Terminals::Pick& pick) {
  auto in_use = [&](std::string_view n) {
    for (const auto& u : used)
      if (u == n) return true;
    return false;
  };
  if (requested && !trim_unicode_space(*requested).empty() && !in_use(*requested)) return *requested;
  std::vector<std::string_view> free;
  for (auto w : NAME_WORDS)
    if (!in_use(w)) free.push_back(w);
  if (!free.empty()) {
    // The index is clamped below, so an out-of-range pick yields the last free word.
    std::size_t i = pick ? pick(free.size()) : random_index(free.size());
    return std::string(free[std::min(i, free.size() - 1)]);
  }
  // Reached when every word is in use: tries "cat 2", "dog 2" and so on to "wren 2", then "cat 3".
  // It ends because the used names are finite.
  for (uint64_t n = 2;; ++n)
    for (auto w : NAME_WORDS) {
      std::string cand = std::string(w) + " " + std::to_string(n);
      if (!in_use(cand)) return cand;
    }
}

std::string session_full_name(std::string_view name, std::optional<std::string_view> agent, std::string_view shell) {
  std::string suffix;
  if (agent) {
    suffix = std::string(*agent);
  } else {
    // Takes the last path component, ignoring trailing slashes: "/bin/zsh" and "/bin/zsh/" both
    // give "zsh". For "/" or an empty path the session keeps its plain name.
    std::string_view s = shell;
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    suffix = std::string(last.empty() ? s : last);
    if (s == "/") suffix.clear();
  }
  if (suffix.empty()) return std::string(name);
  // The two bytes are a middle dot in UTF-8, giving for example "fox · zsh".
  return std::string(name) + " \xC2\xB7 " + suffix;
}

std::optional<std::string> annotated_full_name(std::string_view name, const std::optional<std::string>& annotation) {
  if (!annotation) return std::nullopt;
  std::string trimmed = trim_unicode_space(*annotation);
  if (trimmed.empty()) return std::nullopt;
  std::string out(name);
  out += " \xC2\xB7 ";
  out += trimmed;
  return out;
}

// Expects the pid of a group leader, which is also the group's id. Scans the process table for
// another member that is not a zombie. If /proc cannot be opened the answer is false, so the
// callers treat the group as empty.
bool group_has_others(pid_t pid) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are wholly a positive number: "1234" passes, "self" does not. The
    // leader itself is skipped.
    if (!end || *end || p <= 0 || p == pid) continue;
    // A process that has ended meanwhile (its stat no longer readable) is not counted.
    auto stat = twick::proc::read_stat(p);
    if (stat && stat->pgrp == pid && stat->state != 'Z') {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// ---- the map ----

uint64_t Terminals::insert(Session s) {
  // Unlike `start`, this keeps the name the caller has set and assigns only the id.
  std::lock_guard lock(mu_);
  s.id = next_id_.fetch_add(1);
  uint64_t id = s.id;
  sessions_.emplace(id, std::move(s));
  return id;
}

SessionMeta Terminals::start(Session s, const std::optional<std::string>& requested,
                             std::string_view agent_display_name, std::string_view shell) {
  // Held from collecting the names to the insertion, so two sessions opened at once cannot get the
  // same name. Sessions that are ending give their names free, while exited ones still in the list
  // keep theirs.
  std::lock_guard lock(mu_);
  std::vector<std::string> used;
  for (const auto& [id, other] : sessions_)
    if (!other.ending) used.push_back(other.name);
  s.name = session_name(requested, used, pick_);
  s.full_name = session_full_name(
      s.name, s.kind == Kind::Agent ? std::optional<std::string_view>(agent_display_name) : std::nullopt, shell);
  s.id = next_id_.fetch_add(1);
  SessionMeta meta = meta_of(s);
  sessions_.emplace(s.id, std::move(s));
  return meta;
}

bool Terminals::record_exit(uint64_t id, int32_t code) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second.exit_code = code;
  // Without its token an exited session can no longer be bound by `bind_token`.
  it->second.token.reset();
  return true;
}

// Only drops the entry; no signal is sent to the process.
bool Terminals::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(id) > 0;
}

std::optional<uint64_t> Terminals::bind_token(std::string_view token) {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) {
    // Hidden and exited sessions do not match. A session already bound matches again, so binding
    // twice gives the same id.
    if (!s.ending && !s.exit_code && s.token && *s.token == token) {
      s.bound = true;
      return id;
    }
  }
  return std::nullopt;
}

std::vector<uint64_t> Terminals::ids() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_)
    if (!s.ending) out.push_back(id);
  return out;
}

// The caller holds `mu_`. The order of the checks matters: lingering comes before the exit code,
// because such a session may have one and still has running processes, and a bound agent's
// reported state comes before the look at the terminal.
bool Terminals::busy_locked(const Session& s) const {
  if (s.ending) return false;
  if (s.lingering) return true;
  if (s.exit_code) return false;
  if (s.binding) return s.binding->state.kind == AgentState::Kind::Busy;
  if (s.kind != Kind::Shell || !s.master || !s.proc) return false;
  // At its prompt the shell's own group is in the foreground, and a job started from it gets
  // another group. With shell pid 500, a foreground group of 500 is idle and 612 is busy. A failed
  // call gives -1 and counts as idle.
  pid_t fg = ::tcgetpgrp(s.master->fd);
  return fg > 0 && fg != s.proc->pid;
}

std::vector<std::string> Terminals::running_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_)
    if (busy_locked(s)) out.push_back(s.full_name);
  return out;
}

std::vector<uint64_t> Terminals::running_ids() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [id, s] : sessions_)
    if (busy_locked(s)) out.push_back(id);
  return out;
}

std::vector<TraySession> Terminals::tray_rows() const {
  std::lock_guard lock(mu_);
  std::vector<TraySession> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) {
    if (s.ending) continue;
    TraySession row;
    row.home = s.home;
    // A bound agent's full name takes precedence over the session's own.
    row.label = s.binding ? s.binding->full_name : s.full_name;
    row.id = id;
    if (s.binding) row.status = std::string(s.binding->state.name());
    row.exited = s.exit_code.has_value() && !s.lingering;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<SessionMeta> Terminals::list() const {
  std::lock_guard lock(mu_);
  std::vector<SessionMeta> out;
  for (const auto& [id, s] : sessions_)
    if (!s.ending) out.push_back(meta_of(s));
  return out;
}

// ---- ending ----

std::optional<std::thread> Terminals::end_session(uint64_t id, Reason reason) {
  // The shared pointers are lifted out under the lock and used after it is released, so closing
  // the output and stopping the writer do not hold up the registry.
  std::shared_ptr<Proc> proc;
  std::shared_ptr<InputWriter> writer;
  std::shared_ptr<Master> master;
  std::shared_ptr<Output> output;
  bool lingering = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // A second close of an ending session does nothing. A quit goes through again, because it
    // needs a watchdog of its own to join before the application leaves.
    if (it == sessions_.end() || (it->second.ending && reason != Reason::Quit)) return std::nullopt;
    Session& s = it->second;
    writer = std::move(s.writer);
    master = std::move(s.master);
    proc = s.proc;
    output = s.output;
    if (!proc || proc->pid <= 0 || proc->exited.load()) {
      // Nothing left to signal. A session listed again because members of its group outlived
      // their leader stays listed while any of them remains; the group is never signalled once
      // its leader is reaped (its id could be taken again the moment the last member goes).
      lingering = s.lingering && proc && proc->pid > 0 && group_has_others(proc->pid);
      if (!lingering) sessions_.erase(it);
      // An empty `proc` tells the code below that there is nothing to signal or wait for.
      proc.reset();
    } else {
      // A process that still runs keeps its session (hidden) until the exit waiter reaps it, so a
      // process that outlives its end is never forgotten.
      s.ending = true;
      s.lingering = false;
    }
  }
  log::info(kTarget, "terminal: ending session {} ({})", id, reason_log_name(reason));
  if (lingering) log::warn(kTarget, "terminal: session {} left processes its end cannot reach", id);
  // Closing the output first releases a pump that waits for a slow viewer. The writer is then
  // stopped before the terminal's descriptor is given up.
  if (output) output->close();
  if (writer) writer->stop();
  writer.reset();
  master.reset();
  if (!proc) return std::nullopt;
  int err = proc->signal_group(kill_, SIGHUP);
  // ESRCH only means the process was reaped in the meantime, so it is not worth a warning.
  if (err != 0 && err != ESRCH) log::warn(kTarget, "terminal: hang-up of session {} failed: {}", id, std::strerror(err));
  try {
    // The caller gets a running thread and has to join or detach it.
    return watchdog(proc, id);
  } catch (...) {
    // No thread to wait with: kill at once.
    (void)proc->signal_group(kill_, SIGKILL);
    return std::nullopt;
  }
}

std::thread Terminals::watchdog(std::shared_ptr<Proc> proc, uint64_t id) {
  // A weak pointer and copied settings let the thread finish its kill even after the registry is
  // gone; only the relisting of the session needs the registry.
  std::weak_ptr<Terminals> weak = weak_from_this();
  auto kill = kill_;
  auto grace = grace_;
  auto before_kill = before_kill_;
  return std::thread([proc, id, weak, kill, grace, before_kill] {
    name_this_thread("term-watchdog");
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        if (proc->exited.load()) return;
        // The process may still end and be reaped from here on; `signal_group` then refuses.
        if (before_kill) before_kill(id);
        int err = proc->signal_group(kill, SIGKILL);
        if (err != 0 && err != ESRCH) {
          // The group cannot be killed (a member runs as another user): the session is shown again
          // as running, so that it is not forgotten and a quit still asks.
          log::warn(kTarget, "terminal: session {} could not be killed ({}); it stays listed", id,
                    std::strerror(err));
          if (auto self = weak.lock()) {
            std::lock_guard lock(self->mu_);
            // Looked up afresh, because the exit waiter may have removed the session since the
            // hang-up.
            if (auto it = self->sessions_.find(id); it != self->sessions_.end()) {
              it->second.ending = false;
              it->second.lingering = true;
            }
          }
        }
        return;
      }
      // Checked every 20 milliseconds, so a process that ends soon after the hang-up does not cost
      // the whole grace period.
      if (proc->exited.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

void Terminals::end_all_for_quit() {
  // Set before the first hang-up, so exits caused by the quit do not run the exit hook.
  quitting_.store(true);
  // Ids are copied first because `end_session` takes the lock itself and may erase entries. Hidden
  // sessions are included.
  std::vector<uint64_t> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) all.push_back(id);
  }
  // All sessions are hung up before the first join, so their grace periods overlap: ten stubborn
  // sessions take about one period, not ten.
  std::vector<std::thread> dogs;
  for (auto id : all)
    if (auto t = end_session(id, Reason::Quit)) dogs.push_back(std::move(*t));
  for (auto& t : dogs)
    if (t.joinable()) t.join();
}

// ---- the exit waiter ----

void Terminals::watch_exit(uint64_t id, std::shared_ptr<Proc> proc) {
  // A strong reference keeps the registry alive until the process has been reaped, and requires
  // that a `shared_ptr` owns the registry.
  auto self = shared_from_this();
  std::thread([self, id, proc] { self->exit_waiter(id, proc); }).detach();
}

void Terminals::exit_waiter(uint64_t id, std::shared_ptr<Proc> proc) {
  name_this_thread("term-exit");
  // Wait without reaping: the leader stays a zombie, so its id (the group's id) cannot be reused
  // while a hang-up or kill may still be on its way; the reap happens under the process lock.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(proc->pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // Set before the reap, so `end_session` and the watchdog stop treating the process as running
  // while its id is still reserved.
  proc->exited.store(true);
  int32_t code = -1;
  {
    std::lock_guard lock(proc->mu);
    int status = 0;
    pid_t r;
    do {
      // Returns without a real wait, since the leader is already a zombie, so the process lock is
      // held only briefly.
      r = ::waitpid(proc->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // An exit with status 3 gives 3, death by a signal gives 1, and -1 remains if the status could
    // not be collected.
    if (r == proc->pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    proc->reaped = true;
  }
  // Done before taking the registry lock, because it walks the whole process table.
  const bool others = group_has_others(proc->pid);
  bool announce = false;
  std::shared_ptr<Output> output;
  std::shared_ptr<InputWriter> writer;
  std::shared_ptr<Master> master;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      Session& s = it->second;
      // Ended (or ended and listed again because its kill failed): the end completes now, unless
      // members of its group outlive the leader, which keep it listed as running. A process that
      // simply exited leaves its output as it is: whatever still comes (from the terminal's buffer
      // or a job that outlives the shell) reaches the viewer at the pace the page takes it.
      if (s.ending || s.lingering) {
        output = s.output;
        writer = std::move(s.writer);
        master = std::move(s.master);
        // The leader was ended but others survive it: the session returns to the list as running
        // and keeps the exit code, which `meta_of` hides while it lingers.
        if (others) {
          s.ending = false;
          s.lingering = true;
          s.exit_code = code;
          s.token.reset();
        } else {
          sessions_.erase(it);
        }
      } else {
        // An exit nobody asked for: the session stays listed with its code until it is closed, and
        // only this case is announced.
        s.exit_code = code;
        s.token.reset();
        writer = std::move(s.writer);
        master = std::move(s.master);
        announce = true;
      }
    }
  }
  if (others) log::warn(kTarget, "terminal: session {} ended but processes of its group remain", id);
  // `output` is empty after a plain exit, so the viewer stays attached and receives what the pump
  // still reads.
  if (output) output->close();
  if (writer) writer->stop();
  writer.reset();
  master.reset();
  // Called without the registry lock, because the hook may come back to the registry.
  if (announce && !quitting_.load() && exit_hook_) exit_hook_(id, code);
}

}  // namespace tarnwick::terminal
