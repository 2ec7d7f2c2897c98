// Where the support folder, the log folder and the socket live, and the refusals of paths that
// cannot be used.

#include "twick/socket_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace twick {
namespace {

using ::testing::HasSubstr;

// Slashes on both sides of the seam collapse to one: "a//" + "//b" gives "a/b". Two edges must
// survive that trimming. A root "/" keeps its slash, so "/" + "b" is "/b", and an empty first part
// adds none, so "" + "b" stays the relative "b" and does not turn into "/b".
TEST(JoinPath, OneSeparator) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  const std::vector<Case> cases = {
      {"a", "b", "a/b"},   {"a/", "b", "a/b"},  {"a", "/b", "a/b"}, {"a//", "//b", "a/b"},
      {"/", "b", "/b"},    {"", "b", "b"},      {"/h", "x/y", "/h/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST(SocketPathUnder, JoinsFolderNameAndSocket) {
  EXPECT_EQ(socket_path_under("/home/u/Library/Application Support/", "com.fenwold.tarnwick"),
            "/home/u/Library/Application Support/com.fenwold.tarnwick/twick.sock");
  EXPECT_EQ(socket_path_under("/home/u/.config", "com.fenwold.tarnwick"),
            "/home/u/.config/com.fenwold.tarnwick/twick.sock");
}

// One row of the table below: an environment and what support_dir, log_dir and socket_path must
// each make of it.
struct EnvCase {
  const char* name;
  // Filled by position: home, then the XDG config folder, then the XDG state folder. nullopt
  // stands for an unset variable, which the table keeps apart from an empty one.
  PathEnv env;
  // Expected values, or the failure code (then the paths are not looked at).
  const char* support;
  const char* log;
  const char* socket;
  // Null means all three calls must succeed. Otherwise all three must fail with this same code.
  const char* failure_code;
};

TEST(SupportFolders, FromHomeAndXdg) {
  const std::string none;
  // The config value steers the support folder and the socket, the state value only the log
  // folder. A relative or empty XDG value falls back to the home, so with an empty home as well
  // the result is NO_HOME. The NUL row passes the length 8 because a std::string built from the
  // bare literal would stop at "/home/" and lose the byte under test.
  const std::vector<EnvCase> cases = {
      {"home only", {"/home/u", std::nullopt, std::nullopt},
       "/home/u/.config/com.fenwold.tarnwick", "/home/u/.local/state/com.fenwold.tarnwick",
       "/home/u/.config/com.fenwold.tarnwick/twick.sock", nullptr},
      {"home with trailing slash", {"/home/u/", std::nullopt, std::nullopt},
       "/home/u/.config/com.fenwold.tarnwick", "/home/u/.local/state/com.fenwold.tarnwick",
       "/home/u/.config/com.fenwold.tarnwick/twick.sock", nullptr},
      {"absolute xdg wins", {"/home/u", "/xdg/conf", "/xdg/state/"},
       "/xdg/conf/com.fenwold.tarnwick", "/xdg/state/com.fenwold.tarnwick",
       "/xdg/conf/com.fenwold.tarnwick/twick.sock", nullptr},
      {"relative xdg ignored", {"/home/u", "conf", "./state"},
       "/home/u/.config/com.fenwold.tarnwick", "/home/u/.local/state/com.fenwold.tarnwick",
       "/home/u/.config/com.fenwold.tarnwick/twick.sock", nullptr},
      {"empty xdg ignored", {"/home/u", "", ""},
       "/home/u/.config/com.fenwold.tarnwick", "/home/u/.local/state/com.fenwold.tarnwick",
       "/home/u/.config/com.fenwold.tarnwick/twick.sock", nullptr},
      {"absolute xdg needs no home", {std::nullopt, "/xdg/conf", "/xdg/state"},
       "/xdg/conf/com.fenwold.tarnwick", "/xdg/state/com.fenwold.tarnwick",
       "/xdg/conf/com.fenwold.tarnwick/twick.sock", nullptr},
      {"home unset", {std::nullopt, std::nullopt, std::nullopt}, "", "", "", "NO_HOME"},
      {"home empty", {"", std::nullopt, std::nullopt}, "", "", "", "NO_HOME"},
      {"home empty, relative xdg", {"", "conf", "state"}, "", "", "", "NO_HOME"},
      {"home with NUL", {std::string("/home/\0u", 8), std::nullopt, std::nullopt}, "", "", "",
       "INVALID_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto support = support_dir(c.env);
    auto log = log_dir(c.env);
    auto socket = socket_path(c.env);
    // A failing row holds only empty placeholders for its paths, so the loop moves on before they
    // are compared.
    if (c.failure_code != nullptr) {
      ASSERT_FALSE(support.ok());
      ASSERT_FALSE(log.ok());
      ASSERT_FALSE(socket.ok());
      EXPECT_EQ(support.code(), c.failure_code);
      EXPECT_EQ(log.code(), c.failure_code);
      EXPECT_EQ(socket.code(), c.failure_code);
      continue;
    }
    ASSERT_TRUE(support.ok()) << support.error();
    ASSERT_TRUE(log.ok()) << log.error();
    ASSERT_TRUE(socket.ok()) << socket.error();
    EXPECT_EQ(support->native(), c.support);
    EXPECT_EQ(log->native(), c.log);
    EXPECT_EQ(*socket, c.socket);
  }
}

// Compares the whole Failure, code and message. An empty HOME is reported in the same words as a
// missing one.
TEST(SupportFolders, NoHomeMessage) {
  auto r = support_dir(PathEnv{"", std::nullopt, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), (Failure{"NO_HOME", "HOME is not set"}));
}

TEST(SocketPath, TooLongIsRefusedNotTruncated) {
  // The socket path is home + "/.config/com.fenwold.tarnwick/twick.sock" (40 bytes).
  const std::string suffix = "/.config/com.fenwold.tarnwick/twick.sock";
  // With the limit at 107 and the suffix at 40 bytes, this is "/" plus 66 times 'h', a home of 67
  // bytes. The socket path then comes to exactly 107, the longest accepted, and one more 'h' makes
  // it 108.
  const std::string fits = "/" + std::string(kMaxSocketPathBytes - suffix.size() - 1, 'h');
  const std::string too_long = fits + "h";

  auto ok = socket_path(PathEnv{fits, std::nullopt, std::nullopt});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), kMaxSocketPathBytes);

  auto refused = socket_path(PathEnv{too_long, std::nullopt, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), "PATH_TOO_LONG");
  // The message has to carry the actual length, the limit and the full path, not a shortened one.
  EXPECT_THAT(refused.error(), HasSubstr("108 bytes, longer than the limit of 107"));
  EXPECT_THAT(refused.error(), HasSubstr(too_long + suffix));
  // The folders themselves have no such limit.
  EXPECT_TRUE(support_dir(PathEnv{too_long, std::nullopt, std::nullopt}).ok());
}

TEST(SocketAddress, FillsSunPathExactly) {
  const std::string path = "/tmp/tw/twick.sock";
  auto a = socket_address(path);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->addr.sun_family, AF_UNIX);
  EXPECT_STREQ(a->addr.sun_path, path.c_str());
  // The length covers the bytes before sun_path, the path and its terminating NUL: for this
  // 18-byte path, the offset plus 19.
  EXPECT_EQ(a->len, offsetof(sockaddr_un, sun_path) + path.size() + 1);

