/*
 * Tests the index of a home folder, which holds one complete listing per folder under a key
 * relative to the home. Path texts become keys, a walk fills the listings within a file limit and
 * a time limit, and later relists or rebuilds replace them, raise the version and announce the
 * change. The fixture gives each test a temporary home, a recorder of announcements and clocks
 * under its control. Tests of live changes must wait for the watch setup before they touch the
 * disk, since an earlier change could go unnoticed.
 */
#include "workspace/home_model.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "workspace/watch_fixture.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::DirEntry;
using tarnwick::FileIndex;
using tarnwick::HomeChanged;
using tarnwick::HomeModel;
using tarnwick::HomeModels;
using tarnwick::HomeOptions;
using twtest::put;
using twtest::q;
using twtest::Recorder;
using twtest::run_sh;
using twtest::TempDir;
namespace fs = std::filesystem;
namespace hm = tarnwick::home_model;

TEST(HomeRoot, Normalisation) {
  // Trailing slashes go, but a text of slashes alone keeps one, so the file system root does not
  // become the empty text. A backslash is an ordinary character of a name.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/", "/a/b"}, {"/a/b//", "/a/b"}, {"/a/b", "/a/b"}, {"/", "/"},  {"//", "/"},
      {"///", "/"},      {"a/", "a"},        {"a", "a"},       {"", ""},    {"/a\\b/", "/a\\b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hm::normalise(in), out) << in;
}

TEST(HomeRoot, KeysFromPathTexts) {
  struct Case {
    std::string root, text;
    std::optional<std::string> key;  // nothing: NOT_IN_HOME
  };
  // An empty key is the home's own folder. Dots and doubled slashes are refused, not resolved:
  // even "/h/./a", which stays inside, gives no key. "/hx/a" begins with the text "/h" but not at
  // a folder boundary.
  const Case cases[] = {
      {"/h", "/h", ""},
      {"/h", "/h/", ""},
      {"/h", "/h/a/b", "a/b"},
      {"/h", "/h/a/b/", "a/b"},
      {"/h", "/h/a\\b", "a\\b"},
      {"/h", "/h/../etc", std::nullopt},
      {"/h", "/h/a/../../etc", std::nullopt},
      {"/h", "/h/./a", std::nullopt},
      {"/h", "/h//a", std::nullopt},
      {"/h", "/h/a//b", std::nullopt},
      {"/h", "/hx/a", std::nullopt},
      {"/h", "/other", std::nullopt},
      {"/h", "", std::nullopt},
      {"/", "/", ""},
      {"/", "//", ""},
      {"/", "/a/b", "a/b"},
      {"/", "/../x", std::nullopt},
  };
  for (const auto& c : cases) {
    // No build and no receiver of announcements: the mapping works on the text alone, so "/h" need
    // not exist.
    HomeModel home(c.root, c.root, nullptr, HomeOptions{});
    auto k = home.rel_from_wire(c.text);
    if (c.key) {
      ASSERT_TRUE(k.ok()) << c.root << " " << c.text;
      EXPECT_EQ(k.value(), *c.key) << c.text;
    } else {
      ASSERT_FALSE(k.ok()) << c.root << " " << c.text << " gave " << k.value();
      EXPECT_EQ(k.error().code(), "NOT_IN_HOME");
      EXPECT_EQ(*k.error().param("path"), hm::normalise(c.text));
      EXPECT_EQ(*k.error().param("root"), c.root);
    }
  }
}

TEST(HomeRoot, PathTextsUnderTheFileSystemRoot) {
  // Under "/" the join must not double the slash: "//a/b" would not match the expected path, and
  // the text sent out has to lead back to the same key.
  HomeModel home("/", "/", nullptr, HomeOptions{});
  auto out = home.entries_out("a", {{"b", true}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path, "/a/b");
  EXPECT_EQ(home.rel_from_wire(out[0].path).value(), "a/b");
}

TEST(HomeRecords, JsonKeysInOrder) {
  // The dumped text is compared, so a different order of keys fails although the JSON would mean
  // the same.
  EXPECT_EQ((HomeChanged{"/h", 3, {"/h/a"}, false}).to_json().dump(),
            R"({"root":"/h","version":3,"dirs":["/h/a"],"all":false})");
  EXPECT_EQ((FileIndex{{"a.md"}, true, 2}).to_json().dump(), R"({"files":["a.md"],"truncated":true,"version":2})");
  EXPECT_EQ((DirEntry{"a", "/h/a", true}).to_json().dump(), R"({"name":"a","path":"/h/a","is_dir":true})");
}

TEST(HomeListings, RemoveSubtree) {
  // In byte order '-' and '.' come before '/', so "a-b" and "a.b" lie between "a" and "a/b". The
  // subtree is therefore not one unbroken run of keys, and "ab" shows that a common prefix is not
  // enough.
  hm::Listings m{{"", {}}, {"a", {}}, {"a/b", {}}, {"a/b/c", {}}, {"a-b", {}}, {"ab", {}}, {"a.b", {}}};
  hm::remove_subtree(m, "a");
  std::vector<std::string> keys;
  for (auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a-b", "a.b", "ab"}));
  // The empty key stands for the whole home, so every key goes, although none of them starts with
  // a slash.
  hm::remove_subtree(m, "");
  EXPECT_TRUE(m.empty());
}

// Shared ground for the tests that use a real folder. The registries are locals of the tests, so
// they are destroyed before the recorder that their callback writes to.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    twtest::isolate_git_config(tmp / "gitconfig");
    root = tmp / "home";
    fs::create_directories(root);
  }
  // A short retry, so a test that waits for a deleted home to return does not wait long.
  HomeOptions fast() {
    HomeOptions o;
    o.notifier.retry = 50ms;
    return o;
  }
  std::unique_ptr<HomeModels> registry(HomeOptions o) {
    return std::make_unique<HomeModels>([this](const HomeChanged& c) { changes.add(c); }, o);
  }
  std::vector<std::string> keys_of(const hm::Listings& m) {
    std::vector<std::string> out;
    for (auto& [k, v] : m) out.push_back(k);
    return out;
  }
  // A clock that stands still for `calls` readings and then jumps by 3 seconds.
  hm::WalkLimits jump_after(int calls) {
    hm::WalkLimits l;
    // The counter is shared because the clock function is copied along with the limits; each copy
    // must go on with the same count.
    auto n = std::make_shared<int>(0);
    const auto t0 = hm::Clock::now();
    // Readings 1 to `calls` give the start time and the next one is 3 seconds later, which is past
    // the walk's time limit.
    l.now = [n, calls, t0] { return t0 + ((*n)++ >= calls ? 3s : 0s); };
    return l;
  }
  // With time standing still, only the number of files can stop a walk.
  hm::WalkLimits frozen() {
    hm::WalkLimits l;
    const auto t0 = hm::Clock::now();
    l.now = [t0] { return t0; };
    return l;
  }

  TempDir tmp;
  fs::path root;
  Recorder<HomeChanged> changes;
};

TEST_F(HomeFixture, WalkRecordsListedFilesAndFolders) {
  put(root / "A.md", "");
  put(root / "b.MD", "");
  put(root / "c.txt", "");
  put(root / "pic.PNG", "");
  put(root / "notes.pdf", "");
  put(root / "noext", "");
  put(root / ".hidden/h.md", "");
  put(root / "sub/deep/d.markdown", "");
  put(root / "node_modules/n.md", "");
  fs::create_directories(root / "empty");
  fs::create_symlink(root / "sub", root / "link.md");  // indexed as a file whatever it points to
  fs::create_directory_symlink(root / "sub", root / "dirlink");
  put(root / "bad\xff.md", "");
  hm::Listings m;
  // False means that the walk ran to its end; true means that a limit stopped it.
  EXPECT_FALSE(hm::walk_into(root.string(), root.string(), m, frozen()));
  // An empty folder still gets a key, since its listing was read completely. Links to folders and
  // node_modules get none.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"", ".hidden", "empty", "sub", "sub/deep"}));
  // Byte order puts capitals before small letters. The byte that is not UTF-8 appears as the
  // replacement character. The extension decides about files, without regard to case, so notes.pdf
  // and noext are left out.
  const std::vector<hm::Entry> top = {{".hidden", true}, {"A.md", false}, {"b.MD", false},
                                      {"bad\xEF\xBF\xBD.md", false}, {"c.txt", false}, {"empty", true},
                                      {"link.md", false}, {"pic.PNG", false}, {"sub", true}};
  // The subscript would add a missing key, so the keys are compared before this.
  EXPECT_EQ(m[""], top);
  EXPECT_EQ(m["sub/deep"], (std::vector<hm::Entry>{{"d.markdown", false}}));
}

TEST_F(HomeFixture, WalkStopsAtTenThousandFiles) {
  // 10,005 listed files in one folder, with a completely read folder before it.
  put(root / "a/first.md", "");
  fs::create_directories(root / "b/many");
  // Counting from 100000 gives all names six digits, so their byte order is also their numeric
  // order.
  for (int i = 0; i < 10004; ++i) put(root / "b/many" / ("f" + std::to_string(100000 + i) + ".md"), "");
  put(root / "b/many/zz.md", "");
  hm::Listings m;
  EXPECT_TRUE(hm::walk_into(root.string(), root.string(), m, frozen()));
  // The stopping folder and its ancestors up to the home's own folder are gone.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a"}));

  // The same home through the registry: a truncated build still counts as a build, so it has
  // version 1 and offers the files of the folders it finished.
  auto homes = registry([&] {
    auto o = fast();
    o.limits = frozen();
    return o;
  }());
  FileIndex idx = tarnwick::home_files(*homes, root.string());
  EXPECT_TRUE(idx.truncated);
  EXPECT_EQ(idx.files, (std::vector<std::string>{"a/first.md"}));
  EXPECT_EQ(idx.version, 1u);
}

TEST_F(HomeFixture, TimeLimitKeepsWhatWasReadCompletely) {
  // Walk order: a, a/x.md, b, b/c, b/c/y.md, b/d, b/d/z1.md, b/d/z2.md, top.md
  put(root / "a/x.md", "");
  put(root / "b/c/y.md", "");
  put(root / "b/d/z1.md", "");
  put(root / "b/d/z2.md", "");
  put(root / "top.md", "");
  hm::Listings m;
  // One reading at the start, then one per entry: the 8th entry (b/d/z2.md) sees the jump.
  EXPECT_TRUE(hm::walk_into(root.string(), root.string(), m, jump_after(8)));
  // The jump comes while b/d, b and the home's own folder are still open. They are dropped,
  // because a held key promises a complete listing; b/c was finished before b/d began. top.md is
  // never reached.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "b/c"}));
}

TEST_F(HomeFixture, TimeLimitAlsoCountsUnlistedEntries) {
  // A folder of unlisted files cannot hold the walk past its time limit.
  for (int i = 0; i < 50; ++i) put(root / "blobs" / ("o" + std::to_string(i) + ".bin"), "");
  put(root / "later.md", "");
  hm::Listings m;
  // The start and the entry for blobs take two readings, the first eight .bin files take the rest,
  // and the ninth sees the jump. Neither blobs nor the home's own folder is complete, so nothing
  // is held.
  EXPECT_TRUE(hm::walk_into(root.string(), root.string(), m, jump_after(10)));
  EXPECT_TRUE(m.empty());
}

TEST_F(HomeFixture, WalkOfAMissingFolderIsEmpty) {
  hm::Listings m;
  EXPECT_FALSE(hm::walk_into((root / "missing").string(), (root / "missing").string(), m, frozen()));
  // A missing folder is an empty listing, not a failure or a truncation.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{""}));
  // A folder outside the home does not count as a stopped walk either.
  EXPECT_FALSE(hm::walk_into(root.string(), "/elsewhere", m, frozen()));

  auto homes = registry(fast());
  FileIndex idx = tarnwick::home_files(*homes, (root / "missing").string());
  EXPECT_TRUE(idx.files.empty());
  EXPECT_FALSE(idx.truncated);
  EXPECT_EQ(idx.version, 1u);
}

TEST_F(HomeFixture, ListingPutsFoldersFirst) {
  put(root / "b.md", "");
  put(root / "A.md", "");
  put(root / "c.txt", "");
  put(root / "d.pdf", "");
  fs::create_directories(root / "a");
  fs::create_directories(root / "B");
  fs::create_directories(root / "node_modules");
  auto homes = registry(fast());
  auto out = tarnwick::home_list_dir(*homes, root.string(), root.string() + "/");
  ASSERT_TRUE(out.ok());
  const std::string r = root.string();
  // Folders come first, then files, both in byte order, which is why "B" stands before "a". The
  // PDF and node_modules are hidden here as in the index.
  const std::vector<DirEntry> expected = {{"B", r + "/B", true},          {"a", r + "/a", true},
                                          {"A.md", r + "/A.md", false},   {"b.md", r + "/b.md", false},
                                          {"c.txt", r + "/c.txt", false}};
  EXPECT_EQ(out.value(), expected);

  auto outside = tarnwick::home_list_dir(*homes, r, r + "/../etc");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().code(), "NOT_IN_HOME");

  // An existing file and a missing path give the same error, with the path as it was asked for.
  for (const std::string& dir : {r + "/b.md", r + "/nothing"}) {
    auto bad = tarnwick::home_list_dir(*homes, r, dir);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_json().dump(),
              R"({"code":"LIST_DIR_FAILED","params":{"detail":"not a directory","path":")" + dir + R"("}})");
  }
}

