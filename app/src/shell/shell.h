#pragma once
// The web-view shell: the one seam between the application and the desktop. It owns the windows
// and their web views, serves the embedded web interface and granted local files, carries IPC calls
// from the page to the application's handler and their answers back, broadcasts events, pushes byte
// channels, runs the event loop and reports the application's lifecycle.
//
// Two implementations: shell/gtk (GtkWindow + WebKitWebView, the real application) and
// shell/headless (no display; calls are made in-process and events recorded, for tests).
//
// Threads: every method may be called from any thread unless it says otherwise. Work on windows and
// web views, answers and events are carried out on the shell's main thread (the thread that runs
// `run`); methods called elsewhere post that work there and return.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::shell {

// JSON values crossing the bridge keep their members in order (arguments as sent, records as
// their owners write them).
using Json = nlohmann::ordered_json;

// The label of the one main window; every test of "is there a main window" looks for it.
inline constexpr std::string_view kMainWindow = "main";

enum class Theme { System, Light, Dark };

// One window entry of the application configuration.
struct WindowConfig {
  std::string label = std::string(kMainWindow);
  std::string title = "Tarnwick";
  int width = 1100;
  int height = 760;
  int min_width = 600;
  int min_height = 480;
  bool center = true;
  bool drag_drop_enabled = false;
  std::string url = "index.html";  // page of the app scheme to load
};

// An answer to one IPC call, as the page receives it (see docs/ipc-bridge.md):
//   Value -> {"ok": true, "value": <json>}
//   Bytes -> {"ok": true, "bytes": "<base64>"}
//   Error -> {"ok": false, "error": {"code", "params"}}   (a command's own CmdError)
//   Text  -> {"ok": false, "error": "<text>"}             (bad argument, unknown command)
struct Answer {
  enum class Kind { Value, Bytes, Error, Text };
  Kind kind = Kind::Value;
  Json value;  // Value: the result; Error: the CmdError's JSON form
  std::string data;      // Bytes: the raw bytes; Text: the message

  static Answer of_value(Json v) { return Answer{Kind::Value, std::move(v), {}}; }
  static Answer of_bytes(std::string bytes) { return Answer{Kind::Bytes, nullptr, std::move(bytes)}; }
  static Answer of_error(const CmdError& e) { return Answer{Kind::Error, e.to_json(), {}}; }
  static Answer of_text(std::string text) { return Answer{Kind::Text, nullptr, std::move(text)}; }

  // The envelope sent to the page.
  Json envelope() const;
};

// Receives the one answer of a call. Implementations deliver it to the page on the main thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void deliver(Answer answer) = 0;
};

// One-shot answerer shared by copies of an invocation: the first answer wins, later ones are
// dropped, so a call is answered at most once whatever path it takes.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<Responder> r) : state_(std::make_shared<State>(std::move(r))) {}
  void send(Answer a) const;
  void value(Json v) const { send(Answer::of_value(std::move(v))); }
  void bytes(std::string b) const { send(Answer::of_bytes(std::move(b))); }
  void error(const CmdError& e) const { send(Answer::of_error(e)); }
  void text(std::string t) const { send(Answer::of_text(std::move(t))); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(std::shared_ptr<Responder> r) : responder(std::move(r)) {}
    std::shared_ptr<Responder> responder;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// A byte stream to the page, created by the page (`new Channel(...)`, passed as an argument that
// serialises to {"__channel": id}). Bytes arrive in the order sent; the shell batches them and never
// splices them into script text. Safe to use from any thread.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  virtual std::uint64_t id() const = 0;
  // Queues the bytes for the page and returns at once; false once the page is gone (the bytes are
  // dropped, and so is everything sent later).
  virtual bool send(std::string_view bytes) = 0;
  // Whether more bytes wait for the page than the channel means to hold; a producer that can wait
  // (a terminal's pump) holds back its next chunk until this clears.
  virtual bool lagging() const { return false; }
  // Waits until the channel no longer lags, the page is gone, `wake` is called or `limit` passes.
  virtual void wait_caught_up(std::chrono::milliseconds limit) { (void)limit; }
  // Ends a `wait_caught_up` early.
  virtual void wake() {}
};

// One IPC call from the page.
struct Invocation {
  std::string name;               // the command name, exactly as sent
  Json args;            // the argument object (an object; other shapes are passed as they came)
  std::string window;             // label of the calling web view's window
  Reply reply;                    // answer through this, once
  // Makes the channel named by {"__channel": id} in this call's arguments; null when the calling
  // page is gone or the shell has no channels.
  std::function<std::shared_ptr<ByteChannel>(std::uint64_t id)> channel;
};