  // The boundary case: a path of exactly the limit is accepted and is still NUL-terminated, which
  // strlen relies on.
  const std::string longest(kMaxSocketPathBytes, 'x');
  auto b = socket_address(longest);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(std::strlen(b->addr.sun_path), kMaxSocketPathBytes);
}

TEST(SocketAddress, Refusals) {
  struct Case {
    // A std::string, not a const char*, so that a row can hold a path with a NUL inside.
    std::string path;
    const char* code;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {std::string(kMaxSocketPathBytes + 1, 'x'), "PATH_TOO_LONG", "longer than the limit"},
      {std::string("/tmp/a\0b", 8), "INVALID_PATH", "NUL byte"},
      {"", "INVALID_PATH", "empty"},
  };
  for (const auto& c : cases) {
    auto r = socket_address(c.path);
    // Prints the size because a path here may be empty or contain a NUL.
    ASSERT_FALSE(r.ok()) << c.path.size();
    EXPECT_EQ(r.code(), c.code);
    EXPECT_THAT(r.error(), HasSubstr(c.message_part));
  }
}

// make_private_dir on a scratch folder: what it creates and what it tightens.
class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tw-private-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed cleanup here instead of throwing, and the
    // result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Permission bits including setuid, setgid and sticky, without the file type. A path that cannot
  // be read gives 0, so a missing folder fails a comparison with 0700.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::filesystem::path root_;
};

