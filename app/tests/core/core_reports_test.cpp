// Small reports, the orphan sweep, the asset scope and the logging add-on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>

#include "agents/default_app.h"
#include "core/core_fixture.h"
#include "eventually.h"
#include "core/feedback.h"
#include "platform/logging.h"
#include "twick/proc_files.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// The default-application gate follows whether the desktop's handler table is there.
TEST(Reports, DefaultAppCapabilityFollowsTheHandlerTable) {
  struct NoTable : default_app::Handlers {
    std::optional<std::string> default_handler(std::string_view) override { return std::nullopt; }
    std::optional<std::string> set_handler(std::string_view, std::string_view) override { return std::nullopt; }
  };
  Core core;
  EXPECT_FALSE(core.call("capabilities").value.contains("defaultApp"));
  core.app.states().manage<default_app::Handlers>(std::make_shared<NoTable>());
  EXPECT_EQ(core.call("capabilities").value.value("defaultApp", false), true);
}

TEST(Reports, FixedRecords) {
  Core core;
  EXPECT_EQ(core.call("capabilities").value.dump(), R"({"agentBridge":true})");
  // The test core runs from the build tree, which does not update itself.
  EXPECT_EQ(core.call("app_channel").value.dump(), R"({"channel":"release","productName":"Tarnwick","updates":false})");
  auto attempt = core.call("update_attempt").value;
  EXPECT_EQ(attempt["outcome"], "unreachable");
  EXPECT_EQ(attempt["per_source"].size(), 1u);
  auto fb = core.call("feedback_context").value;
  ASSERT_TRUE(fb.is_object());
  std::vector<std::string> keys;
  for (auto it = fb.begin(); it != fb.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "channel", "language"}));
  EXPECT_EQ(fb["version"], "0.15.6");
  EXPECT_EQ(fb["channel"], "release");
  EXPECT_EQ(fb["language"], core.app.state<LangState>()->code);
  EXPECT_EQ(fb["os"], feedback::os_text());
  EXPECT_TRUE(core.call("perf_log", Json{{"line", ""}}).value.is_null());
}

