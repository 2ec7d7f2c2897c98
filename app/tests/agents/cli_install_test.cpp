/*
 * Exercises installing, reporting and removing the twick link against real symlinks in a temporary
 * home. Each test builds a Fixture, which lays out a fake application folder and moves the
 * system-wide folder under the same home, then passes an Env describing the login PATH and write
 * permission to install_with. The status and uninstall calls take only the executable and the
 * home, so they find links again by looking at the disk. Throughout, a link counts as the
 * application's own only by its target, and whatever else stands at that place must survive.
 */
#include "agents/cli_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace tarnwick::cli_install {
namespace {

namespace fs = std::filesystem;
using twtest::TempHome;

// A temporary home, an application folder holding tarnwick and twick, and the system-wide folder
// moved into the temporary folder (checked before anything is installed: tests may run as root).
struct Fixture {
  // Must stay the first member: the paths below are initialised from it, and being destroyed last
  // it outlives them.
  TempHome home;
  std::optional<std::string> old_root;
  fs::path exe = home / "app/bin/tarnwick";
  fs::path twick = home / "app/bin/twick";
  // sys_link stays empty here because its value depends on TW_INSTALL_ROOT, which the constructor
  // body sets first.
  fs::path sys_link, local_link = home / ".local/bin/twick";

  Fixture() {
    if (const char* r = ::getenv("TW_INSTALL_ROOT")) old_root = r;
    ::setenv("TW_INSTALL_ROOT", (home / "root").c_str(), 1);
    sys_link = system_bin() / "twick";
    // Aborts the whole run, since a fatal gtest assertion cannot be used in a constructor and the
    // test body would go on to install into the real system folder.
    if (sys_link.string().rfind(home.path().string(), 0) != 0) std::abort();
    home.write("app/bin/tarnwick", "", 0755);
    home.write("app/bin/twick", "", 0755);
  }
  ~Fixture() {
    if (old_root)
      ::setenv("TW_INSTALL_ROOT", old_root->c_str(), 1);
    else
      ::unsetenv("TW_INSTALL_ROOT");
  }
  // Builds the install's view of the machine from two switches, so the result doesn't depend on
  // the user running the tests. The home entry is written with a trailing slash, as in
  // "/usr/bin:<home>/.local/bin/", so finding it on the PATH has to tolerate that slash.
  Env env(bool local_on_path, bool may_write_system) const {
    Env e;
    e.exe = exe;
    e.home = home.path();
    e.login_path = local_on_path ? "/usr/bin:" + (home / ".local/bin/").string() : std::string("/usr/bin:/bin");
    e.may_write_system = may_write_system;
    return e;
  }
  // Reads the link text itself without following it. A missing path, a plain file and a folder all
  // give nullopt, so comparing with a target also works where no link exists.
  std::optional<fs::path> link_of(const fs::path& p) const {
    std::error_code ec;
    auto t = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    return t;
  }
};

TEST(CliInstall, CliBinary) {
  Fixture f;
  auto ok = cli_binary_of(f.exe);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, f.twick);
  // The same executable path is asked again with its neighbour gone, which shows that the file's
  // presence is checked and not only its name derived.
  fs::remove(f.twick);
  auto missing = cli_binary_of(f.exe);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error().param("detail"), "CLI binary not found at " + f.twick.string());
  auto bare = cli_binary_of("tarnwick");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(*bare.error().param("detail"), "app binary has no parent dir");
}

