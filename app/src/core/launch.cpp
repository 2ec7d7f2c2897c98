#include "core/launch.h"

#include <sys/stat.h>

#include "documents/disk.h"
#include "core/dispatcher.h"
#include "base/log.h"
#include "core/settings.h"
#include "twick/opens_as.h"

namespace tarnwick {

namespace fs = std::filesystem;

shell::Json PendingItem::to_json() const {
  shell::Json j = shell::Json::object();
  j["path"] = path;
  if (wait_id) j["waitId"] = *wait_id;
  if (source) j["source"] = *source;
  if (reveal) {
    shell::Json r = shell::Json::object();
    r["heading"] = reveal->heading;
    r["revealId"] = reveal->reveal_id;
    j["reveal"] = std::move(r);
  }
  if (folder) j["folder"] = true;
  return j;
}

namespace launch {

std::atomic<bool> READY{false};
std::atomic<bool> QUITTING{false};

namespace {
constexpr const char* kTarget = "tarnwick_lib::launch";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}
}  // namespace

std::vector<fs::path> file_args(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<fs::path> out;
  // A working folder that is missing or relative (a hand-over from a launch that could not read
  // its own) gives relative arguments no meaning: joining them would name files below the root or
  // below this process's folder instead.
  const bool have_folder = !cwd.empty() && cwd[0] == '/';
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') continue;
    // A file URL names its path, not a file below the working folder; one with another host
    // names nothing here.
    if (a.size() >= 5 && (a[0] == 'f' || a[0] == 'F') && a.compare(1, 4, "ile:") == 0) {
      if (auto p = url_to_path(a)) out.push_back(std::move(*p));
      continue;
    }
    if (!a.empty() && a[0] == '/') {
      out.emplace_back(a);
    } else if (have_folder) {
      // One more component appended; an empty argument names the folder itself.
      std::string joined = cwd;
      if (!a.empty()) {
        if (joined.empty() || joined.back() != '/') joined += '/';
        joined += a;
      }
      out.emplace_back(joined);
    }
  }
  return out;
}

std::optional<fs::path> url_to_path(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // Query and fragment are not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no hierarchical path with an authority
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  // Userinfo and port are not part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority.substr(0, authority.find(':')));
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (!host.empty() && host != "localhost") return std::nullopt;
  // Decode each segment and join them with "/".
  std::string out;
  std::size_t pos = 1;
  for (;;) {
    auto next = path.find('/', pos);
    out += '/';
    out += percent_decode(path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return fs::path(out);
}

void queue_open(App& app, const fs::path& path) {
  PendingItem item;
  item.path = lossy_utf8(path.native());
  if (item.path != path.native()) {
    // Its text form names another file: creating that one, or sending it to the page, would act
    // on a path nobody asked for.
    log::warn(kTarget, "open request ignored: the path is not valid UTF-8: {}", item.path);
    return;
  }
  queue_open_item(app, std::move(item));
}

void queue_open_item(App& app, PendingItem item) {
  log::info(kTarget, "open request: {}", item.path);
  auto expected = app.states().try_get<ExpectedWrites>();
  if (!item.folder && twick::opens_as(item.path) == twick::OpensAs::Document) {
    struct stat st;
    if (::stat(item.path.c_str(), &st) != 0 && ::lstat(item.path.c_str(), &st) != 0) {
      auto w = disk::write(item.path, "", false, expected.get());
      if (!w.ok()) log::warn(kTarget, "could not create open target {}: {}", item.path, w.error().debug());
    }
  }
  app.state<PendingOpen>()->push(std::move(item));
  if (READY.load()) ensure_main_window(app);
  app.emit("tw:pending-open", nullptr);
}

std::vector<PendingItem> take_pending_open(PendingOpen& queue) { return queue.take(); }

void ensure_main_window(App& app) {
  auto& sh = app.shell();
  if (sh.window_exists(shell::kMainWindow)) {
    (void)sh.show_window(shell::kMainWindow);
    (void)sh.focus_window(shell::kMainWindow);
    return;
  }
  // A second launch can arrive before setup has loaded the settings; the system theme until then.
  auto settings = app.states().try_get<SettingsState>();
  auto theme = settings ? settings::theme_of(settings->read([](const Settings& s) { return s.theme; }))
                        : shell::Theme::System;
  shell::WindowConfig config;
  if (const auto* entry = app.config().main_window()) {
    config = *entry;
  } else {
    config = shell::WindowConfig{};
    config.label = std::string(shell::kMainWindow);
    config.url = "index.html";
  }
  auto s = sh.create_window(config, theme);
  if (!s.ok()) {
    const std::string* detail = s.error().param("detail");
    log::error(kTarget, "failed to recreate main window: {}", detail ? *detail : s.error().code());
    return;
  }
  follow_active_space(app, shell::kMainWindow);
}

void follow_active_space(App& app, std::string_view label) { app.shell().follow_active_space(label); }

void queue_first_launch_args(App& app) {
  const auto& la = app.launch_args();
  if (!la.cwd) return;
  std::vector<PendingItem> items;
  for (const auto& p : file_args(la.args, *la.cwd)) {
    PendingItem item;
    item.path = lossy_utf8(p.native());
    items.push_back(std::move(item));
  }
  app.state<PendingOpen>()->push_all(std::move(items));
}

void register_commands(Dispatcher& d, App&) {
  d.bind("take_pending_open", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto q = a.state<PendingOpen>(app, "queue");
    if (!a.ok()) return a.rejection();
    shell::Json list = shell::Json::array();
    for (const auto& item : take_pending_open(*q)) list.push_back(item.to_json());
    return shell::Answer::of_value(std::move(list));
  });
}

}  // namespace launch
}  // namespace tarnwick