TEST_F(HomeFixture, RegistryKeepsTheFourMostRecentHomes) {
  auto homes = registry([&] {
    auto o = fast();
    // Only the order of the homes matters here, and none of these folders exists.
    o.watch = false;
    return o;
  }());
  const std::string a = (root / "A").string(), b = (root / "B").string(), c = (root / "C").string(),
                    d = (root / "D").string(), e = (root / "E").string();
  auto first_a = homes->get(a + "/");
  EXPECT_EQ(homes->get(a), first_a);  // a trailing '/' names the same home
  // After d the order is D, C, B, A. Asking for a again moves it to the front, so when e arrives
  // as the fifth home, B is the oldest and is dropped. A would have gone without that second
  // request.
  for (const auto& r : {b, c, d, a, e}) homes->get(r);
  EXPECT_EQ(homes->roots(), (std::vector<std::string>{e, a, d, c}));
  // A dropped home comes back new, from version 0.
  auto again_b = homes->get(b);
  EXPECT_EQ(homes->roots(), (std::vector<std::string>{b, e, a, d}));
  EXPECT_EQ(tarnwick::home_files(*homes, b).version, 1u);
}

TEST_F(HomeFixture, GitIgnoreHidesEntriesOnlyInsideARepository) {
  put(root / "repo/.gitignore", "secret.md\n");
  put(root / "repo/secret.md", "");
  put(root / "repo/open.md", "");
  put(root / "plain/.gitignore", "secret.md\n");
  put(root / "plain/secret.md", "");
  ASSERT_TRUE(twtest::git_init(root / "repo"));
  auto homes = registry(fast());
  // The home itself is no repository; the one in repo is found on the way down. plain has the same
  // ignore file but no repository around it, so its secret.md stays visible.
  EXPECT_EQ(tarnwick::home_files(*homes, root.string()).files,
            (std::vector<std::string>{"plain/secret.md", "repo/open.md"}));
}

