/*
 * Asks the login shell for its PATH, looks up each agent's program along it, and runs the check
 * commands of agents that have a setup record. Control starts in list_profiles: the PATH comes
 * first because the installed flags and the checks depend on it, and without one the checks are
 * skipped. The shell and the checks both go through `collect`, which watches the child's output
 * pipe and its exit together and ends its process group. Checks run on a thread each, and their
 * results reach the entries after the threads are joined. A failed child shows up as an absent
 * value or the state "unknown".
 */
#include "agents/profile_list.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "twick/utf8.h"

extern char** environ;

namespace tarnwick::agent_profiles {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at scope exit; copying is disabled, since two owners would
// close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A negative result means no process descriptor; collect then looks for the exit with waitid
// instead.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // Less than a whole millisecond left truncates to 0, which collect takes as time up. Clamping
  // also keeps a negative value, which poll reads as an endless wait, from getting through.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Kills the child's whole group and reaps the child (still a zombie at most, so its id, and with
// it the group's id, cannot have been reused). Returns the wait status, or -1.
int end_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<CheckOutput> collect(const Command& cmd, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int pipefd[2];
  // Close-on-exec keeps these ends out of children that parallel checks spawn at the same time; a
  // leaked write end would hold back the end of file. The dup2 below gives this child a copy
  // without the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  Fd rd(pipefd[0]), wr(pipefd[1]);

  std::vector<std::string> argv_s{cmd.program};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_s is complete: growing the vector could move the strings
  // and leave them dangling. The environment is built in two loops for the same reason.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& [k, v] : *cmd.env) env_s.push_back(k + "=" + v);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // actions instead of inheriting the calling thread's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), env);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  ::close(wr.fd);
  // The parent's write end has just been closed, since read would not report the end of file while
  // it stayed open. The -1 stops the destructor from closing that number again, when it may belong
  // to another descriptor.
  wr.fd = -1;

  Fd pfd(pidfd_open(pid));
  std::string out;
  bool eof = false, exited = false, group_ended = false;
  int status = -1;
  char buf[65536];
  // Both conditions are needed: a program may close its output and run on, or exit with output
  // still in the pipe.
  while (!eof || !exited) {
    int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) {
      // Once the group has been ended and the child reaped, its id may be reused, so a second kill
      // could hit unrelated processes.
      if (!group_ended) end_group(pid);
      return std::nullopt;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {rd.fd, POLLIN, 0};
    // The pipe takes slot 0 while it is open, so the process descriptor sits in slot 1 beside it
    // and in slot 0 after the pipe has ended.
    int pid_slot = -1;
    if (!exited) {
      if (pfd.fd >= 0) {
        pid_slot = static_cast<int>(n);
        fds[n++] = {pfd.fd, POLLIN, 0};
      }
    }
    // Without a process descriptor (an old kernel) the exit is looked at between reads.
    int timeout_ms = (pfd.fd < 0 && !exited) ? std::min(wait_ms, 10) : wait_ms;
    int r = n ? ::poll(fds, n, timeout_ms) : 0;
    if (r < 0 && errno != EINTR) {
      if (!group_ended) end_group(pid);
      return std::nullopt;
    }
    // POLLHUP can arrive without POLLIN, and it takes a read returning 0 to mark the end.
    if (!eof && r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(rd.fd, buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<std::size_t>(got));
        if (out.size() > kMaxCheckOutput) {
          if (!group_ended) end_group(pid);
          return std::nullopt;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (!exited) {
      bool ready = false;
      if (pfd.fd >= 0) {
        ready = r > 0 && pid_slot >= 0 && (fds[pid_slot].revents & POLLIN);
      } else {
        // WNOWAIT leaves the child unreaped for end_group. With WNOHANG, waitid also returns 0
        // when nothing has exited yet; the zeroed si_pid tells that case apart.
        siginfo_t si{};
        ready = ::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
      }
      if (ready) {
        // The program has ended: whatever it left running in its group goes too, so that the
        // pipe reaches its end.
        exited = true;
        status = end_group(pid);
        group_ended = true;
      }
    }
  }
  if (!group_ended) status = end_group(pid);
  CheckOutput res;
  // A failed wait (-1) and death by a signal both count as no success.
  res.success = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (twick::utf8::valid(out)) res.output = std::move(out);
  return res;
}

std::optional<std::string> login_path_from_output(std::string_view output) {
  // Start-up files may print text of their own before the command runs, so the last marker counts.
  // "hi", a line feed, the marker, "/usr/bin:/bin" and a line feed give "/usr/bin:/bin".
  auto at = output.rfind(LOGIN_PATH_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = output.substr(at + LOGIN_PATH_MARKER.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> login_shell_path(const std::string& shell, const std::optional<EnvList>& env,
                                            milliseconds timeout) {
  Command cmd{shell, {"-l", "-i", "-c", "printf '" + std::string(LOGIN_PATH_MARKER) + "%s' \"$PATH\""}, env};
  auto out = collect(cmd, timeout);
  if (!out) return std::nullopt;
  // The shell's exit status is not looked at: a marker followed by a PATH is answer enough.
  return login_path_from_output(out->output);
}

std::optional<std::string> login_shell_path() { return login_shell_path(terminal::login_shell(), std::nullopt); }

std::optional<std::string> find_on_path(std::string_view name, std::string_view login_path) {
  if (name.empty()) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= login_path.size()) {
    auto colon = login_path.find(':', pos);
    // For "/a:bin::/b/" this yields "/a", "bin", "" and "/b/" in turn; with the name "x", only
    // "/a/x" and "/b/x" are tried.
    auto folder = login_path.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

Presence on_path(std::string_view name, const std::optional<std::string>& login_path) {
  // NoAnswer stays apart from NotFound so that resolve still lists agents as installed when the
  // shell gave no PATH.
  if (!login_path || login_path->empty()) return Presence::NoAnswer;
  return find_on_path(name, *login_path) ? Presence::Found : Presence::NotFound;
}

std::optional<CheckOutput> run_check(std::span<const std::string_view> check, const std::string& login_path,
                                     milliseconds timeout, const std::optional<EnvList>& base_env) {
  if (check.empty()) return std::nullopt;
  auto program = find_on_path(check[0], login_path);
  if (!program) return std::nullopt;
  EnvList env = base_env ? *base_env : terminal::inherited_env();
  bool set = false;
  for (auto& [k, v] : env) {
    // No break after a match: each PATH entry is replaced, so a duplicate cannot leave the child
    // with the old value.
    if (k == "PATH") {
      v = login_path;
      set = true;
    }
  }
  if (!set) env.emplace_back("PATH", login_path);
  Command cmd{*program, {}, std::move(env)};
  for (std::size_t i = 1; i < check.size(); ++i) cmd.args.emplace_back(check[i]);
  return collect(cmd, timeout);
}

nlohmann::ordered_json SetupInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = state;
  j["commands"] = commands;
  j["undo"] = undo;
  j["via"] = via;
  return j;
}

nlohmann::ordered_json AgentProfileInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["kind"] = kind;
  j["installed"] = installed;
  j["resumable"] = resumable;
  j["command"] = command;
  j["setup"] = setup ? setup->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

SetupInfo setup_info(const AgentSetup& record, const std::optional<CheckOutput>& out) {
  std::string state = "unknown";
  if (out && out->success) {
    auto parsed = nlohmann::json::parse(out->output, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) {
      const char* key = record.via == Via::Plugin ? "id" : "name";
      // The state leaves "unknown" only once the output has proved to be a JSON array. An empty
      // array gives "missing"; a matching element gives "disabled" when its "enabled" is false,
      // and "ready" when that key is true, absent or not a boolean.
      state = "missing";
      for (const auto& el : parsed) {
        if (!el.is_object()) continue;
        auto it = el.find(key);
        if (it == el.end() || !it->is_string() || it->get<std::string>() != record.target) continue;
        auto en = el.find("enabled");
        state = (en != el.end() && en->is_boolean() && !en->get<bool>()) ? "disabled" : "ready";
        break;
      }
    }
  }
  SetupInfo info;
  info.state = state;
  if (state == "missing")
    for (auto c : record.install_commands) info.commands.emplace_back(c);
  if (state == "disabled")
    for (auto c : record.enable_commands) info.commands.emplace_back(c);
  info.undo = std::string(record.undo_command);
  info.via = via_name(record.via);
  return info;
}

std::vector<AgentProfileInfo> resolve(const std::optional<std::string>& login_path) {
  std::vector<AgentProfileInfo> out;
  for (const auto& p : profiles()) {
    AgentProfileInfo e;
    e.id = std::string(p.id);
    e.name = std::string(p.display_name);
    e.kind = "agent";
    e.installed = on_path(p.executable, login_path) != Presence::NotFound;
    e.resumable = p.resume_template.has_value();
    e.command = launch_command(p, false);
    out.push_back(std::move(e));
  }
  // The shell entry has no program to look up, so it keeps the defaults: installed, no command and
  // no setup.
  AgentProfileInfo shell;
  shell.id = shell.name = "shell";
  shell.kind = "shell";
  out.push_back(std::move(shell));
  return out;
}

void with_setup_checks(std::vector<AgentProfileInfo>& entries, const std::string& login_path, milliseconds timeout,
                       const std::optional<EnvList>& base_env) {
  // Sized up front so that each thread writes its own slot, with no lock and no reallocation
  // moving the slots.
  std::vector<std::optional<SetupInfo>> results(entries.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* profile = lookup(entries[i].id);
    if (!profile || !profile->setup) continue;
    const AgentSetup* record = profile->setup;
    try {
      threads.emplace_back([&, i, record] {
        // An exception leaving a thread's function would end the whole process, so it stops here
        // and the slot stays empty.
        try {
          results[i] = setup_info(*record, run_check(record->check_command, login_path, timeout, base_env));
        } catch (const std::exception& e) {
          log::warn("agents", "agent setup check of {} failed: {}", entries[i].id, e.what());
        }
      });
    } catch (const std::system_error& e) {
      // No thread: this entry's setup stays unknown to the list (null).
      log::warn("agents", "agent setup check of {} not started: {}", entries[i].id, e.what());
    }
  }
  // The threads hold references to these locals and the arguments, so they must finish before the
  // function returns. As they run side by side, the wait is about that of the slowest check, not
  // the sum.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (results[i]) entries[i].setup = std::move(results[i]);
}

std::vector<AgentProfileInfo> list_profiles(const ListEnv& env) {
  const std::string shell = env.shell.empty() ? terminal::login_shell() : env.shell;
  auto path = login_shell_path(shell, env.env, env.login_timeout);
  auto entries = resolve(path);
  if (path) with_setup_checks(entries, *path, env.check_timeout, env.env);
  return entries;
}

nlohmann::ordered_json agent_profiles() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : list_profiles()) out.push_back(e.to_json());
  return out;
}

}  // namespace tarnwick::agent_profiles