TEST_F(PrivateDir, CreatesOrTightensOurFolder) {
  struct Case {
    const char* name;
    const char* dir;         // below the scratch folder
    const char* existing;    // a folder made beforehand (below the scratch folder), or null
    unsigned existing_mode;  // its mode
    std::vector<const char*> made_parents;  // parents the call has to create (checked 0700)
  };
  const std::vector<Case> cases = {
      {"missing, with missing parents", "a/b/com.fenwold.tarnwick", nullptr, 0, {"a", "a/b"}},
      {"existing 0755 is tightened", "c/com.fenwold.tarnwick", "c/com.fenwold.tarnwick", 0755, {}},
      {"existing 0777 is tightened", "d/com.fenwold.tarnwick", "d/com.fenwold.tarnwick", 0777, {}},
      {"existing 0500 is made usable", "e/com.fenwold.tarnwick", "e/com.fenwold.tarnwick", 0500, {}},
      {"existing 0700 stays", "f/com.fenwold.tarnwick", "f/com.fenwold.tarnwick", 0700, {}},
  };
  // The umask belongs to the whole process. Fixing it at 022 makes the parents that
  // create_directories adds come out as 0777 & ~022 = 0755, which the last check of this test
  // depends on.
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing != nullptr) {
      std::filesystem::create_directories(root_ / c.existing);
      // chmod is not subject to the umask, so modes such as 0777 are set exactly.
      ASSERT_EQ(::chmod((root_ / c.existing).c_str(), c.existing_mode), 0);
    }
    const auto dir = root_ / c.dir;
    auto r = make_private_dir(dir);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    // Parents created by the call must be 0700 too, although a plain mkdir with 0777 would give
    // 0755 under this umask.
    for (const char* p : c.made_parents) EXPECT_EQ(mode_of(root_ / p), 0700u) << p;
  }
  ::umask(old_mask);
  // An existing parent keeps its own mode: only the folder itself is ours to tighten.
  EXPECT_EQ(mode_of(root_ / "c"), 0755u);
}

TEST_F(PrivateDir, StrictUmaskStillGivesAUsableFolder) {
  // This mask strips the owner's write bit: a mkdir with 0700 yields 0700 & ~0277 = 0500. An
  // unprivileged user cannot create anything inside such a folder, so "x" has to be made writable
  // before the folder below it can be added.
  const mode_t old_mask = ::umask(0277);
  auto r = make_private_dir(root_ / "x/com.fenwold.tarnwick");
  ::umask(old_mask);
  // The umask is already restored at this point, since a failing ASSERT returns from the test at
  // once.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(mode_of(root_ / "x/com.fenwold.tarnwick"), 0700u);
  EXPECT_EQ(mode_of(root_ / "x"), 0700u);
}

