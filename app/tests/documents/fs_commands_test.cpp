// File, folder, note, attachment and image commands against a temporary folder; the Trash in a
// temporary XDG data folder; the asset-scheme grants.

#include "documents/fs_commands.h"

#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/trash.h"
#include "documents/section.h"
#include "workspace/watch.h"
#include "documents/welcome_assets.h"

namespace tarnwick::fs_commands {
namespace {
namespace fs = std::filesystem;

// Records grants as plain text so tests can check how far each command opens access: read_file
// grants the document's folder, open_image only the image itself. Refused commands are expected to
// leave both lists unchanged.
struct Grants : AssetGrants {
  std::vector<std::string> folders, files;
  void grant_folder(const fs::path& f) override { folders.push_back(f.string()); }
  void grant_file(const fs::path& f) override { files.push_back(f.string()); }
};

// Logs the paths a command announces before writing. Since commands announce only real writes, the
// tests use the size of this list to prove that an existing file was left alone. Forgotten
// announcements are not tracked.
struct Expected : ExpectedWrites {
  std::vector<std::string> paths;
  void expect_write(const fs::path& p, std::string_view) override { paths.push_back(p.string()); }
  void forget_write(const fs::path&, std::string_view) override {}
};

// Moves nothing. An empty answer stands for success and a text for the reason of the failure. The
// asked list shows whether a command got as far as the trash at all.
struct FakeTrash : Trash {
  std::optional<std::string> answer;
  std::vector<std::string> asked;
  std::optional<std::string> move_to_trash(const fs::path& p) override {
    asked.push_back(p.string());
    return answer;
  }
};

// Gives each test an empty folder of its own and removes it afterwards. The helpers take paths
// relative to it: at for the text commands receive, put to prepare a file, and get to read one
// back.
class FsCommands : public testing::Test {
 protected:
  void SetUp() override {
    // The canonical form of the temporary folder, so expected paths compare as text.
    fs::path base = fs::canonical(testing::TempDir());
    // The process id separates test processes running at the same time. Whatever an interrupted
    // run left under the same name is removed before the folder is created again.
    dir_ = base / ("fs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  // Creates missing parent folders and replaces any existing content, so tests also use it to play
  // an outside editor. The temporary stream closes at the end of its statement, so the bytes are
  // written out before the path is returned.
  fs::path put(const std::string& rel, const std::string& bytes) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A file that can't be read yields a marker text instead of an error, so a comparison fails with
  // a visible reason rather than stopping on an empty result.
  static std::string get(const fs::path& p) {
    auto r = disk::read_bytes(p);
    return r ? r.value() : "<unreadable>";
  }
  fs::path dir_;
};

// ---- read and write ----

TEST_F(FsCommands, ReadFileFailures) {
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is "(" and not a continuation byte, so the
  // text is invalid.
  put("bad.md", "ok \xC3\x28 not utf-8");
  Grants g;
  // The empty entry stands for the temporary folder itself: reading a folder has to fail in the
  // same way as a missing or undecodable file.
  for (std::string rel : {"", "missing.md", "bad.md"}) {
    std::string p = rel.empty() ? dir_.string() : at(rel);
    auto r = read_file(p, &g);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().code(), "READ_FAILED");
    EXPECT_EQ(*r.error().param("path"), p);
    EXPECT_FALSE(r.error().param("detail")->empty());
  }
  // A failed read must not widen what the asset scheme may serve.
  EXPECT_TRUE(g.folders.empty());
}

TEST_F(FsCommands, ByteOrderMarkAndCrLfRoundTripByteForByte) {
  // Starts with the three-byte UTF-8 mark, uses CR LF and has no final line break. Each is
  // something a text layer might tidy up, which would change the user's file on the first save.
  const std::string stored = "\xEF\xBB\xBF# Title\r\nline\r\nlast";
  put("doc.md", stored);
  Grants g;
  Expected e;
  auto r = read_file(at("doc.md"), &g);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->content, stored);
  EXPECT_EQ(r->path, at("doc.md"));
  EXPECT_EQ(g.folders, std::vector<std::string>{dir_.string()});
  ASSERT_TRUE(write_file(at("copy.md"), r->content, &e).ok());
  EXPECT_EQ(get(dir_ / "copy.md"), stored);
  EXPECT_EQ(e.paths, std::vector<std::string>{at("copy.md")});
  // An ordered JSON value is used because the dumped text also fixes the key order, path before
  // content.
  EXPECT_EQ(r->to_json().dump(), nlohmann::ordered_json({{"path", at("doc.md")}, {"content", stored}}).dump());
}

// The document is opened through a link, but both the answered path and the granted folder are the
// real ones. Later requests based on the answered path then fall under the grant.
TEST_F(FsCommands, ReadFileThroughALinkedFolderAnswersTheResolvedFolder) {
  put("real/doc.md", "x");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  Grants g;
  auto r = read_file(at("link/doc.md"), &g);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, at("real/doc.md"));
  EXPECT_EQ(g.folders, std::vector<std::string>{at("real")});
}

TEST_F(FsCommands, AWatchedDocumentSavedHereIsNotReportedBack) {
  const fs::path doc = put("watched.md", "old\n");
  std::mutex m;
  std::condition_variable cv;
  std::vector<FileChanged> events;
  // The watcher's callback and the test share events, so both touch it only while holding m.
  WatchState state([&](const FileChanged& e) {
    std::lock_guard g(m);
    events.push_back(e);
    cv.notify_all();
  }, {});
  ASSERT_TRUE(state.core().watch(doc).ok());
  // The watch state is also passed as the ExpectedWrites, so write_file announces its content to
  // the same object that watches the file. That is how the watcher recognizes this save as the
  // application's own.
  ASSERT_TRUE(write_file(doc.string(), "saved by the editor\n", &state).ok());
  // Give the save's notifications time to arrive, then change the file from outside: that change,
  // and only that one, is reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Writes straight to the disk layer without announcing anything, which makes it look like
  // another program's change.
  ASSERT_TRUE(disk::atomic_replace(doc, "changed by an agent\n").ok());
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); }));
  // The lock is released during the pause; holding it would block the callback and hide a second,
  // unwanted event from the count below.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lock.lock();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, doc.string());
  EXPECT_TRUE(events[0].exists);
  state.core().unwatch(doc);
}

