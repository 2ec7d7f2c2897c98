#include "workspace/watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "documents/disk.h"
#include "documents/fs_commands.h"
#include "workspace/siphash.h"
#include "workspace/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::FileChanged;
using tarnwick::WatchCore;
using tarnwick::WatchOptions;
using tarnwick::WatchState;
using twtest::put;
using twtest::q;
using twtest::Recorder;
using twtest::run_sh;
using twtest::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(ContentHash, MatchesPublishedSipHashVectors) {
  // SipHash-2-4 reference vectors: key 00..0f, message 00 01 02 ... of the given length.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::size_t len;
    std::uint64_t expected;
  };
  const Case sip24[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {7, 0xab0200f58b01d137ULL},
                        {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
  for (const auto& c : sip24) {
    EXPECT_EQ(tarnwick::siphash::sip24(counting_bytes(c.len), k0, k1), c.expected) << "length " << c.len;
  }
  // SipHash-1-3 with both keys zero, the content hash: vectors of the reference implementation.
  const Case sip13[] = {{0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
                        {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},  {15, 0xf30eb725bb91c9eaULL},
                        {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL}, {20, 0x639e355ae68c0100ULL}};
  for (const auto& c : sip13) {
    EXPECT_EQ(tarnwick::content_hash(counting_bytes(c.len)), c.expected) << "length " << c.len;
  }
}

TEST(CanonicalKey, ResolvesTheParentOnly) {
  TempDir tmp;
  fs::create_directories(tmp / "real/sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  put(tmp / "real/target.md", "x");
  fs::create_symlink(tmp / "real/target.md", tmp / "real/alias.md");
  const std::string R = (tmp / "real").string();
  struct Case {
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", ""},
      {"//", "//"},
      {R + "/..", R + "/.."},                               // no last name: unchanged
      {(tmp / "link/x.md").string(), R + "/x.md"},          // folder link resolved
      {(tmp / "link/sub/../y.md").string(), R + "/y.md"},   // dot-dot in the parent removed
      {R + "/alias.md", R + "/alias.md"},                   // the last name stays a link
      {(tmp / "missing/x.md").string(), (tmp / "missing/x.md").string()},  // unresolvable parent kept
      {R + "//x.md/", R + "/x.md"},
      {"notes.md", "notes.md"},
      {R + "/.", R},                                        // a trailing "." names the folder
      {R + "/sub/././/", R + "/sub"},
      {(tmp / "link/sub/.").string(), R + "/sub"},
      {".", "."},                                           // only ".": no last name
      {"./.", "./."},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::canonical_key(c.in).native(), c.expected) << c.in;
}

TEST(WirePath, ReplacesInvalidUtf8AndKeepsBackslashes) {
  EXPECT_EQ(tarnwick::wire_path("/a/b\xff.md"), "/a/b\xEF\xBF\xBD.md");
  EXPECT_EQ(tarnwick::wire_path("/a/back\\slash.md"), "/a/back\\slash.md");
  EXPECT_EQ(tarnwick::wire_path("/a/caf\xC3\xA9.md"), "/a/caf\xC3\xA9.md");
}

TEST(DebounceQueue, EachPushMovesTheDeadlineAndKeysAreIndependent) {
  tarnwick::watch::DebounceQueue queue(300ms);
  const auto t0 = Clock::time_point{} + 10s;
  // A burst every 100 ms for "a": nothing is due until 300 ms after the last push.
  for (int i = 0; i < 5; ++i) {
    queue.push("a", t0 + i * 100ms);
    EXPECT_TRUE(queue.take_due(t0 + i * 100ms + 99ms).empty());
  }
  queue.push("b", t0 + 50ms);
  EXPECT_EQ(queue.take_due(t0 + 349ms), std::vector<std::string>{});
  EXPECT_EQ(queue.take_due(t0 + 350ms), std::vector<std::string>{"b"});
  EXPECT_EQ(*queue.next_deadline(), t0 + 700ms);
  EXPECT_TRUE(queue.take_due(t0 + 699ms).empty());
  EXPECT_EQ(queue.take_due(t0 + 700ms), std::vector<std::string>{"a"});
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.next_deadline().has_value());
}

// A watcher on a real temporary folder, recording what it announces and wakes.
class Watcher : public ::testing::Test {
 protected:
  struct Wake {
    std::string key;
    Clock::time_point at;
  };
  void SetUp() override { make(300ms); }
  void make(std::chrono::milliseconds quiet) {
    state.reset();
    WatchOptions opts;
    opts.quiet = quiet;
    state = std::make_unique<WatchState>([this](const FileChanged& c) { changes.add(c); },
                                         [this](const std::string& k) { wakes.add({k, Clock::now()}); }, opts);
  }
  WatchCore& core() { return state->core(); }
  // Waits for the next wake-up of `key`: the sign that every notification of it has been handled.
  bool settled(const fs::path& key, std::size_t n = 1) {
    return wakes.wait_until([&](const std::vector<Wake>& w) {
      std::size_t count = 0;
      for (const auto& x : w) count += x.key == key.native();
      return count >= n;
    });
  }
  std::vector<FileChanged> changes_of(const fs::path& key) {
    std::vector<FileChanged> out;
    for (auto& c : changes.items()) {
      if (c.path == key.native()) out.push_back(c);
    }
    return out;
  }

  TempDir tmp;
  Recorder<FileChanged> changes;
  Recorder<Wake> wakes;
  std::unique_ptr<WatchState> state;
};

TEST_F(Watcher, OwnWritesStaySilentAndOutsideChangesAreAnnounced) {
  const fs::path f = tmp / "doc.md";
  put(f, "start\n");
  ASSERT_TRUE(core().watch(f).ok());

  // The application's own save: nothing reaches the web interface, the wake-up still comes.
  ASSERT_TRUE(tarnwick::fs_commands::write_file(f.string(), "mine\n", state.get()).ok());
  ASSERT_TRUE(settled(f, 1));
  EXPECT_TRUE(changes_of(f).empty());

  // An append by another process.
  ASSERT_EQ(run_sh("printf 'more\\n' >> " + q(f)), 0);
  ASSERT_TRUE(changes.wait_for(1));
  ASSERT_TRUE(settled(f, 2));
  EXPECT_EQ(changes_of(f).front(), (FileChanged{f.string(), true}));

  // Another program writing back exactly the bytes of the last own write cannot be told from an echo.
  ASSERT_TRUE(tarnwick::disk::write(f, "again\n", false, state.get()).ok());
  ASSERT_TRUE(settled(f, 3));
  changes.clear();
  // Written in place without truncating first: a truncating writer shows an empty file for a moment,
  // which is a change of its own when the watcher looks in between (as it may on a busy machine).
  ASSERT_EQ(run_sh("printf 'again\\n' | dd of=" + q(f) + " conv=notrunc status=none"), 0);
  ASSERT_TRUE(settled(f, 4));
  EXPECT_TRUE(changes_of(f).empty());

  // Removal.
  ASSERT_EQ(run_sh("rm " + q(f)), 0);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_EQ(changes_of(f).back(), (FileChanged{f.string(), false}));
}

TEST_F(Watcher, ReplacementByRenameIsOneChange) {
  const fs::path f = tmp / "doc.md";
  put(f, "old\n");
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_EQ(run_sh("cd " + q(tmp.path()) + " && printf 'new\\n' > .doc.tmp && mv .doc.tmp doc.md"), 0);
  ASSERT_TRUE(settled(f));
  auto got = changes_of(f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].exists);
  EXPECT_TRUE(changes.items().size() == 1u) << "the temporary file is not watched";
}

TEST_F(Watcher, DeletionRecreationAndMovingTheFileAway) {
  const fs::path f = tmp / "doc.md";
  put(f, "x");
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_EQ(run_sh("rm " + q(f)), 0);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_FALSE(changes.items().back().exists);
  ASSERT_EQ(run_sh("printf 'back' > " + q(f)), 0);
  ASSERT_TRUE(changes.wait_until([](auto& v) { return !v.empty() && v.back().exists; }));
  ASSERT_EQ(run_sh("mv " + q(f) + " " + q(tmp / "elsewhere.md")), 0);
  ASSERT_TRUE(changes.wait_until([](auto& v) { return !v.back().exists; }));
  EXPECT_EQ(changes.items().back().path, f.string());
}

// A watched file replaced by a named pipe: looking at it must not block the notifier's thread, which
// would silence every later change.
TEST_F(Watcher, APipeInPlaceOfTheFileDoesNotStallTheWatcher) {
  const fs::path f = tmp / "doc.md";
  const fs::path other = tmp / "other.md";
  put(f, "x");
  put(other, "y");
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_TRUE(core().watch(other).ok());
  ASSERT_EQ(run_sh("rm " + q(f) + " && mkfifo " + q(f)), 0);
  bool seen = changes.wait_until([&](auto& v) { return !v.empty() && v.back().path == f.string() && v.back().exists; });
  ASSERT_EQ(run_sh("printf 'more' >> " + q(other)), 0);
  bool other_seen = changes.wait_until([&](auto& v) { return !v.empty() && v.back().path == other.string(); });
  if (!seen || !other_seen) {
    // Release a reader stuck opening the pipe, so that the watcher can be stopped.
    int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(seen) << "the pipe at the watched path is announced as existing";
  EXPECT_TRUE(other_seen) << "a later change of another watched file is announced";
}

TEST_F(Watcher, MovingTheFolderAwayAndBack) {
  fs::create_directory(tmp / "notes");
  const fs::path f = tmp / "notes/doc.md";
  put(f, "x");
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_EQ(run_sh("mv " + q(tmp / "notes") + " " + q(tmp / "moved")), 0);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_EQ(changes.items().back(), (FileChanged{f.string(), false}));
  // Changes in the moved folder are no longer about the watched path.
  ASSERT_EQ(run_sh("printf 'y' >> " + q(tmp / "moved/doc.md")), 0);
  // The folder comes back: the file at the watched path is announced again, and watched again.
  ASSERT_EQ(run_sh("mv " + q(tmp / "moved") + " " + q(tmp / "notes")), 0);
  ASSERT_TRUE(changes.wait_until([](auto& v) { return v.back().exists; }));
  for (const auto& c : changes.items()) EXPECT_EQ(c.path, f.string());
  changes.clear();
  ASSERT_EQ(run_sh("printf 'z' >> " + q(f)), 0);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_EQ(changes.items().back(), (FileChanged{f.string(), true}));
}

TEST_F(Watcher, BurstWakesOnceAfterTheLastWrite) {
  const fs::path f = tmp / "doc.md";
  const fs::path g = tmp / "other.md";
  put(f, "0");
  put(g, "0");
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_TRUE(core().watch(g).ok());
  // Appends from this process, 100 ms apart, well inside the settle time even on a busy machine
  // (a shell per write can take longer than the settle time there). `last` is taken before the
  // last write starts: the write, and so its notification, comes after it.
  auto append = [](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::app) << s; };
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    last = Clock::now();
    append(f, std::to_string(i));
    if (i == 0) append(g, "g");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(settled(f));
  ASSERT_TRUE(settled(g));
  std::this_thread::sleep_for(400ms);  // room for a wrong second wake-up
  std::vector<Wake> of_f, of_g;
  for (auto& w : wakes.items()) (w.key == f.native() ? of_f : of_g).push_back(w);
  ASSERT_EQ(of_f.size(), 1u);
  ASSERT_EQ(of_g.size(), 1u);
  EXPECT_GE(of_f[0].at - last, 290ms);
  // The other file was woken on its own, long before the burst ended.
  EXPECT_LT(of_g[0].at, of_f[0].at - 200ms);
}

TEST_F(Watcher, CountsNestAndTheLastUnwatchDropsTheExpectedHash) {
  const fs::path f = tmp / "doc.md";
  const fs::path g = tmp / "two.md";
  put(f, "a");
  put(g, "b");
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_TRUE(core().watch(g).ok());
  EXPECT_EQ(core().watch_count(f), 2u);
  EXPECT_EQ(core().folder_count(), 1u);  // one registration for the folder
  core().unwatch(f);
  EXPECT_EQ(core().watch_count(f), 1u);
  ASSERT_TRUE(tarnwick::disk::write(f, "own", false, state.get()).ok());
  ASSERT_TRUE(settled(f));
  EXPECT_TRUE(changes_of(f).empty());
  core().unwatch(f);
  core().unwatch(f);  // not watched any more: silent
  EXPECT_EQ(core().watch_count(f), 0u);
  EXPECT_EQ(core().folder_count(), 1u);
  core().unwatch(g);
  EXPECT_EQ(core().folder_count(), 0u);
  // Watched again, the same bytes written by someone else are now announced.
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_EQ(run_sh("printf 'own' > " + q(f)), 0);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_EQ(changes_of(f).front(), (FileChanged{f.string(), true}));
}

TEST_F(Watcher, AFailedOwnWriteTakesItsExpectationBack) {
  const fs::path f = tmp / "doc.md";
  put(f, "a");
  ASSERT_TRUE(core().watch(f).ok());
  core().expect_write(f, "planned");
  core().forget_write(f, "other bytes");  // not the recorded write: kept
  core().forget_write(f, "planned");
  ASSERT_EQ(run_sh("printf 'planned' > " + q(f)), 0);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_EQ(changes_of(f).front(), (FileChanged{f.string(), true}));
}

TEST_F(Watcher, RefusedWatchesLeaveNothingBehind) {
  auto missing = core().watch(tmp / "no-such-folder/x.md");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "WATCH_FAILED");
  EXPECT_EQ(*missing.error().param("path"), (tmp / "no-such-folder").string());
  EXPECT_NE(missing.error().param("detail"), nullptr);
  EXPECT_EQ(core().watch_count(tmp / "no-such-folder/x.md"), 0u);
  EXPECT_EQ(core().folder_count(), 0u);

  put(tmp / "file", "x");
  auto not_folder = core().watch(tmp / "file/x.md");
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().code(), "WATCH_FAILED");

  for (const char* p : {"/", ""}) {
    auto root = core().watch(p);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().code(), "INVALID_PATH");
    EXPECT_EQ(*root.error().param("path"), p);
  }
  EXPECT_EQ(core().folder_count(), 0u);
}

