#pragma once
// Small reports: the capability record, the application's identity, the feedback context and the
// page's timing lines. (`startup_kind` and `startup_elapsed_ms` live with the dispatcher.)

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"

namespace tarnwick {

class Dispatcher;

namespace feedback {

shell::Json capabilities();   // {"agentBridge": true}
// {"channel": "release", "productName": "Tarnwick", "updates": updates}
shell::Json app_identity(bool updates);

// The operating-system text from an os-release file's content: NAME (default "Linux"), then a
// blank and VERSION_ID when present.
std::string os_text_from_release(std::optional<std::string_view> os_release);
// From /etc/os-release, else /usr/lib/os-release.
std::string os_text();
// {"version", "os", "channel": "release", "language"}
shell::Json feedback_context(App& app);

// Writes `line` at Info under the target "perf".
void perf_log(std::string_view line);

void register_commands(Dispatcher& d, App& app);

}  // namespace feedback
}  // namespace tarnwick
