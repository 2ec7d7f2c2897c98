/*
 * Binds the command names for agent profiles, editor settings, the twick link and the default
 * application to the functions that do the work. Each handler calls its function and turns the
 * result into an Answer: plain status values go through Answer::of_value, while operations that
 * can fail go through answer, most of them with one of the small converters below. The
 * default-application commands also fetch their platform service from the app's states on each
 * call.
 */
#include "agents/commands.h"

#include "agents/agent_editor.h"
#include "agents/cli_install.h"
#include "agents/default_app.h"
#include "agents/profile_list.h"
#include "agents/visual_env.h"
#include "core/dispatcher.h"

namespace tarnwick::agents {

namespace {

using shell::Answer;
using shell::Invocation;

// Gives answer a converter for any result type with a to_json member; the type is named at the
// call, as in json_of<CliInstallResult>.
template <typename T>
shell::Json json_of(const T& v) {
  return v.to_json();
}

shell::Json states_json(const std::vector<agent_editor::AgentEditorState>& s) { return agent_editor::to_json(s); }

shell::Json status_json(const default_app::DefaultAppStatus& s) { return s.to_json(); }

// The platform's default-application table; a build without one answers as if nothing were set.
class NoHandlers : public default_app::Handlers {
 public:
  std::optional<std::string> default_handler(std::string_view) override { return std::nullopt; }
  // Returns a failure text that names the type, so an attempt to set a handler is not mistaken for
  // a success.
  std::optional<std::string> set_handler(std::string_view type, std::string_view) override {
    return std::string(type) + ": no default-application service";
  }
};

std::shared_ptr<default_app::Handlers> handlers(App& app) {
  if (auto h = app.states().try_get<default_app::Handlers>()) return h;
  return std::make_shared<NoHandlers>();
}

shell::Json texts_json(const std::vector<std::string>& v) { return shell::Json(v); }

}  // namespace

void register_commands(Dispatcher& d, App&) {
  d.bind("agent_profiles", [](App&, const Invocation&) {
    return Answer::of_value(agent_profiles::agent_profiles());
  });

  d.bind("agent_editor_status", [](App&, const Invocation&) {
    return Answer::of_value(states_json(agent_editor::agent_editor_status()));
  });
  d.bind("agent_editor_enable", [](App&, const Invocation&) {
    return answer(agent_editor::agent_editor_enable(), states_json);
  });
  d.bind("agent_editor_disable", [](App&, const Invocation&) {
    return answer(agent_editor::agent_editor_disable(), states_json);
  });

  d.bind("visual_status", [](App&, const Invocation&) {
    return Answer::of_value(visual_env::visual_status().to_json());
  });
  d.bind("install_visual", [](App&, const Invocation&) { return answer(visual_env::install_visual()); });
  d.bind("uninstall_visual", [](App&, const Invocation&) {
    return answer(visual_env::uninstall_visual(), texts_json);
  });

  d.bind("cli_status", [](App&, const Invocation&) { return Answer::of_value(cli_install::cli_status().to_json()); });
  d.bind("install_cli", [](App&, const Invocation&) {
    return answer(cli_install::install_cli(), json_of<cli_install::CliInstallResult>);
  });
  d.bind("uninstall_cli", [](App&, const Invocation&) {
    return answer(cli_install::uninstall_cli(), json_of<cli_install::CliUninstallResult>);
  });

  d.bind("default_app_status", [](App& app, const Invocation&) {
    // The temporary shared_ptr lives until the end of the full expression, which keeps the service
    // alive while status_with uses the reference. A reference stored past this statement could
    // dangle.
    return Answer::of_value(default_app::status_with(*handlers(app), default_app::prev_path()).to_json());
  });
  d.bind("set_default_app", [](App& app, const Invocation&) {
    return answer(default_app::set_with(*handlers(app), default_app::prev_path()), status_json);
  });
  d.bind("revert_default_app", [](App& app, const Invocation&) {
    return answer(default_app::revert_with(*handlers(app), default_app::prev_path()), status_json);
  });
}

}  // namespace tarnwick::agents
