#include "shell/gtk/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "shell/gtk/gtk_desktop.h"
#include "twick/version.h"

extern "C" GResource* tw_web_get_resource(void);

namespace tarnwick::shell {

namespace {

constexpr const char* kTarget = "tarnwick_lib::shell";
constexpr std::string_view kAppOrigin = "tw://app/";
constexpr std::size_t kChunk = 64 * 1024;

// Turns on one of the engine's optional features by its identifier, where this WebKitGTK has it.
void enable_feature(WebKitSettings* settings, const char* id) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* list = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(list); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(list, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), id) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(list);
#else
  (void)settings;
  (void)id;
#endif
}

// Runs a callable once on the default main context.
void invoke_main(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Posts (never runs inline), so that work asked for inside a signal handler runs after it.
void post_idle(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string unescape(const char* s) {
  if (!s) return {};
  char* u = g_uri_unescape_string(s, nullptr);
  if (!u) return {};
  std::string out = u;
  g_free(u);
  return out;
}

GBytes* lookup_asset(const std::string& path) {
  std::string p = "/app/" + path;
  return g_resources_lookup_data(p.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

class GtkShell;

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  GtkShell* shell = nullptr;
};

class GtkResponder : public Responder {
 public:
  // Answers of at least this many bytes of JSON text are made in a script engine of their own.
  static constexpr std::size_t kOwnEngineAnswer = 256 * 1024;

  GtkResponder(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~GtkResponder() override {
    // Released on the main thread, where WebKit objects live.
    auto* r = reply_;
    auto* c = ctx_;
    invoke_main([r, c] {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    });
  }
  void deliver(Answer answer) override {
    auto* r = webkit_script_message_reply_ref(reply_);
    auto* c = JSC_CONTEXT(g_object_ref(ctx_));
    std::string text = answer.envelope().dump(-1, ' ', false, Json::error_handler_t::replace);
    invoke_main([r, c, text = std::move(text)] {
      // The envelope travels as JSON text: WebKit's transfer of objects does not keep member order,
      // and the records' key order is part of their form. The page parses it (ipc.ts).
      // The string made here lives in a script engine of this process until that engine collects,
      // which the shared one, seeing little work, seldom does: a large answer (a document's text)
      // is made in an engine of its own, ended as soon as the answer is on its way.
      JSCContext* own = text.size() >= kOwnEngineAnswer ? jsc_context_new() : nullptr;
      JSCValue* v = jsc_value_new_string(own ? own : c, text.c_str());
      if (v) {
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, "unreadable answer");
      }
      if (own) g_object_unref(own);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(bool automation = false) : automation_(automation) {}
  void set_ipc_handler(IpcHandler handler) override { handler_ = std::move(handler); }
  void set_asset_gate(AssetGate gate) override { gate_ = std::move(gate); }

  int run(std::vector<WindowConfig> windows, SetupHandler setup, RunHandler events) override;
  void exit(int code) override {
    post_idle([this, code] {
      auto prevent = std::make_shared<bool>(false);
      deliver(ExitRequestedEvent{code, prevent});
      if (*prevent) return;
      exit_code_ = code;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  void restart() override {
    post_idle([this] {
      restart_ = true;
      exit_code_ = 0;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  bool window_exists(std::string_view label) override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(std::string(label)) > 0;
  }
  std::optional<PageLoad> page_load(std::string_view label) override {
    std::lock_guard lock(page_loads_mutex_);
    auto it = page_loads_.find(std::string(label));
    if (it == page_loads_.end()) return std::nullopt;
    return it->second;
  }
  Status create_window(const WindowConfig& config, Theme theme) override {
    if (!is_main_thread()) {
      invoke_main([this, config, theme] { (void)create_window_now(config, theme); });
      return ok_status();
    }
    return create_window_now(config, theme);
  }
  Status show_window(std::string_view label) override {
    std::string l(label);
    invoke_main([this, l] {
      if (auto* w = find(l)) gtk_widget_show(w->window);
    });
    return ok_status();
  }
  Status focus_window(std::string_view label) override {
    std::string l(label);
    invoke_main([this, l] {
      if (auto* w = find(l)) gtk_window_present(GTK_WINDOW(w->window));
    });
    return ok_status();
  }
  Result<bool> window_focused(std::string_view label) override {
    if (!is_main_thread()) return CmdError("SHELL_ERROR").with("detail", "window focus is read on the main thread");
    auto* w = find(std::string(label));
    if (!w) return CmdError("SHELL_ERROR").with("detail", "window not found");
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
  }
  Status set_theme(std::string_view label, Theme theme) override {
    std::string l(label);
    invoke_main([this, l, theme] { apply_theme_now(theme); });
    return ok_status();
  }
  void close_window(std::string_view label) override {
    std::string l(label);
    invoke_main([this, l] {
      if (!find(l)) return;
      auto prevent = std::make_shared<bool>(false);
      deliver(CloseRequestedEvent{l, prevent, true});
      if (*prevent) return;
      if (auto* w = find(l)) gtk_widget_destroy(w->window);
    });
  }
  bool page_handles_close(std::string_view label) override {
    std::lock_guard lock(labels_mutex_);
    return page_holds_close_.count(std::string(label)) > 0;
  }
  void iconify_window(std::string_view label) override {
    std::string l(label);
    invoke_main([this, l] {
      if (auto* w = find(l)) gtk_window_iconify(GTK_WINDOW(w->window));
    });
  }
  bool tray_item_shown() override { return desktop_.tray_item_shown(); }
  // Menus, the tray, the clipboard and the input-method bound (gtk_desktop.h), on the main thread.
  Status set_menu_bar(const std::vector<MenuEntry>& menu) override { return desktop_.set_menu_bar(menu); }
  Result<std::shared_ptr<NativeMenu>> make_menu(const std::vector<MenuEntry>& entries) override {
    return desktop_.make_menu(entries);
  }
  void add_menu_event_handler(std::function<void(std::string_view id)> handler) override {
    desktop_.add_menu_event_handler(std::move(handler));
  }
  Status tray_create(TrayConfig config) override { return desktop_.tray_create(std::move(config)); }
  bool tray_exists(std::string_view id) override { return desktop_.tray_exists(id); }
  Status tray_set_menu(std::string_view id, std::shared_ptr<NativeMenu> menu) override {
    return desktop_.tray_set_menu(id, std::move(menu));
  }
  Status tray_set_icon(std::string_view id, TrayIcon icon) override { return desktop_.tray_set_icon(id, icon); }
  void request_clipboard_text(std::function<void(std::optional<std::string>)> answer) override {
    desktop_.request_clipboard_text(std::move(answer));
  }
  void bound_input_method() override { desktop_.bound_input_method(); }
  void hide_app() override {
    invoke_main([this] {
      for (auto& [label, w] : windows_) gtk_window_iconify(GTK_WINDOW(w->window));
    });
  }
  void follow_active_space(std::string_view) override {
    // A GTK window opens on the workspace the user is on; there is nothing to change.
  }
  Status emit(std::string_view name, const Json& payload) override {
    std::string n(name);
    std::string p = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    invoke_main([this, n = std::move(n), p = std::move(p)] {
      for (auto& [label, w] : windows_) call_page(w->view, "if (window.__twEvent) window.__twEvent(name, payload);",
                                                  {{"name", n}, {"payload", p}});
    });
    return ok_status();
  }
  void show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) override;
  void post_main(std::function<void()> fn) override { post_idle(std::move(fn)); }
  void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto* box = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Channel pushes (main thread): false when the window is gone; `done` runs once the page has run
  // the call (true) or it failed (false).
  bool push_channel(const std::string& label, std::uint64_t id, const std::string& bytes,
                    std::function<void(bool ok)> done);

 private:
  friend class GtkChannel;
  WindowEntry* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  void deliver(const RunEvent& e) {
    if (events_) events_(e);
  }
  Status create_window_now(const WindowConfig& config, Theme theme);
  void apply_theme_now(Theme theme);
  std::string current_theme();
  void on_message(WindowEntry* w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool shell_operation(WindowEntry* w, const std::string& name, const Json& args, const Reply& reply);
  // Main thread. A page that asks to hold closes (again) is told of the next close first.
  void set_page_holds_close(const std::string& label, bool value) {
    {
      std::lock_guard lock(labels_mutex_);
      if (value)
        page_holds_close_.insert(label);
      else
        page_holds_close_.erase(label);
    }
    if (value) deliver(PageHoldsCloseEvent{label, true});
  }
  // Main thread: the page of `label` is gone (loading afresh, its web process ended, or its
  // window destroyed).
  void page_gone(const std::string& label) {
    set_page_holds_close(label, false);
    deliver(PageGoneEvent{label});
  }
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  static void call_page(WebKitWebView* view, const char* body, std::initializer_list<std::pair<const char*, std::string>> args);

  IpcHandler handler_;
  AssetGate gate_;
  RunHandler events_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;  // main thread
  std::mutex labels_mutex_;
  std::set<std::string> labels_;  // readable from any thread
  // A load of the window's page starts: its creation, or a reload.
  void note_page_load(const std::string& label) {
    std::lock_guard lock(page_loads_mutex_);
    auto& p = page_loads_[label];
    p.count += 1;
    p.started = std::chrono::steady_clock::now();
  }
  std::mutex page_loads_mutex_;
  std::map<std::string, PageLoad> page_loads_;  // by label; kept when the window goes, so counts go on
  std::set<std::string> page_holds_close_;  // windows whose page asked to be told first; labels_mutex_
  int exit_code_ = 0;
  bool restart_ = false;
  std::optional<gboolean> system_prefers_dark_;
  std::string last_theme_;
  std::vector<WindowConfig> configs_;
  // Started by a WebDriver (`--automation`): the context allows automation and the main view is
  // the one the automation session drives.
  bool automation_ = false;
  GtkDesktop desktop_;
};

// A byte channel to one page. `send` queues and returns; the queue goes out on the main thread in
// chunks of `kChunk` bytes, at most `kMaxInFlight` calls at a time (a call counts until the page
// has run it), so a page that falls behind is seen as `lagging` instead of being buried under calls.
// The channel belongs to the page load it was made in: once the window is gone or its page has
// loaded afresh, every send answers false.
class GtkChannel : public ByteChannel {
 public:
  // Enough calls that the page's emulator still has work queued while the next ones are on their
  // way (with fewer it sat waiting for data for a good part of a long output); the pump may run up
  // to twice that far ahead before it waits.
  static constexpr std::size_t kMaxInFlight = 16;
  static constexpr std::size_t kLagBytes = 2 * 1024 * 1024;

  GtkChannel(std::weak_ptr<GtkShell> shell, std::string label, std::uint64_t id, std::uint64_t page)
      : shell_(std::move(shell)), label_(std::move(label)), id_(id), page_(page) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string_view bytes) override {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return false;
      if (bytes.empty()) return true;
      pending_.append(bytes);
      schedule = !flush_posted_;
      flush_posted_ = true;
    }
    if (schedule) post_flush();
    return true;
  }
  bool lagging() const override {
    std::lock_guard lock(mutex_);
    return !gone_ && pending_size() + in_flight_bytes_ > kLagBytes;
  }
  void wait_caught_up(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return gone_ || woken_ || pending_size() + in_flight_bytes_ <= kLagBytes; });
    woken_ = false;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void set_self(std::weak_ptr<GtkChannel> self) { self_ = std::move(self); }

 private:
  void post_flush() {
    auto self = self_.lock();
    if (self) post_idle([self] { self->flush(); });
  }
  void mark_gone_locked() {
    gone_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    head_ = 0;
    cv_.notify_all();
  }
  // Main thread.
  void flush() {
    auto shell = shell_.lock();
    std::unique_lock lock(mutex_);
    flush_posted_ = false;
    if (gone_) return;
    auto load = shell ? shell->page_load(label_) : std::nullopt;
    if (!shell || !load || load->count != page_) {
      mark_gone_locked();
      return;
    }
    while (in_flight_ < kMaxInFlight && pending_size() > 0) {
      std::size_t n = std::min(kChunk, pending_size());
      std::string chunk = take_locked(n);
      ++in_flight_;
      in_flight_bytes_ += n;
      lock.unlock();
      auto self = self_.lock();
      bool sent = self && shell->push_channel(label_, id_, chunk, [self, n](bool ok) { self->completed(n, ok); });
      lock.lock();
      if (!sent) {
        --in_flight_;
        in_flight_bytes_ -= n;
        mark_gone_locked();
        return;
      }
    }
  }
  // Main thread: the page has run one call (or failed to).
  void completed(std::size_t n, bool ok) {
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      in_flight_bytes_ -= n;
      if (!ok) mark_gone_locked();
      cv_.notify_all();
      if (!gone_ && pending_size() > 0 && !flush_posted_) {
        flush_posted_ = true;
        again = true;
      }
    }
    if (again) flush();
  }
  std::weak_ptr<GtkShell> shell_;
  std::weak_ptr<GtkChannel> self_;
  std::string label_;
  std::uint64_t id_;
  std::uint64_t page_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Bytes not yet handed to the page: `pending_` from `head_` on. Taking from the front only moves
  // `head_`; the taken bytes are dropped once they are at least half of the buffer, so each byte is
  // moved at most a few times however far the page lags.
  std::string pending_;
  std::size_t head_ = 0;
  std::size_t pending_size() const { return pending_.size() - head_; }
  std::string take_locked(std::size_t n) {
    std::string chunk = pending_.substr(head_, n);
    head_ += n;
    if (head_ == pending_.size()) {
      pending_.clear();
      head_ = 0;
    } else if (head_ >= pending_.size() / 2) {
      pending_.erase(0, head_);
      head_ = 0;
    }
    return chunk;
  }
  std::size_t in_flight_ = 0;
  std::size_t in_flight_bytes_ = 0;
  bool flush_posted_ = false;
  bool gone_ = false;
  bool woken_ = false;
};

void GtkShell::call_page(WebKitWebView* view, const char* body,
                         std::initializer_list<std::pair<const char*, std::string>> args) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [k, v] : args) g_variant_builder_add(&b, "{sv}", k, g_variant_new_string(v.c_str()));
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

bool GtkShell::push_channel(const std::string& label, std::uint64_t id, const std::string& bytes,
                            std::function<void(bool ok)> done) {
  auto* w = find(label);
  if (!w) return false;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
  std::string chunk = base64_encode(bytes);
  g_variant_builder_add(&b, "{sv}", "chunk", g_variant_new_string(chunk.c_str()));
  auto* box = new std::function<void(bool)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, "if (window.__twChannel) return window.__twChannel(id, chunk);", -1, g_variant_builder_end(&b), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (v) g_object_unref(v);
        bool ok = err == nullptr;
        if (err) g_error_free(err);
        (*fn)(ok);
      },
      box);
  return true;
}

std::string GtkShell::current_theme() {
  GtkSettings* s = gtk_settings_get_default();
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  std::string n = name ? name : "";
  g_free(name);
  bool is_dark = dark || (n.size() >= 5 && n.compare(n.size() - 5, 5, "-dark") == 0) ||
                 (n.size() >= 5 && n.compare(n.size() - 5, 5, ":dark") == 0);
  return is_dark ? "dark" : "light";
}

void GtkShell::apply_theme_now(Theme theme) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  if (!system_prefers_dark_) {
    gboolean d = FALSE;
    g_object_get(s, "gtk-application-prefer-dark-theme", &d, nullptr);
    system_prefers_dark_ = d;
  }
  gboolean want = theme == Theme::Dark ? TRUE : theme == Theme::Light ? FALSE : *system_prefers_dark_;
  g_object_set(s, "gtk-application-prefer-dark-theme", want, nullptr);
  std::string now = current_theme();
  if (now != last_theme_) {
    last_theme_ = now;
    (void)emit("tw:window-theme-changed", Json(now));
  }
}

Status GtkShell::create_window_now(const WindowConfig& config, Theme theme) {
  if (auto* existing = find(config.label)) {
    gtk_window_present(GTK_WINDOW(existing->window));
    return ok_status();
  }
  auto entry = std::make_unique<WindowEntry>();
  WindowEntry* w = entry.get();
  w->label = config.label;
  w->shell = this;
  w->ucm = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "tw", nullptr)) {
    g_object_unref(w->ucm);
    return CmdError("SHELL_ERROR").with("detail", "the message handler could not be registered");
  }
  g_signal_connect(w->ucm, "script-message-with-reply-received::tw",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* we = static_cast<WindowEntry*>(data);
                     we->shell->on_message(we, value, reply);
                     return TRUE;
                   }),
                   w);
  std::string init = "window.__TW_SHELL__ = Object.freeze({platform: \"linux\", version: \"" +
                     std::string(twick::kVersion) + "\"});";
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);

  const gboolean automated = automation_ && config.label == kMainWindow;
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->ucm,
                                         "is-controlled-by-automation", automated, nullptr));
  // The page and every frame in it stay on the application's own origin: the message handler is
  // offered to all frames and reports no frame origin, so a frame from elsewhere must never load.
  // Links leave through the opener, never by navigating the view or opening windows.
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       std::string_view uri = target ? target : "";
                       if (uri.substr(0, kAppOrigin.size()) == kAppOrigin || uri == "about:blank") return FALSE;
                       // Only the scheme: the rest of an address may hold anything.
                       auto colon = uri.find(':');
                       log::info(kTarget, "refused a navigation to a {}: address",
                                 colon == std::string_view::npos ? std::string_view("relative") : uri.substr(0, std::min<size_t>(colon, 32)));
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // A page that loads afresh, or whose web process ended, is gone: it has not asked to be told of
  // closes yet, and what it held ends with it.
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* we = static_cast<WindowEntry*>(data);
                     if (event == WEBKIT_LOAD_STARTED) we->shell->page_gone(we->label);
                   }),
                   w);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     auto* we = static_cast<WindowEntry*>(data);
                     we->shell->page_gone(we->label);
                   }),
                   w);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page's idle callbacks: the editor parses in the background and the interface preloads its
  // lazy pieces in idle periods (off by default in this engine, where it is a feature to turn on).
  enable_feature(settings, "RequestIdleCallback");

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  // The menu bar (once set) above the web view.
  desktop_.attach(w->window, w->view);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* we = static_cast<WindowEntry*>(data);
                     auto prevent = std::make_shared<bool>(false);
                     we->shell->deliver(CloseRequestedEvent{we->label, prevent});
                     return *prevent ? TRUE : FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* we = static_cast<WindowEntry*>(data);
                     GtkShell* shell = we->shell;
                     std::string label = we->label;
                     {
                       std::lock_guard lock(shell->labels_mutex_);
                       shell->labels_.erase(label);
                       shell->page_holds_close_.erase(label);
                     }
                     // The view may outlive the window inside WebKit; its signals must not reach
                     // the entry freed below.
                     g_signal_handlers_disconnect_by_data(we->view, we);
                     // The content manager may outlive the window inside WebKit; a message that
                     // arrives later must not reach the entry freed below.
                     g_signal_handlers_disconnect_by_data(we->ucm, we);
                     g_object_unref(we->ucm);
                     shell->windows_.erase(label);  // frees `we`
                     shell->deliver(PageGoneEvent{label});
                   }),
                   w);

  // Every load of the page is counted, from the window's creation on: what a page reported about
  // itself holds only until the next load starts.
  struct LoadTag {
    GtkShell* shell;
    std::string label;
  };
  g_signal_connect_data(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                          auto* tag = static_cast<LoadTag*>(data);
                          if (event == WEBKIT_LOAD_STARTED) tag->shell->note_page_load(tag->label);
                        }),
                        new LoadTag{this, config.label},
                        +[](gpointer data, GClosure*) { delete static_cast<LoadTag*>(data); }, GConnectFlags(0));
  note_page_load(config.label);

  std::string uri = std::string(kAppOrigin) + config.url;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(w->window);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(config.label);
  }
  windows_[config.label] = std::move(entry);
  apply_theme_now(theme);
  return ok_status();
}

