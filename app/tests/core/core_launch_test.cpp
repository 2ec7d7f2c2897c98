// Launch arguments, opened file URLs, the pending-open queue and the main window's recovery.
#include <unistd.h>

#include "core/core_fixture.h"
#include "core/lib.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// Compares native bytes, so names that are not valid UTF-8 stay exact.
std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

// The first argument is the program name and yields no path. Joining is purely textual: with "/f",
// "../up.md" becomes "/f/../up.md" with its dots kept, and an empty argument gives "/f" itself. A
// trailing slash on the folder is not doubled. File URLs are decoded, and those naming another
// host are dropped. The invalid byte in "bad\xff.md" passes here; the second-launch test shows
// that it is refused later.
TEST(FileArgs, OptionsDroppedRelativeJoinedAbsoluteKept) {
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> expect;
  } cases[] = {
      {{"tarnwick", "n.md", "-x", "/abs/a.md"}, "/f", {"/f/n.md", "/abs/a.md"}},
      {{"tarnwick", "--wait", "b.md"}, "/work", {"/work/b.md"}},
      {{"tarnwick", "x.md", "y.md"}, "/other/", {"/other/x.md", "/other/y.md"}},
      {{"tarnwick", "", "../up.md", "./d/../e.md"}, "/f", {"/f", "/f/../up.md", "/f/./d/../e.md"}},
      {{"tarnwick"}, "/f", {}},
      {{"tarnwick", "file:///tmp/a%20b.md", "file://localhost/x.md", "file://otherhost/y.md"}, "/f",
       {"/tmp/a b.md", "/x.md"}},
      {{"tarnwick", "caf\xc3\xa9.md", "bad\xff.md"}, "/f", {"/f/caf\xc3\xa9.md", "/f/bad\xff.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(strings(launch::file_args(c.args, c.cwd)), c.expect) << c.args.size();
}

// Absolute paths and file URLs do not depend on the folder, so they survive in the same call that
// drops "a.md". An empty argument counts as relative and is dropped too when the folder is empty.
TEST(FileArgs, RelativeArgumentsNeedAnAbsoluteWorkingFolder) {
  // A hand-over whose working folder is missing or relative must not resolve relative names
  // against the root or against this process's own folder (queueing creates the files).
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> expect;
  } cases[] = {
      {{"tarnwick", "a.md", "/abs/b.md"}, "", {"/abs/b.md"}},
      {{"tarnwick", "a.md", "", "file:///c.md"}, "", {"/c.md"}},
      {{"tarnwick", "a.md", "../d.md"}, "rel/dir", {}},
      {{"tarnwick", "a.md"}, "/ok", {"/ok/a.md"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strings(launch::file_args(c.args, c.cwd)), c.expect) << "cwd " << c.cwd;
}

// An empty host and localhost in either case are local; another host gives no path. Decoding works
// on bytes without checking UTF-8, and an encoded slash becomes a real separator: "b%2Fc.md" turns
// into "b/c.md". Query and fragment are cut off.
TEST(FileUrls, HostAndDecoding) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///Users/a/doc.md", "/Users/a/doc.md"},
      {"file://localhost/Users/a/doc.md", "/Users/a/doc.md"},
      {"file://LOCALHOST/a.md", "/a.md"},
      {"file://server/share/doc.md", std::nullopt},
      {"file:///a/my%20doc.md", "/a/my doc.md"},
      {"file:///a/%E6%97%A5.md", "/a/\xe6\x97\xa5.md"},
      {"file:///a/%FF.md", "/a/\xff.md"},
      {"file:///a/b%2Fc.md", "/a/b/c.md"},
      {"mailto:someone@example.com", std::nullopt},
      {"not a url", std::nullopt},
      {"file:///a.md?x=1#frag", "/a.md"},
  };
  for (const auto& c : cases) {
    auto p = launch::url_to_path(c.url);
    EXPECT_EQ(p ? std::optional<std::string>(p->native()) : std::nullopt, c.path) << c.url;
  }
}

// Compared as text, so key order counts as well as content. Unset optional fields and a false
// folder flag are left out instead of being written as null or false.
TEST(PendingItem, JsonForm) {
  PendingItem plain{"/a.md"};
  EXPECT_EQ(plain.to_json().dump(), R"({"path":"/a.md"})");
  PendingItem folder{"/dir"};
  folder.folder = true;
  EXPECT_EQ(folder.to_json().dump(), R"({"path":"/dir","folder":true})");
  PendingItem full{"/b.md", 7, "git commit", PendingReveal{"Intro::Usage", 9}, false};
  EXPECT_EQ(full.to_json().dump(),
            R"({"path":"/b.md","waitId":7,"source":"git commit","reveal":{"heading":"Intro::Usage","revealId":9}})");
}

TEST(PendingOpen, FirstLaunchArgumentsAreQueuedWithoutEventOrCreation) {
  // Made before the Core, whose own TempHome then saves and restores this one's HOME; the reverse
  // order of destruction keeps that nesting intact.
  TempHome dir;
  auto f = dir.root();
  Core core(true, {"tarnwick", "n.md", "-psn_0_1", "/abs/a.md"}, f.native());
  EXPECT_TRUE(core.shell->events_named("tw:pending-open").empty());
  auto a = core.call("take_pending_open");
  EXPECT_EQ(a.value.dump(), Json::array({Json{{"path", (f / "n.md").native()}}, Json{{"path", "/abs/a.md"}}}).dump());
  // Launch arguments skip the file creation that queue_open_item does for a missing document.
  EXPECT_FALSE(fs::exists(f / "n.md"));
  // Taking empties the queue, so a page that asks twice does not open the same items again.
  EXPECT_EQ(core.call("take_pending_open").value.dump(), "[]");
}

// With no working folder "n.md" cannot be made absolute, so it is dropped instead of being joined
// to some other folder.
TEST(PendingOpen, FirstLaunchWithoutWorkingFolderQueuesNothing) {
  Core core(true, {"tarnwick", "n.md"}, std::nullopt);
  EXPECT_EQ(core.call("take_pending_open").value.dump(), "[]");
}

TEST(PendingOpen, MissingTargetsAreCreatedOnlyForDocuments) {
  Core core;
  auto r = core.home.root();
  // The link's target does not exist. Opening the link for writing would create that target, which
  // the check on nowhere.md below rules out.
  fs::create_symlink(r / "nowhere.md", r / "dangling.md");
  struct Case {
    fs::path path;
    bool folder;
    bool created;
  } cases[] = {
      {r / "new.md", false, true},
      {r / "README", false, true},  // no extension: a document
      {r / "pic.png", false, false},
      {r / "folder-item", true, false},
      {r / "dangling.md", false, false},
  };
  for (const auto& c : cases) {
    PendingItem item{c.path.native()};
    item.folder = c.folder;
    launch::queue_open_item(core.app, item);
    // symlink_status does not follow links, so the dangling link counts as a link and not as a
    // created regular file.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)) && fs::is_regular_file(fs::symlink_status(c.path)), c.created)
        << c.path;
  }
  EXPECT_FALSE(fs::exists(r / "nowhere.md"));
  EXPECT_TRUE(fs::is_symlink(r / "dangling.md"));
  EXPECT_EQ(fs::file_size(r / "new.md"), 0u);
  // Every request is queued and announced, in order, duplicates included.
  launch::queue_open(core.app, r / "new.md");
  auto items = core.call("take_pending_open").value;
  // Five table cases plus the repeated new.md. The indexes below follow the table's order, so item
  // 3 is the folder and item 5 repeats item 0.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[3].dump(), Json({{"path", (r / "folder-item").native()}, {"folder", true}}).dump());
  EXPECT_EQ(items[0]["path"], items[5]["path"]);
  EXPECT_EQ(core.shell->events_named("tw:pending-open").size(), 6u);
  // The event carries no path: it is a signal, and the items themselves come from
  // take_pending_open.
  for (const auto& e : core.shell->events_named("tw:pending-open")) EXPECT_TRUE(e.payload.is_null());
}

TEST(PendingOpen, CreationFailureStillQueues) {
  Core core;
  // A regular file cannot have children, so creating a.md beneath it fails whatever rights the
  // test runs with.
  auto blocked = core.home.root() / "plain-file";  // a file where the folder should be
  spit(blocked, "x");
  launch::queue_open(core.app, blocked / "a.md");
  EXPECT_FALSE(fs::exists(blocked / "a.md"));
  EXPECT_EQ(core.call("take_pending_open").value.size(), 1u);
}

TEST(PendingOpen, WindowIsShownOnlyAfterReady) {
  Core core(false);
  // Before the ready event: queued and announced, no window work.
  ASSERT_TRUE(core.shell->create_window(core.app.config().windows[0], shell::Theme::System).ok());
  // Setup has not run on this Core, so the settings state it would provide is put in place by
  // hand.
  core.app.states().manage(std::make_shared<SettingsState>(settings::Loaded{}));
  launch::queue_open(core.app, core.home.root() / "a.md");
  EXPECT_EQ(core.shell->window("main")->shown, 0);
  EXPECT_EQ(core.shell->events_named("tw:pending-open").size(), 1u);
  // Set directly to stand for the ready event; the second open then shows and focuses the window
  // once, while the first left it untouched.
  launch::READY = true;
  launch::queue_open(core.app, core.home.root() / "b.md");
  EXPECT_EQ(core.shell->window("main")->shown, 1);
  EXPECT_EQ(core.shell->window("main")->focused, 1);
}

TEST(MainWindow, ClosedWindowIsRebuiltWithTheSettingsTheme) {
  Core core;
  ASSERT_EQ(core.call("patch_settings", Json{{"patch", Json{{"theme", "dark"}}}}).kind, Answer::Kind::Value);
  ASSERT_TRUE(core.shell->request_close("main"));  // resident: the window simply closes
  EXPECT_FALSE(core.shell->window("main"));
  // Opening a file with no main window has to build one. Its size comes from the app's window
  // configuration and its theme from the patched settings, not from the system.
  launch::queue_open(core.app, core.home.root() / "a.md");
  auto w = core.shell->window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->theme, shell::Theme::Dark);
  EXPECT_EQ(w->config.width, 1100);
  EXPECT_EQ(w->config.min_height, 480);
  EXPECT_EQ(core.shell->events_named("tw:pending-open").size(), 1u);
}