TEST_F(Watcher, ConcurrentFirstWatchesOfOneFileAgree) {
  // Both calls race to register the folder; when it cannot be registered neither may succeed, and
  // no count may remain.
  const fs::path f = tmp / "gone/x.md";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += core().watch(f).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 0);
  EXPECT_EQ(core().watch_count(f), 0u);
  EXPECT_EQ(core().folder_count(), 0u);
}

TEST_F(Watcher, AFolderLinkAndItsTargetMeetUnderOneKey) {
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  put(tmp / "real/x.md", "1");
  ASSERT_TRUE(core().watch(tmp / "link/x.md").ok());
  EXPECT_EQ(core().watch_count(tmp / "real/x.md"), 1u);
  ASSERT_EQ(run_sh("printf '2' >> " + q(tmp / "real/x.md")), 0);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_EQ(changes.items().front().path, (tmp / "real/x.md").string());
  core().unwatch(tmp / "link/x.md");
  EXPECT_EQ(core().folder_count(), 0u);
}

TEST_F(Watcher, NamesWithBackslashesAndInvalidUtf8) {
  const fs::path f = tmp / "a\\b.md";
  const fs::path g = tmp / "bad\xff.md";
  put(f, "1");
  put(g, "1");
  ASSERT_TRUE(core().watch(f).ok());
  ASSERT_TRUE(core().watch(g).ok());
  ASSERT_EQ(run_sh("printf '2' >> " + q(f) + " && printf '2' >> " + q(g)), 0);
  ASSERT_TRUE(changes.wait_for(2));
  std::vector<std::string> paths;
  for (auto& c : changes.items()) paths.push_back(c.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), f.string()), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), tmp.path().string() + "/bad\xEF\xBF\xBD.md"), paths.end());
}