bool GtkShell::shell_operation(WindowEntry* w, const std::string& name, const Json& args, const Reply& reply) {
  static const std::set<std::string> refused = {"window_minimize", "window_maximize", "window_hide",
                                                "window_set_fullscreen", "window_set_decorations"};
  if (refused.count(name)) {
    reply.text(name + " not allowed by the capability list");
    return true;
  }
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  auto num_arg = [&](const char* key) -> std::optional<double> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::nullopt;
    return args[key].get<double>();
  };
  if (name == "window_theme") {
    reply.value(current_theme());
  } else if (name == "app_version") {
    reply.value(twick::kVersion);
  } else if (name == "window_set_title") {
    auto t = text_arg("title");
    if (!t) return reply.text("invalid args `title` for command `window_set_title`"), true;
    gtk_window_set_title(GTK_WINDOW(w->window), t->c_str());
    reply.value(nullptr);
  } else if (name == "window_set_size") {
    auto width = num_arg("width"), height = num_arg("height");
    if (!width || !height) return reply.text("invalid args `width` for command `window_set_size`"), true;
    gtk_window_resize(GTK_WINDOW(w->window), int(*width), int(*height));
    reply.value(nullptr);
  } else if (name == "window_is_fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    reply.value(gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  } else if (name == "window_is_maximized") {
    reply.value(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window))));
  } else if (name == "window_unmaximize") {
    gtk_window_unmaximize(GTK_WINDOW(w->window));
    reply.value(nullptr);
  } else if (name == "window_position") {
    // The position window_set_position takes back, so that reading and setting it moves nothing.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    reply.value(Json{{"x", x}, {"y", y}});
  } else if (name == "window_inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    reply.value(Json{{"width", width}, {"height", height}});
  } else if (name == "window_set_position") {
    auto x = num_arg("x"), y = num_arg("y");
    if (!x || !y) return reply.text("invalid args `x` for command `window_set_position`"), true;
    gtk_window_move(GTK_WINDOW(w->window), int(*x), int(*y));
    reply.value(nullptr);
  } else if (name == "window_set_always_on_top") {
    if (!args.is_object() || !args.contains("value") || !args["value"].is_boolean())
      return reply.text("invalid args `value` for command `window_set_always_on_top`"), true;
    gtk_window_set_keep_above(GTK_WINDOW(w->window), args["value"].get<bool>());
    reply.value(nullptr);
  } else if (name == "window_hold_close") {
    if (!args.is_object() || !args.contains("value") || !args["value"].is_boolean())
      return reply.text("invalid args `value` for command `window_hold_close`"), true;
    set_page_holds_close(w->label, args["value"].get<bool>());
    reply.value(nullptr);
  } else if (name == "window_close") {
    reply.value(nullptr);
    // After the answer has gone out: closing may take the page with it.
    std::string label = w->label;
    post_idle([this, label] { close_window(label); });
  } else if (name == "window_keep_open") {
    reply.value(nullptr);
    deliver(PageKeptOpenEvent{w->label});
  } else if (name == "webview_set_zoom") {
    auto z = num_arg("value");
    if (!z || *z <= 0) return reply.text("invalid args `value` for command `webview_set_zoom`"), true;
    webkit_web_view_set_zoom_level(w->view, *z);
    reply.value(nullptr);
  } else if (name == "dialog_open") {
    bool directory = args.is_object() && args.value("directory", false);
    std::string title = text_arg("title").value_or(directory ? "Open Folder" : "Open");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(w->window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* r = new Reply(reply);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* rep = static_cast<Reply*>(data);
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         rep->value(f ? Json(lossy_utf8(f)) : Json(nullptr));
                         g_free(f);
                       } else {
                         rep->value(nullptr);
                       }
                       delete rep;
                       g_object_unref(d);
                     }),
                     r);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  } else {
    return false;
  }
  return true;
}

