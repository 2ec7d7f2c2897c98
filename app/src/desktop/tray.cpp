/*
 * Turns a snapshot of waiting sessions, homes and terminal sessions into a menu tree and gives it
 * to the shell as the tray's menu. `refresh` gathers the snapshot, has `tray_menu_spec` build the
 * tree, and changes the icon when waiting sessions appear or are gone. A picked item comes back as
 * its id: `handle_menu_event` strips the prefix the builders put on it and passes a `TrayAction`
 * to `dispatch`, which emits it or queues it. The id prefixes are therefore shared between
 * builders and handler and must change in both together. `TrayState` keeps the homes of the last
 * sync for later refreshes.
 */
#include "desktop/tray.h"

#include "base/log.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "core/launch.h"
#include "core/quit.h"
#include "core/settings.h"
#include "terminal/terminal_state.h"

namespace tarnwick::tray {

namespace {

constexpr const char* kTarget = "tarnwick_lib::tray";

// Labels are picked by position, so the four tables must keep one order. Positions 1 to 3 are the
// texts for need kinds 0 to 2, which is why the builders add one to a kind; position 3 also marks
// an exited session that has no need row.
const TrayLabels kEn{"Needs You", "Waiting for you", "Done", "Exited", "Open Tarnwick", "New Note",
                     "New Note from Clipboard", "No Recent Files", "Terminals", "No Terminals", "Running", "Homes",
                     "No Homes Yet", "Open This Home", "Settings\u2026", "Quit Tarnwick"};
const TrayLabels kZh{"需要你", "等你回话", "干完了", "已退出", "打开 Tarnwick", "新建笔记", "从剪贴板新建笔记",
                     "暂无最近文件", "终端", "没有终端", "运行中", "家", "还没有家", "打开这个家", "设置…",
                     "退出 Tarnwick"};
const TrayLabels kJa{"対応待ち", "返信待ち", "完了", "終了", "Tarnwick を開く", "新規ノート",
                     "クリップボードから新規ノート", "最近使ったファイルなし", "ターミナル", "ターミナルなし", "実行中",
                     "ホーム", "ホームはまだありません", "このホームを開く", "設定…", "Tarnwick を終了"};
const TrayLabels kKo{"확인 필요", "답장 대기", "완료", "종료됨", "Tarnwick 열기", "새 노트", "클립보드에서 새 노트",
                     "최근 파일 없음", "터미널", "터미널 없음", "실행 중", "홈", "아직 홈 없음", "이 홈 열기", "설정…",
                     "Tarnwick 종료"};

constexpr std::string_view kBullet = "\u25CF ";
constexpr std::string_view kDash = " \u2014 ";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// The last non-empty component of a folder path split at "/", the whole key when there is none.
std::string folder_name(const std::string& key) {
  // Walks the components and keeps the latest non-empty one, so a trailing slash does no harm:
  // "/srv/notes/" yields "srv", then "notes", then an empty piece that is skipped, and the answer
  // is "notes". For "/" or an empty key nothing is kept and the key itself is returned.
  std::string_view k = key;
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= k.size()) {
    auto slash = k.find('/', pos);
    if (slash == std::string_view::npos) slash = k.size();
    if (slash > pos) last = k.substr(pos, slash - pos);
    // At the last component `slash` is the size of the key, so `pos` becomes one more than the
    // size and the loop ends.
    pos = slash + 1;
  }
  return last.empty() ? key : std::string(last);
}

const char* type_name(const nlohmann::ordered_json& v) { return v.type_name(); }

}  // namespace

// The match is on the whole code: "zh-CN" equals none of the three and gets English. The returned
// reference points at a constant table, so callers may keep it.
const TrayLabels& labels_for(std::string_view code) {
  if (code == "zh") return kZh;
  if (code == "ja") return kJa;
  if (code == "ko") return kKo;
  return kEn;
}

