/*
 * Creates, reports and removes the symbolic links that lead to the twick binary beside the running
 * executable. The _with functions take the executable, home folder and login PATH as arguments,
 * while cli_status, install_cli and uninstall_cli fill them in from the running process. A link is
 * judged by its stored target text through link_is_ours, and install, status and uninstall all
 * rely on that one test. install_with and first_target encode the same order of places and have to
 * change together.
 */
#include "agents/cli_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "agents/files.h"
#include "agents/profile_list.h"

namespace tarnwick::cli_install {

namespace {

namespace fs = std::filesystem;

std::string os_text(int e) { return render(OsError::from_errno(e)); }
std::string text(const fs::path& p) { return lossy_utf8(p.native()); }

std::optional<fs::path> read_link(const fs::path& p) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  // readlink cuts a long target short without an error, so a completely filled buffer is treated
  // as a failure. A path that is not a link fails too and gives nullopt.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return fs::path(buf);
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing.
bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether `prefix` is `p` or a folder above it, component by component.
bool starts_with(const fs::path& p, const fs::path& prefix) {
  // Comparing components rather than characters keeps "/a/bc" from counting as inside "/a/b".
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// Works on the text alone and does not resolve links: "/home/u/.local/bin/" and
// "/home/u/./.local/bin" both become "/home/u/.local/bin". The root keeps its slash.
std::string normal_text(const fs::path& p) {
  auto s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether `folder` is one of the PATH's absolute entries.
bool folder_on_path(const fs::path& folder, const std::string& path) {
  const auto want = normal_text(folder);
  std::size_t pos = 0;
  // The <= lets an empty entry after a final colon be visited; it is not absolute and so does not
  // match, and neither does a relative entry.
  while (pos <= path.size()) {
    auto colon = path.find(':', pos);
    fs::path entry(path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
    if (entry.is_absolute() && normal_text(entry) == want) return true;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json CliStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["installed"] = installed;
  j["paths"] = paths;
  if (target) j["target"] = *target;
  return j;
}
nlohmann::ordered_json CliInstallResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = path;
  j["needs_path_hint"] = needs_path_hint;
  return j;
}
nlohmann::ordered_json CliUninstallResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["removed"] = removed;
  j["skipped"] = skipped;
  return j;
}

std::optional<fs::path> current_exe(std::string* error) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    if (error) *error = os_text(ec.value());
    return std::nullopt;
  }
  return p;
}

// Each failure carries a "detail" parameter, which install_with dereferences unchecked; a new
// failure here needs one too.
Result<fs::path> cli_binary_of(const fs::path& exe) {
  auto dir = exe.parent_path();
  if (dir.empty()) return CmdError("CLI_BINARY").with("detail", "app binary has no parent dir");
  auto twick = dir / "twick";
  struct stat st {};
  if (::stat(twick.c_str(), &st) != 0)
    return CmdError("CLI_BINARY").with("detail", "CLI binary not found at " + text(twick));
  return twick;
}

Result<fs::path> cli_binary() {
  std::string err;
  auto exe = current_exe(&err);
  if (!exe) return CmdError("CLI_BINARY").with("detail", err);
  return cli_binary_of(*exe);
}

// A relative target is refused at once, as it can't be compared with absolute paths. Next comes an
// exact match with the sibling twick, and then the walk up from exe, where the nearest folder
// ending in ".app" decides. The walk ends at the root, which is its own parent, or at an empty
// path.
bool link_is_ours(const fs::path& exe, const fs::path& stored) {
  if (!stored.is_absolute()) return false;
  if (stored == exe.parent_path() / "twick") return true;
  for (fs::path p = exe;; p = p.parent_path()) {
    if (p.extension() == ".app") return starts_with(stored, p);
    if (p == p.parent_path() || p.empty()) return false;
  }
}

fs::path system_bin() {
  const char* root = ::getenv("TW_INSTALL_ROOT");
  if (root && *root) return fs::path(root) / "usr/local/bin";
  return "/usr/local/bin";
}

std::vector<fs::path> install_candidates(const std::optional<fs::path>& home) {
  std::vector<fs::path> out{system_bin() / "twick"};
  if (home) out.push_back(*home / ".local/bin/twick");
  return out;
}

std::optional<std::string> install_to(const fs::path& exe, const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (link.has_parent_path()) {
    fs::create_directories(link.parent_path(), ec);
    if (ec) return os_text(ec.value());
  }
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    // Only a name that does not exist counts as an empty place; any other lstat error, such as a
    // denied folder, is reported.
    if (errno != ENOENT) return os_text(errno);
    // An empty place: symlink() never replaces what may have appeared meanwhile.
    if (::symlink(target.c_str(), link.c_str()) != 0) return os_text(errno);
    return std::nullopt;
  }
  if (!S_ISLNK(st.st_mode)) return std::string(S_ISDIR(st.st_mode) ? "a folder" : "a file") + " of another program stands there";
  auto stored = read_link(link);
  if (!stored || !link_is_ours(exe, *stored)) return "a link of another program stands there";
  // Our link: a new link renamed over it, so the name never stops resolving.
  static std::atomic<unsigned> counter{0};
  // The process id and the counter make the temporary name unique among running processes, so an
  // existing one is probably a leftover, and the next number is tried, up to 16 times. The name
  // lies in the link's own folder because rename can't cross file systems.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = link.parent_path() /
                   (".twick." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return os_text(errno);
    }
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
      // errno is saved first, because the unlink that follows may overwrite it.
      int e = errno;
      ::unlink(tmp.c_str());
      return os_text(e);
    }
    return std::nullopt;
  }
  return os_text(EEXIST);
}

