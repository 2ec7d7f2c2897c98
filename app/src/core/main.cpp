/*
 * Fills in the GTK and Linux parts of `Platform` and hands them to `run`, whose result becomes the
 * exit code. The hooks are only stored here, so whatever they open waits until `run` calls them. A
 * version request is answered before that and needs neither a display nor the log.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/app.h"
#include "core/build_config.h"
#include "bridge/client_stream.h"
#include "core/lib.h"
#include "platform/default_handler.h"
#include "documents/external_open.h"
#include "documents/fs_commands.h"
#include "platform/logging.h"
#include "platform/opener.h"
#include "platform/spell_checker.h"
#include "platform/trash.h"
#include "platform/updater.h"
#include "platform/single_instance.h"
#include "shell/gtk/gtk_shell.h"
#include "twick/version.h"

int main(int argc, char** argv) {
  // Looked for in the first argument only: `tarnwick --automation -V` starts the application.
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tarnwick %s\n", std::string(tarnwick::build_config::version()).c_str());
    return 0;
  }
  tarnwick::Platform platform;
  platform.init_logging = [] { tarnwick::platform::init_logging(tarnwick::state_dir()); };
  bool automation = false;
  // Unlike the version flags, this one counts at any position. It is read now because `make_shell`
  // captures the result, not `argv`.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  platform.make_shell = [automation] { return tarnwick::shell::make_gtk_shell(automation); };
  platform.register_states = [](tarnwick::App& app) {
    // The explicit type arguments file each service under its interface, so that it can be looked
    // up without naming the Gio class.
    app.states().manage<tarnwick::fs_commands::Trash>(std::make_shared<tarnwick::platform::GioTrash>());
    app.states().manage<tarnwick::external_open::Opener>(std::make_shared<tarnwick::platform::GioOpener>());
    app.states().manage<tarnwick::default_app::Handlers>(std::make_shared<tarnwick::platform::GioHandlers>());
    tarnwick::platform::manage_updater(app);
    app.states().manage(std::make_shared<tarnwick::spell::DictionarySource>(
        tarnwick::spell::DictionarySource{&tarnwick::platform::make_spell_dictionaries}));
  };
  platform.single_instance = [](const std::vector<std::string>& args, const std::string& cwd,
                                tarnwick::Platform::SecondLaunch on_second) {
    return tarnwick::platform::single_instance(args, cwd, std::move(on_second));
  };
  // Every connection, watch and terminal takes descriptors: use all the system allows.
  tarnwick::sock::raise_descriptor_limit();
  int code = tarnwick::run(argc, argv, platform);
  spdlog::shutdown();
  // Worker threads (disk lane, task pool, listeners) may still hold the application; end here
  // without running destructors under them.
  std::fflush(stdout);
  // _Exit does not flush stdio buffers, hence the fflush just before it.
  std::_Exit(code);
}