// Instead of waiting a fixed time, this test uses the wake-up callback as proof that the watcher
// has finished with a save. An empty event list then means "stayed silent", not "hasn't arrived
// yet".
TEST_F(FsCommands, SavesOfAWatchedDocumentStaySilentAndTheNextOutsideChangeIsReported) {
  // Each save is followed by the watcher's wake-up for that file (which comes after every
  // notification, our own included), so by then any report of the save would have been made.
  std::mutex m;
  std::condition_variable cv;
  std::vector<FileChanged> events;
  int wakes = 0;
  WatchState state(
      [&](const FileChanged& e) {
        std::lock_guard g(m);
        events.push_back(e);
        cv.notify_all();
      },
      [&](const std::string&) {
        std::lock_guard g(m);
        ++wakes;
        cv.notify_all();
      },
      WatchOptions{std::chrono::milliseconds(50), {}});
  const fs::path doc = put("watched.md", "old\n");
  ASSERT_TRUE(state.core().watch(doc).ok());
  Grants g;
  // Reading first records the version the page has seen. The guarded saves below compare the disk
  // with that version.
  ASSERT_TRUE(read_file(doc.string(), &g).ok());
  struct Case {
    const char* name;
    bool guard;
  };
  const Case cases[] = {{"guarded save", true}, {"guarded save after a save", true}, {"unguarded save", false}};
  // The text grows with each case, so every save really changes the file: first "guarded save" is
  // appended to "old", then the next name to that.
  std::string text = "old\n";
  for (const auto& c : cases) {
    text += std::string(c.name) + "\n";
    int wakes_before;
    {
      std::lock_guard lock(m);
      // The count is taken before the write, because the wake-up may arrive while write_file is
      // still running and would otherwise be missed.
      wakes_before = wakes;
    }
    auto st = write_file(doc.string(), text, &state, c.guard);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().debug();
    std::unique_lock lock(m);
    // Waits for a count above the earlier one rather than for any notification, so a wake-up left
    // from the previous save can't satisfy it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return wakes > wakes_before; })) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }
  ASSERT_TRUE(disk::atomic_replace(doc, "changed by an agent\n").ok());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].path, doc.string());
    EXPECT_TRUE(events[0].exists);
  }
  // The page has not read the agent's version: its guarded save is refused.
  auto refused = write_file(doc.string(), text + "more\n", &state, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "FILE_CHANGED");
  // A refused save must leave the other program's content in place, not merely report the
  // conflict.
  EXPECT_EQ(get(doc), "changed by an agent\n");
  state.core().unwatch(doc);
}

TEST_F(FsCommands, WriteFilePassesDiskErrorsOn) {
  put("file", "x");
  // "file" is a regular file, so it can't serve as the parent folder. The disk layer's own code
  // has to reach the caller unchanged; the null argument shows that a write needs no watcher.
  auto st = write_file(at("file/child.md"), "y", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "CREATE_DIR_FAILED");
}