Result<std::vector<TrayHome>> read_homes(const nlohmann::ordered_json& value) {
  // The reason travels in the "detail" parameter, where the `sync_tray_state` command looks for
  // it. A list holding the number 3, for instance, gives "invalid type: number, expected struct
  // TrayHome".
  auto fault = [](std::string text) { return CmdError("INVALID_ARGS").with("detail", std::move(text)); };
  if (!value.is_array()) return fault(std::string("invalid type: ") + type_name(value) + ", expected a sequence");
  std::vector<TrayHome> homes;
  for (const auto& h : value) {
    if (!h.is_object()) return fault(std::string("invalid type: ") + type_name(h) + ", expected struct TrayHome");
    TrayHome home;
    for (const char* key : {"root", "name"}) {
      auto it = h.find(key);
      if (it == h.end()) return fault(std::string("missing field `") + key + "`");
      if (!it->is_string()) return fault(std::string("invalid type: ") + type_name(*it) + ", expected a string");
    }
    auto files = h.find("files");
    if (files == h.end()) return fault("missing field `files`");
    if (!files->is_array()) return fault(std::string("invalid type: ") + type_name(*files) + ", expected a sequence");
    // The const `operator[]` of nlohmann::json must not be used with a missing key, so these reads
    // depend on the checks above having passed.
    home.root = h["root"].get<std::string>();
    home.name = h["name"].get<std::string>();
    for (const auto& f : *files) {
      if (!f.is_object()) return fault(std::string("invalid type: ") + type_name(f) + ", expected struct RecentEntry");
      for (const char* key : {"name", "path"}) {
        auto it = f.find(key);
        if (it == f.end()) return fault(std::string("missing field `") + key + "`");
        if (!it->is_string()) return fault(std::string("invalid type: ") + type_name(*it) + ", expected a string");
      }
      home.files.push_back(RecentEntry{f["name"].get<std::string>(), f["path"].get<std::string>()});
    }
    homes.push_back(std::move(home));
  }
  return homes;
}

std::vector<NeedRow> need_rows(const std::vector<attention::Lit>& rows) {
  std::vector<NeedRow> out;
  out.reserve(rows.size());
  // The numeric value of `need` is carried on as it is; the menu builders turn it into a label
  // position.
  for (const auto& r : rows) out.push_back(NeedRow{r.full_name, r.terminal, static_cast<std::uint8_t>(r.need)});
  return out;
}

// Paths and session names reach the menu as bytes; every shell takes ids and labels as UTF-8, so
// each ill-formed sequence becomes U+FFFD here, before any shell sees the tree.
MenuNode item(std::string_view id, std::string_view label, bool enabled) {
  return MenuNode::item(lossy_utf8(id), lossy_utf8(label), enabled);
}

namespace {

MenuNode submenu(std::string_view id, std::string_view label, std::vector<MenuNode> children) {
  return MenuNode::submenu(lossy_utf8(id), lossy_utf8(label), std::move(children), true);
}

}  // namespace

// Groups the sessions in two passes: first by the homes of the snapshot, in their order and
// leaving out homes without sessions, then the sessions of other folders, in the order in which
// each folder first turns up. Headers are added when there is more than one group.
MenuNode terminals_submenu(const TrayLabels& L, const TraySnapshot& snap) {
  struct Group {
    std::string key;
    // Pointers into the snapshot's sessions, which stay valid because the snapshot is not changed
    // while the menu is built.
    std::vector<const TraySession*> sessions;
  };
  std::vector<Group> groups;
  for (const auto& home : snap.homes) {
    Group g{home.root, {}};
    for (const auto& s : snap.sessions)
      if (s.home == home.root) g.sessions.push_back(&s);
    if (!g.sessions.empty()) groups.push_back(std::move(g));
  }
  // Groups from here on belong to folders outside the snapshot's homes. A session that gets as far
  // as the search below matches no earlier group, so the search starts here.
  const std::size_t reported = groups.size();
  for (const auto& s : snap.sessions) {
    bool in_home = false;
    for (const auto& home : snap.homes) in_home = in_home || home.root == s.home;
    if (in_home) continue;
    // Looked up afresh for each session: adding a group may move the vector's elements, and a
    // pointer kept from an earlier round would then dangle.
    Group* found = nullptr;
    for (std::size_t i = reported; i < groups.size(); ++i)
      if (groups[i].key == s.home) found = &groups[i];
    if (found)
      found->sessions.push_back(&s);
    else
      groups.push_back(Group{s.home, {&s}});
  }

  std::vector<MenuNode> children;
  if (groups.empty()) children.push_back(item("tray-terminals-empty", L[9], false));
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    // A single group needs no header, as there is nothing to tell apart. With several, each gets a
    // disabled row as its title and a separator before all but the first.
    if (groups.size() > 1) {
      if (gi > 0) children.push_back(MenuNode::separator());
      std::string header;
      // Kept apart from `header` so that a home with an empty name counts as found and does not
      // fall back to the folder name.
      bool named = false;
      for (const auto& home : snap.homes)
        if (!named && home.root == g.key) {
          header = home.name;
          named = true;
        }
      if (!named) header = folder_name(g.key);
      children.push_back(item("tray-terminal-home:" + g.key, header, false));
    }
    for (const TraySession* s : g.sessions) {
      std::string label;
      const NeedRow* need = nullptr;
      for (const auto& n : snap.needs)
        if (!need && n.id == s->id) need = &n;
      // The first case that holds decides: a need row beats the exited mark, which beats "busy",
      // and a session with none of these shows its bare label. A need of kind 1 on a session
      // called build reads "● build — Done". Kinds above 2 are clamped, so 7 becomes position 3,
      // "Exited".
      if (need)
        label = cat({kBullet, s->label, kDash, L[std::min<std::size_t>(need->kind, 2) + 1]});
      else if (s->exited)
        label = cat({s->label, kDash, L[3]});
      else if (s->status && *s->status == "busy")
        label = cat({s->label, kDash, L[10]});
      else
        label = s->label;
      // The decimal id after the prefix is what `session_number` reads back when the row is
      // picked.
      children.push_back(item("tray-terminal:" + std::to_string(s->id), label, true));
    }
  }
  return submenu("tray-terminals", L[8], std::move(children));
}