// The target is compared as text and none of these paths needs to exist. A doubled slash is
// tolerated, a relative target never counts, and inside a bundle any place under "Tarnwick.app/"
// would have to match as a whole folder name: "Tarnwick.apps" shares the letters but is refused,
// and so is the spelling ".APP".
TEST(CliInstall, LinkIsOurs) {
  struct Case {
    std::string exe, target;
    bool ours;
  } cases[] = {
      {"/opt/tw/bin/tarnwick", "/opt/tw/bin/twick", true},
      {"/opt/tw/bin/tarnwick", "/opt//tw/bin/twick", true},
      {"/opt/tw/bin/tarnwick", "bin/twick", false},
      {"/opt/tw/bin/tarnwick", "../tw/bin/twick", false},
      {"/opt/tw/bin/tarnwick", "/opt/other/bin/twick", false},
      {"/opt/tw/bin/tarnwick", "/opt/tw/bin/tarnwick", false},
      {"/A/Tarnwick.app/Contents/MacOS/tarnwick", "/A/Tarnwick.app/Contents/Resources/twick", true},
      {"/A/Tarnwick.app/Contents/MacOS/tarnwick", "/A/Tarnwick.apps/twick", false},
      {"/A/Tarnwick.APP/Contents/MacOS/tarnwick", "/A/Tarnwick.APP/Contents/Resources/twick", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_is_ours(c.exe, c.target), c.ours) << c.exe << " -> " << c.target;
}

TEST(CliInstall, WhereTheLinkGoes) {
  struct Case {
    std::string name;
    bool on_path, may_write;
    // Puts obstacles in place before the install; nullptr leaves the fixture untouched.
    std::function<void(Fixture&)> prepare;
    std::string where;  // "local", "system"
    bool hint;
  } cases[] = {
      {"home folder on the login PATH", true, true, nullptr, "local", false},
      {"system folder when this user may write it", false, true, nullptr, "system", false},
      {"home folder with a hint otherwise", false, false, nullptr, "local", true},
      {"a file where the system folder must be", false, true,
       [](Fixture& f) { f.home.write("root/usr/local", "x"); }, "local", true},
      {"a foreign program in the home folder: the next place", true, true,
       [](Fixture& f) { f.home.write(".local/bin/twick", "#!/bin/sh\n", 0755); }, "system", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, otherwise a link from the previous case would decide where the
    // next one goes.
    Fixture f;
    if (c.prepare) c.prepare(f);
    auto r = install_with(f.env(c.on_path, c.may_write));
    ASSERT_TRUE(r.ok()) << *r.error().param("detail");
    const fs::path& link = c.where == "local" ? f.local_link : f.sys_link;
    EXPECT_EQ(r->path, link.string());
    EXPECT_EQ(r->needs_path_hint, c.hint);
    EXPECT_EQ(f.link_of(link), f.twick);
    const fs::path& other = c.where == "local" ? f.sys_link : f.local_link;
    // Only one place may be linked; a foreign file there reads as nullopt and passes too.
    EXPECT_NE(f.link_of(other), f.twick);
    // Twice: the same answer, the link equal.
    auto again = install_with(f.env(c.on_path, c.may_write));
    ASSERT_TRUE(again.ok());
    // Meeting its own link must count as success at the same place, not as an obstacle that pushes
    // the install on to the next one.
    EXPECT_EQ(again->to_json(), r->to_json());
    EXPECT_EQ(f.link_of(link), f.twick);
  }
  Fixture g;
  g.home.write(".local/bin/twick", "#!/bin/sh\nmine\n", 0755);
  ASSERT_TRUE(install_with(g.env(true, true)).ok());
  EXPECT_EQ(g.home.read(".local/bin/twick"), "#!/bin/sh\nmine\n");  // the foreign program is kept
}

TEST(CliInstall, FailuresGiveEveryReasonAndKeepForeignFiles) {
  Fixture f;
  f.home.write("root/usr/local/bin/twick", "theirs");
  fs::create_directories(f.home / ".local/bin/twick");  // a folder at the link's place
  // With the binary gone as well as both places blocked, the answer names only the binary: it is
  // looked up before any place is tried.
  fs::remove(f.twick);
  auto no_binary = install_with(f.env(false, true));
  ASSERT_FALSE(no_binary.ok());
  EXPECT_EQ(*no_binary.error().param("detail"), "CLI binary not found at " + f.twick.string());
  f.home.write("app/bin/twick", "", 0755);
  auto r = install_with(f.env(false, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "CLI_INSTALL_FAILED");
  // The reasons are joined with "; " in the order tried. The home folder is not on this PATH, so
  // the system folder comes first.
  EXPECT_EQ(*r.error().param("detail"),
            f.sys_link.string() + ": a file of another program stands there; " + f.local_link.string() +
                ": a folder of another program stands there");
  // The manual instruction names the app's own copy to link.
  EXPECT_EQ(*r.error().param("source"), f.twick.string());
  EXPECT_EQ(f.home.read("root/usr/local/bin/twick"), "theirs");
  EXPECT_TRUE(fs::is_directory(f.local_link));
  // Without a home folder and without the system folder: "unknown path".
  Env e = f.env(false, false);
  // No home and no permission for the system folder leave no place to try, hence no reason to
  // report per place.
  e.home.reset();
  auto u = install_with(e);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(*u.error().param("detail"), "unknown path");
}

TEST(CliInstall, ForeignAndRelativeLinksAreNotOurs) {
  Fixture f;
  fs::create_directories(f.home / "root/usr/local/bin");
  fs::create_symlink("/opt/Other.app/twick", f.sys_link);
  fs::create_directories(f.home / ".local/bin");
  fs::create_symlink("../../app/bin/twick", f.local_link);  // relative: not ours, even though it resolves
  // Both places are open to the install here, so a failure can only come from the two links
  // standing there.
  auto r = install_with(f.env(true, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.link_of(f.sys_link), "/opt/Other.app/twick");
  EXPECT_EQ(f.link_of(f.local_link), "../../app/bin/twick");
  EXPECT_EQ(status_with(f.exe, f.home.path()).to_json().dump(), R"({"installed":false,"paths":[]})");
  auto u = uninstall_with(f.exe, f.home.path());
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->removed.empty());
  // Links that are not ours are reported as skipped and the call still succeeds.
  EXPECT_EQ(u->skipped, (std::vector<std::string>{f.sys_link.string(), f.local_link.string()}));
  EXPECT_TRUE(f.link_of(f.sys_link));
  EXPECT_TRUE(f.link_of(f.local_link));
}

TEST(CliInstall, StatusAndUninstall) {
  Fixture f;
  // The two environments differ only in the write permission, which sends the first link to the
  // system folder and the second to the home folder, so that both exist at once.
  ASSERT_TRUE(install_with(f.env(false, true)).ok());  // system
  ASSERT_TRUE(install_with(f.env(false, false)).ok());  // home
  auto s = status_with(f.exe, f.home.path());
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.paths, (std::vector<std::string>{f.sys_link.string(), f.local_link.string()}));
  // Without a home only the system folder is searched, and the home link, though present, is not
  // listed.
  EXPECT_EQ(status_with(f.exe, std::nullopt).paths, std::vector<std::string>{f.sys_link.string()});
  auto u = uninstall_with(f.exe, f.home.path());
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->to_json().dump(),
            "{\"removed\":[\"" + f.sys_link.string() + "\",\"" + f.local_link.string() + "\"],\"skipped\":[]}");
  EXPECT_TRUE(fs::exists(f.twick));  // the link goes, never its target
  EXPECT_FALSE(status_with(f.exe, f.home.path()).installed);
  // Removing when nothing is installed is a success with empty lists, not an error.
  auto none = uninstall_with(f.exe, f.home.path());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->to_json().dump(), R"({"removed":[],"skipped":[]})");
}

