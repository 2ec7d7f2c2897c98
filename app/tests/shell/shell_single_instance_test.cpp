// Single instance: the hand-over of a later launch's arguments and working folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/core_fixture.h"
#include "platform/single_instance.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

TEST(SingleInstance, HandOverEncodingKeepsAnyBytes) {
  std::vector<std::string> args{"tarnwick", "--wait", "", "bad\xff name.md", "file://host/x"};
  std::string cwd = "/tmp/dir with space";
  std::vector<std::string> a2;
  std::string c2;
  ASSERT_TRUE(platform::decode_hand_over(platform::encode_hand_over(args, cwd), a2, c2));
  EXPECT_EQ(a2, args);
  EXPECT_EQ(c2, cwd);
  EXPECT_FALSE(platform::decode_hand_over("", a2, c2));
  EXPECT_FALSE(platform::decode_hand_over("no terminator", a2, c2));
}

TEST(SingleInstance, SecondLaunchHandsOverAndEnds) {
  TempHome home;
  platform::InstanceOptions opt;
  opt.dir = home.root() / "support";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> received;
  // The first claim in this process becomes the running instance.
  ASSERT_EQ(platform::claim_instance(opt, {"tarnwick"}, "/", [&](std::vector<std::string> a, std::string c) {
              std::lock_guard lock(m);
              received.emplace_back(std::move(a), std::move(c));
              cv.notify_all();
            }),
            platform::InstanceRole::Primary);
  // A later launch is another process (the lock is per open file description, so a child's own
  // open of the lock file conflicts).
  pid_t child = ::fork();
  if (child == 0) {
    auto role = platform::claim_instance(opt, {"tarnwick", "b.md"}, "/work/g", [](auto, auto) {});
    ::_exit(role == platform::InstanceRole::HandedOver ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); });
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, (std::vector<std::string>{"tarnwick", "b.md"}));
  EXPECT_EQ(received[0].second, "/work/g");
}

// The lock is often the first thing to make the support folder: it makes it 0700 (settings and
// sockets live there) and tightens an open one that an earlier version left.
TEST(SingleInstance, SupportFolderIsPrivate) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing_mode;  // the folder is there beforehand with this mode
  } cases[] = {{"missing, parent missing too", std::nullopt}, {"left 0755", 0755}, {"left 0775", 0775}};
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    platform::InstanceOptions opt;
    opt.dir = home.root() / ".config/com.fenwold.tarnwick";
    if (c.existing_mode) {
      fs::create_directories(opt.dir);
      ASSERT_EQ(::chmod(opt.dir.c_str(), *c.existing_mode), 0);
    }
    // Claimed in a child, whose listener ends with it.
    pid_t child = ::fork();
    if (child == 0) {
      auto role = platform::claim_instance(opt, {"tarnwick"}, "/", [](auto, auto) {});
      ::_exit(role == platform::InstanceRole::Primary ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(::stat(opt.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((opt.dir / "instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ::umask(old_mask);
}

TEST(SingleInstance, RestartWaitsForTheOldProcess) {
  TempHome home;
  platform::InstanceOptions opt;
  opt.dir = home.root() / "support";
  fs::create_directories(opt.dir);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The "old" process holds the lock for a while, then ends.
  pid_t old = ::fork();
  if (old == 0) {
    auto role = platform::claim_instance(opt, {"tarnwick"}, "/", [](auto, auto) {});
    char c = role == platform::InstanceRole::Primary ? 'p' : 'h';
    (void)::write(pipefd[1], &c, 1);
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ASSERT_EQ(c, 'p');
  opt.wait_for_lock = true;
  auto start = std::chrono::steady_clock::now();
  auto role = platform::claim_instance(opt, {"tarnwick"}, "/", [](auto, auto) {});
  auto waited = std::chrono::steady_clock::now() - start;
  int status;
  ::waitpid(old, &status, 0);
  EXPECT_EQ(role, platform::InstanceRole::Primary);  // took over instead of handing to the old one
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

}  // namespace
}  // namespace tarnwick