// The guard compares content, not times. In the table an append blocks the save, but rewriting
// identical bytes does not. A file that was removed has no outside text to lose, so it is simply
// created again.
TEST_F(FsCommands, AGuardedWriteReplacesOnlyTheVersionThePageLastSaw) {
  Grants g;
  Expected e;
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // what happens on disk after the page read the file
    bool written;
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"an outside append", [&] { put("g.md", "# G\nbody\nappended\n"); }, false},
      {"the same bytes written again", [&] { put("g.md", "# G\nbody\n"); }, true},
      {"the file removed", [&] { fs::remove(dir_ / "g.md"); }, true},
  };
  for (const auto& c : cases) {
    // Resets the file and reads it again, so each case starts from a known seen version regardless
    // of what the previous one left behind.
    put("g.md", "# G\nbody\n");
    ASSERT_TRUE(read_file(at("g.md"), &g).ok());
    c.meanwhile();
    auto st = write_file(at("g.md"), "# G\nbody\nsaved\n", &e, true);
    if (c.written) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().debug();
      EXPECT_EQ(get(dir_ / "g.md"), "# G\nbody\nsaved\n") << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().code(), "FILE_CHANGED") << c.name;
      EXPECT_EQ(get(dir_ / "g.md"), "# G\nbody\nappended\n") << c.name;
      // Once the page has read the new version, its save goes through.
      ASSERT_TRUE(read_file(at("g.md"), &g).ok());
      // Reading again is what lifts the refusal: "merged" is accepted because the appended version
      // is now the one last seen.
      EXPECT_TRUE(write_file(at("g.md"), "merged\n", &e, true).ok()) << c.name;
    }
  }
  // A save after a save: the version written counts as seen. Unguarded writes never look.
  put("h.md", "one\n");
  ASSERT_TRUE(read_file(at("h.md"), &g).ok());
  // No read happens between the saves of "two" and "three". The second passes only because a
  // successful write updates the seen version as well.
  ASSERT_TRUE(write_file(at("h.md"), "two\n", &e, true).ok());
  EXPECT_TRUE(write_file(at("h.md"), "three\n", &e, true).ok());
  put("h.md", "outside\n");
  // Without the last argument the guard is off, so this write replaces the outside text that a
  // guarded one would have refused.
  EXPECT_TRUE(write_file(at("h.md"), "four\n", &e).ok());
  EXPECT_EQ(get(dir_ / "h.md"), "four\n");
}

// ---- create ----