MenuNode home_submenu(const TrayHome& home, const TrayLabels& L) {
  std::vector<MenuNode> children;
  // The ids carry the whole root or file path after the prefix, since the handler gets nothing but
  // the id to work from.
  children.push_back(item("tray-home-open:" + home.root, L[13], true));
  children.push_back(MenuNode::separator());
  for (const auto& f : home.files) children.push_back(item("tray-file:" + f.path, f.name, true));
  if (home.files.empty()) children.push_back(item("tray-home-empty:" + home.root, L[7], false));
  return submenu("tray-home:" + home.root, home.name, std::move(children));
}

MenuNode homes_submenu(const TrayLabels& L, const std::vector<TrayHome>& homes) {
  std::vector<MenuNode> children;
  for (const auto& h : homes) children.push_back(home_submenu(h, L));
  if (homes.empty()) children.push_back(item("tray-homes-empty", L[12], false));
  return submenu("tray-homes", L[11], std::move(children));
}

// Lays out the whole menu without touching the app, so equal input gives equal output. An empty
// snapshot gives ten nodes: open, separator, new note, note from clipboard, separator, terminals,
// homes, separator, settings and quit, with a disabled row inside each of the two submenus.
std::vector<MenuNode> tray_menu_spec(const TrayLabels& L, const TraySnapshot& snap) {
  std::vector<MenuNode> out;
  // The title, the rows and the closing separator come and go together, so a menu without needs
  // starts directly with the open item.
  if (!snap.needs.empty()) {
    out.push_back(item("tray-needs", L[0], false));
    for (const auto& n : snap.needs)
      out.push_back(item("tray-need:" + std::to_string(n.id),
                         cat({kBullet, n.label, kDash, L[std::min<std::size_t>(n.kind, 2) + 1]}), true));
    out.push_back(MenuNode::separator());
  }
  out.push_back(item("open", L[4], true));
  out.push_back(MenuNode::separator());
  out.push_back(item("tray-new", L[5], true));
  if (snap.show_clipboard) out.push_back(item("tray-new-clipboard", L[6], true));
  out.push_back(MenuNode::separator());
  out.push_back(terminals_submenu(L, snap));
  out.push_back(homes_submenu(L, snap.homes));
  out.push_back(MenuNode::separator());
  out.push_back(item("tray-settings", L[14], true));
  out.push_back(item("quit", L[15], true));
  return out;
}

Result<std::shared_ptr<shell::NativeMenu>> build_menu(App& app, const std::vector<MenuNode>& nodes) {
  return app.shell().make_menu(nodes);
}

// ---- install and refresh ----