TEST(Reports, OsTextFromOsRelease) {
  struct Case {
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

TEST(OrphanSweep, OnlyOwnTwickMcpOrphans) {
  const pid_t self = 999;
  const uid_t me = 1000;
  const std::string ours = "/home/u/.config/com.fenwold.tarnwick/twick.sock";
  // Every process looked at is this user's and serves this HOME: only the ps line decides.
  auto everyone = [&](pid_t) { return std::optional<ProcessView>(ProcessView{me, std::string("HOME=/home/u\0", 13)}); };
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
    auto v = sweep_victims(c.line, self, me, ours, everyone);
    EXPECT_EQ(v.size(), c.victim ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(sweep_victims("+4242 1 /opt/twick mcp\n17 1 twick mcp", self, me, ours, everyone),
            (std::vector<std::string>{"+4242", "17"}));
  // Processes of other users are left alone, and so are processes that cannot be looked at.
  auto other_user = [&](pid_t) { return std::optional<ProcessView>(ProcessView{me + 1, "HOME=/home/u"}); };
  EXPECT_TRUE(sweep_victims("4242 1 /opt/twick mcp", self, me, ours, other_user).empty());
  EXPECT_TRUE(sweep_victims("4242 1 /opt/twick mcp", self, me, ours, [](pid_t) { return std::optional<ProcessView>(); }).empty());
  // Invalid UTF-8 in a command line does not stop the scan.
  EXPECT_EQ(sweep_victims("1 1 /x/\xff mcp\n5 1 /bin/twick mcp", self, me, ours, everyone),
            (std::vector<std::string>{"5"}));
}

// Which installation a left-behind server belongs to: the socket its own environment leads to.
TEST(OrphanSweep, OnlyServersOfThisSocket) {
  TempHome home;
  const auto r = home.root();
  fs::create_directories(r / "me/.config/com.fenwold.tarnwick");
  fs::create_directory_symlink(r / "me", r / "link-to-me");
  const std::string me_home = (r / "me").native();
  const std::string ours = me_home + "/.config/com.fenwold.tarnwick/twick.sock";
  auto env = [](std::initializer_list<std::string> vars) {
    std::string block;
    for (const auto& v : vars) block += v + std::string(1, '\0');
    return block;
  };
  struct Case {
    const char* name;
    std::string environ;
    bool victim;
  } cases[] = {
      {"same HOME", env({"PATH=/bin", "HOME=" + me_home}), true},
      {"same HOME with a trailing slash", env({"HOME=" + me_home + "/"}), true},
      {"HOME through a link to ours", env({"HOME=" + (r / "link-to-me").native()}), true},
      {"XDG_CONFIG_HOME naming our folder", env({"HOME=/elsewhere", "XDG_CONFIG_HOME=" + me_home + "/.config"}), true},
      {"relative XDG_CONFIG_HOME is ignored", env({"HOME=" + me_home, "XDG_CONFIG_HOME=conf"}), true},
      {"first of two HOME entries counts", env({"HOME=" + me_home, "HOME=/other"}), true},
      {"another HOME", env({"HOME=/other"}), false},
      {"our HOME, another XDG_CONFIG_HOME", env({"HOME=" + me_home, "XDG_CONFIG_HOME=/other/conf"}), false},
      {"no HOME", env({"PATH=/bin", "XDG_CONFIG_HOME=" + me_home + "/.config"}), false},
      {"empty HOME", env({"HOME="}), false},
      {"empty environment", "", false},
      {"HOME too long for a socket", env({"HOME=/" + std::string(200, 'h')}), false},
      {"last entry without its NUL", "HOME=" + me_home, true},
  };
  for (const auto& c : cases) {
    auto inspect = [&](pid_t) { return std::optional<ProcessView>(ProcessView{::geteuid(), c.environ}); };
    auto v = sweep_victims("4242 1 /opt/twick mcp", 1, ::geteuid(), ours, inspect);
    EXPECT_EQ(v.size(), c.victim ? 1u : 0u) << c.name;
  }
}

// A `twick mcp` look-alike whose parent has gone: a link named "twick" to cat, run as
// "twick - mcp" in the background of a shell that ends at once, so process 1 adopts it. cat reads
// its standard input, a pipe this object holds, so it runs until the pipe closes or it is killed.
class OrphanMcp {
 public:
  OrphanMcp(const fs::path& bin_dir, const std::vector<std::string>& env) {
    const auto twick = bin_dir / "twick";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(twick, ec))) fs::create_symlink("/bin/cat", twick);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_s = {"sh", "-c", "\"$0\" - mcp <&3 3<&- >/dev/null 2>&1 & echo $!",
                                       twick.native()};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t sh = -1;
    const int rc = ::posix_spawn(&sh, "/bin/sh", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    std::string printed;
    char buf[64];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0;)
      if (n > 0) printed.append(buf, std::size_t(n));
    ::close(out[0]);
    if (rc != 0) return;
    int status = 0;
    ::waitpid(sh, &status, 0);
    pid_ = std::atoi(printed.c_str());
  }
  ~OrphanMcp() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }

  // The process as /proc shows it: alive (not a zombie), adopted by process 1, and running the
  // link with "mcp" as its last argument.
  bool adopted_and_running() const {
    auto stat = twick::proc::read_stat(pid_);
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->ppid != 1) return false;
    auto args = twick::proc::read_file(pid_, "cmdline");
    return args && args->size() > 5 && args->compare(args->size() - 5, 5, std::string("\0mcp\0", 5)) == 0 &&
           args->find("/twick") != std::string::npos;
  }
  bool gone() const {
    if (::kill(pid_, 0) != 0) return errno == ESRCH;
    auto stat = twick::proc::read_stat(pid_);
    return stat && stat->state == 'Z';
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};


