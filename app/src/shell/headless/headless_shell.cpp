/*
 * Stands in for a desktop with in-memory state: windows, trays, dialogs, timers and recorded
 * events are containers and counters guarded by one mutex. Code under test changes them through
 * the shell interface, while a test reads snapshots and plays the part of desktop and page. A page
 * call goes through `invoke`, first to the built-in window operations, then to the application's
 * handler, and its answer comes back through a future. The mutex is not recursive, so application
 * callbacks are copied or moved out under the lock and run after it is released. Posted work waits
 * for `pump`, and delayed work waits for `advance_clock`.
 */
#include "shell/headless/headless_shell.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace tarnwick::shell {

namespace {
// A channel that appends what it is sent to the shell's record for its id.
class RecordingChannel : public ByteChannel {
 public:
  // The channel shares ownership of the record but only borrows the mutex, which is a member of
  // the shell, so bytes may be sent only while the shell is alive.
  RecordingChannel(std::uint64_t id, std::shared_ptr<std::map<std::uint64_t, std::string>> sink, std::mutex* mutex)
      : id_(id), sink_(std::move(sink)), mutex_(mutex) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string_view bytes) override {
    // Takes the shell's own mutex, so a send must not happen while that mutex is held. The first
    // send creates the record; sending "ab" and then "c" on id 7 leaves "abc" under 7.
    std::lock_guard lock(*mutex_);
    (*sink_)[id_].append(bytes);
    return true;
  }

 private:
  std::uint64_t id_;
  std::shared_ptr<std::map<std::uint64_t, std::string>> sink_;
  std::mutex* mutex_;
};

// Turns a reply into the value of a future, which is how `invoke` hands the answer back. A promise
// takes one value, so a second `deliver` would throw std::future_error.
class PromiseResponder : public Responder {
 public:
  explicit PromiseResponder(std::promise<Answer> p) : promise_(std::move(p)) {}
  void deliver(Answer a) override { promise_.set_value(std::move(a)); }

 private:
  std::promise<Answer> promise_;
};
}  // namespace

void HeadlessShell::set_ipc_handler(IpcHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HeadlessShell::set_asset_gate(AssetGate gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

Status HeadlessShell::start(std::vector<WindowConfig> windows, SetupHandler setup, RunHandler events) {
  {
    // Stored before the windows and setup, so that events raised from within setup already reach
    // the application.
    std::lock_guard lock(mutex_);
    events_handler_ = std::move(events);
  }
  // A window that cannot be made does not stop the start: the status is dropped, and of two
  // configs with the same label the first one stays. `create_window` locks for itself, so the lock
  // above has to be released by now.
  for (const auto& w : windows) (void)create_window(w, Theme::System);
  // No setup handler counts as a successful setup, so ReadyEvent still follows.
  Status s = setup ? setup() : ok_status();
  if (s.ok()) deliver(ReadyEvent{});
  return s;
}

// Returns 1 without looping when setup fails; otherwise it drains posted work until an exit is
// recorded and returns that code. Timers are not run here, since real time does not move the
// shell's clock.
int HeadlessShell::run(std::vector<WindowConfig> windows, SetupHandler setup, RunHandler events) {
  auto s = start(std::move(windows), std::move(setup), std::move(events));
  if (!s.ok()) return 1;
  // Work is drained before the exit check, so what setup queued still runs even when setup itself
  // asked to exit.
  for (;;) {
    pump();
    std::unique_lock lock(mutex_);
    if (exit_done_) return exit_code_.value_or(0);
    // Posted work or an exit ends the wait early; otherwise the loop looks again after 20 ms. The
    // lock goes out of scope before the next `pump`, which needs it.
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !main_queue_.empty() || exit_done_; });
  }
}

// The handler is called without the lock because it commonly calls back into the shell, for
// example to close a window, and those methods lock the same mutex.
void HeadlessShell::deliver(const RunEvent& e) {
  RunHandler h;
  {
    std::lock_guard lock(mutex_);
    h = events_handler_;
  }
  if (h) h(e);
}

void HeadlessShell::exit(int code) { request_exit(code); }

