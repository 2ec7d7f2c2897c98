#pragma once
// Single instance per user: the running instance holds an exclusive flock on
// <support folder>/instance.lock and listens on <support folder>/instance.sock. A later launch that
// finds the lock taken sends its working folder and arguments there (NUL-separated, so any bytes of
// a path survive), waits for the acknowledgement and ends with status 0.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick::platform {

using HandOver = std::function<void(std::vector<std::string> args, std::string cwd)>;

enum class InstanceRole { Primary, HandedOver };

struct InstanceOptions {
  std::filesystem::path dir;  // the support folder
  // Wait (up to `wait_ms`) for the running instance to end instead of handing over: a restart.
  bool wait_for_lock = false;
  int wait_ms = 20000;
  int connect_retry_ms = 5000;
};

// Becomes the running instance (the listener calls `on_second_launch` on its own thread for every
// later launch) or hands `args` and `cwd` to the running one. When the running instance cannot be
// reached, this process carries on as a normal start.
InstanceRole claim_instance(const InstanceOptions& options, const std::vector<std::string>& args,
                            const std::string& cwd, HandOver on_second_launch);

// The encoded hand-over and its reading (exposed for tests).
std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd);
bool decode_hand_over(const std::string& data, std::vector<std::string>& args, std::string& cwd);

// claim_instance in the support folder; TW_RELAUNCH_WAIT=1 (set by a restart) waits for the lock.
bool single_instance(const std::vector<std::string>& args, const std::string& cwd, HandOver on_second_launch);

}  // namespace tarnwick::platform
