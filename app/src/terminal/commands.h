#pragma once
// The terminal commands of the web interface and the registry's wiring into the application:
// `init` makes the registry with its exit hook, `register_commands` binds the bodies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/app.h"
#include "shell/shell.h"
#include "terminal/launch.h"
#include "terminal/registry.h"
#include "terminal_state.h"

namespace tarnwick {
class Dispatcher;
}

namespace tarnwick::terminal {

// The registry, its exit hook ("tw:terminal-exit" {"id","code"}, the agent state derived again, a
// tray refresh) and the TerminalState that holds it.
std::shared_ptr<TerminalState> init(App& app);

// Bodies, over the registry.
Result<SessionMeta> terminal_open(App& app, Terminals& terminals, const OpenRequest& req);
// The ring's bytes; later output goes to `channel`.
Result<std::string> terminal_attach(Terminals& terminals, uint64_t id, std::shared_ptr<shell::ByteChannel> channel);
// Queues the text for the session's writer; never blocks.
Status terminal_write(Terminals& terminals, uint64_t id, std::string_view data);
void terminal_resize(Terminals& terminals, uint64_t id, uint16_t cols, uint16_t rows);
void terminal_close(App& app, Terminals& terminals, uint64_t id, Reason reason);
// {"installed": whether `twick` lies beside the executable as a regular file}.
bool bundled_cli_installed(const std::string& folder);

void register_commands(Dispatcher& d, App& app);

}  // namespace tarnwick::terminal
