#include "workspace/inotify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "workspace/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::fsnotify::Event;
using tarnwick::fsnotify::Notifier;
using tarnwick::fsnotify::Options;
namespace fsn = tarnwick::fsnotify;
using twtest::put;
using twtest::q;
using twtest::Recorder;
using twtest::run_sh;
using twtest::TempDir;
namespace fs = std::filesystem;

class NotifierTest : public ::testing::Test {
 protected:
  std::unique_ptr<Notifier> make(Options opts = {}) {
    int err = -1;
    auto n = Notifier::create([this](const std::vector<Event>& evs) { on_events(evs); }, opts, &err);
    EXPECT_EQ(err, 0);
    return n;
  }
  virtual void on_events(const std::vector<Event>& evs) {
    for (const auto& e : evs) events.add(e);
  }
  bool saw(const fs::path& p, std::uint32_t kind) {
    return events.wait_until([&](const std::vector<Event>& v) {
      return std::any_of(v.begin(), v.end(), [&](const Event& e) { return e.path == p && (e.kinds & kind); });
    });
  }
  bool saw_now(const fs::path& p) {
    auto v = events.items();
    return std::any_of(v.begin(), v.end(), [&](const Event& e) { return e.path == p; });
  }

  TempDir tmp;
  Recorder<Event> events;
};

TEST_F(NotifierTest, ABurstOfWritesIsMergedPerPath) {
  Options opts;
  opts.latency = 50ms;  // wide enough to hold the whole burst of one shell command
  auto n = make(opts);
  put(tmp / "a.md", "");
  ASSERT_EQ(n->add(tmp.path(), false), 0);
  ASSERT_EQ(run_sh("for i in 1 2 3 4 5 6 7 8; do printf x >> " + q(tmp / "a.md") + "; done"), 0);
  ASSERT_TRUE(saw(tmp / "a.md", fsn::kModify));
  std::this_thread::sleep_for(150ms);
  auto v = events.items();
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [&](const Event& e) { return e.path == tmp / "a.md"; }), 1);
}

TEST_F(NotifierTest, RegistrationErrors) {
  auto n = make();
  put(tmp / "file", "x");
  EXPECT_EQ(n->add(tmp / "missing", false), ENOENT);
  EXPECT_EQ(n->add(tmp / "file", false), ENOTDIR);
  EXPECT_EQ(n->watch_count(), 0u);
  n->remove(tmp / "never-added");  // silent
}

TEST_F(NotifierTest, RecursiveWatchFollowsNewAndMovedFolders) {
  fs::create_directories(tmp / "root/a/b");
  fs::create_directories(tmp / "root/.git/objects");
  fs::create_directories(tmp / "root/node_modules/pkg");
  fs::create_directories(tmp / "outside/c/d");
  fs::create_directory_symlink(tmp / "outside", tmp / "root/link");
  auto n = make();
  ASSERT_EQ(n->add(tmp / "root", true), 0);
  EXPECT_EQ(n->watch_count(), 3u) << "root, a, a/b: not .git, node_modules or the link's target";

  // A folder created below the root is watched at once: a file made in it right after is seen.
  ASSERT_EQ(run_sh("mkdir -p " + q(tmp / "root/new/deep") + " && touch " + q(tmp / "root/new/deep/x.md")), 0);
  ASSERT_TRUE(saw(tmp / "root/new", fsn::kCreate));
  ASSERT_EQ(run_sh("touch " + q(tmp / "root/new/deep/y.md")), 0);
  ASSERT_TRUE(saw(tmp / "root/new/deep/y.md", fsn::kCreate));

  // A tree moved in is watched; its changes carry its new paths.
  ASSERT_EQ(run_sh("mv " + q(tmp / "outside/c") + " " + q(tmp / "root/a/c")), 0);
  ASSERT_TRUE(saw(tmp / "root/a/c", fsn::kCreate));
  ASSERT_EQ(run_sh("touch " + q(tmp / "root/a/c/d/z.md")), 0);
  ASSERT_TRUE(saw(tmp / "root/a/c/d/z.md", fsn::kCreate));

  // A folder moved out is no longer watched; moved within, its changes carry the new path.
  ASSERT_EQ(run_sh("mv " + q(tmp / "root/a/c") + " " + q(tmp / "root/c2")), 0);
  ASSERT_TRUE(saw(tmp / "root/a/c", fsn::kRemove));
  ASSERT_TRUE(saw(tmp / "root/c2", fsn::kCreate));
  ASSERT_EQ(run_sh("touch " + q(tmp / "root/c2/d/w.md")), 0);
  ASSERT_TRUE(saw(tmp / "root/c2/d/w.md", fsn::kCreate));
  ASSERT_EQ(run_sh("mv " + q(tmp / "root/c2") + " " + q(tmp / "gone")), 0);
  ASSERT_TRUE(saw(tmp / "root/c2", fsn::kRemove));
  const auto before = n->watch_count();
  ASSERT_EQ(run_sh("touch " + q(tmp / "gone/d/v.md") + " " + q(tmp / "root/.git/objects/o")), 0);
  ASSERT_EQ(run_sh("touch " + q(tmp / "root/marker")), 0);
  ASSERT_TRUE(saw(tmp / "root/marker", fsn::kCreate));
  EXPECT_FALSE(saw_now(tmp / "gone/d/v.md"));
  EXPECT_FALSE(saw_now(tmp / "root/c2/d/v.md"));
  EXPECT_FALSE(saw_now(tmp / "root/.git/objects/o"));
  EXPECT_EQ(n->watch_count(), before);
  n->remove(tmp / "root");
  EXPECT_EQ(n->watch_count(), 0u);
}

