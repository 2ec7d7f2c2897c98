#pragma once
// Binds the agent setup commands (the profile list, the agents' editor setting, the VISUAL block,
// the twick link and the default Markdown application) to their names.

namespace tarnwick {
class App;
class Dispatcher;
}  // namespace tarnwick

namespace tarnwick::agents {
void register_commands(Dispatcher& d, App& app);
}  // namespace tarnwick::agents