// A failed creation must leave nothing behind that blocks a retry: the second call, with the shell
// working again, builds the window.
TEST(MainWindow, FailedRebuildLeavesNoWindow) {
  Core core;
  ASSERT_TRUE(core.shell->request_close("main"));
  core.shell->fail_window_creation(true);
  launch::ensure_main_window(core.app);
  EXPECT_FALSE(core.shell->window("main"));
  core.shell->fail_window_creation(false);
  launch::ensure_main_window(core.app);
  EXPECT_TRUE(core.shell->window("main"));
}

TEST(SecondLaunch, ArgumentsAreQueuedOrTheWindowComesBack) {
  Core core;
  // Without file arguments the launch is a plain request to see the application, so the window is
  // shown and no event is sent.
  on_second_launch(core.app, {"tarnwick"}, "/elsewhere");
  EXPECT_EQ(core.shell->window("main")->shown, 1);
  EXPECT_TRUE(core.shell->events_named("tw:pending-open").empty());

  auto g = core.home.root() / "g";
  fs::create_directories(g);
  // The option and the foreign-host URL are dropped, leaving two items in argument order. Unlike a
  // first launch, this creates the missing files.
  on_second_launch(core.app, {"tarnwick", "--wait", "b.md", "c.md", "file://otherhost/z.md"}, g.native());
  auto items = core.call("take_pending_open").value;
  EXPECT_EQ(items.dump(), Json::array({Json{{"path", (g / "b.md").native()}}, Json{{"path", (g / "c.md").native()}}}).dump());
  EXPECT_TRUE(fs::exists(g / "b.md"));
  // Had the URL been taken for a relative name, a folder called "file:" would have appeared here.
  EXPECT_FALSE(fs::exists(g / "file:"));

  ASSERT_TRUE(core.shell->request_close("main"));
  on_second_launch(core.app, {"tarnwick"}, g.native());
  EXPECT_TRUE(core.shell->window("main"));

  // A name that is not valid UTF-8: nothing is created under any name, nothing queued.
  core.shell->clear_events();
  on_second_launch(core.app, {"tarnwick", "bad\xff.md"}, g.native());
  EXPECT_EQ(core.call("take_pending_open").value.dump(), "[]");
  EXPECT_TRUE(core.shell->events_named("tw:pending-open").empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(g), fs::directory_iterator()), 2);  // b.md, c.md
}