void GtkShell::on_message(WindowEntry* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(value);
  Reply r(std::make_shared<GtkResponder>(reply, ctx));
  // Calls are accepted only from the application's own page in the main window.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || std::string_view(uri).substr(0, kAppOrigin.size()) != kAppOrigin || w->label != kMainWindow) {
    r.text("calls are accepted only from the application page of the main window");
    return;
  }
  // The page posts its call as JSON text; converting a posted object instead would reorder its
  // members, and argument objects are relayed or stored in the order the page gave them.
  PageCall call;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = decode_page_call(text ? text : "");
    g_free(text);
  } else {
    call = decode_page_call("");
  }
  if (!call.error.empty()) {
    r.text(call.error);
    return;
  }
  Invocation inv;
  inv.name = std::move(call.cmd);
  inv.args = std::move(call.args);
  inv.window = w->label;
  inv.reply = r;
  std::weak_ptr<GtkShell> weak = weak_from_this();
  std::string label = w->label;
  const std::uint64_t page = page_load(label).value_or(PageLoad{}).count;
  inv.channel = [weak, label, page](std::uint64_t id) -> std::shared_ptr<ByteChannel> {
    auto ch = std::make_shared<GtkChannel>(weak, label, id, page);
    ch->set_self(ch);
    return ch;
  };
  if (shell_operation(w, inv.name, inv.args, r)) return;
  std::string name = inv.name;
  if (!handler_ || !handler_(std::move(inv))) r.text(not_found_text(name));
}