TEST_F(HomeFixture, LiveChangesAreRelistedAndAnnounced) {
  put(root / "f/one.md", "1");
  put(root / "g/h/deep.md", "");
  put(root / "top.md", "");
  auto homes = registry(fast());
  auto home = homes->get(root.string());
  FileIndex first = tarnwick::home_files(*homes, root.string());
  ASSERT_EQ(first.version, 1u);
  // Changes made before the watches stand could be missed, and the waits below would then fail.
  home->wait_watch_setup();
  ASSERT_TRUE(home->watching());
  EXPECT_EQ(changes.size(), 0u) << "the first build announces nothing";
  const std::string r = root.string();

  // A new file in a held folder.
  ASSERT_EQ(run_sh("touch " + q(root / "f/two.md")), 0);
  ASSERT_TRUE(changes.wait_for(1));
  // The announcement names the folder whose listing changed, not the new file.
  EXPECT_EQ(changes.items()[0], (HomeChanged{r, 2, {r + "/f"}, false}));

  // Saving an existing document changes no listing.
  changes.clear();
  ASSERT_EQ(run_sh("printf 'new' > " + q(root / "f/one.md")), 0);
  // That nothing is announced can only be shown by waiting longer than a batch takes.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes.size(), 0u);

  // A held folder deleted: its keys go, its parent is announced.
  ASSERT_EQ(run_sh("rm -r " + q(root / "g")), 0);
  ASSERT_TRUE(changes.wait_for(1));
  // Version 3 directly follows 2, so the save above did not use up a version.
  EXPECT_EQ(changes.items().back(), (HomeChanged{r, 3, {r}, false}));
  EXPECT_FALSE(home->holds("g"));
  EXPECT_FALSE(home->holds("g/h"));

  // A folder with content appears at once (made elsewhere, moved in): it is walked.
  put(tmp / "staging/n/x.md", "");
  // A move within one file system is a single rename: it reports n in f but nothing for x.md,
  // which only a walk of the new folder can find.
  ASSERT_EQ(run_sh("mv " + q(tmp / "staging/n") + " " + q(root / "f/n")), 0);
  ASSERT_TRUE(changes.wait_for(2));
  EXPECT_EQ(changes.items().back(), (HomeChanged{r, 4, {r + "/f"}, false}));
  EXPECT_EQ(tarnwick::home_files(*homes, r).files,
            (std::vector<std::string>{"f/n/x.md", "f/one.md", "f/two.md", "top.md"}));

  // Inside .git nothing reaches the index.
  changes.clear();
  // Creating .git itself must stay silent too, not just the changes inside it.
  fs::create_directories(root / ".git/objects");
  ASSERT_EQ(run_sh("touch " + q(root / ".git/objects/o1")), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes.size(), 0u);

  // A .gitignore saved anywhere: one full rebuild.
  ASSERT_EQ(run_sh("printf 'top.md\\n' > " + q(root / "f/.gitignore") + " && touch " + q(root / "f/three.md")), 0);
  ASSERT_TRUE(changes.wait_for(1));
  // The extra wait gives a second announcement time to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.items()[0].dirs, std::vector<std::string>{r});
  EXPECT_TRUE(changes.items()[0].all);
  EXPECT_EQ(changes.items()[0].version, 5u);
}

