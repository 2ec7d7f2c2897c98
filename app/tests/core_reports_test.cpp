// Small reports, the orphan sweep, the asset scope and the logging add-on.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <spdlog/spdlog.h>

#include "core_fixture.h"
#include "feedback.h"
#include "platform/logging.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// The records are compared as dumped text, so the order of their keys counts as well as their
// values.
TEST(Reports, FixedRecords) {
  Core core;
  EXPECT_EQ(core.call("capabilities").value.dump(), R"({"agentBridge":true})");
  EXPECT_EQ(core.call("app_channel").value.dump(), R"({"channel":"release","productName":"Tarnwick","updates":true})");
  auto fb = core.call("feedback_context").value;
  ASSERT_TRUE(fb.is_object());
  // The expected order isn't alphabetical, so this also checks that the record keeps the order in
  // which its keys were put in.
  std::vector<std::string> keys;
  for (auto it = fb.begin(); it != fb.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "channel", "language"}));
  EXPECT_EQ(fb["version"], "0.15.6");
  EXPECT_EQ(fb["channel"], "release");
  // Language and system differ between machines, so these two are compared with their sources
  // instead of fixed text.
  EXPECT_EQ(fb["language"], core.app.state<LangState>()->code);
  EXPECT_EQ(fb["os"], feedback::os_text());
  EXPECT_TRUE(core.call("perf_log", Json{{"line", ""}}).value.is_null());
}