TEST_F(FsCommands, CreateNote) {
  // Missing parent folders are created along the way, and the new note is empty.
  ASSERT_TRUE(create_note(at("a/b/new.md")).ok());
  EXPECT_EQ(get(dir_ / "a/b/new.md"), "");

  put("mine.md", "keep me");
  // Creating must not truncate: an existing file is an error and keeps its text.
  auto again = create_note(at("mine.md"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "CREATE_FAILED");
  EXPECT_EQ(*again.error().param("path"), at("mine.md"));
  EXPECT_EQ(get(dir_ / "mine.md"), "keep me");

  put("blocker", "");
  auto blocked = create_note(at("blocker/x/n.md"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code(), "CREATE_DIR_FAILED");
  // The folder "blocker/x" is what can't be made, yet the error names the note that was asked for.
  EXPECT_EQ(*blocked.error().param("path"), at("blocker/x/n.md"));
}

// Unlike create_note, this makes a single level. The loop covers both refusals: "one" already
// exists by then, and "missing/two" has no parent.
TEST_F(FsCommands, CreateFolder) {
  ASSERT_TRUE(create_folder(at("one")).ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "one"));
  for (std::string rel : {"one", "missing/two"}) {
    auto st = create_folder(at(rel));
    ASSERT_FALSE(st.ok()) << rel;
    EXPECT_EQ(st.error().code(), "CREATE_FOLDER_FAILED");
    EXPECT_EQ(*st.error().param("path"), at(rel));
  }
}

// ---- rename ----

TEST_F(FsCommands, RenameRefusals) {
  put("a.md", "a");
  put("b.md", "b");
  // A link whose target does not exist. A check that follows links would call the name free, and
  // the rename would replace the link, so the name has to count as taken.
  fs::create_symlink(dir_ / "gone.md", dir_ / "dangling.md");
  struct Case {
    std::string path;
    std::string name;
    // The code decides which parameter the error carries: a rejected or taken name reports name,
    // while a bad source or a failing system call reports path.
    const char* code;
    const char* key;
    std::string value;
  } cases[] = {
      {at("a.md"), "", "INVALID_NAME", "name", ""},
      {at("a.md"), "x/y.md", "INVALID_NAME", "name", "x/y.md"},
      {at("a.md"), "x:y.md", "INVALID_NAME", "name", "x:y.md"},
      {"/", "x", "INVALID_PATH", "path", "/"},
      {at("a.md"), "a.md", "NAME_EXISTS", "name", "a.md"},
      {at("a.md"), "b.md", "NAME_EXISTS", "name", "b.md"},
      {at("a.md"), "dangling.md", "NAME_EXISTS", "name", "dangling.md"},
      {at("a.md"), ".", "NAME_EXISTS", "name", "."},
      {at("a.md"), "..", "NAME_EXISTS", "name", ".."},
      {at("missing.md"), "c.md", "RENAME_FAILED", "path", at("missing.md")},
      {at("a.md"), std::string(300, 'n'), "RENAME_FAILED", "path", at("a.md")},
  };
  for (const auto& c : cases) {
    // The 300-letter name passes the checks on its characters and is refused only by the file
    // system, whose names commonly end at 255 bytes. That makes it a RENAME_FAILED rather than an
    // INVALID_NAME.
    auto r = rename_path(c.path, c.name);
    ASSERT_FALSE(r.ok()) << c.path << " -> " << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(*r.error().param(c.key), c.value);
  }
  // No refused row may have touched anything: both files keep their text and the dangling link is
  // still a link.
  EXPECT_EQ(get(dir_ / "a.md"), "a");
  EXPECT_EQ(get(dir_ / "b.md"), "b");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.md"));
}

TEST_F(FsCommands, RenameFilesAndFolders) {
  put("notes/a.md", "a");
  auto f = rename_path(at("notes/a.md"), "Renamed A.md");
  ASSERT_TRUE(f.ok()) << f.error().debug();
  EXPECT_EQ(f.value(), at("notes/Renamed A.md"));
  EXPECT_EQ(get(dir_ / "notes/Renamed A.md"), "a");
  // The trailing slash must not count as an empty last part. The folder itself is renamed beside
  // its old place, and the answer comes back without the slash.
  auto d = rename_path(at("notes/"), "journal");
  ASSERT_TRUE(d.ok()) << d.error().debug();
  EXPECT_EQ(d.value(), at("journal"));
  EXPECT_TRUE(fs::is_directory(dir_ / "journal"));
}

// ---- trash ----

TEST_F(FsCommands, TrashMapsFailuresAndNeverDeletes) {
  put("t.md", "t");
  FakeTrash refusing;
  refusing.answer = "Unable to find or create trash directory";
  auto st = trash_path(at("t.md"), refusing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "TRASH_FAILED");
  EXPECT_EQ(*st.error().param("detail"), "Unable to find or create trash directory");
  // A refusal by the trash must not fall back to deleting: the file is still there with its
  // content.
  EXPECT_EQ(get(dir_ / "t.md"), "t");
}

// Child of the Trash test: GIO reads the data folder once per process, so the trashing runs in a
// process started with XDG_DATA_HOME already pointing at the temporary folder.
TEST(TrashChild, Run) {
  const char* items = std::getenv("TW_TRASH_ITEMS");
  // In a normal run the variable is unset and there is nothing to trash, so the test skips itself.
  if (!items) GTEST_SKIP() << "runs only as the Trash test's child";
  platform::GioTrash trash;
  std::string list = items;
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t nl = list.find('\n', pos);
    // For the last item nl is npos, so the length is larger than the text; substr cuts it at the
    // end and returns the rest.
    std::string item = list.substr(pos, nl - pos);
    pos = nl == std::string::npos ? list.size() : nl + 1;
    auto st = trash_path(item, trash);
    // The list includes one path that does not exist, so the real trash's failure is checked in
    // the same process as its successes.
    if (item.ends_with("missing.md")) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code(), "TRASH_FAILED");
    } else {
      EXPECT_TRUE(st.ok()) << st.error().debug();
    }
  }
}

TEST_F(FsCommands, TrashLandsInTheTrashOfTheDataFolder) {
  put("doc.md", "trash me");
  put("folder/inner.md", "inner");
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  // One item per line, matching the split in the child: a file, a folder with content, and a
  // missing path.
  const std::string items = at("doc.md") + "\n" + at("folder") + "\n" + at("missing.md");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("TW_TRASH_ITEMS", items.c_str(), 1);
    ::execl("/proc/self/exe", "app_tests", "--gtest_filter=TrashChild.Run", "--gtest_brief=1",
            static_cast<char*>(nullptr));
    // Reached only if the program could not be started. _exit leaves without running the parent's
    // exit handlers in the copy, and 127 then fails the status check below.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a child killed by a signal from one that exited; the exit code has a meaning only in the
  // second case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir_ / "doc.md"));
  EXPECT_FALSE(fs::exists(dir_ / "folder"));
  // A skipped child would also exit with 0, so the moved files are the real proof. The freedesktop
  // trash keeps content under files and a matching .trashinfo under info.
  EXPECT_EQ(get(data / "Trash/files/doc.md"), "trash me");
  EXPECT_EQ(get(data / "Trash/files/folder/inner.md"), "inner");
  std::string info = get(data / "Trash/info/doc.md.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path="), std::string::npos);
}