Status install(App& app, std::string_view lang) {
  TraySnapshot empty;
  auto menu = build_menu(app, tray_menu_spec(labels_for(lang), empty));
  // The menu is made before the tray item, so a failure here returns with no item created.
  if (!menu.ok()) return menu.error();
  shell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.menu = menu.value();
  config.icon = shell::TrayIcon::Plain;
  // The callback keeps a plain pointer, so the app has to outlive the tray item.
  App* a = &app;
  config.on_activate = [a] { launch::ensure_main_window(*a); };
  if (auto s = app.shell().tray_create(std::move(config)); !s.ok()) return s;
  auto state = app.state<TrayState>();
  std::lock_guard lock(state->mutex);
  // Matches the plain icon just set. The next `refresh` therefore leaves the icon alone unless a
  // session needs the user, whereas `Unset` would make it set the icon in any case.
  state->data.lit = Lit::No;
  return ok_status();
}

void refresh(App& app) {
  if (!app.shell().tray_exists(kTrayId)) return;
  const auto& labels = labels_for(app.state<LangState>()->code);
  auto needs = need_rows(app.state<attention::Attention>()->rows());
  auto sessions = app.state<TerminalState>()->terminals->tray_rows();
  // Must be read before `needs` is moved into the snapshot below.
  const bool any = !needs.empty();
  std::vector<MenuNode> spec;
  bool changed = false;
  {
    // This block limits the lock to copying the homes, building the tree and updating `lit`; the
    // shell calls come after it.
    auto state = app.state<TrayState>();
    std::lock_guard lock(state->mutex);
    TraySnapshot snap{std::move(needs), state->data.homes, std::move(sessions), true};
    spec = tray_menu_spec(labels, snap);
    // Compares the icon's recorded state with the wanted one: `No` with a waiting session, or
    // `Yes` with none, is a change, and `Unset` counts as a change either way.
    changed = state->data.lit == Lit::Unset || (state->data.lit == Lit::Yes) != any;
    state->data.lit = any ? Lit::Yes : Lit::No;
  }
  // A failed build or a refused menu is logged without returning, so the icon update below still
  // gets its turn.
  auto menu = build_menu(app, spec);
  if (menu.ok()) {
    if (auto s = app.shell().tray_set_menu(kTrayId, menu.value()); !s.ok())
      log::error(kTarget, "tray menu rebuild failed: {}", s.error().debug());
  } else {
    log::error(kTarget, "tray menu build failed: {}", menu.error().debug());
  }
  if (!changed) return;
  if (auto s = app.shell().tray_set_icon(kTrayId, any ? shell::TrayIcon::Attention : shell::TrayIcon::Plain); !s.ok())
    log::error(kTarget, "tray icon update failed: {}", s.error().debug());
}

void refresh_soon(App& app) {
  App* a = &app;
  app.shell().post_main([a] { refresh(*a); });
}

// ---- actions ----

nlohmann::ordered_json TrayAction::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind;
  if (arg) j["arg"] = *arg;
  return j;
}

