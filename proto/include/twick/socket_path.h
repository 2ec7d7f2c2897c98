#pragma once
// Where the application keeps its support folder (settings, the socket) and its logs. One
// function decides it for the application, its settings and twick alike:
//
//   support folder: ${XDG_CONFIG_HOME:-$HOME/.config}/com.fenwold.tarnwick
//   socket:         <support folder>/twick.sock
//   logs:           ${XDG_STATE_HOME:-$HOME/.local/state}/com.fenwold.tarnwick
//
// Per the XDG rules a relative XDG_CONFIG_HOME / XDG_STATE_HOME (or an empty one) is ignored. A
// HOME that is unset or empty is treated the same: NO_HOME "HOME is not set" (an empty HOME would
// otherwise put everything relative to the working folder). A path holding a NUL byte is refused
// (INVALID_PATH), and so is a socket path that does not fit a Unix socket address (PATH_TOO_LONG);
// nothing is ever truncated. Only make_private_dir touches the disk; the rest is pure text.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "twick/fallible.h"

namespace twick {

inline constexpr std::string_view kSupportFolderName = "com.fenwold.tarnwick";
inline constexpr std::string_view kSocketFileName = "twick.sock";
// Longest socket path in bytes (sun_path holds it plus its terminating NUL).
inline constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

// The environment values the folders are derived from. `current()` reads the process environment;
// tests build their own.
struct PathEnv {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_state_home;
  static PathEnv current();
};

// Joins two path pieces with exactly one "/" between them (an empty `a` gives `b`).
std::string join_path(std::string_view a, std::string_view b);

// <folder>/<folder_name>/twick.sock, joined with single "/". Pure text.
std::string socket_path_under(std::string_view folder, std::string_view folder_name);

// ${XDG_CONFIG_HOME:-$HOME/.config}/com.fenwold.tarnwick. Fails: NO_HOME, INVALID_PATH.
Fallible<std::filesystem::path> support_dir(const PathEnv& env);
Fallible<std::filesystem::path> support_dir();
// ${XDG_STATE_HOME:-$HOME/.local/state}/com.fenwold.tarnwick. Fails: NO_HOME, INVALID_PATH.
Fallible<std::filesystem::path> log_dir(const PathEnv& env);
Fallible<std::filesystem::path> log_dir();

// Makes `dir` a folder only this user can enter: creates it and any missing parents with mode
// 0700, and sets an existing `dir` that this user owns to exactly 0700 (a folder left 0755 by an
// earlier version would otherwise leave the settings, the logs and the sockets readable by others).
// Existing parents are left as they are. Fails: MKDIR_FAILED (with the system's reason),
// NOT_A_FOLDER, NOT_OURS (the folder belongs to another user: it is left untouched), CHMOD_FAILED.
Fallible<std::filesystem::path> make_private_dir(const std::filesystem::path& dir);

// The socket path: twick.sock in support_dir. Fails: NO_HOME, INVALID_PATH, PATH_TOO_LONG.
Fallible<std::string> socket_path(const PathEnv& env);
Fallible<std::string> socket_path();
// The socket path for a given home folder (XDG_CONFIG_HOME still taken from the environment when
// it is set and absolute). An empty home fails with NO_HOME.
Fallible<std::string> socket_path(std::string_view home);

// A Unix socket address for `path`, refusing a NUL byte (INVALID_PATH) or a path too long for
// sun_path (PATH_TOO_LONG) instead of truncating it. `len` is the length to pass to bind/connect.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};
Fallible<SocketAddress> socket_address(std::string_view path);

}  // namespace twick