TEST_F(Watcher, AnUnreadableEntryExistsAndIsNeverAnEcho) {
  // A folder now stands at the watched name: its metadata reads, its content does not.
  const fs::path f = tmp / "doc.md";
  put(f, "");
  ASSERT_TRUE(core().watch(f).ok());
  core().expect_write(f, "");
  ASSERT_EQ(run_sh("rm " + q(f) + " && mkdir " + q(f)), 0);
  ASSERT_TRUE(changes.wait_until([](auto& v) { return !v.empty() && v.back().exists; }));
  EXPECT_EQ(changes.items().back(), (FileChanged{f.string(), true}));
}

TEST(WatchInit, LogsAndBroadcastsFileChanged) {
  TempDir tmp;
  Recorder<std::pair<std::string, std::string>> events;
  auto state = tarnwick::watch::init(
      [&](std::string_view name, const nlohmann::ordered_json& payload) { events.add({std::string(name), payload.dump()}); });
  const fs::path f = tmp / "doc.md";
  put(f, "x");
  ASSERT_TRUE(tarnwick::watch_file(*state, f.string()).ok());
  ASSERT_EQ(run_sh("printf 'y' >> " + q(f)), 0);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.items()[0].first, "tw:file-changed");
  EXPECT_EQ(events.items()[0].second, R"({"path":")" + f.string() + R"(","exists":true})");
  tarnwick::unwatch_file(*state, f.string());
  EXPECT_EQ(state->core().folder_count(), 0u);
}

}  // namespace