void HeadlessShell::request_exit(std::optional<int> code) {
  // The flag is shared with the event, so the handler's write is seen here. It is read as soon as
  // `deliver` returns; setting it later has no effect.
  auto prevent = std::make_shared<bool>(false);
  deliver(ExitRequestedEvent{code, prevent});
  if (*prevent) return;
  // Delivered before `exit_done_` is set, so `run` cannot return while the application is still
  // handling its last event.
  deliver(ExitEvent{});
  std::lock_guard lock(mutex_);
  // A request without a code is passed to the application as such but recorded as 0.
  exit_code_ = code.value_or(0);
  exit_done_ = true;
  cv_.notify_all();
}

// Unlike `request_exit`, this sends no ExitRequestedEvent, so the application cannot prevent it.
// The exit code is 0 and only `restarted_` tells the two apart.
void HeadlessShell::restart() {
  deliver(ExitEvent{});
  std::lock_guard lock(mutex_);
  restarted_ = true;
  exit_code_ = 0;
  exit_done_ = true;
  cv_.notify_all();
}

bool HeadlessShell::request_close(std::string_view label) { return close_request(label, false); }

void HeadlessShell::close_window(std::string_view label) { (void)close_request(label, true); }

// Common path of both ways to close. `page_ready` is false when the desktop asks and true when
// `close_window` does, and the application can prevent either. The result is false for an unknown
// window or a prevented close, and true otherwise, even when the handler already removed the
// window.
bool HeadlessShell::close_request(std::string_view label, bool page_ready) {
  if (!window_exists(label)) return false;
  auto prevent = std::make_shared<bool>(false);
  deliver(CloseRequestedEvent{std::string(label), prevent, page_ready});
  if (*prevent) return false;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    // The handler may have closed the window itself meanwhile.
    if (auto it = windows_.find(label); it != windows_.end()) {
      windows_.erase(it);
      closed = true;
    }
  }
  // Sent only by the call that erased the window. If the handler closes it through a nested
  // `close_window`, that inner call sends the event and this one finds nothing to erase, so it
  // goes out once.
  if (closed) deliver(PageGoneEvent{std::string(label)});
  return true;
}

bool HeadlessShell::page_handles_close(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.page_handles_close;
}

void HeadlessShell::set_page_handles_close(std::string_view label, bool value) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown label ends here, so the application is not told about a hold on a window that
    // does not exist.
    if (it == windows_.end()) return;
    it->second.page_handles_close = value;
  }
  deliver(PageHoldsCloseEvent{std::string(label), value});
}

void HeadlessShell::page_gone(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    // The hold belongs to the page, not the window, so it ends with the page; a reloaded page has
    // to ask for it again. The event below is sent even when the label is unknown.
    if (auto it = windows_.find(label); it != windows_.end()) it->second.page_handles_close = false;
  }
  deliver(PageGoneEvent{std::string(label)});
}

void HeadlessShell::set_tray_item_shown(bool shown) {
  std::lock_guard lock(mutex_);
  tray_item_shown_ = shown;
}

bool HeadlessShell::tray_item_shown() {
  std::lock_guard lock(mutex_);
  return tray_item_shown_;
}

void HeadlessShell::iconify_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) ++it->second.iconified;
}

void HeadlessShell::page_keep_open(std::string_view label) { deliver(PageKeptOpenEvent{std::string(label)}); }

void HeadlessShell::reopen() { deliver(ReopenEvent{}); }
void HeadlessShell::terminate_signal(int signal) { deliver(TerminateSignalEvent{signal}); }
void HeadlessShell::open_urls(std::vector<std::string> urls) { deliver(OpenedUrlsEvent{std::move(urls)}); }

bool HeadlessShell::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

Status HeadlessShell::create_window(const WindowConfig& config, Theme theme) {
  std::lock_guard lock(mutex_);
  if (fail_windows_) return CmdError("WINDOW_FAILED").with("detail", "window creation failed");
  // A duplicate label is refused and the existing window keeps its state.
  if (windows_.count(config.label)) return CmdError("WINDOW_FAILED").with("detail", "a window with this label exists");
  Window w{config, theme, 0, 0};
  // The frame starts at the configured size and at position 0, 0; the minimum size is applied only
  // when the page resizes the window.
  w.width = config.width;
  w.height = config.height;
  windows_[config.label] = std::move(w);
  return ok_status();
}

Status HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return CmdError("WINDOW_NOT_FOUND");
  ++it->second.shown;
  return ok_status();
}

Status HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return CmdError("WINDOW_NOT_FOUND");
  ++it->second.focused;
  return ok_status();
}

