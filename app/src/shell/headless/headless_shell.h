#pragma once
// The headless shell: the shell without a display, for tests. Calls are made in-process with
// `invoke`, events are recorded, windows are labels with a theme, and work posted to the main thread
// waits in a queue until `pump` (or `run`) drains it on the calling thread. Delayed work runs on a
// clock of its own that only `advance_clock` moves.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tarnwick::shell {

class HeadlessShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  struct Window {
    WindowConfig config;
    Theme theme = Theme::System;
    int shown = 0;
    int focused = 0;
    int iconified = 0;
    bool page_handles_close = false;
    // The frame the page's window operations read and change (logical pixels), and the names of
    // the operations that changed something, in call order.
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    std::vector<std::string> window_changes;
  };

  // Shell
  void set_ipc_handler(IpcHandler handler) override;
  void set_asset_gate(AssetGate gate) override;
  int run(std::vector<WindowConfig> windows, SetupHandler setup, RunHandler events) override;
  void exit(int code) override;
  void restart() override;
  bool window_exists(std::string_view label) override;
  Status create_window(const WindowConfig& config, Theme theme) override;
  Status show_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Result<bool> window_focused(std::string_view label) override;
  Status set_theme(std::string_view label, Theme theme) override;
  void close_window(std::string_view label) override;
  bool page_handles_close(std::string_view label) override;
  void follow_active_space(std::string_view label) override;
  void iconify_window(std::string_view label) override;
  bool tray_item_shown() override;
  void hide_app() override;
  int hidden() const;
  Status emit(std::string_view name, const Json& payload) override;
  Status set_menu_bar(const std::vector<MenuEntry>& menu) override;
  Result<std::shared_ptr<NativeMenu>> make_menu(const std::vector<MenuEntry>& entries) override;
  void add_menu_event_handler(std::function<void(std::string_view id)> handler) override;
  Status tray_create(TrayConfig config) override;
  bool tray_exists(std::string_view id) override;
  Status tray_set_menu(std::string_view id, std::shared_ptr<NativeMenu> menu) override;
  Status tray_set_icon(std::string_view id, TrayIcon icon) override;
  void request_clipboard_text(std::function<void(std::optional<std::string>)> answer) override;
  void bound_input_method() override;
  void post_main(std::function<void()> fn) override;
  void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void show_message_dialog(MessageDialog dialog, std::function<void(bool ok)> answer) override;

  // Dialogs shown so far; `answer_dialog` answers the oldest unanswered one (on this thread).
  std::vector<MessageDialog> dialogs() const;
  bool answer_dialog(bool ok);

  // Starts like `run` without looping: creates the windows, calls setup, delivers ReadyEvent when
  // setup succeeded. Returns setup's status.
  Status start(std::vector<WindowConfig> windows, SetupHandler setup, RunHandler events);
  // Runs the work posted to the main thread so far (and what it posts in turn) on this thread.
  void pump();

  // Calls the IPC handler as the page of `window` would; the future holds the answer. The shell's
  // own window operations are answered from the window's frame first (window_is_fullscreen,
  // window_is_maximized, window_unmaximize, window_position, window_inner_size,
  // window_set_position, window_set_size, window_set_always_on_top). A name the handler does not
  // take is answered with the shell's not-found text.
  std::future<Answer> invoke(std::string name, Json args, std::string window = std::string(kMainWindow));
  // invoke + wait (pumping the main queue while waiting).
  Answer call(std::string name, Json args = nlohmann::ordered_json::object(),
              std::string window = std::string(kMainWindow));

  // Lifecycle requests as the desktop would make them.
  void request_exit(std::optional<int> code);       // ExitRequestedEvent; exits unless prevented
  bool request_close(std::string_view label);       // CloseRequestedEvent; true when the window closed
  void reopen();
  void open_urls(std::vector<std::string> urls);
  void terminate_signal(int signal);
  // What the window's page does with the page operations: `window_hold_close` {value} and
  // `window_keep_open` (`window_close` is `close_window`).
  // `set_page_handles_close` also tells the application, as the page operation does.
  void set_page_handles_close(std::string_view label, bool value);
  void page_keep_open(std::string_view label);
  // The window's page reloads or its web process ends (PageGoneEvent); the window stays. A window
  // that closes takes its page with it and delivers the event too.
  void page_gone(std::string_view label);
  // The window's frame as the desktop left it: position and size, and whether it is full screen or
  // maximized.
  void set_window_frame(std::string_view label, int x, int y, int width, int height);
  void set_window_state(std::string_view label, bool fullscreen, bool maximized);
  // Whether a host on the desktop shows the tray item (one does, unless a test says otherwise).
  void set_tray_item_shown(bool shown);

  // Menus: the menu bar as set (JSON of its entries, null before any), and a picked item as the
  // desktop reports it (to every menu-event handler, on this thread).
  Json menu_bar() const;
  void pick_menu_item(std::string_view id);
  // The tray item: its menu (JSON, null without an item), its icon, how often each was set, and
  // its activation as the desktop reports it. `fail_menus` makes every later `make_menu` fail.
  struct Tray {
    Json menu;
    TrayIcon icon = TrayIcon::Plain;
    int menus_set = 0;
    int icons_set = 0;
    std::function<void()> on_activate;
  };
  std::optional<Tray> tray(std::string_view id) const;
  void activate_tray(std::string_view id);
  void fail_menus(bool fail);
  // What the clipboard holds (nothing: no text).
  void set_clipboard_text(std::optional<std::string> text);
  // How often the input-method bound was asked for.
  int input_method_bounds() const;

  // Moves the delayed-work clock on by `by` and runs the work that fell due (in the order it fell
  // due, each with what it posts in turn) on this thread.
  void advance_clock(std::chrono::milliseconds by);

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  void clear_events();
  std::optional<Window> window(std::string_view label) const;
  std::optional<int> exit_code() const;
  bool restarted() const;
  void fail_window_creation(bool fail);
  // Bytes pushed so far into the channel with this id (channels made by calls through `invoke`).
  std::string channel_bytes(std::uint64_t id) const;
  // The asset gate's answer for a requested path.
  std::optional<std::string> asset(std::string_view path);

 private:
  void deliver(const RunEvent& e);
  bool window_operation(const std::string& window, const std::string& name, const Json& args, const Reply& reply);
  bool close_request(std::string_view label, bool page_ready);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  IpcHandler handler_;
  AssetGate gate_;
  RunHandler events_handler_;
  std::vector<Event> events_;
  std::map<std::string, Window, std::less<>> windows_;
  std::deque<std::function<void()>> main_queue_;
  std::chrono::milliseconds clock_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers_;
  std::vector<MessageDialog> dialogs_;
  std::shared_ptr<std::map<std::uint64_t, std::string>> channels_ = std::make_shared<std::map<std::uint64_t, std::string>>();
  std::deque<std::function<void(bool)>> dialog_answers_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  bool fail_windows_ = false;
  bool exit_done_ = false;
  int hidden_ = 0;
  bool tray_item_shown_ = true;
  Json menu_bar_ = nullptr;
  std::vector<std::function<void(std::string_view)>> menu_handlers_;
  std::map<std::string, Tray, std::less<>> trays_;
  bool fail_menus_ = false;
  std::optional<std::string> clipboard_;
  int input_method_bounds_ = 0;
};

}  // namespace tarnwick::shell