std::optional<std::uint64_t> session_number(std::string_view text) {
  // One leading plus is dropped, so "+7" gives 7, while "+" alone and "++7" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives exactly 2^64 - 1 and passes; a 6 lowers the limit to 1844674407370955160 and the text
    // is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// An unknown kind becomes "tw:tray-noop" with a null payload. A known kind gets a payload object
// when it has an argument and takes one: "reveal-session" with "12" gives "tw:reveal-session" and
// {"session": 12}.
std::pair<std::string, nlohmann::ordered_json> event_of(const TrayAction& action) {
  using J = nlohmann::ordered_json;
  static const std::pair<std::string_view, std::string_view> kEvents[] = {
      {"new-note", "tw:new-note"},       {"open-settings", "tw:open-settings"},
      {"open-recent", "tw:open-recent"}, {"enter-home", "tw:enter-home"},
      {"reveal-session", "tw:reveal-session"}, {"new-note-from-text", "tw:new-note-from-text"}};
  std::string name = "tw:tray-noop";
  bool known = false;
  for (const auto& [kind, event] : kEvents)
    if (action.kind == kind) {
      name = std::string(event);
      known = true;
    }
  if (!known || !action.arg) return {name, nullptr};
  J payload = J::object();
  if (action.kind == "open-recent" || action.kind == "enter-home") {
    payload["path"] = *action.arg;
  } else if (action.kind == "reveal-session") {
    auto n = session_number(*action.arg);
    // Text that is not a valid number still yields the event, with a null session.
    payload["session"] = n ? J(*n) : J(nullptr);
  } else if (action.kind == "new-note-from-text") {
    payload["text"] = *action.arg;
  } else {
    return {name, nullptr};
  }
  return {name, payload};
}

void dispatch(App& app, TrayAction action) {
  if (!app.main_window_exists()) {
    {
      auto pending = app.state<PendingActions>();
      std::lock_guard lock(pending->mutex);
      // Queued before the window is asked for, so the action is already waiting when the new page
      // calls `take_pending_actions`. The enclosing block releases the lock before the window is
      // made.
      pending->actions.push_back(std::move(action));
    }
    launch::ensure_main_window(app);
    return;
  }
  launch::ensure_main_window(app);
  auto [name, payload] = event_of(action);
  app.emit(name, payload);
}

void handle_menu_event(App& app, std::string_view id) {
  // Gives the part of the id after the prefix, or nothing when the prefix does not match. Later
  // colons stay in the result, so paths containing them arrive whole. An id shorter than the
  // prefix is no problem, as `substr` shortens the length.
  auto rest = [&](std::string_view prefix) -> std::optional<std::string> {
    if (id.substr(0, prefix.size()) == prefix) return std::string(id.substr(prefix.size()));
    return std::nullopt;
  };
  if (auto r = rest("tray-file:")) return dispatch(app, TrayAction{"open-recent", *r});
  if (auto r = rest("tray-home-open:")) return dispatch(app, TrayAction{"enter-home", *r});
  // Need rows and terminal rows lead to the same action, so "tray-need:7" and "tray-terminal:7"
  // both reveal session 7.
  if (auto r = rest("tray-need:")) return dispatch(app, TrayAction{"reveal-session", *r});
  if (auto r = rest("tray-terminal:")) return dispatch(app, TrayAction{"reveal-session", *r});
  if (id == "open") return launch::ensure_main_window(app);
  if (id == "quit") return quit::request(app, Then::Exit);
  if (id == "tray-new") return dispatch(app, TrayAction::simple("new-note"));
  if (id == "tray-settings") return dispatch(app, TrayAction::simple("open-settings"));
  if (id == "tray-new-clipboard") {
    App* a = &app;
    app.shell().request_clipboard_text([a](std::optional<std::string> text) {
      // The action is sent from the callback, once the clipboard has answered; no text in the
      // clipboard is passed on as an empty string.
      dispatch(*a, TrayAction{"new-note-from-text", text.value_or(std::string())});
    });
  }
}

std::vector<TrayAction> take_pending_actions(App& app) {
  auto pending = app.state<PendingActions>();
  std::lock_guard lock(pending->mutex);
  std::vector<TrayAction> out;
  // The swap under the lock empties the queue in one step, so each action is handed out once and a
  // second call gets an empty list.
  out.swap(pending->actions);
  return out;
}

void sync_tray_state(App& app, std::vector<TrayHome> homes) {
  {
    // The lock must be gone before `refresh` is called, because `refresh` takes the same mutex and
    // a `std::mutex` cannot be locked twice by one thread.
    auto state = app.state<TrayState>();
    std::lock_guard lock(state->mutex);
    state->data.homes = std::move(homes);
  }
  refresh(app);
}

void register_commands(Dispatcher& d, App&) {
  d.bind("sync_tray_state", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto value = a.json("homes");
    if (!a.ok()) return a.rejection();
    auto homes = read_homes(value);
    if (!homes.ok()) {
      const std::string* detail = homes.error().param("detail");
      a.fail("homes", detail ? *detail : homes.error().code());
      return a.rejection();
    }
    // Calls `refresh` directly and not by way of `refresh_soon`, so this command has to run on the
    // main thread.
    sync_tray_state(app, std::move(homes.value()));
    return shell::Answer::of_value(nullptr);
  });
  d.bind("take_pending_actions", [](App& app, const shell::Invocation&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& act : take_pending_actions(app)) out.push_back(act.to_json());
    return shell::Answer::of_value(std::move(out));
  });
}

}  // namespace tarnwick::tray