// ---- existence, folders, repositories ----

TEST_F(FsCommands, ExistenceAndFolderTests) {
  fs::create_symlink(dir_ / "nothing.md", dir_ / "dangling.md");
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "dirlink");
  // Existence follows links, so a dangling one answers false. The last path contains a NUL byte;
  // it also answers false instead of being cut to "/", which exists.
  EXPECT_EQ(paths_exist({"/", at("missing.md"), at("dangling.md"), std::string("/\0x", 3)}),
            (std::vector<bool>{true, false, false, false}));
  EXPECT_TRUE(paths_exist({}).empty());
  // A link to a folder counts as a folder, while the dangling link above does not.
  EXPECT_TRUE(is_dir(at("dirlink")));
  EXPECT_FALSE(is_dir(at("missing")));
  EXPECT_FALSE(is_dir(at("dangling.md")));
  // Relative forms would name something in the application's working folder: they answer false.
  EXPECT_EQ(paths_exist({".", "..", "~other", ""}), (std::vector<bool>{false, false, false, false}));
  EXPECT_FALSE(is_dir("."));
  EXPECT_FALSE(is_dir("~"));
  EXPECT_FALSE(is_dir(""));
}

TEST_F(FsCommands, GitRootOf) {
  fs::create_directories(dir_ / "repo/.git");
  put("repo/a/b/file.md", "");
  // In a linked worktree .git is a file, not a folder, so the search has to accept either kind.
  put("worktree/.git", "gitdir: elsewhere");
  fs::create_directories(dir_ / "worktree/sub");
  fs::create_directories(dir_ / "plain");
  struct Case {
    std::string path;
    // Held as JSON so that a result can be compared directly, whether it is a path or null.
    nlohmann::json root;
  } cases[] = {
      {at("repo/a/b/file.md"), at("repo")},
      {at("repo/a/b"), at("repo")},
      {at("repo/a/b/not-yet.md"), at("repo")},
      {at("worktree/sub"), at("worktree")},
      {at("repo"), at("repo")},
  };
  for (const auto& c : cases) {
    // The search walks upwards from the path given. A file that does not exist yet still finds its
    // repository through its parents, and the repository's own folder answers itself.
    auto j = git_root_of(c.path);
    EXPECT_EQ(j["path"], c.path);
    EXPECT_EQ(j["root"], c.root) << c.path;
  }
  // Outside any repository (the temporary folder may itself sit in one; only a missing root counts).
  auto outside = git_root_of("/proc/version");
  EXPECT_EQ(outside.dump(), R"({"path":"/proc/version","root":null})");
}

TEST_F(FsCommands, PathsWithANulByteAreRefused) {
  // The explicit length of 6 keeps the NUL byte and what follows. Cut at the NUL, the path would
  // be just "x", and the commands would fail or succeed for other reasons.
  const std::string bad("x\0y.md", 6);
  FakeTrash trash;
  std::vector<std::pair<std::string, CmdError>> results;
  results.emplace_back("read_file", read_file(bad, nullptr).error());
  results.emplace_back("write_file", write_file(bad, "x", nullptr).error());
  results.emplace_back("create_note", create_note(bad).error());
  results.emplace_back("create_folder", create_folder(bad).error());
  results.emplace_back("rename_path", rename_path(bad, "z.md").error());
  results.emplace_back("trash_path", trash_path(bad, trash).error());
  // The name ends in .png so that the refusal comes from the NUL byte and not from the check for
  // image names.
  results.emplace_back("open_image", open_image(std::string("a\0b.png", 7), nullptr).error());
  for (const auto& [name, e] : results) EXPECT_EQ(e.code(), "INVALID_PATH") << name;
  // The path is rejected before the trash is asked, so a shortened path can't send some other file
  // there.
  EXPECT_TRUE(trash.asked.empty());
  // The byte is in the new name here, so the code is INVALID_NAME. No a.md exists in this test,
  // which shows that the name is checked before the source file.
  EXPECT_EQ(rename_path(at("a.md"), std::string("z\0.md", 5)).error().code(), "INVALID_NAME");
}

// ---- default home folder and notes ----

