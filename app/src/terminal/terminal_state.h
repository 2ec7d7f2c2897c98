#pragma once
// TerminalState: the managed state that holds the shared terminal registry, with the two
// operations the quit protocol and the exit event need of it. The session lifecycle (starting and
// ending pseudo-terminal processes) sets `running_labels` and `end_all_for_quit`; while they are
// unset no session runs a process, so nothing is busy and there is nothing to end.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "terminal/registry.h"

namespace tarnwick {

struct TerminalState {
  std::shared_ptr<terminal::Terminals> terminals = std::make_shared<terminal::Terminals>();
  // Full names of the live sessions that still have work running, in ascending session id.
  std::function<std::vector<std::string>()> running_labels;
  // Ends every live session (hang-up, kill after 800 ms) and returns when all have ended.
  std::function<void()> end_all_for_quit;

  std::vector<std::string> busy_labels() const { return running_labels ? running_labels() : std::vector<std::string>{}; }
  void end_all() const {
    if (end_all_for_quit) end_all_for_quit();
  }
};

}  // namespace tarnwick
