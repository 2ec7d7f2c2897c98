#pragma once
// quit: the one protocol by which the application exits, restarts or relaunches after an update.
// Busy terminal sessions are confirmed first (by the web interface through "tw:quit-confirm" when
// the main window exists, else by a native dialog); then every session is ended and the
// continuation carried out.
//
// Closing the main window and quitting let the page save first. While the page handles close
// requests (`Shell::page_handles_close`), a close of the main window or a quit is held: the page is
// sent the menu command "window.close" (it saves, finishes its edit sessions with "done" and then
// closes its window through `Shell::close_window`), and a guard lets the request go on when the
// page stays silent for `kPageGuard`. A page that cannot save keeps its window open
// (`PageKeptOpenEvent`): the held request is dropped. A second request while one is held, or after
// the page kept its window open, goes on without asking the page again, until the page asks to be
// told again (`PageHoldsCloseEvent`, once it can save again).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "terminal/agent_profiles.h"

namespace tarnwick {

class Dispatcher;

enum class Then { Exit, Restart, UpdateRelaunch };

namespace quit {

inline constexpr std::chrono::milliseconds kPageGuard{5000};

// The managed state of a close or quit that waits for the page.
struct PageHold {
  enum class Kind { None, Close, Quit };
  std::mutex mutex;
  Kind kind = Kind::None;     // what is held
  Then then = Then::Exit;     // the held quit's continuation
  bool kept_open = false;     // the page kept its window open after the last held request
  std::uint64_t generation = 0;  // names the hold a guard belongs to
};

std::string_view then_name(Then t);  // "exit", "restart", "updateRelaunch"
std::optional<Then> then_from(std::string_view name);

// `ask_page` false: the page has already saved (or been given its chance), so a quit that needs
// no confirmation goes on at once instead of being held for the page.
void request(App& app, Then then, bool ask_page = true);
void proceed(App& app, Then then, bool ask_page = true);
void relaunch_for_update_now(App& app);

// A close request of the main window while QUITTING is clear (`page_ready` as the event says).
enum class CloseStep {
  Hold,      // held: the page was asked; the window stays for now
  Quitting,  // a held quit went on; the window stays until the process ends
  Close,     // the close goes on, as the `resident` setting says, without asking the page again
};
CloseStep close_requested(App& app, bool page_ready);
// The page of the main window could not save and keeps the window open.
void page_kept_open(App& app);
// The page of the main window asks again to be told before its window closes (its saving works
// again after it kept its window open): the next close or quit asks it again.
void page_holds_close_again(App& app);

// The native confirmation's texts for a language code ("zh", "ja", "ko"; anything else English).
struct DialogTexts {
  std::string message;
  std::string quit;
  std::string cancel;
};
DialogTexts dialog_texts(std::string_view lang, const std::vector<std::string>& labels);

// The detached script that waits for `pid` to end and then starts `program`.
std::string relaunch_script(long pid, const std::filesystem::path& program);
// Single-quotes a text for /bin/sh (the one quoting function, shared with the agent commands).
using agent_profiles::shell_quote;

void register_commands(Dispatcher& d, App& app);

}  // namespace quit
}  // namespace tarnwick