// Handles every call; returns false for a name it does not know (the shell then answers
// "Command <name> not found").
using IpcHandler = std::function<bool(Invocation)>;

// Lifecycle events reported to the application, one at a time on the main thread.
struct ReadyEvent {};
struct ReopenEvent {};
struct OpenedUrlsEvent {
  std::vector<std::string> urls;
};
struct ExitRequestedEvent {
  std::optional<int> code;            // set when the application itself asked to exit
  std::shared_ptr<bool> prevent;      // set *prevent = true to refuse the exit
};
struct CloseRequestedEvent {
  std::string label;
  std::shared_ptr<bool> prevent;      // set *prevent = true to keep the window open
  // True when the close comes through `close_window` (the page asked for it after saving, or the
  // application closes on the page's behalf); false for the desktop's request (close button).
  bool page_ready = false;
};
// The page of the window could not save its text and keeps the window open (`window_keep_open`).
struct PageKeptOpenEvent {
  std::string label;
};
// The page of the window asked to be told before its window closes, again (`window_hold_close`
// {value: true}), or let go of that (`value` false).
struct PageHoldsCloseEvent {
  std::string label;
  bool value = false;
};
// The page of the window is gone: its window was destroyed, or it started loading afresh, or its
// web process ended. What it held (its edit sessions) is gone with it.
struct PageGoneEvent {
  std::string label;
};
struct ExitEvent {};                  // the process is about to end
struct TerminateSignalEvent {         // SIGTERM or SIGHUP arrived
  int signal = 0;
};
using RunEvent = std::variant<ReadyEvent, ReopenEvent, OpenedUrlsEvent, ExitRequestedEvent, CloseRequestedEvent,
                              ExitEvent, TerminateSignalEvent, PageKeptOpenEvent, PageHoldsCloseEvent,
                              PageGoneEvent>;
using RunHandler = std::function<void(const RunEvent&)>;

// Called once on the main thread after the windows of the configuration exist and before the ready
// event; an error ends the process with "Failed to setup app: <text>".
using SetupHandler = std::function<Status()>;

// Decides which local files the asset scheme serves: the canonical path to read for a requested
// path, or nothing when it is not granted.
using AssetGate = std::function<std::optional<std::string>(std::string_view requested_path)>;

// The latest load of a window's page. `count` grows with every load that starts in a window of
// that label (the window's creation starts the first), so a page that reported something under one
// count is known to be gone once the count has moved on.
struct PageLoad {
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point started;
};

// A native message dialog with two buttons.
struct MessageDialog {
  std::string title;
  std::string message;
  bool warning = true;
  std::string ok_label;
  std::string cancel_label;
};

// A native menu as the application describes it: its own items (an id that menu events carry, a
// label shown as written, never read for mnemonics, an optional accelerator "Ctrl+Shift+W"),
// separators, submenus, and the platform's standard items, which act on the focused window.
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu, Standard };
  enum class Role { None, About, Hide, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Zoom, FullScreen };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  std::string accelerator;
  bool enabled = true;
  Role role = Role::None;
  std::vector<MenuEntry> children;

  static MenuEntry item(std::string id, std::string label, bool enabled = true, std::string accelerator = {});
  static MenuEntry separator();
  static MenuEntry submenu(std::string id, std::string label, std::vector<MenuEntry> children, bool enabled = true);
  static MenuEntry standard(Role role, std::string label, std::string accelerator = {});
  // {"kind", "id", "label", "enabled", "accelerator", "role", "children"}, members that do not
  // apply left out.
  Json to_json() const;
  bool operator==(const MenuEntry&) const = default;
};
std::string_view role_name(MenuEntry::Role role);
Json menu_json(const std::vector<MenuEntry>& entries);

// A native menu made by the shell, ready to be given to the tray item.
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
};

// The image of the tray item: the plain icon, or the attention image (the plain glyph with an
// orange mark). The shell picks the variant that suits a light or a dark panel.
enum class TrayIcon { Plain, Attention };

// The tray item's configuration.
struct TrayConfig {
  std::string id;
  std::shared_ptr<NativeMenu> menu;
  TrayIcon icon = TrayIcon::Plain;
  // The item's own activation (the secondary click where the desktop keeps the primary click for
  // the menu). Main thread.
  std::function<void()> on_activate;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Installation, before `run`.
  virtual void set_ipc_handler(IpcHandler handler) = 0;
  virtual void set_asset_gate(AssetGate gate) = 0;

