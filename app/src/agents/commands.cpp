#include "agents/commands.h"

#include "agents/profile_list.h"
#include "core/dispatcher.h"

namespace tarnwick::agents {

void register_commands(Dispatcher& d, App&) {
  d.bind("agent_profiles", [](App&, const shell::Invocation&) {
    return shell::Answer::of_value(agent_profiles::agent_profiles());
  });
}

}  // namespace tarnwick::agents