TEST_F(NotifierTest, ARegisteredFolderThatVanishesIsLookedForAgain) {
  Options opts;
  opts.retry = 20ms;
  auto n = make(opts);
  fs::create_directories(tmp / "dir");
  ASSERT_EQ(n->add(tmp / "dir", false), 0);
  ASSERT_EQ(run_sh("rm -r " + q(tmp / "dir")), 0);
  ASSERT_TRUE(saw(tmp / "dir", fsn::kRescan));
  events.clear();
  ASSERT_EQ(run_sh("mkdir " + q(tmp / "dir")), 0);
  ASSERT_TRUE(saw(tmp / "dir", fsn::kRescan));  // found again
  ASSERT_EQ(run_sh("touch " + q(tmp / "dir/f")), 0);
  ASSERT_TRUE(saw(tmp / "dir/f", fsn::kCreate));
}

TEST_F(NotifierTest, RunningOutOfWatchesFailsARecursiveRegistrationWhole) {
  fs::create_directories(tmp / "root/a/b/c");
  Options opts;
  opts.max_watches = 2;
  auto n = make(opts);
  EXPECT_EQ(n->add(tmp / "root", true), ENOSPC);
  EXPECT_EQ(n->watch_count(), 0u);
  // Registered within the budget, a new folder past it is reported, not fatal.
  fs::remove_all(tmp / "root/a/b");
  ASSERT_EQ(n->add(tmp / "root", true), 0);
  ASSERT_EQ(run_sh("mkdir " + q(tmp / "root/late")), 0);
  ASSERT_TRUE(events.wait_until([&](const std::vector<Event>& v) {
    return std::any_of(v.begin(), v.end(), [&](const Event& e) { return e.error == ENOSPC && e.path == tmp / "root/late"; });
  }));
  ASSERT_EQ(run_sh("touch " + q(tmp / "root/a/still.md")), 0);
  EXPECT_TRUE(saw(tmp / "root/a/still.md", fsn::kCreate));
}

// The handler stalls on its first delivery, so the reader thread stops reading; then far more
// events than the kernel queue holds happen, and the lost events come back as a rescan of the
// registered folder.
class OverflowTest : public NotifierTest {
 protected:
  void on_events(const std::vector<Event>& evs) override {
    {
      std::unique_lock lock(mu);
      stalled = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    NotifierTest::on_events(evs);
  }
  bool reader_stalled() {
    std::lock_guard lock(mu);
    return stalled;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  bool released = false;
};

TEST_F(OverflowTest, LostEventsBecomeARescan) {
  long max_queued = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &max_queued) != 1) max_queued = 16384;
    std::fclose(f);
  }
  auto n = make();
  ASSERT_EQ(n->add(tmp.path(), false), 0);
  const std::string file = (tmp / "churn").string();
  // Each round makes several events (create, modify, close, delete).
  const auto round = [&] {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    ::unlink(file.c_str());
  };
  // Churn until the first delivery holds the reader, then past the queue's capacity: only then
  // has the kernel really dropped events, however slowly this machine runs.
  while (!reader_stalled()) round();
  for (long i = 0; i < max_queued; ++i) round();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(saw(tmp.path(), fsn::kRescan));
}

}  // namespace