class Notes : public FsCommands {
 protected:
  // Points the environment at the fixture's own doubles and below its temporary folder. The clock
  // reads now_ at each call, so a test can move to another day by assigning it.
  NotesEnv env() {
    NotesEnv e;
    e.user_home = dir_ / "home";
    e.expected = &expected_;
    e.grants = &grants_;
    e.now = [this] { return now_; };
    return e;
  }
  // tm counts years from 1900 and months from 0, so 7 March 2026 is 126, 2, 7. A tm_isdst of -1
  // leaves daylight saving to mktime, and noon stays well away from the change of date.
  static std::chrono::system_clock::time_point local_noon(int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  Expected expected_;
  Grants grants_;
  std::chrono::system_clock::time_point now_ = local_noon(2026, 3, 7);
};

TEST_F(Notes, DefaultHomeFolderRule) {
  struct Case {
    std::optional<std::string> scratch;
    bool has_home;
    std::string want;  // "" for HOME_DIR_FAILED
  } cases[] = {
      {std::nullopt, true, at("home/Tarnwick")},
      {"   \t", true, at("home/Tarnwick")},
      {"  " + at("notes") + " ", true, at("notes")},
      {"~/notes", true, "~/notes"},
      {std::nullopt, false, ""},
      {" ", false, ""},
  };
  for (const auto& c : cases) {
    // Starts each row from a complete environment and then alters only the setting and the home
    // folder.
    NotesEnv e = env();
    e.scratch_dir = c.scratch;
    // With neither a usable setting nor a home folder there is nothing to build the path from. A
    // setting of spaces counts as unset, so it fails here as well.
    if (!c.has_home) e.user_home.reset();
    auto r = welcome_dir(e);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_json().dump(), R"({"code":"HOME_DIR_FAILED","params":{"detail":"unknown path"}})");
    } else {
      ASSERT_TRUE(r.ok());
      // The setting is trimmed but otherwise returned as written: "~/notes" is not expanded at
      // this point.
      EXPECT_EQ(r.value().string(), c.want);
    }
  }
  auto d = default_home_dir(env());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), at("home/Tarnwick"));
  EXPECT_FALSE(fs::exists(dir_ / "home"));  // nothing created
}

// The note's name is the local date, so calls on the same day share a file and the first call on
// the next day starts an empty one.
TEST_F(Notes, DailyNotePerLocalDate) {
  auto first = open_scratch_note(env());
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(first->path, at("home/Tarnwick/2026-03-07.md"));
  EXPECT_EQ(first->content, "");
  EXPECT_EQ(grants_.folders.back(), at("home/Tarnwick"));
  EXPECT_EQ(expected_.paths.size(), 1u);

  // Changes the note between two calls. The second call must return this text, and the write count
  // must stay at 1.
  put("home/Tarnwick/2026-03-07.md", "written meanwhile\n");
  auto second = open_scratch_note(env());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->content, "written meanwhile\n");
  EXPECT_EQ(expected_.paths.size(), 1u);  // not written again

  now_ = local_noon(2026, 3, 8);
  auto next = open_scratch_note(env());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->path, at("home/Tarnwick/2026-03-08.md"));
  EXPECT_EQ(next->content, "");
}

TEST_F(Notes, DailyNoteFolderCannotBeCreated) {
  put("home/Tarnwick", "a file in the way");
  auto r = open_scratch_note(env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "CREATE_DIR_FAILED");
  // The error names the folder that could not be made, not the day's note inside it.
  EXPECT_EQ(*r.error().param("path"), at("home/Tarnwick"));
}

TEST_F(Notes, ShippedWelcomeSet) {
  const std::string_view text = welcome::text();
  EXPECT_NE(text.find("](attachments/command-palette.png)"), std::string_view::npos);
  EXPECT_NE(text.find("](attachments/window.png)"), std::string_view::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(section::valid_utf8(text));
  int top = 0;
  // Adds 1 for each section whose level is 1, so top counts the top-level headings.
  for (const auto& s : section::parse_sections(text)) top += s.level == 1;
  EXPECT_EQ(top, 2);
  for (std::string_view png : {welcome::command_palette_png(), welcome::window_png()}) {
    // The eight bytes are the standard PNG signature; the explicit length compares exactly those.
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  }
}

TEST_F(Notes, WelcomeNoteIsWrittenOnceAndNeverOverwritesTheReader) {
  const fs::path home = dir_ / "home/Tarnwick";
  auto r = open_welcome_note(env());
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->path, at("home/Tarnwick/Welcome.md"));
  EXPECT_EQ(r->content, welcome::text());
  EXPECT_EQ(get(home / "attachments/command-palette.png"), welcome::command_palette_png());
  EXPECT_EQ(get(home / "attachments/window.png"), welcome::window_png());
  EXPECT_EQ(grants_.folders.back(), home.string());

  // The reader edits the note, deletes one picture and replaces the other.
  put("home/Tarnwick/Welcome.md", "my own notes\n");
  fs::remove(home / "attachments/window.png");
  put("home/Tarnwick/attachments/command-palette.png", "my picture");
  // A second opening decides for each file: the edited note and the replaced picture are kept, and
  // only the deleted picture is written again.
  auto again = open_welcome_note(env());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->content, "my own notes\n");
  EXPECT_EQ(get(home / "attachments/window.png"), welcome::window_png());
  EXPECT_EQ(get(home / "attachments/command-palette.png"), "my picture");
}