TEST(CliInstall, OurLinkReplacedWhileItIsBeingResolved) {
  Fixture f;
  ASSERT_TRUE(install_with(f.env(false, false)).ok());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, looks{0};
  std::thread reader([&] {
    while (!done) {
      struct stat st {};
      // stat follows the link, so a moment in which the link is missing, as with a removal
      // followed by a new symlink, would count as a failure.
      if (::stat(f.local_link.c_str(), &st) != 0) ++failures;
      ++looks;
    }
  });
  // install_to answers nullopt on success and a reason otherwise.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(install_to(f.exe, f.local_link, f.twick), std::nullopt);
  // Let the reader look at least once after the last replacement as well.
  const int seen = looks.load();
  while (looks.load() < seen + 10) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // No temporary link is left behind.
  int entries = 0;
  // Counts what is in the folder: just the link itself may remain after 300 replacements.
  for (const auto& e : fs::directory_iterator(f.home / ".local/bin")) ++entries, (void)e;
  EXPECT_EQ(entries, 1);
}

}  // namespace
// The status names where an install would link now, in the order the install tries.
TEST(CliInstall, FirstTargetFollowsTheInstallOrder) {
  // The order is the home folder if it is on the login PATH, then the system folder if writable,
  // then the home folder again as a last resort. That is why the first and third lines agree
  // although their environments differ.
  Fixture f;
  EXPECT_EQ(first_target(f.env(true, true)), f.local_link);
  EXPECT_EQ(first_target(f.env(false, true)), f.sys_link);
  EXPECT_EQ(first_target(f.env(false, false)), f.local_link);
  Env homeless = f.env(false, false);
  homeless.home.reset();
  EXPECT_EQ(first_target(homeless), std::nullopt);
  CliStatus s;
  s.target = "/home/u/.local/bin/twick";
  EXPECT_EQ(s.to_json().value("target", ""), "/home/u/.local/bin/twick");
  // An unset target leaves the key out altogether instead of writing null.
  EXPECT_FALSE(CliStatus{}.to_json().contains("target"));
}

}  // namespace tarnwick::cli_install