Env current_env() {
  Env env;
  // If the executable can't be found, exe stays empty and cli_binary_of later fails with "app
  // binary has no parent dir".
  if (auto exe = current_exe()) env.exe = *exe;
  env.home = agents::home_dir();
  env.login_path = agent_profiles::login_shell_path();
  // access also fails when the folder does not exist, so only root gets to the step in install_to
  // that would create it.
  env.may_write_system = ::geteuid() == 0 || ::access(system_bin().c_str(), W_OK) == 0;
  return env;
}

Result<CliInstallResult> install_with(const Env& env) {
  auto twick = cli_binary_of(env.exe);
  if (!twick.ok()) {
    return CmdError("CLI_INSTALL_FAILED")
        .with("detail", *twick.error().param("detail"))
        .with("source", text(env.exe.parent_path() / "twick"));
  }
  struct Attempt {
    fs::path link;
    bool hint;
  };
  std::vector<Attempt> attempts;
  std::optional<fs::path> local;
  bool local_on_path = false;
  if (env.home) {
    local = *env.home / ".local/bin/twick";
    local_on_path = env.login_path && folder_on_path(*env.home / ".local/bin", *env.login_path);
  }
  // The conditions on local exclude each other, so ~/.local/bin is tried at most once: first
  // without a hint when it is on the PATH, or last with one. With no home folder and no right to
  // write the system folder the list stays empty.
  if (local && local_on_path) attempts.push_back({*local, false});
  if (env.may_write_system) attempts.push_back({system_bin() / "twick", false});
  if (local && !local_on_path) attempts.push_back({*local, true});
  std::string detail;
  // The first success ends the search. Failures are gathered as "link: reason" joined by "; ", so
  // the final error explains every place tried.
  for (const auto& a : attempts) {
    auto err = install_to(env.exe, a.link, *twick);
    if (!err) return CliInstallResult{text(a.link), a.hint};
    if (!detail.empty()) detail += "; ";
    detail += text(a.link) + ": " + *err;
  }
  if (!env.home) detail += detail.empty() ? "unknown path" : "; unknown path";
  if (detail.empty()) detail = "no place to link twick";
  // The manual instruction links the app's own copy.
  return CmdError("CLI_INSTALL_FAILED").with("detail", detail).with("source", text(*twick));
}

CliStatus status_with(const fs::path& exe, const std::optional<fs::path>& home) {
  CliStatus s;
  for (const auto& c : install_candidates(home)) {
    auto stored = read_link(c);
    if (stored && link_is_ours(exe, *stored)) s.paths.push_back(text(c));
  }
  s.installed = !s.paths.empty();
  return s;
}

// Both places are visited, so links made under different conditions are all removed. A foreign
// link, file or folder is listed as skipped, and an empty place is not mentioned.
Result<CliUninstallResult> uninstall_with(const fs::path& exe, const std::optional<fs::path>& home) {
  CliUninstallResult r;
  for (const auto& c : install_candidates(home)) {
    auto stored = read_link(c);
    if (!stored) {
      if (lexists(c)) r.skipped.push_back(text(c));
      continue;
    }
    if (!link_is_ours(exe, *stored)) {
      r.skipped.push_back(text(c));
      continue;
    }
    // An error returns at once without the lists; a link removed earlier in the loop stays
    // removed.
    if (::unlink(c.c_str()) != 0)
      return CmdError("CLI_UNINSTALL_FAILED").with("detail", text(c) + ": " + os_text(errno));
    r.removed.push_back(text(c));
  }
  return r;
}

std::optional<fs::path> first_target(const Env& env) {
  if (env.home) {
    bool on_path = env.login_path && folder_on_path(*env.home / ".local/bin", *env.login_path);
    // The home link comes first when its folder is on the PATH, and is also the fallback when the
    // system folder can't be written. Nothing is returned when there is neither a home folder nor
    // that right.
    if (on_path || !env.may_write_system) return *env.home / ".local/bin/twick";
  }
  if (env.may_write_system) return system_bin() / "twick";
  return std::nullopt;
}

CliStatus cli_status() {
  auto exe = current_exe();
  if (!exe) return {};
  auto s = status_with(*exe, agents::home_dir());
  if (auto t = first_target(current_env())) s.target = text(*t);
  return s;
}

Result<CliInstallResult> install_cli() { return install_with(current_env()); }

Result<CliUninstallResult> uninstall_cli() {
  std::string err;
  auto exe = current_exe(&err);
  if (!exe) return CmdError("CLI_UNINSTALL_FAILED").with("detail", err);
  return uninstall_with(*exe, agents::home_dir());
}

}  // namespace tarnwick::cli_install