  // Runs the event loop on the calling thread (which becomes the main thread): creates `windows`,
  // calls `setup`, then delivers ReadyEvent and every later event to `events`. Returns the exit code
  // once `exit` has been asked for (after delivering ExitEvent).
  virtual int run(std::vector<WindowConfig> windows, SetupHandler setup, RunHandler events) = 0;

  // Asks the event loop to end with `code` (goes through ExitRequestedEvent with the code).
  virtual void exit(int code) = 0;
  // Restarts the application: ends the loop and starts the executable again with the same
  // arguments; the new process waits for this one to release the single-instance lock.
  virtual void restart() = 0;

  // Windows (labels as in WindowConfig).
  virtual bool window_exists(std::string_view label) = 0;
  virtual Status create_window(const WindowConfig& config, Theme theme) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Result<bool> window_focused(std::string_view label) = 0;
  virtual Status set_theme(std::string_view label, Theme theme) = 0;
  // Closes the window on the application's behalf: delivers CloseRequestedEvent with `page_ready`
  // set and closes the window unless the close is refused. The page's own `window_close` operation
  // comes here too.
  virtual void close_window(std::string_view label) = 0;
  // Whether the window's page has asked to be told before its window closes (the page operation
  // `window_hold_close` {value}); false for a window without a page, and again after its page
  // reloads or its web process ends.
  virtual bool page_handles_close(std::string_view label) = 0;
  // Minimises the window to the task bar, where it stays reachable.
  virtual void iconify_window(std::string_view label) = 0;
  // Whether the application's tray item is shown by a host on the desktop. While it is not, a
  // window closed by the user would leave nothing to bring the application back with.
  virtual bool tray_item_shown() = 0;
  // Puts the application's windows out of the way (minimised), as after an edit session the user
  // came to from another application.
  virtual void hide_app() = 0;
  // Lets the window follow the user to the current workspace instead of pulling the user to it.
  virtual void follow_active_space(std::string_view label) = 0;

  // The latest page load of the window `label`; nothing for a label that never had a window, or
  // when the shell does not follow its pages' loads (then nothing is known about them).
  virtual std::optional<PageLoad> page_load(std::string_view label) {
    (void)label;
    return std::nullopt;
  }

  // Sends an event to every page: window.__twEvent(name, payloadJson).
  virtual Status emit(std::string_view name, const Json& payload) = 0;

  // Shows `dialog` without a parent window and returns at once; `answer` is called once, on the
  // main thread, with true when the user chose the ok button.
  virtual void show_message_dialog(MessageDialog dialog, std::function<void(bool ok)> answer) = 0;

  // Menus (main thread). The application menu bar of every main window, this one and those made
  // later; the first error stops and leaves the previous menu bar.
  virtual Status set_menu_bar(const std::vector<MenuEntry>& menu) = 0;
  // Makes a native menu; the first entry that cannot be made fails the whole menu.
  virtual Result<std::shared_ptr<NativeMenu>> make_menu(const std::vector<MenuEntry>& entries) = 0;
  // Every menu event, of the menu bar and of the tray menu alike, reaches every handler added here
  // with the item's id, on the main thread; each ignores the ids it does not know.
  virtual void add_menu_event_handler(std::function<void(std::string_view id)> handler) = 0;

  // The tray item (main thread). The registry keeps one item per id for the life of the process.
  virtual Status tray_create(TrayConfig config) = 0;
  virtual bool tray_exists(std::string_view id) = 0;
  virtual Status tray_set_menu(std::string_view id, std::shared_ptr<NativeMenu> menu) = 0;
  virtual Status tray_set_icon(std::string_view id, TrayIcon icon) = 0;

  // The clipboard's text, or nothing when it holds none; `answer` is called once on the main
  // thread.
  virtual void request_clipboard_text(std::function<void(std::optional<std::string>)> answer) = 0;
  // Bounds the text that web views hand to the input method (installed once, before the first
  // key; later calls do nothing).
  virtual void bound_input_method() = 0;

  // Runs `fn` on the main thread (later, in order).
  virtual void post_main(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread once `delay` has passed.
  virtual void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// The app scheme's lookup: the request path (percent-decoded) without trailing "/" and leading "/"
// ("" means "index.html"); tried as is, with ".html", with "/index.html", then "index.html", so any
// path of the single-page application that names no file yields the page. Nothing when even
// "index.html" is missing.
std::optional<std::string> app_asset_for(std::string_view request_path,
                                         const std::function<bool(const std::string&)>& exists);
// The content type served for a file name's extension.
std::string content_type_for(std::string_view name);

// Wire helpers shared by the implementations.
std::string base64_encode(std::string_view bytes);
// The text of the not-found rejection.
std::string not_found_text(std::string_view name);

}  // namespace tarnwick::shell