TEST_F(HomeFixture, BeforeTheFirstBuildRelistsWaitAndRebuildsAreIgnored) {
  put(root / "a/x.md", "");
  auto emit = std::make_shared<const HomeModel::Emit>([this](const HomeChanged& c) { changes.add(c); });
  // Made without the registry, so the test itself decides when the first build runs.
  auto home = std::make_shared<HomeModel>(root.string(), root.string(), emit, fast());  // not started
  // Before the first build there is nothing to rebuild, so the request is dropped and the version
  // stays 0.
  home->build_again();
  EXPECT_EQ(home->version(), 0u);
  home->relist({"", "a"});  // kept for after the first build
  // Written after the relist was asked for but before the build, so the build already sees it and
  // the kept relist finds no difference.
  put(root / "a/y.md", "");
  home->build();
  // The kept relists ran against the fresh listings: nothing differed, nothing was announced.
  EXPECT_EQ(home->version(), 1u);
  EXPECT_EQ(changes.size(), 0u);
  EXPECT_EQ(home->files().files, (std::vector<std::string>{"a/x.md", "a/y.md"}));
  home->build_again();
  ASSERT_EQ(changes.size(), 1u);
  // A rebuild announces itself and raises the version even when no file has changed, unlike a
  // relist.
  EXPECT_EQ(changes.items()[0], (HomeChanged{root.string(), 2, {root.string()}, true}));
}