void GtkShell::serve_app(WebKitURISchemeRequest* request) {
  std::string path = unescape(webkit_uri_scheme_request_get_path(request));
  auto served = app_asset_for(path, [](const std::string& candidate) {
    std::string p = "/app/" + candidate;
    return g_resources_get_info(p.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr) != FALSE;
  });
  GBytes* data = served ? lookup_asset(*served) : nullptr;
  if (!data) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  gsize size = g_bytes_get_size(data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, content_type_for(*served).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? unescape(g_uri_get_path(parsed)) : "";
  if (parsed) g_uri_unref(parsed);
  std::optional<std::string> file;
  if (host == "localhost" && gate_) file = gate_(path);
  GFileInputStream* stream = nullptr;
  if (file) {
    GFile* f = g_file_new_for_path(file->c_str());
    stream = g_file_read(f, nullptr, nullptr);
    g_object_unref(f);
  }
  if (!stream) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "asset not allowed: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), -1, content_type_for(*file).c_str());
  g_object_unref(stream);
}

void GtkShell::show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) {
  invoke_main([dialog = std::move(dialog), answer = std::move(answer)] {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                          dialog.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                          "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
    auto* box = new std::function<void(bool)>(answer);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                       auto* a = static_cast<std::function<void(bool)>*>(data);
                       (*a)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                       delete a;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     box);
    gtk_widget_show_all(d);
  });
}