TEST_F(PrivateDir, Refusals) {
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call.
  std::ofstream(root_ / "file") << "x";
  auto file = make_private_dir(root_ / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.code(), "NOT_A_FOLDER");

  // Here a regular file stands where a parent folder is needed, so the failure is MKDIR_FAILED and
  // not NOT_A_FOLDER. The message must name the path at least as far as that file.
  auto below_file = make_private_dir(root_ / "file/sub");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.code(), "MKDIR_FAILED");
  EXPECT_THAT(below_file.error(), HasSubstr(root_.native() + "/file"));

  // An empty path counts as a failed creation here, whereas socket_address answers INVALID_PATH
  // for it.
  EXPECT_EQ(make_private_dir("").code(), "MKDIR_FAILED");
  EXPECT_EQ(make_private_dir(std::string("/tmp/a\0b", 8)).code(), "INVALID_PATH");
}

TEST_F(PrivateDir, AnotherUsersFolderIsLeftAlone) {
  const auto dir = root_ / "theirs";
  std::filesystem::create_directory(dir);
  // Set before the folder is given away, and deliberately not 0700, so that any tightening would
  // show in the final check.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Giving a folder away takes privileges; without them there is nothing to test here.
  if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder to another user";
  // Reaching this line means the process could change the owner, so missing rights alone cannot be
  // counted on to stop a chmod. The refusal has to come from looking at the owner.
  auto r = make_private_dir(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), "NOT_OURS");
  EXPECT_EQ(mode_of(dir), 0755u);
}

// The functions without an explicit environment read the process environment. The fixture points
// HOME and the XDG variables at made-up folders and restores them afterwards.
class ProcessEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // Copied into a string because the pointer from getenv may not outlive the unsetenv below.
      // nullopt records that the variable was not set.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // A variable that was set but empty is put back as empty; only one that was missing is
      // removed again.
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  static constexpr std::array<const char*, 3> kNames = {"HOME", "XDG_CONFIG_HOME",
                                                        "XDG_STATE_HOME"};
  // Parallel to kNames: entry i is the earlier value of kNames[i], so both loops must keep the
  // same order.
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ProcessEnv, ReadsHomeAndXdg) {
  setenv("HOME", "/tmp/tw-home", 1);
  EXPECT_EQ(socket_path().value(), "/tmp/tw-home/.config/com.fenwold.tarnwick/twick.sock");
  EXPECT_EQ(log_dir().value().native(), "/tmp/tw-home/.local/state/com.fenwold.tarnwick");

  // The variables change between calls within one test, so the environment has to be read anew on
  // each call; a value cached from the first would fail here.
  setenv("XDG_CONFIG_HOME", "/tmp/tw-conf", 1);
  EXPECT_EQ(support_dir().value().native(), "/tmp/tw-conf/com.fenwold.tarnwick");
  setenv("XDG_CONFIG_HOME", "relative/conf", 1);
  EXPECT_EQ(support_dir().value().native(), "/tmp/tw-home/.config/com.fenwold.tarnwick");
}

TEST_F(ProcessEnv, UnsetAndEmptyHome) {
  EXPECT_EQ(socket_path().code(), "NO_HOME");
  setenv("HOME", "", 1);
  EXPECT_EQ(socket_path().code(), "NO_HOME");
  EXPECT_EQ(support_dir().code(), "NO_HOME");
}

// HOME stays unset in this test, so the result can only come from the argument. An empty argument
// is treated like an empty HOME.
TEST_F(ProcessEnv, SocketPathOfAGivenHome) {
  EXPECT_EQ(socket_path(std::string_view("/tmp/other")).value(),
            "/tmp/other/.config/com.fenwold.tarnwick/twick.sock");
  EXPECT_EQ(socket_path(std::string_view("")).code(), "NO_HOME");
  EXPECT_EQ(socket_path(std::string_view("/tmp/a\0b", 8)).code(), "INVALID_PATH");
}

}  // namespace
}  // namespace twick