TEST_F(Notes, AnUntouchedEarlierWelcomeTextIsReplaced) {
  const std::string older = "# Welcome\n\nAn earlier welcome text.\n";
  put("home/Tarnwick/Welcome.md", older);
  NotesEnv e = env();
  // The digest of the text on disk is listed second, so a match must be found beyond the first
  // entry. A listed digest means the reader has not edited that text, which is what allows
  // replacing it.
  e.earlier_welcome_digests = {std::string(64, '0'), sha256_hex(older)};
  auto r = open_welcome_note(e);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, welcome::text());
}

TEST_F(Notes, WelcomeStartupAndSeeding) {
  // At revision 2 the welcome has already been shown: the call succeeds with an empty optional and
  // does not create the home folder. Lower revisions get the note.
  auto seeded = welcome_startup(2, env());
  ASSERT_TRUE(seeded.ok());
  EXPECT_FALSE(seeded->has_value());
  EXPECT_FALSE(fs::exists(dir_ / "home"));
  for (std::uint32_t rev : {0u, 1u}) {
    auto r = welcome_startup(rev, env());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->content, welcome::text());
  }
  nlohmann::json patched;
  // The settings writer is passed in as a function, so the test can capture the patch without a
  // settings file.
  auto st = mark_welcome_seeded([&](const nlohmann::json& p) {
    patched = p;
    return ok_status();
  });
  EXPECT_TRUE(st.ok());
  // The stored revision is the same 2 that made welcome_startup return nothing above; the two must
  // agree, or the welcome would come back at each start.
  EXPECT_EQ(patched, nlohmann::json({{"welcome_seed_rev", 2}}));
  // A failed write of the settings has to reach the caller, since the welcome was then not
  // recorded as shown.
  auto failing = mark_welcome_seeded([](const nlohmann::json&) -> Status { return CmdError("SETTINGS_WRITE_FAILED"); });
  EXPECT_EQ(failing.error().code(), "SETTINGS_WRITE_FAILED");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- attachments ----

TEST(AttachmentExtension, FromHints) {
  struct Case {
    std::optional<std::string> hint;
    const char* ext;
  } cases[] = {
      {"image/jpeg", "jpg"},   {"image/svg+xml", "svg"}, {"image/PNG", "png"},     {"Photo.JPEG", "jpg"},
      {"clip.webp", "webp"},   {"a.b.gif", "gif"},       {"x.tiffff", "png"},      {"noext", "png"},
      {"x.\xC3\xA9", "png"},   {std::nullopt, "png"},    {"image/x-icon", "x-icon"}, {"  image/gif  ", "gif"},
      {"name.", "png"},
      // Refused: the extension would be empty or would leave the attachments folder.
      {"image/", "png"},       {"image/../../evil", "png"}, {"image/a/b", "png"},  {"image/.hidden", "png"},
      {"image/a..b", "png"},   {"image/x\\y", "png"},    {"image/x y", "png"},
  };
  // A hint is read either as a media type or as a file name. "image/svg+xml" gives svg,
  // "Photo.JPEG" gives jpg, and "a.b.gif" uses the part after the last dot. Anything unusable
  // becomes png, so the caller gets an extension in every row.
  for (const auto& c : cases) EXPECT_EQ(attachment_extension(c.hint), c.ext) << c.hint.value_or("(null)");
}

TEST_F(Notes, AttachmentsAreNamedByContentAndWrittenOnce) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  // The hash is computed here from the same bytes, which ties the expected name to the content and
  // not to the hint or the time.
  const std::string hash = section::fnv1a64(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  auto a = write_attachment(at("docs/note.md"), png, std::string("image/png"), env());
  ASSERT_TRUE(a.ok()) << a.error().debug();
  EXPECT_EQ(a.value(), "attachments/img-" + hash + ".png");
  // The second hint is a file name in a different case, but it leads to the same extension. Same
  // bytes and same extension mean the same file, so nothing new is written.
  auto b = write_attachment(at("docs/note.md"), png, std::string("shot.PNG"), env());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), a.value());
  EXPECT_EQ(expected_.paths.size(), 1u);  // written once
  // The returned path is relative to the document's folder, ready for a link in the note, so it is
  // joined to docs before reading.
  EXPECT_EQ(get(dir_ / "docs" / a.value()), std::string(png.begin(), png.end()));
  EXPECT_EQ(grants_.folders.back(), at("docs/attachments"));
}

