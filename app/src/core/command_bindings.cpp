// Binds the bodies of the documents-and-workspace commands (file and folder commands, notes,
// attachments, images, watching, home folders, links) to their names, handing each what it needs
// from the application: the own-write record (WatchState), the asset grants, the Trash and the
// opener (managed states registered by the platform), the settings and the language.
#include "core/command_bindings.h"

#include <glib.h>

#include "core/dispatcher.h"
#include "documents/external_open.h"
#include "documents/fs_commands.h"
#include "workspace/home_model.h"
#include "core/settings.h"
#include "workspace/watch.h"

namespace tarnwick {

namespace {

using shell::Answer;
using shell::Invocation;

// Collects what the note and attachment functions need into one value, built afresh for a call so
// that it carries the current settings. With with_expected false, env.expected stays null and the
// callee gets no own-write record to update. The pointers in env own nothing: the shared_ptr from
// try_get is gone at the end of its line, so the WatchState must be kept alive by another owner,
// and grants points into the App itself. Use env only within the call it was built for.
fs_commands::NotesEnv notes_env(App& app, bool with_expected) {
  fs_commands::NotesEnv env;
  // Uses try_get rather than state(), so without registered settings scratch_dir keeps its default
  // instead of aborting the process. The lambda returns by value, so env holds its own copy and
  // not a reference into the settings.
  if (auto st = app.states().try_get<SettingsState>())
    env.scratch_dir = st->read([](const Settings& s) { return s.scratch_dir; });
  env.user_home = fs_commands::platform_home();
  env.expected = with_expected ? app.states().try_get<WatchState>().get() : nullptr;
  env.grants = &app.assets();
  env.earlier_welcome_digests = fs_commands::shipped_earlier_welcome_digests();
  return env;
}

// Success converter passed by name to answer() by the commands that give back one file.
shell::Json file_json(const fs_commands::FileContent& f) { return f.to_json(); }

}  // namespace

void register_document_commands(Dispatcher& d, App&) {
  d.bind("read_file", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::read_file(path, &app.assets()), file_json);
  });
  d.bind("write_file", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto watch = a.state<WatchState>(app, "watch");
    auto path = a.text("path");
    auto content = a.text("content");
    // Optional: replace the file only while it holds the version the page last read or wrote.
    auto guard = a.opt_json("guard");
    if (!a.ok()) return a.rejection();
    // Only a JSON true turns the guard on. A missing or null guard, and also a value of another
    // type such as 1 or "true", gives a plain unguarded write and not a rejection.
    const bool guarded = guard && guard->is_boolean() && guard->get<bool>();
    return answer(fs_commands::write_file(path, content, watch.get(), guarded));
  });
  d.bind("write_attachment", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto watch = a.state<WatchState>(app, "watch");
    auto doc = a.text("docPath");
    // A single element outside 0 to 255 rejects the whole call here, before write_attachment is
    // reached.
    auto bytes = a.byte_list("bytes");
    auto hint = a.opt_text("hint");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::write_attachment(doc, bytes, hint, notes_env(app, true)),
                  [](const std::string& s) { return shell::Json(s); });
  });
  d.bind("create_note", [](App&, const Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::create_note(path));
  });
  d.bind("create_folder", [](App&, const Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::create_folder(path));
  });
  d.bind("trash_path", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto trash = a.state<fs_commands::Trash>(app, "trash");
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    // The Trash is an interface fetched from the managed states, so the body works with whichever
    // one was registered. It is dereferenced here only because a.ok() has been tested.
    return answer(fs_commands::trash_path(path, *trash));
  });
  d.bind("rename_path", [](App&, const Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    auto name = a.text("newName");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::rename_path(path, name), [](const std::string& s) { return shell::Json(s); });
  });
  d.bind("default_home_dir", [](App& app, const Invocation& inv) {
    Args a(inv);
    // The returned pointer is dropped because notes_env looks the settings up again by itself. On
    // its own, notes_env would go on silently with a default scratch_dir.
    a.state<SettingsState>(app, "settings");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::default_home_dir(notes_env(app, false)), [](const std::string& s) { return shell::Json(s); });
  });
  d.bind("git_root_of", [](App&, const Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return Answer::of_value(fs_commands::git_root_of(path));
  });
  d.bind("paths_exist", [](App&, const Invocation& inv) {
    Args a(inv);
    auto paths = a.texts("paths");
    if (!a.ok()) return a.rejection();
    // Started as an explicit array because a default-constructed JSON value is null: an empty
    // paths list must answer [] and not null. The booleans are appended in the order in which
    // paths_exist returns them.
    shell::Json out = shell::Json::array();
    for (bool b : fs_commands::paths_exist(paths)) out.push_back(b);
    return Answer::of_value(std::move(out));
  });
  d.bind("is_dir", [](App&, const Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return Answer::of_value(fs_commands::is_dir(path));
  });
  d.bind("user_home_folder", [](App&, const Invocation&) {
    // The user's home folder, for "~" in typed paths; "" when it cannot be told.
    const char* home = g_get_home_dir();
    // Only an absolute path counts as known; a null or relative value is replaced by "". The loop
    // below then turns "/home/u//" into "/home/u", and its length test keeps a lone "/" from being
    // trimmed away.
    std::string h = home && home[0] == '/' ? home : "";
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return Answer::of_value(shell::Json(h));
  });
  d.bind("open_scratch_note", [](App& app, const Invocation& inv) {
    Args a(inv);
    a.state<SettingsState>(app, "settings");
    a.state<WatchState>(app, "watch");
    if (!a.ok()) return a.rejection();
    // Passing true puts the WatchState into env.expected, the same record that write_file is
    // given, so this command reads the "watch" state above although it does not use the pointer
    // itself.
    return answer(fs_commands::open_scratch_note(notes_env(app, true)), file_json);
  });
  d.bind("open_welcome_note", [](App& app, const Invocation& inv) {
    Args a(inv);
    a.state<SettingsState>(app, "settings");
    a.state<WatchState>(app, "watch");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::open_welcome_note(notes_env(app, true)), file_json);
  });
  d.bind("welcome_startup", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto st = a.state<SettingsState>(app, "settings");
    a.state<WatchState>(app, "watch");
    if (!a.ok()) return a.rejection();
    // The revision is read here and scratch_dir separately in notes_env. Both this command and
    // patch_settings are lane commands, so while the lane runs, a patch from the page cannot land
    // between the two reads.
    auto rev = st->read([](const Settings& s) { return s.welcome_seed_rev; });
    // A success without a file is sent as JSON null, which the page can tell from an error reply.
    return answer(fs_commands::welcome_startup(rev, notes_env(app, true)),
                  [](const std::optional<fs_commands::FileContent>& f) { return f ? f->to_json() : shell::Json(nullptr); });
  });
  d.bind("mark_welcome_seeded", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto st = a.state<SettingsState>(app, "settings");
    if (!a.ok()) return a.rejection();
    // mark_welcome_seeded decides what to patch, and this callback does the storing through
    // settings::apply_patch, which keeps the documents layer free of the settings code. The
    // callback captures app and st by reference, so it may be called only before this body
    // returns.
    return answer(fs_commands::mark_welcome_seeded([&](const nlohmann::json& patch) -> Status {
      // The patch goes through text to become a shell::Json. Only success or failure is passed
      // back; the value that apply_patch returns on success is dropped.
      auto r = settings::apply_patch(app, *st, shell::Json::parse(patch.dump()));
      if (!r.ok()) return r.error();
      return ok_status();
    }));
  });
  d.bind("open_image", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return answer(fs_commands::open_image(path, &app.assets()), [](const nlohmann::ordered_json& j) { return j; });
  });
  d.bind("watch_file", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto watch = a.state<WatchState>(app, "watch");
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return answer(watch_file(*watch, path));
  });
  d.bind("unwatch_file", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto watch = a.state<WatchState>(app, "watch");
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    unwatch_file(*watch, path);
    // unwatch_file reports nothing back, so the page gets null whether or not the path was being
    // watched.
    return Answer::of_value(nullptr);
  });
  d.bind("home_files", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto homes = a.state<HomeModels>(app, "homes");
    auto root = a.text("root");
    if (!a.ok()) return a.rejection();
    // home_files has no error result here: its return value is sent as a success as it stands,
    // unlike home_list_dir and home_refresh, which can answer with an error.
    return Answer::of_value(home_files(*homes, root).to_json());
  });
  d.bind("home_list_dir", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto homes = a.state<HomeModels>(app, "homes");
    auto root = a.text("root");
    auto dir = a.text("dir");
    if (!a.ok()) return a.rejection();
    return answer(home_list_dir(*homes, root, dir), [](const std::vector<DirEntry>& list) {
      shell::Json out = shell::Json::array();
      for (const auto& e : list) out.push_back(e.to_json());
      return out;
    });
  });
  d.bind("home_refresh", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto homes = a.state<HomeModels>(app, "homes");
    auto root = a.text("root");
    auto dir = a.opt_text("dir");
    if (!a.ok()) return a.rejection();
    // A missing or null dir becomes nullopt, which is distinct from an empty string. The view
    // points into the local dir, so it is valid only until this body returns.
    return answer(home_refresh(*homes, root, dir ? std::optional<std::string_view>(*dir) : std::nullopt));
  });
  d.bind("open_external", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto opener = a.state<external_open::Opener>(app, "opener");
    auto lang = a.state<LangState>(app, "lang");
    auto url = a.text("url");
    if (!a.ok()) return a.rejection();
    // Joins the shell and the registered opener into the one effects object that open_external
    // works through. It lives on this stack frame, so open_external must be done with it when it
    // returns.
    external_open::ShellEffects effects(app.shell(), *opener);
    return answer(external_open::open_external(url, lang->code, effects),
                  [](const external_open::Outcome& o) { return o.to_json(); });
  });
  // Listed as Main in the command table, so this body runs on the delivering thread, while
  // open_external runs on the task pool.
  d.bind("reveal_in_file_manager", [](App& app, const Invocation& inv) {
    Args a(inv);
    auto opener = a.state<external_open::Opener>(app, "opener");
    auto path = a.text("path");
    if (!a.ok()) return a.rejection();
    return answer(external_open::reveal_in_file_manager(path, *opener));
  });
}

}  // namespace tarnwick