TEST_F(HomeFixture, NotificationsWithoutPausePostponeTheBatch) {
  fs::create_directories(root / "f");
  auto homes = registry(fast());
  const std::string r = root.string();
  ASSERT_EQ(tarnwick::home_files(*homes, r).version, 1u);
  homes->get(r)->wait_watch_setup();
  auto last = std::chrono::steady_clock::now();
  // The files come 50 ms apart, less than the pause that a batch waits for, so each one starts the
  // wait anew and the whole burst ends in one batch.
  for (int i = 0; i < 8; ++i) {
    put(root / "f" / ("n" + std::to_string(i) + ".md"), "");
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(changes.wait_for(1));
  const auto at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(changes.size(), 1u) << "one relist for the whole burst";
  EXPECT_EQ(changes.items()[0], (HomeChanged{r, 2, {r + "/f"}, false}));
  // Measured from the last write: a batch counted from the first one would have been announced
  // while files were still arriving.
  EXPECT_GE(at - last, 100ms);
}

TEST_F(HomeFixture, RefreshAndListingsMadeOnDemand) {
  put(root / "a/x.md", "");
  fs::create_directories(root / "b/many");
  // Together with a/x.md these pass the limit of 10,000 files, so the first build leaves out
  // b/many, b and the home's own folder.
  for (int i = 0; i < 10001; ++i) put(root / "b/many" / ("f" + std::to_string(100000 + i) + ".md"), "");
  auto homes = registry([&] {
    auto o = fast();
    o.watch = false;  // changes below are picked up only on request
    o.limits = frozen();
    return o;
  }());
  const std::string r = root.string();
  auto home = homes->get(r);
  ASSERT_TRUE(tarnwick::home_files(*homes, r).truncated);
  EXPECT_FALSE(home->holds("b/many"));

  // A folder that the truncated build left out is read from disk and kept.
  auto listed = tarnwick::home_list_dir(*homes, r, r + "/b/many");
  ASSERT_TRUE(listed.ok());
  // The file limit belongs to walks; a listing on demand returns the whole folder.
  EXPECT_EQ(listed.value().size(), 10001u);
  EXPECT_TRUE(home->holds("b/many"));

  // Refreshing a folder the index does not hold does nothing.
  EXPECT_TRUE(tarnwick::home_refresh(*homes, r, r + "/b").ok());
  // Neither this refresh nor the listing made on demand above raises the version.
  EXPECT_EQ(home->version(), 1u);
  EXPECT_FALSE(tarnwick::home_refresh(*homes, r, r + "/../x").ok());

  // A relist of a held folder announces only a change.
  EXPECT_TRUE(tarnwick::home_refresh(*homes, r, r + "/a").ok());
  EXPECT_EQ(changes.size(), 0u);
  put(root / "a/y.md", "");
  EXPECT_TRUE(tarnwick::home_refresh(*homes, r, r + "/a").ok());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.items()[0], (HomeChanged{r, 2, {r + "/a"}, false}));

  // A whole rebuild.
  EXPECT_TRUE(tarnwick::home_refresh(*homes, r, std::nullopt).ok());
  ASSERT_EQ(changes.size(), 2u);
  // A refresh without a folder rebuilds everything and announces it, although nothing changed on
  // disk since version 2.
  EXPECT_EQ(changes.items()[1], (HomeChanged{r, 3, {r}, true}));
}

