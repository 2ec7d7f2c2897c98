/*
 * Builds each window's content, the menus and the tray items from the application's menu
 * descriptions, and turns picks and unhandled keys into actions. One stored description serves all
 * attached windows: setting it rebuilds their bars, and a window attached later gets its bar from
 * it. A click on a bar and an accelerator end in the same two places, menu_event for the
 * application's own ids and run_role for standard items, which acts on the window and view it is
 * given. Callbacks hold raw pointers to the GtkDesktop, so it has to outlive the windows and menus
 * it serves.
 */
#include "shell/gtk/gtk_desktop.h"

#include <cstring>

#include "base/log.h"
#include "desktop/ime_window.h"
#include "platform/tray_icon.h"
#include "shell/gtk/gtk_menu.h"
#include "twick/version.h"

namespace tarnwick::shell {

namespace {

constexpr const char* kTarget = "tarnwick_lib::shell";

// Owns one reference to a GTK menu. Sinking the new widget's floating reference keeps the menu
// alive while it has no parent, and the destructor gives that reference back. tray_create and
// tray_set_menu cast to this type to reach the widget.
class GtkNativeMenu : public NativeMenu {
 public:
  explicit GtkNativeMenu(GtkWidget* m) : menu(GTK_WIDGET(g_object_ref_sink(m))) {}
  ~GtkNativeMenu() override { g_object_unref(menu); }
  GtkWidget* menu;
};

// ---- the input-method bound ----

using NotifySurrounding = void (*)(WebKitInputMethodContext*, const gchar*, guint, guint, guint);
// The class's own handler. bound_input_method stores it before it installs bounded_notify, so it
// is set by the time bounded_notify can run.
NotifySurrounding g_original_notify = nullptr;

// The web view's context hands over the whole paragraph; the input method gets the window of at
// most 256 UTF-16 units around the caret.
void bounded_notify(WebKitInputMethodContext* context, const gchar* text, guint length, guint cursor, guint selection) {
  std::string_view all;
  // A length of G_MAXUINT marks NUL-terminated text; taken as a real length it would read far past
  // the end. Null text stays an empty view.
  if (text) all = length == G_MAXUINT ? std::string_view(text) : std::string_view(text, length);
  auto window = ime_window::surrounding_window(all, cursor, selection);
  // Text, length, cursor and anchor all come from the window, since the paragraph's own offsets
  // would not fit the shorter text.
  g_original_notify(context, window.text.c_str(), static_cast<guint>(window.text.size()),
                    static_cast<guint>(window.cursor), static_cast<guint>(window.anchor));
}

}  // namespace

GtkDesktop::GtkDesktop() = default;
GtkDesktop::~GtkDesktop() = default;

void GtkDesktop::attach(GtkWidget* window, WebKitWebView* view) {
  auto a = std::make_unique<Attached>();
  a->window = window;
  a->view = view;
  a->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), a->box);
  // Packed from the end, so that a bar packed from the start lands above the view even when
  // set_menu_bar builds it much later.
  gtk_box_pack_end(GTK_BOX(a->box), GTK_WIDGET(view), TRUE, TRUE, 0);
  // The heap object keeps its address when its unique_ptr moves into the vector and when the
  // vector grows.
  Attached* raw = a.get();
  attached_.push_back(std::move(a));
  if (has_menu_bar_) build_menubar(*raw);
  struct Ctx {
    GtkDesktop* self;
    GtkWidget* window;
  };
  // The page sees every key first; only a key that WebKit hands back unhandled reaches this
  // handler (connected after the view's own), where the menu accelerators are looked up.
  g_signal_connect_data(view, "key-press-event",
                        G_CALLBACK(+[](GtkWidget* v, GdkEventKey* event, gpointer p) -> gboolean {
                          auto* c = static_cast<Ctx*>(p);
                          return c->self->on_unhandled_key(c->window, WEBKIT_WEB_VIEW(v), event) ? TRUE : FALSE;
                        }),
                        new Ctx{this, window}, +[](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
                        G_CONNECT_AFTER);
  // Drops the entry together with its window, so that a later set_menu_bar does not build a bar in
  // a destroyed box.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer p) {
                     auto* self = static_cast<GtkDesktop*>(p);
                     std::erase_if(self->attached_, [w](const auto& x) { return x->window == w; });
                   }),
                   this);
}