// Two left-behind MCP servers of this user, one serving this HOME and one serving another
// installation's HOME: the sweep ends the first and leaves the second running.
TEST(OrphanSweep, EndsOnlyTheServersOfThisSocket) {
  TempHome home;  // this application's HOME
  const auto other_home = home.root() / "other-home";
  const auto bin = home.root() / "bin";
  fs::create_directories(other_home);
  fs::create_directories(bin);
  const std::string path = "PATH=/usr/bin:/bin";
  OrphanMcp ours(bin, {"HOME=" + home.root().native(), path});
  OrphanMcp theirs(bin, {"HOME=" + other_home.native(), path});
  OrphanMcp theirs_by_xdg(bin, {"HOME=" + home.root().native(),
                                "XDG_CONFIG_HOME=" + (other_home / ".config").native(), path});
  for (const OrphanMcp* o : {&ours, &theirs, &theirs_by_xdg}) {
    ASSERT_GT(o->pid(), 0);
    ASSERT_TRUE(twtest::eventually([&] { return o->adopted_and_running(); })) << o->pid();
  }

  orphan_sweep();

  EXPECT_TRUE(twtest::eventually([&] { return ours.gone(); })) << "the orphan of this HOME still runs";
  EXPECT_TRUE(theirs.adopted_and_running()) << "another HOME's server was ended";
  EXPECT_TRUE(theirs_by_xdg.adopted_and_running()) << "another XDG_CONFIG_HOME's server was ended";
}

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
  EXPECT_EQ(assets.serve((r / "opened.png").native()), fs::canonical(r / "outside/secret.png").native());
  EXPECT_FALSE(assets.serve((r / "outside/secret.png").native()));
}

TEST(Logging, RotatesAtTheCapKeepingTwoOldFiles) {
  TempHome home;
  auto dir = home.root() / "logs";
  auto previous = spdlog::default_logger();
  platform::init_logging(dir);
  std::string line(1000, 'x');
  for (int i = 0; i < 4000; ++i) spdlog::info("{}", line);
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files.push_back(e.path().filename().string());
    EXPECT_LE(fs::file_size(e.path()), platform::kLogFileMaxBytes) << e.path();
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"tarnwick.1.log", "tarnwick.2.log", "tarnwick.log"}));
}

// The log names documents and folders: the log folder is 0700 and every log file 0600, the first
// one, the ones begun at each rotation, and the ones an earlier version left readable.
TEST(Logging, LogFolderAndFilesArePrivate) {
  const mode_t old_mask = ::umask(022);
  TempHome home;
  auto dir = home.root() / ".local/state/com.fenwold.tarnwick";
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
  };
  // An earlier version's folder and old files, all readable by others.
  spit(dir / "tarnwick.log", "old\n");
  spit(dir / "tarnwick.1.log", "older\n");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "tarnwick.log").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "tarnwick.1.log").c_str(), 0644), 0);
  auto previous = spdlog::default_logger();
  platform::init_logging(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "tarnwick.log"), 0600u);
  EXPECT_EQ(mode_of(dir / "tarnwick.1.log"), 0600u);
  std::string line(1000, 'x');
  for (int i = 0; i < 2500; ++i) spdlog::info("{}", line);  // two rotations
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);
  for (const char* f : {"tarnwick.log", "tarnwick.1.log", "tarnwick.2.log"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  ::umask(old_mask);

  // A log folder that does not exist yet is made private too, with the parents it needs.
  TempHome fresh;
  auto fresh_dir = fresh.root() / ".local/state/com.fenwold.tarnwick";
  previous = spdlog::default_logger();
  platform::init_logging(fresh_dir);
  spdlog::info("first line");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(mode_of(fresh_dir), 0700u);
  EXPECT_EQ(mode_of(fresh_dir / "tarnwick.log"), 0600u);
}

// The descriptors of the process's open log files, found through /proc/self/fd.
std::vector<int> fds_open_on(const fs::path& dir) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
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
    ASSERT_EQ(fds.size(), 1u) << when;
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC) << when;
  };
  check("at start");
  std::string line(1000, 'x');
  for (int i = 0; i < 1500; ++i) spdlog::info("{}", line);
  check("after rotation");
  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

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
  EXPECT_FALSE(shell::app_asset_for("/x", [](const std::string&) { return false; }));
  EXPECT_EQ(shell::content_type_for("assets/app-1a2b.js"), "text/javascript");
  EXPECT_EQ(shell::content_type_for("index.html"), "text/html");
  EXPECT_EQ(shell::content_type_for("a.CSS"), "text/css");
  EXPECT_EQ(shell::content_type_for("logo.svg"), "image/svg+xml");
}

}  // namespace
}  // namespace tarnwick