TEST_F(HomeFixture, ANewFolderPastTheFileLimitIsIndexedUpToIt) {
  put(root / "a.md", "");
  auto homes = registry([&] {
    auto o = fast();
    o.watch = false;
    o.limits = frozen();
    return o;
  }());
  const std::string r = root.string();
  ASSERT_FALSE(tarnwick::home_files(*homes, r).truncated);
  put(root / "big/done/d.md", "");
  for (int i = 0; i < 10001; ++i) put(root / "big/z" / ("f" + std::to_string(100000 + i) + ".md"), "");
  // The relist reads the home's own folder, finds the new folder big and walks it under the
  // limits.
  ASSERT_TRUE(tarnwick::home_refresh(*homes, r, r).ok());
  auto home = homes->get(r);
  EXPECT_TRUE(home->holds("big/done"));
  EXPECT_FALSE(home->holds("big/z"));
  // big was still open when its part z passed the limit, so both are missing, while big/done was
  // complete. The home's own listing was read separately and stays held.
  EXPECT_FALSE(home->holds("big"));
  EXPECT_TRUE(home->holds(""));
  FileIndex idx = tarnwick::home_files(*homes, r);
  EXPECT_FALSE(idx.truncated) << "a relist keeps the truncation of the last full build";
  EXPECT_EQ(idx.files.size(), 2u) << "a.md and big/done/d.md";
  EXPECT_EQ(changes.items().back(), (HomeChanged{r, 2, {r}, false}));
}

TEST_F(HomeFixture, WalksOfNewFoldersInOneRelistShareOneTimeBudget) {
  put(root / "a.md", "");
  // The clock stands still until armed; then it reads twice more and jumps by 3 seconds.
  auto armed = std::make_shared<int>(-1);
  const auto t0 = hm::Clock::now();
  auto homes = registry([&] {
    auto o = fast();
    o.watch = false;
    o.limits.now = [armed, t0] { return *armed < 0 ? t0 : t0 + ((*armed)++ >= 2 ? 3s : 0s); };
    return o;
  }());
  const std::string r = root.string();
  ASSERT_EQ(tarnwick::home_files(*homes, r).files, std::vector<std::string>{"a.md"});
  put(root / "n1/x.md", "");
  put(root / "n2/y.md", "");
  *armed = 0;  // one reading for the relist's budget, one for n1/x.md; n2/y.md sees the jump
  ASSERT_TRUE(tarnwick::home_refresh(*homes, r, r).ok());
  auto home = homes->get(r);
  EXPECT_TRUE(home->holds("n1"));
  // Had n2 received a budget of its own, counted from its own start, the earlier readings for n1
  // would not have used it up.
  EXPECT_FALSE(home->holds("n2")) << "left for a listing on demand";
  EXPECT_EQ(tarnwick::home_files(*homes, r).files, (std::vector<std::string>{"a.md", "n1/x.md"}));
  auto listed = tarnwick::home_list_dir(*homes, r, r + "/n2");
  ASSERT_TRUE(listed.ok());
  // The home's own listing names n2 although its content is not held, so it can be opened and is
  // then read from disk.
  EXPECT_EQ(listed.value(), (std::vector<DirEntry>{{"y.md", r + "/n2/y.md", false}}));
}