Result<bool> HeadlessShell::window_focused(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return CmdError("WINDOW_NOT_FOUND");
  // `focused` counts requests and is not lowered when another window gets focus, so several
  // windows can report true at once.
  return it->second.focused > 0;
}

Status HeadlessShell::set_theme(std::string_view label, Theme theme) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return CmdError("WINDOW_NOT_FOUND");
  it->second.theme = theme;
  return ok_status();
}

void HeadlessShell::follow_active_space(std::string_view) {}

void HeadlessShell::hide_app() {
  std::lock_guard lock(mutex_);
  ++hidden_;
}

int HeadlessShell::hidden() const {
  std::lock_guard lock(mutex_);
  return hidden_;
}

// Only records the event for `events` and `events_named`; the run handler does not see it.
Status HeadlessShell::emit(std::string_view name, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(name), payload});
  return ok_status();
}

// Queues the work even when called from the draining thread, so it does not run inside this call.
// The notification wakes a waiting `run`.
void HeadlessShell::post_main(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  main_queue_.push_back(std::move(fn));
  cv_.notify_all();
}

void HeadlessShell::post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // The key is the absolute due time: at clock 100 a delay of 50 is stored under 150. Entries with
  // equal times keep the order in which they were added.
  timers_.emplace(clock_ + delay, std::move(fn));
}

void HeadlessShell::advance_clock(std::chrono::milliseconds by) {
  std::chrono::milliseconds until;
  {
    std::lock_guard lock(mutex_);
    // The target is fixed before anything runs, so work that schedules more work does not push it
    // further out.
    until = clock_ + by;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > until) {
        clock_ = until;
        break;
      }
      // The clock stops at each due time, so a delay set by the work counts from there. Advancing
      // from 0 by 100 with a timer at 30 that asks for 50 more runs the second at 80 in the same
      // call; asking for 80 more gives 110, which waits.
      clock_ = it->first;
      fn = std::move(it->second);
      timers_.erase(it);
    }
    // Drains what was queued earlier, including by the previous timer, before this timer runs. The
    // `pump` after the loop does the same for the last one.
    pump();
    fn();
  }
  pump();
}

// Returns at once. `dialogs_` keeps every dialog, while `dialog_answers_` holds only the
// unanswered ones, so their indexes stop matching after the first answer.
void HeadlessShell::show_message_dialog(MessageDialog dialog, std::function<void(bool ok)> answer) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(std::move(dialog));
  dialog_answers_.push_back(std::move(answer));
}

std::vector<MessageDialog> HeadlessShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

bool HeadlessShell::answer_dialog(bool ok) {
  std::function<void(bool)> a;
  {
    std::lock_guard lock(mutex_);
    if (dialog_answers_.empty()) return false;
    // Taken off the queue before it is called, so the callback may show another dialog, whose
    // answer joins the end.
    a = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
  }
  a(ok);
  return true;
}

// Takes one item at a time and runs it unlocked, so it can post more. It returns only when the
// queue is empty; work that reposts itself each time would keep it from returning.
void HeadlessShell::pump() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    fn();
  }
}

std::future<Answer> HeadlessShell::invoke(std::string name, Json args, std::string window) {
  std::promise<Answer> p;
  auto f = p.get_future();
  Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  inv.window = std::move(window);
  inv.reply = Reply(std::make_shared<PromiseResponder>(std::move(p)));
  auto sink = channels_;
  std::mutex* m = &mutex_;
  // Captures the shared record by value, so a channel's writes land where `channel_bytes` looks
  // them up by id.
  inv.channel = [sink, m](std::uint64_t id) -> std::shared_ptr<ByteChannel> {
    return std::make_shared<RecordingChannel>(id, sink, m);
  };
  IpcHandler h;
  {
    std::lock_guard lock(mutex_);
    h = handler_;
  }
  // Reply and name are copied because the handler takes the invocation by move, and both are still
  // needed if it declines the call.
  Reply reply = inv.reply;
  std::string n = inv.name;
  if (window_operation(inv.window, n, inv.args, reply)) return f;
  // A missing handler and one that returns false are treated alike: the shell gives the answer
  // itself.
  if (!h || !h(std::move(inv))) reply.text(not_found_text(n));
  return f;
}