int GtkShell::run(std::vector<WindowConfig> windows, SetupHandler setup, RunHandler events) {
  events_ = std::move(events);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to setup app: cannot open the display\n");
    return 1;
  }
  g_resources_register(tw_web_get_resource());
  context_ = webkit_web_context_new();
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {"tw", "tw-asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context_, "tw",
      +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->serve_app(r); }, this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, "tw-asset",
      +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->serve_asset(r); }, this, nullptr);

  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Tarnwick");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* w = static_cast<GtkShell*>(self)->find(std::string(kMainWindow));
                                          return w ? w->view : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }

  for (int sig : {SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->deliver(TerminateSignalEvent{0});
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  last_theme_ = current_theme();
  for (const auto& w : windows) {
    auto s = create_window_now(w, Theme::System);
    if (!s.ok()) log::error(kTarget, "failed to create window {}: {}", w.label, s.error().debug());
  }
  if (setup) {
    auto s = setup();
    if (!s.ok()) {
      const std::string* detail = s.error().param("detail");
      std::fprintf(stderr, "Failed to setup app: %s\n", detail ? detail->c_str() : s.error().code().c_str());
      return 1;
    }
  }
  deliver(ReadyEvent{});
  gtk_main();
  deliver(ExitEvent{});
  if (restart_) {
    // Start the executable again with the same arguments; it waits for this process to release
    // the single-instance lock before it takes over.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string all = buf.str();
    std::vector<std::string> args;
    for (std::size_t pos = 0; pos < all.size();) {
      auto end = all.find('\0', pos);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** envp = g_get_environ();
    envp = g_environ_setenv(envp, "TW_RELAUNCH_WAIT", "1", TRUE);
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      log::error(kTarget, "restart failed: {}", err ? err->message : "unknown error");
      if (err) g_error_free(err);
    }
    g_strfreev(envp);
  }
  return exit_code_;
}

}  // namespace

PageCall decode_page_call(std::string_view text) {
  PageCall call;
  Json message = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    call.error = "invalid message: expected {cmd, args}";
    return call;
  }
  call.cmd = message["cmd"].get<std::string>();
  call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
  return call;
}

std::shared_ptr<Shell> make_gtk_shell(bool automation) { return std::make_shared<GtkShell>(automation); }

}  // namespace tarnwick::shell