// PRETTY_NAME wins, without the code name in brackets. Failing that, NAME and VERSION_ID are
// joined: 'Fedora Linux' and 40 give "Fedora Linux 40", with quotes and the carriage return
// dropped. With no usable name the answer is "Linux".
TEST(Reports, OsTextFromOsRelease) {
  struct Case {
    // No value stands for a release text that could not be had, as opposed to an empty one.
    std::optional<std::string_view> text;
    std::string expect;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12"},
      {"NAME=Arch\n", "Arch"},
      {"NAME='Fedora Linux'\nVERSION_ID=40\r\n", "Fedora Linux 40"},
      {"VERSION_ID=\"\"\n", "Linux"},
      {"", "Linux"},
      {std::nullopt, "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback::os_text_from_release(c.text), c.expect);
}

// A line holds process id, parent id and command. A victim has parent 1, "mcp" as its last word
// and, just before it, a program whose file name is exactly "twick". The line must split into four
// words, which is why a path with a space is passed over. Ids that are negative, too large or not
// numeric are refused, and so is the sweeping process itself.
TEST(OrphanSweep, OnlyOwnTwickMcpOrphans) {
  const pid_t self = 999;
  // Stands in for the check of who owns a process, so the made-up ids need no real processes
  // behind them.
  auto everyone = [](pid_t) { return true; };
  struct Case {
    const char* name;
    std::string line;
    bool victim;
  } cases[] = {
      {"orphan", " 4242     1 /usr/local/bin/twick mcp", true},
      {"tabs and spaces", "4242\t1   twick   mcp", true},
      {"plus sign kept", "+4242 1 /opt/twick mcp", true},
      {"another parent", "4242 77 /opt/twick mcp", false},
      {"another last word", "4242 1 /opt/twick open", false},
      {"two words", "4242 1", false},
      {"longer name ending in twick", "4242 1 /opt/mytwick mcp", false},
      {"twick in a folder name only", "4242 1 /opt/twick/bin/node mcp", false},
      {"negative", "-4242 1 /opt/twick mcp", false},
      {"too large", "4294967296 1 /opt/twick mcp", false},
      {"letters", "42a 1 /opt/twick mcp", false},
      {"itself", "999 1 /opt/twick mcp", false},
      {"path with a space", "4242 1 /opt/my tools/twick mcp", false},
      {"crlf line end", "4242 1 /opt/twick mcp\r", true},
  };
  for (const auto& c : cases) {
    auto v = sweep_victims(c.line, self, everyone);
    EXPECT_EQ(v.size(), c.victim ? 1u : 0u) << c.name;
  }
  // Victims come back in line order, with the id as it was written, plus sign included.
  EXPECT_EQ(sweep_victims("+4242 1 /opt/twick mcp\n17 1 twick mcp", self, everyone),
            (std::vector<std::string>{"+4242", "17"}));
  // Processes of other users are left alone.
  EXPECT_TRUE(sweep_victims("4242 1 /opt/twick mcp", self, [](pid_t) { return false; }).empty());
  // Invalid UTF-8 in a command line does not stop the scan.
  EXPECT_EQ(sweep_victims("1 1 /x/\xff mcp\n5 1 /bin/twick mcp", self, everyone), (std::vector<std::string>{"5"}));
}

// A path is judged after it is resolved: "docs/sub/../pic.png" ends inside the grant and is
// served, "docs/../other/pic.png" ends outside and is not. The image check ignores the case of the
// extension, as deep.JPG shows.
TEST(AssetScope, ServesOnlyGrantedImages) {
  TempHome home;
  auto r = home.root();
  spit(r / "docs/pic.png", "png");
  spit(r / "docs/note.md", "text");
  spit(r / "docs/.secret/pic.png", "png");
  spit(r / "docs/sub/deep.JPG", "jpg");
  spit(r / "other/pic.png", "png");
  spit(r / "single/one.gif", "gif");
  spit(r / "single/two.gif", "gif");
  fs::create_directory_symlink(r / "other", r / "docs/escape");
  fs_commands::AssetScope scope;
  EXPECT_FALSE(scope.serve((r / "docs/pic.png").native()));  // nothing granted at start
  scope.grant_folder(r / "docs");
  scope.grant_file(r / "single/one.gif");
  // Granting a folder that doesn't exist must neither throw nor disturb the grants made before it.
  scope.grant_folder(r / "missing");
  struct Case {
    std::string path;
    bool served;
  } cases[] = {
      {(r / "docs/pic.png").native(), true},
      {(r / "docs/sub/deep.JPG").native(), true},
      {(r / "docs/sub/../pic.png").native(), true},
      {(r / "docs/note.md").native(), false},           // not an image
      {(r / "docs/.secret/pic.png").native(), false},   // through a dot-folder
      {(r / "docs/escape/pic.png").native(), false},    // a link leading outside the grant
      {(r / "docs/../other/pic.png").native(), false},
      {(r / "single/one.gif").native(), true},
      {(r / "single/two.gif").native(), false},
      {(r / "docs/missing.png").native(), false},
      {"relative/pic.png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.serve(c.path).has_value(), c.served) << c.path;
}

// For a folder grant the target of a link decides, not where the link lies: inner-link.png stays
// within docs and is served, link.png leads out and is refused.
TEST(AssetScope, LinksAreServedOnlyWhenTheirTargetIsGranted) {
  TempHome home;
  auto r = home.root();
  spit(r / "docs/pic.png", "png");
  spit(r / "outside/secret.png", "png");
  fs::create_symlink(r / "outside/secret.png", r / "docs/link.png");
  fs::create_symlink(r / "docs/pic.png", r / "docs/inner-link.png");
  fs::create_symlink(r / "outside/secret.png", r / "opened.png");
  AppAssets assets;
  assets.grant_folder(r / "docs");
  EXPECT_TRUE(assets.serve((r / "docs/pic.png").native()));
  EXPECT_TRUE(assets.serve((r / "docs/inner-link.png").native()));
  EXPECT_FALSE(assets.serve((r / "docs/link.png").native()));  // leads out of the grant
  EXPECT_FALSE(assets.serve((r / "opened.png").native()));
  assets.grant_file(r / "opened.png");  // a link the user opened as an image itself
  // The answer is the resolved target, so the caller reads the real file and not the link.
  EXPECT_EQ(assets.serve((r / "opened.png").native()), fs::canonical(r / "outside/secret.png").native());
  // The grant covers the link's path alone; asking for the target by its own path is still
  // refused.
  EXPECT_FALSE(assets.serve((r / "outside/secret.png").native()));
}

// The 4000 lines come to at least 4,000,000 bytes, enough to fill the current file and both old
// ones. No file may pass the cap, and the exact list of names shows that older text is dropped
// instead of kept in a third old file.
TEST(Logging, RotatesAtTheCapKeepingTwoOldFiles) {
  TempHome home;
  auto dir = home.root() / "logs";
  // `init_logging` replaces the process-wide default logger, so the former one is kept and put
  // back for the tests that follow.
  auto previous = spdlog::default_logger();
  platform::init_logging(dir);
  std::string line(1000, 'x');
  for (int i = 0; i < 4000; ++i) spdlog::info("{}", line);
  // Buffered lines have to reach the disk before the sizes are read.
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files.push_back(e.path().filename().string());
    EXPECT_LE(fs::file_size(e.path()), platform::kLogFileMaxBytes) << e.path();
  }
  // A directory listing has no set order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"tarnwick.1.log", "tarnwick.2.log", "tarnwick.log"}));
}

// The descriptors of the process's open log files, found through /proc/self/fd.
std::vector<int> fds_open_on(const fs::path& dir) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read, such as the one used for this
    // listing; it is skipped instead of throwing.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // The links under /proc hold resolved paths, so `dir` has to be canonical or nothing matches.
    if (!ec && target.parent_path() == dir) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST(Logging, LogFileIsNotInheritedByChildren) {
  // Terminal sessions and helper programs are started from this process; the log file must not
  // stay open in them, neither the first one nor the one reopened after a rotation.
  TempHome home;
  auto dir = home.root() / "logs";
  auto previous = spdlog::default_logger();
  platform::init_logging(dir);
  auto check = [&](const char* when) {
    auto fds = fds_open_on(fs::canonical(dir));
    // Exactly one: a second would mean that a rotation left the old file open. As this stands in a
    // lambda, a failure leaves only the lambda, before `fds[0]` is read.
    ASSERT_EQ(fds.size(), 1u) << when;
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC) << when;
  };
  check("at start");
  std::string line(1000, 'x');
  // At least 1,500,000 bytes, written to bring on a rotation before the second check.
  for (int i = 0; i < 1500; ++i) spdlog::info("{}", line);
  check("after rotation");
  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A request can match a file directly, with ".html" added ("/guide"), or as a folder's index
// ("/docs/"). Anything else, such as "/workspace/some/route", gets index.html, so that the page
// can handle the route itself.
TEST(AppScheme, LookupFallsBackToThePage) {
  std::set<std::string> files = {"index.html", "assets/app-1a2b.js", "assets/app-1a2b.css", "guide.html",
                                 "docs/index.html", "logo.svg"};
  auto exists = [&](const std::string& f) { return files.count(f) > 0; };
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "index.html"},           {"", "index.html"},
      {"/assets/app-1a2b.js", "assets/app-1a2b.js"}, {"/guide", "guide.html"},
      {"/docs/", "docs/index.html"}, {"/workspace/some/route", "index.html"},
      {"/logo.svg", "logo.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::app_asset_for(c.request, exists), c.served) << c.request;
  // Even the fallback has to exist: without index.html there is no answer at all.
  EXPECT_FALSE(shell::app_asset_for("/x", [](const std::string&) { return false; }));
  EXPECT_EQ(shell::content_type_for("assets/app-1a2b.js"), "text/javascript");
  EXPECT_EQ(shell::content_type_for("index.html"), "text/html");
  EXPECT_EQ(shell::content_type_for("a.CSS"), "text/css");
  EXPECT_EQ(shell::content_type_for("logo.svg"), "image/svg+xml");
}

}  // namespace
}  // namespace tarnwick