// Returns true when the name is one of the operations below, even if the call is refused, because
// it has then been answered. False means nothing was answered and the handler gets its turn.
bool HeadlessShell::window_operation(const std::string& window, const std::string& name, const Json& args,
                                     const Reply& reply) {
  static const std::set<std::string, std::less<>> operations = {
      "window_is_fullscreen", "window_is_maximized", "window_unmaximize",   "window_position",
      "window_inner_size",    "window_set_position", "window_set_size",     "window_set_always_on_top"};
  if (!operations.count(name)) return false;
  // Reads a numeric argument and drops its fraction toward zero: 12.9 becomes 12 and -3.7 becomes
  // -3. A missing or non-numeric value gives nothing.
  auto number = [&](const char* key) -> std::optional<int> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::nullopt;
    return static_cast<int>(args[key].get<double>());
  };
  // An engaged optional holding JSON null is a successful answer without a value; an empty one
  // means the call was refused with the text in `refusal`.
  std::optional<Json> answer;
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
      refusal = "window not found: " + window;
    } else {
      Window& w = it->second;
      if (name == "window_is_fullscreen") {
        answer = w.fullscreen;
      } else if (name == "window_is_maximized") {
        answer = w.maximized;
      } else if (name == "window_position") {
        answer = Json{{"x", w.x}, {"y", w.y}};
      } else if (name == "window_inner_size") {
        answer = Json{{"width", w.width}, {"height", w.height}};
      } else if (name == "window_unmaximize") {
        w.maximized = false;
        w.window_changes.push_back(name);
        answer = nullptr;
      } else if (name == "window_set_position") {
        auto x = number("x"), y = number("y");
        // Both coordinates are needed; with either missing the window stays where it is and no
        // change is recorded.
        if (!x || !y) {
          refusal = "invalid args `x` for command `window_set_position`";
        } else {
          w.x = *x;
          w.y = *y;
          w.window_changes.push_back(name);
          answer = nullptr;
        }
      } else if (name == "window_set_size") {
        auto width = number("width"), height = number("height");
        if (!width || !height) {
          refusal = "invalid args `width` for command `window_set_size`";
        } else {
          // The desktop keeps the window at least as large as its minimum size.
          w.width = std::max(*width, w.config.min_width);
          w.height = std::max(*height, w.config.min_height);
          w.window_changes.push_back(name);
          answer = nullptr;
        }
      } else if (name == "window_set_always_on_top") {
        if (!args.is_object() || !args.contains("value") || !args["value"].is_boolean()) {
          refusal = "invalid args `value` for command `window_set_always_on_top`";
        } else {
          w.always_on_top = args["value"].get<bool>();
          w.window_changes.push_back(name);
          answer = nullptr;
        }
      }
    }
  }
  // Answered after the lock is released, so whatever receives the answer may use the shell.
  if (answer) {
    reply.value(std::move(*answer));
  } else {
    reply.text(refusal);
  }
  return true;
}

// Plays the desktop's part, so the values are stored without the minimum size and nothing is added
// to `window_changes`, which names page operations only.
void HeadlessShell::set_window_frame(std::string_view label, int x, int y, int width, int height) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.x = x;
  it->second.y = y;
  it->second.width = width;
  it->second.height = height;
}

void HeadlessShell::set_window_state(std::string_view label, bool fullscreen, bool maximized) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.fullscreen = fullscreen;
  it->second.maximized = maximized;
}

// Must run where the posted work may run, since it drains the queue between checks of the future.
// It does not move the clock, so an answer that depends on a delayed timer does not arrive by this
// alone.
Answer HeadlessShell::call(std::string name, Json args, std::string window) {
  auto f = invoke(std::move(name), std::move(args), std::move(window));
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pump();
  return f.get();
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<HeadlessShell::Event> HeadlessShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Returns a copy, so changes made afterwards need a fresh call to be seen.
std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

void HeadlessShell::fail_window_creation(bool fail) {
  std::lock_guard lock(mutex_);
  fail_windows_ = fail;
}

std::string HeadlessShell::channel_bytes(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  // Looks the id up without creating an entry; an id that was never written to reads as an empty
  // string.
  auto it = channels_->find(id);
  return it == channels_->end() ? std::string() : it->second;
}

std::optional<std::string> HeadlessShell::asset(std::string_view path) {
  AssetGate g;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the gate runs unlocked; without a gate every path is answered with nothing.
    g = gate_;
  }
  return g ? g(path) : std::nullopt;
}

}  // namespace tarnwick::shell

