// The support folder, the log folder and the socket path, all derived from HOME and the XDG
// base-directory variables by one rule.

#include "twick/socket_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace twick {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Failure no_home() { return Failure{"NO_HOME", "HOME is not set"}; }

Failure nul_in(std::string_view what) {
  return Failure{"INVALID_PATH", std::string(what) + " contains a NUL byte"};
}

// The XDG rule: a variable that is set to an absolute path wins; otherwise HOME/<fallback>.
Fallible<std::string> base_dir(const std::optional<std::string>& xdg, std::string_view xdg_name,
                               const std::optional<std::string>& home,
                               std::string_view fallback) {
  if (xdg && !xdg->empty() && xdg->front() == '/') {
    if (xdg->find('\0') != std::string::npos) return nul_in(xdg_name);
    return *xdg;
  }
  if (!home || home->empty()) return no_home();
  if (home->find('\0') != std::string::npos) return nul_in("HOME");
  return join_path(*home, fallback);
}

Fallible<std::string> checked_socket_path(std::string path) {
  auto addr = socket_address(path);
  if (!addr) return addr.failure();
  return path;
}

}  // namespace

PathEnv PathEnv::current() {
  return PathEnv{env_value("HOME"), env_value("XDG_CONFIG_HOME"), env_value("XDG_STATE_HOME")};
}

std::string join_path(std::string_view a, std::string_view b) {
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  if (out.empty()) return std::string(b);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string socket_path_under(std::string_view folder, std::string_view folder_name) {
  return join_path(join_path(folder, folder_name), kSocketFileName);
}

Fallible<std::filesystem::path> support_dir(const PathEnv& env) {
  auto base = base_dir(env.xdg_config_home, "XDG_CONFIG_HOME", env.home, ".config");
  if (!base) return base.failure();
  return std::filesystem::path(join_path(*base, kSupportFolderName));
}

Fallible<std::filesystem::path> support_dir() { return support_dir(PathEnv::current()); }

Fallible<std::filesystem::path> log_dir(const PathEnv& env) {
  auto base = base_dir(env.xdg_state_home, "XDG_STATE_HOME", env.home, ".local/state");
  if (!base) return base.failure();
  return std::filesystem::path(join_path(*base, kSupportFolderName));
}

Fallible<std::filesystem::path> log_dir() { return log_dir(PathEnv::current()); }

Fallible<std::filesystem::path> make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return Failure{"MKDIR_FAILED", "cannot create a folder with an empty path"};
  if (dir.native().find('\0') != std::string::npos) return nul_in("folder path");
  // Missing parents first, then the folder itself, each created 0700. A strict umask can take
  // bits away from what mkdir makes, so a folder made here is set to 0700 explicitly (else a
  // parent made 0500 would refuse the next step).
  std::filesystem::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (acc == acc.root_path()) continue;
    if (::mkdir(acc.c_str(), 0700) == 0) {
      ::chmod(acc.c_str(), 0700);
    } else if (errno != EEXIST) {
      return Failure{"MKDIR_FAILED",
                     "cannot create " + acc.native() + ": " + std::strerror(errno)};
    }
  }
  // Look at what is there now through a descriptor, so the checks and the chmod concern the same
  // folder (a symbolic link to a folder is followed, as every later use of the path does).
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOTDIR) return Failure{"NOT_A_FOLDER", dir.native() + " is not a folder"};
    return Failure{"MKDIR_FAILED", "cannot open " + dir.native() + ": " + std::strerror(e)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Failure{"MKDIR_FAILED", "cannot examine " + dir.native() + ": " + std::strerror(e)};
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Failure{"NOT_OURS", dir.native() + " belongs to another user"};
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int e = errno;
    ::close(fd);
    return Failure{"CHMOD_FAILED", "cannot make " + dir.native() + " private: " + std::strerror(e)};
  }
  ::close(fd);
  return dir;
}

Fallible<std::string> socket_path(const PathEnv& env) {
  auto base = base_dir(env.xdg_config_home, "XDG_CONFIG_HOME", env.home, ".config");
  if (!base) return base.failure();
  return checked_socket_path(socket_path_under(*base, kSupportFolderName));
}

Fallible<std::string> socket_path() { return socket_path(PathEnv::current()); }

Fallible<std::string> socket_path(std::string_view home) {
  PathEnv env = PathEnv::current();
  env.home = std::string(home);
  return socket_path(env);
}

Fallible<SocketAddress> socket_address(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nul_in("socket path");
  if (path.empty()) return Failure{"INVALID_PATH", "socket path is empty"};
  if (path.size() > kMaxSocketPathBytes) {
    return Failure{"PATH_TOO_LONG", "socket path is " + std::to_string(path.size()) +
                                        " bytes, longer than the limit of " +
                                        std::to_string(kMaxSocketPathBytes) + ": " +
                                        std::string(path)};
  }
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  out.addr.sun_path[path.size()] = '\0';
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

}  // namespace twick
