#pragma once
// The GTK shell: GtkWindow + WebKitWebView. The page is served from the app scheme
// (tw://app/index.html) out of the embedded GResource; granted local images from the asset scheme
// (tw-asset://localhost/<path>). Calls arrive through the script message handler "tw" (with reply);
// answers, events and channel bytes go back through WebKit's argument-passing JavaScript call, on
// the GTK main thread. See docs/ipc-bridge.md.

#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tarnwick::shell {

// The shell's own operations the page may call besides the application's commands (the
// capability list): window_theme, window_set_title, window_set_size {width, height},
// window_set_always_on_top {value}, the frame queries window_is_fullscreen, window_is_maximized,
// window_position ({x, y}: what window_set_position {x, y} takes back) and window_inner_size
// ({width, height}), window_unmaximize, webview_set_zoom, dialog_open (folder/file picker),
// app_version, and the three of closing: window_hold_close {value} (tell the page before its
// window closes), window_close (close the window now) and window_keep_open (the page could not
// save; its window stays). Sizes and positions are logical pixels. Operations of the same families
// outside the list (window_minimize, window_maximize, window_hide, window_set_fullscreen,
// window_set_decorations) are refused.
// `automation`: the application was started by a WebDriver with `--automation`; the web context
// then allows automation and the main view is the one an automation session controls. Without it
// nothing changes.
std::shared_ptr<Shell> make_gtk_shell(bool automation = false);

// A call as the page posts it: the JSON text of {cmd, args} (ipc.ts). The text is read with its
// object members in the order the page wrote them, which a transfer of the page's objects would
// not keep. `error` holds the rejection text when the message is not such a text (`cmd` and `args`
// are then empty); `args` is the object {} when the page sent none.
struct PageCall {
  std::string cmd;
  Json args;
  std::string error;
};
PageCall decode_page_call(std::string_view text);

}  // namespace tarnwick::shell