void GtkDesktop::build_menubar(Attached& a) {
  if (a.menubar) gtk_widget_destroy(a.menubar);
  a.menubar = gtk_menu_bar_new();
  auto actions = std::make_shared<gtk_menu::Actions>();
  GtkWidget* window = a.window;
  WebKitWebView* view = a.view;
  actions->item = [this](std::string_view id) { menu_event(id); };
  actions->role = [this, window, view](MenuEntry::Role role) { run_role(role, window, view); };
  gtk_menu::append(GTK_MENU_SHELL(a.menubar), menu_bar_, actions);
  gtk_box_pack_start(GTK_BOX(a.box), a.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(a.menubar);
}

Status GtkDesktop::set_menu_bar(const std::vector<MenuEntry>& menu) {
  // Accelerators are checked before anything is stored, so a refused menu leaves the former one
  // and its bars in place. with_accelerators passes over disabled entries, so theirs are not
  // checked.
  for (const auto& e : gtk_menu::with_accelerators(menu))
    if (!gtk_menu::parse(e.accelerator))
      return CmdError("SHELL_ERROR").with("detail", "unknown accelerator: " + e.accelerator);
  menu_bar_ = menu;
  has_menu_bar_ = true;
  for (auto& a : attached_) build_menubar(*a);
  return ok_status();
}

Result<std::shared_ptr<NativeMenu>> GtkDesktop::make_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* m = gtk_menu_new();
  auto actions = std::make_shared<gtk_menu::Actions>();
  // No role action is set, as this menu is tied to no window or view that a role could act on;
  // on_activate passes over the empty function.
  actions->item = [this](std::string_view id) { menu_event(id); };
  gtk_menu::append(GTK_MENU_SHELL(m), entries, actions);
  return std::shared_ptr<NativeMenu>(std::make_shared<GtkNativeMenu>(m));
}

void GtkDesktop::add_menu_event_handler(std::function<void(std::string_view id)> handler) {
  handlers_.push_back(std::move(handler));
}

void GtkDesktop::menu_event(std::string_view id) {
  // Copied: a handler may add another.
  auto handlers = handlers_;
  // The id may point into a menu item's data, which is freed if a handler sets a new menu bar; the
  // copy stays valid for the handlers that follow.
  std::string copy(id);
  for (auto& h : handlers) h(copy);
}

Status GtkDesktop::tray_create(TrayConfig config) {
  if (trays_.count(config.id)) return CmdError("SHELL_ERROR").with("detail", "tray item exists: " + config.id);
  // The cast gives null for a null menu as well as for another shell's, so both are refused before
  // the widget is used.
  auto* menu = dynamic_cast<GtkNativeMenu*>(config.menu.get());
  if (!menu) return CmdError("SHELL_ERROR").with("detail", "not a menu of this shell");
  auto indicator = std::make_unique<platform::TrayIndicator>(config.id, menu->menu, config.icon);
  indicator->set_menu(menu->menu, gtk_menu::find_item(GTK_MENU_SHELL(menu->menu), "open"));
  trays_.emplace(config.id, std::move(indicator));
  return ok_status();
}

bool GtkDesktop::tray_exists(std::string_view id) { return trays_.find(id) != trays_.end(); }

Status GtkDesktop::tray_set_menu(std::string_view id, std::shared_ptr<NativeMenu> menu) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return CmdError("SHELL_ERROR").with("detail", "no tray item");
  auto* m = dynamic_cast<GtkNativeMenu*>(menu.get());
  if (!m) return CmdError("SHELL_ERROR").with("detail", "not a menu of this shell");
  // The middle click opens the window: the item "Open Tarnwick" is its target.
  it->second->set_menu(m->menu, gtk_menu::find_item(GTK_MENU_SHELL(m->menu), "open"));
  return ok_status();
}