TEST_F(Notes, AnAttachmentNameHoldingOtherBytesIsNotReused) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const std::string hash = section::fnv1a64("\x01\x02\x03");
  // Occupies the name these bytes would get, but with other content. Trusting the name alone would
  // link the note to the wrong picture.
  put("docs/attachments/img-" + hash + ".png", "edited by someone");
  auto r = write_attachment(at("docs/note.md"), bytes, std::nullopt, env());
  ASSERT_TRUE(r.ok());
  // The suffix comes before the extension, and the search for a free name starts at 2.
  EXPECT_EQ(r.value(), "attachments/img-" + hash + "-2.png");
  EXPECT_EQ(get(dir_ / "docs/attachments" / ("img-" + hash + ".png")), "edited by someone");
  EXPECT_EQ(get(dir_ / "docs" / r.value()), "\x01\x02\x03");
}

TEST_F(Notes, AttachmentBesideADocumentWithoutFolder) {
  // The root has no folder that contains it, so there is no place for an attachments folder beside
  // it.
  auto root = write_attachment("/", std::vector<std::uint8_t>{1}, std::nullopt, env());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().to_json().dump(), R"({"code":"INVALID_PATH","params":{"path":"/"}})");
}

// ---- images and the asset scheme ----

TEST_F(FsCommands, OpenImage) {
  put("pics/Shot.PNG", "png");
  // A folder with an image's name: the extension alone must not be enough to accept a path.
  fs::create_directories(dir_ / "pics/folder.png");
  put("pics/doc.md", "# x");
  Grants g;
  auto ok = open_image(at("pics/Shot.PNG"), &g);
  ASSERT_TRUE(ok.ok()) << ok.error().debug();
  EXPECT_EQ(ok.value().dump(), nlohmann::ordered_json({{"path", at("pics/Shot.PNG")}}).dump());
  // Only the image is granted, not its folder, so opening one picture does not expose its
  // neighbours. The upper-case extension is accepted and kept in the path.
  EXPECT_EQ(g.files, std::vector<std::string>{at("pics/Shot.PNG")});

  auto md = open_image(at("pics/doc.md"), &g);
  EXPECT_EQ(md.error().to_json().dump(), nlohmann::ordered_json({{"code", "NOT_AN_IMAGE"}, {"params", {{"path", at("pics/doc.md")}}}}).dump());
  for (std::string rel : {"pics/folder.png", "pics/missing.png"}) {
    auto r = open_image(at(rel), &g);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "READ_FAILED");
    EXPECT_EQ(*r.error().param("detail"), "not found");
  }
  // The three refused calls above added no grant.
  EXPECT_EQ(g.files.size(), 1u);
}

TEST_F(FsCommands, AssetScopeServesGrantedImagesOnly) {
  put("home/pic.png", "p");
  put("home/sub/deep.jpg", "j");
  put("home/notes.md", "n");
  put("home/.git/x.png", "g");
  put("home/sub/.hidden/y.png", "h");
  put("elsewhere/e.png", "e");
  put("elsewhere/alone.gif", "a");
  put("elsewhere/secret.txt", "s");
  // The link has an image's name and sits in the granted folder, but it leads to a text file
  // outside. The scope must judge where the path ends up, not how it is spelled.
  fs::create_symlink(dir_ / "elsewhere/secret.txt", dir_ / "home/disguised.png");
  fs::create_directories(dir_ / "home/dir.png");
  AssetScope scope;
  scope.grant_folder(dir_ / "home");
  // Grants one file only; its neighbour e.png in the same folder must stay refused.
  scope.grant_file(dir_ / "elsewhere/alone.gif");
  struct Case {
    std::string request;
    bool served;
  } cases[] = {
      {at("home/pic.png"), true},
      {at("home/sub/deep.jpg"), true},
      {at("home/sub/../pic.png"), true},
      {at("elsewhere/alone.gif"), true},
      {at("home/notes.md"), false},
      {at("home/.git/x.png"), false},
      {at("home/sub/.hidden/y.png"), false},
      {at("elsewhere/e.png"), false},
      {at("home/disguised.png"), false},
      {at("home/dir.png"), false},
      {at("home/missing.png"), false},
      {at("home/../elsewhere/e.png"), false},
      {"home/pic.png", false},
  };
  for (const auto& c : cases) {
    // Paths are resolved before they are judged: "home/sub/../pic.png" stays inside and is served,
    // while "home/../elsewhere/e.png" leaves the granted folder and is not. Hidden folders are
    // refused at any depth, and a relative request is refused even though it names a granted
    // picture.
    auto r = scope.serve(c.request);
    EXPECT_EQ(r.has_value(), c.served) << c.request;
  }
  // A served request answers the path of the file to read, not its bytes.
  EXPECT_EQ(scope.serve(at("home/sub/deep.jpg")).value(), at("home/sub/deep.jpg"));
}

}  // namespace
}  // namespace tarnwick::fs_commands
