/*
 * Starts a terminal session from an `OpenRequest`. `open_session` checks the profile and home,
 * builds the token, command line and environment with the helpers above it, then makes a
 * pseudo-terminal and forks. The child reports a failed setup step through a pipe that a
 * successful exec closes, so the parent knows the outcome before it registers anything. After
 * registration, one thread pumps output and another waits for the exit. Work that allocates memory
 * has to stay before the fork, because another thread may hold the allocator's lock at that
 * moment.
 */
#include "terminal/launch.h"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/task_pool.h"
#include "terminal/output.h"
#include "terminal/writer.h"
#include "twick/utf8.h"

extern char** environ;

namespace tarnwick::terminal {

namespace {

// Left in place, these would make programs in the session believe they run inside the terminal
// that started the application. TERM, COLORTERM and the token are listed because `session_env`
// appends its own values, which must be the only ones.
constexpr std::array<std::string_view, 22> kRemoved{
    "TERM",           "TERMINFO",           "TERMINFO_DIRS",       "COLORTERM",
    "TERM_PROGRAM",   "TERM_PROGRAM_VERSION", "TERM_SESSION_ID",   "LC_TERMINAL",
    "LC_TERMINAL_VERSION", "ITERM_PROFILE", "ITERM_SESSION_ID",    "KITTY_WINDOW_ID",
    "ALACRITTY_WINDOW_ID", "WEZTERM_PANE",  "WEZTERM_EXECUTABLE",  "GHOSTTY_RESOURCES_DIR",
    "GHOSTTY_BIN",    "GHOSTTY_SHELL_FEATURES", "__CFBundleIdentifier", "TWICK_SESSION_TOKEN",
    "VTE_VERSION",    "KONSOLE_VERSION"};

bool removed(std::string_view name) {
  for (auto r : kRemoved)
    if (r == name) return true;
  return false;
}

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

CmdError open_failed(std::string_view detail) { return CmdError("TERMINAL_OPEN_FAILED").with("detail", std::string(detail)); }

// Owns one descriptor and closes it on scope exit, which is what cleans up the early returns of
// `open_session`. `release` gives up ownership, and -1 means nothing is held.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

std::optional<std::string> session_token(std::string* error) {
  unsigned char bytes[32];
  ssize_t n;
  do {
    n = ::getrandom(bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  // A short read counts as a failure too, so a token is never built from partly filled bytes.
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    if (error) *error = n < 0 ? std::strerror(errno) : "short read from the entropy source";
    return std::nullopt;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", so 32 bytes make 64 digits.
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string bundled_dir() {
  std::error_code ec;
  // The kernel's link names the running executable whatever the working folder or argv[0] is. On
  // failure the empty result makes the callers leave PATH as it is.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return lossy_utf8(exe.parent_path().native());
}

std::string fallback_shell() {
  struct stat st {};
  return ::stat("/bin/zsh", &st) == 0 ? "/bin/zsh" : "/bin/bash";
}

std::string pick_shell(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  // Trimming only decides whether the candidate is blank; the text itself is returned untouched.
  if (first && !blank(*first)) return *first;
  if (second && !blank(*second)) return *second;
  return fallback_shell();
}

std::string login_shell() {
  std::optional<std::string> env;
  if (const char* s = ::getenv("SHELL"); s && twick::utf8::valid(s)) env = s;
  std::optional<std::string> pw;
  // `entry` holds pointers into this buffer, so the shell's path is copied out while the buffer
  // lives. If the lookup fails, for instance because an entry does not fit, `pw` stays empty and
  // the fallback applies.
  std::vector<char> buf(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell)
    pw = lossy_utf8(found->pw_shell);
  return pick_shell(env, pw);
}

std::vector<std::string> launch_argv(std::string_view shell, const agent_profiles::AgentProfile* agent, bool resume,
                                     std::optional<agent_profiles::SetupStep> step, std::string_view folder) {
  std::vector<std::string> argv{std::string(shell), "-l", "-i"};
  if (!agent) {
    // A login shell's profile may set PATH afresh (Debian's /etc/profile does), which would drop
    // the executable folder: the login shell reads its profile, puts the folder in front again and
    // then becomes the interactive shell (same process, so the same group).
    if (folder.empty()) return argv;
    // With shell "/bin/zsh" and folder "/opt/app" the script is `PATH='/opt/app':"$PATH"; exec
    // '/bin/zsh' -i`.
    return {std::string(shell), "-l", "-c",
            "PATH=" + agent_profiles::shell_quote(folder) + ":\"$PATH\"; exec " + agent_profiles::shell_quote(shell) +
                " -i"};
  }
  auto cmds = agent_profiles::setup_commands(*agent, step);
  std::string body = agent_profiles::with_setup(cmds, agent_profiles::launch_command(*agent, resume));
  argv.push_back("-c");
  if (folder.empty())
    argv.push_back(body);
  else
    argv.push_back("PATH=" + agent_profiles::shell_quote(folder) + ":\"$PATH\"; " + body);
  return argv;
}

std::string default_lang() {
  // Looked up once and kept for the life of the process. `newlocale` only tests whether the locale
  // can be loaded and does not change the process's own locale.
  static const std::string lang = [] {
    locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    if (!l) return std::string("C.UTF-8");
    ::freelocale(l);
    return std::string("en_US.UTF-8");
  }();
  return lang;
}

EnvList session_env(const EnvList& inherited, std::string_view token, std::string_view folder, std::string_view lang) {
  EnvList out;
  bool have_path = false;
  for (const auto& [name, value] : inherited) {
    if (removed(name)) continue;
    // Only the first PATH entry gets the folder: "/usr/bin" becomes "/opt/app:/usr/bin". An empty
    // PATH becomes the folder alone, because a trailing colon would add the working folder to the
    // search.
    if (name == "PATH" && !have_path) {
      have_path = true;
      if (folder.empty())
        out.emplace_back(name, value);
      else
        out.emplace_back(name, value.empty() ? std::string(folder) : std::string(folder) + ":" + value);
      continue;
    }
    out.emplace_back(name, value);
  }
  if (!have_path && !folder.empty()) out.emplace_back("PATH", std::string(folder));
  bool has_locale = false;
  for (const auto& [name, value] : out)
    if ((name == "LC_CTYPE" || name == "LC_ALL" || name == "LANG") && !value.empty()) has_locale = true;
  if (!has_locale) out.emplace_back("LANG", std::string(lang));
  out.emplace_back("TERM", "xterm-256color");
  out.emplace_back("COLORTERM", "truecolor");
  out.emplace_back("TWICK_SESSION_TOKEN", std::string(token));
  return out;
}

EnvList inherited_env() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // "=" are skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

namespace {

// The child after the fork: async-signal-safe calls only. Reports the failing step's errno on
// `report` (close-on-exec, so a successful exec closes it without a word).
[[noreturn]] void child(int slave, int report, const char* home, char* const* argv, char* const* envp) {
  // The first failing stage leaves its errno here and the later stages are skipped, so the parent
  // learns the cause and the child ends without running the shell.
  int err = 0;
  // `setsid` has to come first: only a session leader can take a controlling terminal. It also
  // makes the child's pid the id of its process group, which the registry relies on when it
  // signals the group.
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) err = errno;
  if (!err)
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(slave, fd) < 0) err = errno;
  if (!err) {
    // Ignored signals stay ignored across exec. A SIGHUP ignored by the application would
    // otherwise make the session deaf to the registry's hang-up.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    // SIGKILL and SIGSTOP cannot be changed, and the C library refuses the few real-time signals
    // it reserves, hence the ignored result.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Everything above 2 goes, except the report pipe, which exec closes.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
    ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
    // The home passed `stat` in the parent but may still refuse entry, for example for lack of
    // search permission; that errno then becomes the detail of the open error.
    if (::chdir(home) < 0) err = errno;
  }
  if (!err) {
    ::execve(argv[0], argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<SessionMeta> open_session(Terminals& terminals, const OpenRequest& req) {
  // 1. Profile.
  const agent_profiles::AgentProfile* agent = nullptr;
  // `agent` stays null for a plain shell, and that null later selects the command line, the kind
  // and the full name.
  if (req.profile != "shell") {
    agent = agent_profiles::lookup(req.profile);
    if (!agent) return CmdError("UNKNOWN_PROFILE").with("profile", req.profile);
  }
  // 2. Home: an existing folder, links followed, named by an absolute path.
  struct stat st {};
  // A relative path is refused because its meaning would depend on the application's working
  // folder.
  if (req.home.empty() || req.home[0] != '/' || ::stat(req.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return CmdError("TERMINAL_HOME_MISSING").with("path", req.home);
  // 3. Token.
  std::string why;
  auto token = session_token(&why);
  if (!token) return open_failed(why);
  // 4-7. Folder, shell, command line, environment: all made before the fork.
  const std::string folder = bundled_dir();
  const std::string shell = login_shell();
  const auto argv = launch_argv(shell, agent, req.resume, req.setup, folder);
  const auto env = session_env(inherited_env(), *token, folder);
  // These pointers refer into the strings of `argv`, which must stay unchanged until the fork.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> cenv;
  // Pointers are taken only after `entries` is complete, since a growing vector would move its
  // strings.
  for (auto& e : entries) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // 8. The pseudo-terminal.
  winsize ws{};
  // The requested size counts only as a pair: 120 columns without rows still gives 80 by 24.
  ws.ws_row = req.cols && req.rows ? *req.rows : 24;
  ws.ws_col = req.cols && req.rows ? *req.cols : 80;
  // O_NOCTTY keeps the terminal from becoming the application's own controlling terminal.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.fd < 0) return open_failed(std::strerror(errno));
  char slave_name[128];
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0 ||
      ::ptsname_r(master.fd, slave_name, sizeof slave_name) != 0)
    return open_failed(std::strerror(errno));
  // Set before the child exists, so its first program already sees the right size.
  if (::ioctl(master.fd, TIOCSWINSZ, &ws) != 0) return open_failed(std::strerror(errno));
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd < 0) return open_failed(std::strerror(errno));
  // The controlling side never blocks: the pump waits for output and the writer for room by poll.
  int fl = ::fcntl(master.fd, F_GETFL);
  if (fl < 0 || ::fcntl(master.fd, F_SETFL, fl | O_NONBLOCK) < 0) return open_failed(std::strerror(errno));

  // 9. The process.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return open_failed(std::strerror(errno));
  Fd report_r(report[0]), report_w(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return open_failed(std::strerror(errno));
  if (pid == 0) child(slave.fd, report_w.fd, req.home.c_str(), cargv.data(), cenv.data());
  ::close(slave.release());
  ::close(report_w.release());
  // The parent's copies of the slave and of the pipe's write end are closed by now. Otherwise the
  // read below would not see end of file after a successful exec, and the pump would not see the
  // terminal end.
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report_r.fd, &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  // Bytes mean that setup or exec failed and carry the errno; the child is leaving, so it is
  // reaped here. End of file without bytes means exec succeeded.
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return open_failed(std::strerror(child_err));
  }
  auto proc = std::make_shared<Proc>();
  proc->pid = pid;
  // For failures between the spawn and the registration: no exit waiter exists yet, so the child
  // is killed and reaped here.
  auto fail_after_spawn = [&](int err) -> Result<SessionMeta> {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return open_failed(std::strerror(err));
  };
  // The pump and the writer each get a descriptor of their own, so closing one cannot pull it away
  // from another user.
  int reader = ::fcntl(master.fd, F_DUPFD_CLOEXEC, 3);
  if (reader < 0) return fail_after_spawn(errno);
  int writer_fd = ::fcntl(master.fd, F_DUPFD_CLOEXEC, 3);
  if (writer_fd < 0) {
    // Saved first, because `close` may overwrite errno.
    int e = errno;
    ::close(reader);
    return fail_after_spawn(e);
  }
  auto writer = InputWriter::start(writer_fd);
  if (!writer) {
    ::close(reader);
    return fail_after_spawn(EAGAIN);
  }

  // 10-11. Registration.
  auto output = std::make_shared<Output>();
  Session s;
  s.home = req.home;
  s.profile = req.profile;
  s.token = *token;
  s.kind = agent ? Kind::Agent : Kind::Shell;
  s.output = output;
  s.proc = proc;
  // From here the registry's `Master` closes this descriptor, no longer the local `Fd`.
  s.master = std::make_shared<Master>(master.release());
  s.writer = writer;
  SessionMeta meta =
      terminals.start(std::move(s), req.name, agent ? agent->display_name : std::string_view(), shell);

  // 12. The pump and the exit waiter. Without a thread the session is ended at once and shown as
  // such, so nothing runs unseen.
  try {
    std::thread([reader, output] {
      name_this_thread("term-pump");
      pump(reader, output);
    }).detach();
  } catch (...) {
    ::close(reader);
  }
  try {
    // Started after registration, so even a child that has already ended finds its session in the
    // map. Until then it waits as a zombie and its status is not lost.
    terminals.watch_exit(meta.id, proc);
  } catch (...) {
    (void)terminals.end_session(meta.id, Reason::UserClose);
    (void)proc->signal_group(nullptr, SIGKILL);
  }
  return meta;
}

}  // namespace tarnwick::terminal