Status GtkDesktop::tray_set_icon(std::string_view id, TrayIcon icon) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return CmdError("SHELL_ERROR").with("detail", "no tray item");
  it->second->set_icon(icon);
  return ok_status();
}

bool GtkDesktop::tray_item_shown() const {
  for (const auto& [id, t] : trays_)
    if (t->shown()) return true;
  return false;
}

void GtkDesktop::request_clipboard_text(std::function<void(std::optional<std::string>)> answer) {
  // The answer may come after this function has returned, so the callback lives on the heap until
  // GTK's single call has used and deleted it.
  auto* box = new std::function<void(std::optional<std::string>)>(std::move(answer));
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, const gchar* text, gpointer p) {
        auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(p);
        (*fn)(text ? std::optional<std::string>(text) : std::nullopt);
        delete fn;
      },
      box);
}

void GtkDesktop::bound_input_method() {
  static bool done = false;
  if (done) return;
  // Set before the lookup, so a failed attempt is not repeated. g_type_from_name knows only types
  // already registered: a call made before WebKit has registered this class leaves the queries
  // unbounded for the rest of the process.
  done = true;
  GType type = g_type_from_name("WebKitInputMethodContextImplGtk");
  if (type == 0) {
    log::warn(kTarget, "ime_window: no input-method context class found; IME text queries stay unbounded");
    return;
  }
  auto* klass = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(g_type_class_ref(type));  // kept for the process
  // Saving bounded_notify as its own original would make it call itself without end. The
  // replacement below is made in the class structure, so it applies to existing contexts of this
  // class as well as new ones.
  if (!klass->notify_surrounding || klass->notify_surrounding == bounded_notify) return;
  g_original_notify = klass->notify_surrounding;
  klass->notify_surrounding = bounded_notify;
}

GtkDesktop::Attached* GtkDesktop::focused() {
  for (auto& a : attached_)
    if (gtk_window_is_active(GTK_WINDOW(a->window))) return a.get();
  return attached_.empty() ? nullptr : attached_.front().get();
}

void GtkDesktop::run_role(MenuEntry::Role role, GtkWidget* window, WebKitWebView* view) {
  using R = MenuEntry::Role;
  GtkWindow* w = GTK_WINDOW(window);
  switch (role) {
    case R::None: return;
    case R::About:
      gtk_show_about_dialog(w, "program-name", "Tarnwick", "version", twick::kVersion, nullptr);
      return;
    case R::Hide:
    case R::Minimize: gtk_window_iconify(w); return;
    case R::Zoom:
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      return;
    case R::FullScreen: {
      // An unrealized window has no GdkWindow; it counts as not fullscreen, so the role then asks
      // for fullscreen.
      GdkWindow* g = gtk_widget_get_window(window);
      if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(w);
      else
        gtk_window_fullscreen(w);
      return;
    }
    case R::Undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); return;
    case R::Redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); return;
    case R::Cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); return;
    case R::Copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); return;
    case R::Paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); return;
    case R::SelectAll: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL); return;
  }
}

bool GtkDesktop::on_unhandled_key(GtkWidget* window, WebKitWebView* view, GdkEventKey* event) {
  // An action may hand a key back again (an editing command on a page that ignores it); it is
  // never looked up twice.
  if (in_accelerator_ || !has_menu_bar_) return false;
  // The list is a copy, so an action may replace menu_bar_ while an entry is in use. The first
  // match in menu order wins: with two entries on "Ctrl+W", the later one is not reached by key.
  for (const auto& e : gtk_menu::with_accelerators(menu_bar_)) {
    auto a = gtk_menu::parse(e.accelerator);
    if (!a || !gtk_menu::matches(*a, event)) continue;
    in_accelerator_ = true;
    if (e.kind == MenuEntry::Kind::Standard)
      run_role(e.role, window, view);
    else
      menu_event(e.id);
    in_accelerator_ = false;
    return true;
  }
  return false;
}

}  // namespace tarnwick::shell