TEST(SecondLaunch, BeforeSetupHasRunDoesNotCrash) {
  // The hand-over listener runs from before setup; a second launch in that gap finds no settings
  // yet. The window is brought back with the system theme and file arguments are queued.
  Core core(/*start=*/false);
  on_second_launch(core.app, {"tarnwick"}, "/elsewhere");
  ASSERT_TRUE(core.shell->window("main"));
  EXPECT_EQ(core.shell->window("main")->theme, shell::Theme::System);
  auto g = core.home.root() / "early";
  fs::create_directories(g);
  on_second_launch(core.app, {"tarnwick", "e.md"}, g.native());
  // Reads the queue from the app's state, which exists before setup, so the test needs no started
  // shell.
  EXPECT_EQ(core.app.state<PendingOpen>()->take().size(), 1u);
}

TEST(EventLoop, OpenedUrlsBecomePendingOpens) {
  Core core;
  auto r = core.home.root();
  // Four URLs go in and two come out, in order: the foreign host and the mailto link are dropped,
  // and "%20" becomes a space in the queued path.
  core.shell->open_urls({"file://" + (r / "a%20b.md").native(), "file://server/x.md", "mailto:x@y",
                         "file://localhost" + (r / "c.md").native()});
  auto items = core.call("take_pending_open").value;
  EXPECT_EQ(items.dump(), Json::array({Json{{"path", (r / "a b.md").native()}}, Json{{"path", (r / "c.md").native()}}}).dump());
}

}  // namespace
}  // namespace tarnwick