TEST_F(HomeFixture, RunningOutOfWatchesLeavesAWorkingHomeWithoutLiveRefresh) {
  put(root / "a/b/x.md", "");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // Added before the home is made, because the warning comes during its watch setup.
  spdlog::default_logger()->sinks().push_back(sink);
  auto homes = registry([&] {
    auto o = fast();
    // The home has three folders, itself, a and a/b, so two watches are not enough.
    o.notifier.max_watches = 2;
    return o;
  }());
  const std::string r = root.string();
  auto home = homes->get(r);
  home->wait_watch_setup();
  EXPECT_FALSE(home->watching());
  EXPECT_EQ(tarnwick::home_files(*homes, r).files, std::vector<std::string>{"a/b/x.md"});
  put(root / "a/b/y.md", "");
  // Without watches the new file shows up only on request, and the index takes it in as usual.
  EXPECT_TRUE(tarnwick::home_refresh(*homes, r, r + "/a/b").ok());
  EXPECT_EQ(tarnwick::home_files(*homes, r).files, (std::vector<std::string>{"a/b/x.md", "a/b/y.md"}));
  // Takes off the sink added above, so that later tests do not log into it.
  spdlog::default_logger()->sinks().pop_back();
  auto lines = sink->last_formatted();
  // Ends before the reason, whose text is not part of the check.
  const std::string expected = "tarnwick_lib::home_model home model: cannot watch " + r + ": ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(expected) != std::string::npos; }))
      << "no warning in " << lines.size() << " lines";
}

TEST_F(HomeFixture, AHomeThatIsDeletedAndComesBack) {
  put(root / "a.md", "");
  auto homes = registry(fast());
  const std::string r = root.string();
  ASSERT_EQ(tarnwick::home_files(*homes, r).files, std::vector<std::string>{"a.md"});
  homes->get(r)->wait_watch_setup();
  ASSERT_EQ(run_sh("rm -r " + q(root)), 0);
  // Deleting the tree may lead to several announcements, so the test waits for a full one and not
  // for a certain number.
  ASSERT_TRUE(changes.wait_until([&](auto& v) { return !v.empty() && v.back().all; }));
  EXPECT_TRUE(tarnwick::home_files(*homes, r).files.empty());
  // Cleared first, or the full announcement of the deletion would satisfy the next wait.
  changes.clear();
  put(root / "b.md", "");
  ASSERT_TRUE(changes.wait_until([&](auto& v) {
    return std::any_of(v.begin(), v.end(), [](const HomeChanged& c) { return c.all; });
  }));
  // The home folder returns a moment before b.md is in it, so the announced rebuild may still have
  // seen it empty. The files are therefore asked for again until they fit.
  EXPECT_TRUE(changes.wait_until([&](auto&) { return tarnwick::home_files(*homes, r).files == std::vector<std::string>{"b.md"}; }));
}

TEST_F(HomeFixture, LinkLoopsAndNamesThatAreNotUtf8) {
  put(root / "a/x.md", "");
  // Following either link would lead back to a folder above, and the walk would go round without
  // end.
  fs::create_directory_symlink(root, root / "a/loop");
  fs::create_directory_symlink(root / "a", root / "a/self");
  put(root / "\xfe\xff/y.md", "");
  auto homes = registry(fast());
  const std::string r = root.string();
  EXPECT_EQ(tarnwick::home_files(*homes, r).files,
            (std::vector<std::string>{"a/x.md", "\xEF\xBF\xBD\xEF\xBF\xBD/y.md"}));
}

}  // namespace