namespace tarnwick::shell {

namespace {
// A menu kept as its JSON form. The tray methods recognise it by its dynamic type and copy the
// JSON out, so the tray does not keep the menu object.
class HeadlessMenu : public NativeMenu {
 public:
  explicit HeadlessMenu(Json j) : json(std::move(j)) {}
  Json json;
};
}  // namespace

Status HeadlessShell::set_menu_bar(const std::vector<MenuEntry>& menu) {
  std::lock_guard lock(mutex_);
  // A failure leaves the previous menu bar in place.
  if (fail_menus_) return CmdError("SHELL_ERROR").with("detail", "menu could not be made");
  menu_bar_ = menu_json(menu);
  return ok_status();
}

Result<std::shared_ptr<NativeMenu>> HeadlessShell::make_menu(const std::vector<MenuEntry>& entries) {
  std::lock_guard lock(mutex_);
  if (fail_menus_) return CmdError("SHELL_ERROR").with("detail", "menu could not be made");
  return std::shared_ptr<NativeMenu>(std::make_shared<HeadlessMenu>(menu_json(entries)));
}

void HeadlessShell::add_menu_event_handler(std::function<void(std::string_view id)> handler) {
  std::lock_guard lock(mutex_);
  menu_handlers_.push_back(std::move(handler));
}

Status HeadlessShell::tray_create(TrayConfig config) {
  std::lock_guard lock(mutex_);
  if (trays_.count(config.id)) return CmdError("SHELL_ERROR").with("detail", "tray item exists: " + config.id);
  Tray t;
  // A null menu or one of another type leaves the tray's menu as JSON null instead of failing. The
  // initial menu and icon are not counted in `menus_set` and `icons_set`, which stay 0 until a
  // later change.
  if (auto* m = dynamic_cast<HeadlessMenu*>(config.menu.get())) t.menu = m->json;
  t.icon = config.icon;
  t.on_activate = std::move(config.on_activate);
  trays_.emplace(config.id, std::move(t));
  return ok_status();
}

bool HeadlessShell::tray_exists(std::string_view id) {
  std::lock_guard lock(mutex_);
  return trays_.find(id) != trays_.end();
}

Status HeadlessShell::tray_set_menu(std::string_view id, std::shared_ptr<NativeMenu> menu) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return CmdError("SHELL_ERROR").with("detail", "no tray item");
  auto* m = dynamic_cast<HeadlessMenu*>(menu.get());
  // Stricter than creation: a null or foreign menu is refused, and the current menu and its count
  // stay as they were.
  if (!m) return CmdError("SHELL_ERROR").with("detail", "not a menu of this shell");
  it->second.menu = m->json;
  ++it->second.menus_set;
  return ok_status();
}

Status HeadlessShell::tray_set_icon(std::string_view id, TrayIcon icon) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return CmdError("SHELL_ERROR").with("detail", "no tray item");
  it->second.icon = icon;
  ++it->second.icons_set;
  return ok_status();
}

void HeadlessShell::request_clipboard_text(std::function<void(std::optional<std::string>)> answer) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    // The text is taken at the time of the request, so a later `set_clipboard_text` does not alter
    // a pending answer.
    text = clipboard_;
  }
  // Answers through the main queue, so the callback runs at a later `pump` and not inside this
  // call. `post_main` locks for itself, hence the closed block above.
  post_main([answer = std::move(answer), text = std::move(text)] { answer(text); });
}

void HeadlessShell::bound_input_method() {
  std::lock_guard lock(mutex_);
  ++input_method_bounds_;
}

Json HeadlessShell::menu_bar() const {
  std::lock_guard lock(mutex_);
  return menu_bar_;
}

// The id is not checked against any menu. Handlers are called in the order they were added, from a
// copy, so one added during the pick first hears the next.
void HeadlessShell::pick_menu_item(std::string_view id) {
  std::vector<std::function<void(std::string_view)>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = menu_handlers_;
  }
  for (auto& h : handlers) h(id);
}

std::optional<HeadlessShell::Tray> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::activate_tray(std::string_view id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return;
    // Copied out so the callback can change trays through the shell. An unknown id or a tray
    // without a callback does nothing.
    fn = it->second.on_activate;
  }
  if (fn) fn();
}

void HeadlessShell::fail_menus(bool fail) {
  std::lock_guard lock(mutex_);
  fail_menus_ = fail;
}

void HeadlessShell::set_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

int HeadlessShell::input_method_bounds() const {
  std::lock_guard lock(mutex_);
  return input_method_bounds_;
}

}  // namespace tarnwick::shell
