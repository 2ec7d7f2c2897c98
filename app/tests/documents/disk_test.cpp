// Atomic replacement: modes, links, errors, the own-write announcements, the temporary names, the
// stored-form conversion, and a writer killed at random moments.

#include "documents/disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace tarnwick::disk {
namespace {
namespace fs = std::filesystem;

// Stands in for the program's listener on own writes and keeps what it is told. The four overrides
// end in the two private methods, so a call with a hash and one without land in the same lists.
// Entry i of expected_hashes belongs to entry i of expected, and the same holds for the forgotten
// pair.
struct Recorder : ExpectedWrites {
  std::vector<std::pair<std::string, std::string>> expected, forgotten;
  // The content hash handed in with each announcement and each withdrawal (none: the bytes alone).
  std::vector<std::optional<std::uint64_t>> expected_hashes, forgotten_hashes;
  // Runs inside the announcement, after the entry is recorded, so a test can change the disk at
  // exactly that point of a write.
  std::function<void(const fs::path&)> on_expect;
  // No hash is stored as nullopt rather than 0, so a missing hash stays distinct from a hash that
  // happens to be 0.
  void expect_write(const fs::path& p, std::string_view b) override { expect(p, b, std::nullopt); }
  void forget_write(const fs::path& p, std::string_view b) override { forget(p, b, std::nullopt); }
  void expect_hashed(const fs::path& p, std::string_view b, std::uint64_t h) override { expect(p, b, h); }
  void forget_hashed(const fs::path& p, std::string_view b, std::uint64_t h) override { forget(p, b, h); }

 private:
  void expect(const fs::path& p, std::string_view b, std::optional<std::uint64_t> h) {
    // The view is copied into a string, because the recorder is inspected after the write has
    // returned and the caller's bytes may be gone by then.
    expected.emplace_back(p.string(), std::string(b));
    expected_hashes.push_back(h);
    if (on_expect) on_expect(p);
  }
  void forget(const fs::path& p, std::string_view b, std::optional<std::uint64_t> h) {
    forgotten.emplace_back(p.string(), std::string(b));
    forgotten_hashes.push_back(h);
  }
};

class Disk : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests in one process share
    // the folder name, which is why it is emptied before each test as well as after.
    dir_ = fs::path(testing::TempDir()) / ("disk-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "ro", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }
  // Writes bytes to a path below the test folder, making its folders first. An existing file is
  // truncated in place, so it keeps its inode and mode. The stream is a temporary and is closed at
  // the end of its statement, so the bytes are in the file before the path is returned.
  fs::path put(const fs::path& rel, const std::string& bytes) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string get(const fs::path& p) {
    auto r = read_bytes(p);
    // A failed read becomes a marker text, so a comparison fails with a readable message instead
    // of touching the value of an error.
    return r ? r.value() : "<unreadable>";
  }
  // Goes through links, as stat does. The struct starts zeroed, so a file that has vanished gives
  // mode 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the set-id and sticky bits beside the nine permission bits and drops the file type.
    return st.st_mode & 07777;
  }
  // Temporary files of this process's writes left anywhere below the test folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      // The suffix is 7 characters long, so a name consisting of the suffix alone is not counted.
      if (n.size() > 7 && n.ends_with(".tw-tmp")) out.push_back(e.path().string());
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(Disk, NewFileInMissingFoldersGetsTheDefaultMode) {
  // Fixing the mask makes the expected mode independent of the shell that started the tests: 0666
  // without 022 is 0644. The old mask is put back because it belongs to the whole process.
  mode_t mask = ::umask(022);
  fs::path p = dir_ / "a" / "b" / "new.md";
  ASSERT_TRUE(atomic_replace(p, "hello").ok());
  ::umask(mask);
  EXPECT_EQ(get(p), "hello");
  EXPECT_EQ(mode_of(p), 0644u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Disk, PermissionsAreKeptButSetIdBitsAreNot) {
  struct Case {
    mode_t before;
    // Setuid and setgid are expected to go (04755 becomes 0755, 02750 becomes 0750), while the
    // sticky bit stays (01644 is unchanged). A read-only 0444 target must be replaceable too,
    // since a rename needs write access to the folder and not to the file.
    mode_t after;
  } cases[] = {{0600, 0600}, {0755, 0755}, {0444, 0444}, {04755, 0755}, {02750, 0750}, {01644, 01644}};
  for (const auto& c : cases) {
    fs::path p = put("m.md", "old");
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    ASSERT_TRUE(atomic_replace(p, "new").ok());
    EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
    EXPECT_EQ(get(p), "new");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Disk, TheTemporaryFileIsNeverWiderThanThePrivateTarget) {
  // Watch the folder: the temporary file must already be private when its content is written.
  fs::path p = put("secret.md", "old");
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ::umask(022);
  // A second thread checks the mode of every temporary file as soon as it appears.
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, wide{0};
  std::thread spy([&] {
    while (!done) {
      for (auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().ends_with(".tw-tmp")) {
          ++seen;
          // 077 covers every group and other bit. A temporary file renamed away between the
          // listing and this check reads as mode 0 and so does not count as wide.
          if (mode_of(e.path()) & 077) ++wide;
        }
      }
    }
  });
  // A single write is over quickly, so many of them are made to give the spy a chance to catch a
  // temporary file while it exists.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(atomic_replace(p, std::string(4096, 'x')).ok());
  done = true;
  // The flag must be set before the join, or the spy would loop forever. The join must come before
  // the end of the test, as the thread uses local variables and walks the folder that is about to
  // be deleted.
  spy.join();
  EXPECT_EQ(wide.load(), 0);
  EXPECT_EQ(mode_of(p), 0600u);
}

TEST_F(Disk, LinksAreFollowedAndKept) {
  fs::path real = put("real/doc.md", "old");
  fs::create_directories(dir_ / "links");
  fs::create_symlink("../real/doc.md", dir_ / "links" / "rel");  // relative to the link's own folder
  // The chain goes from an absolute link to a relative one. The text ../real/doc.md must be
  // resolved from the links folder; taken from the folder of the first link it would lead outside
  // the test folder.
  fs::create_symlink(dir_ / "links" / "rel", dir_ / "chain");     // a chain of two
  for (const char* name : {"links/rel", "chain"}) {
    // The link's own name is the content, so the second round cannot pass on what the first one
    // wrote.
    ASSERT_TRUE(atomic_replace(dir_ / name, name).ok());
    EXPECT_TRUE(fs::is_symlink(dir_ / name));
    EXPECT_EQ(get(real), name);
  }
  // A dangling link: the missing target is created with its folders, the link stays.
  fs::create_symlink(dir_ / "later" / "x.md", dir_ / "dangling");
  ASSERT_TRUE(atomic_replace(dir_ / "dangling", "made").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(get(dir_ / "later" / "x.md"), "made");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Disk, LinkLoopsAndOverlongChainsFailWithoutReplacingTheLink) {
  fs::create_symlink(dir_ / "b", dir_ / "a");
  fs::create_symlink(dir_ / "a", dir_ / "b");
  // 41 links, the last pointing at a file: one link too many.
  put("end.md", "end");
  fs::create_symlink(dir_ / "end.md", dir_ / "l41");
  // Each link points at the next higher number, and l41 points at the file. Starting at l1
  // therefore takes 41 links and starting at l2 takes 40, which puts the two calls on either side
  // of the limit.
  for (int i = 40; i >= 1; --i) fs::create_symlink(dir_ / ("l" + std::to_string(i + 1)), dir_ / ("l" + std::to_string(i)));
  for (const char* name : {"a", "l1"}) {
    auto st = atomic_replace(dir_ / name, "x");
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().code(), "WRITE_FAILED");
    // On Linux error 40 is ELOOP, the system's own answer to too many links.
    EXPECT_NE(st.error().param("detail")->find("os error 40"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir_ / name));
  }
  EXPECT_EQ(get(dir_ / "end.md"), "end");
  // 40 links are followed.
  ASSERT_TRUE(atomic_replace(dir_ / "l2", "forty").ok());
  EXPECT_EQ(get(dir_ / "end.md"), "forty");
}

TEST_F(Disk, ErrorCodes) {
  put("file", "x");
  fs::create_directories(dir_ / "full" / "sub");
  // Gives the folder in the way some content, which must still be there after the refused rename.
  put("full/sub/keep", "k");
  struct Case {
    // The path with a NUL is built from a string of explicit length 5. A plain literal would end
    // at the NUL and become the ordinary path a/b.
    fs::path path;
    const char* code;
    // The path the error must name, or empty where it is not compared. For file/child.md it is the
    // folder that could not be made, not the target itself.
    fs::path param;
  } cases[] = {
      {"notes.md", "INVALID_PATH", "notes.md"},
      {dir_ / "x" / "..", "INVALID_PATH", dir_ / "x" / ".."},
      {fs::path(std::string("a/b\0c", 5)), "INVALID_PATH", ""},
      {dir_ / "file" / "child.md", "CREATE_DIR_FAILED", dir_ / "file"},
      {"/proc/self/tarnwick-test.md", "WRITE_FAILED", "/proc/self/tarnwick-test.md"},
      {dir_ / "full", "SAVE_FAILED", dir_ / "full"},  // a folder in the way of the rename
  };
  for (const auto& c : cases) {
    auto st = atomic_replace(c.path, "bytes");
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().code(), c.code) << c.path;
    if (!c.param.empty()) {
      EXPECT_EQ(*st.error().param("path"), c.param.string());
    }
    // The detail is required only for the codes that come from a failed file operation. A path
    // refused for its form is not checked for one.
    if (std::string(c.code) != "INVALID_PATH") {
      EXPECT_NE(st.error().param("detail"), nullptr);
    }
  }
  EXPECT_EQ(get(dir_ / "file"), "x");
  EXPECT_EQ(get(dir_ / "full" / "sub" / "keep"), "k");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Disk, RelativePathInTheCurrentFolder) {
  auto old = fs::current_path();
  fs::current_path(dir_);
  // The leading ./ gives the path a folder part. The bare name notes.md in the ErrorCodes test has
  // none and is refused as INVALID_PATH.
  auto st = atomic_replace("./here.md", "here");
  // The current folder belongs to the whole process, so it is restored before any assertion can
  // leave the test; otherwise later tests would run inside a deleted folder.
  fs::current_path(old);
  ASSERT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(get(dir_ / "here.md"), "here");
}

TEST_F(Disk, AFileThatCannotGrowKeepsItsOldContent) {
  // A file-size limit stands in for a full disk: the write fails part-way in a child process.
  fs::path p = put("big.md", "old content");
  // The limit is set in a child because a lowered hard limit stays with the process and would
  // break the tests after this one.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file may grow to 16 bytes, so a write of 1000 bytes cannot complete. With SIGXFSZ
    // ignored, the write returns an error; the signal's default action would kill the child.
    struct rlimit lim {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = atomic_replace(p, std::string(1000, 'n'));
    // The verdict travels to the parent as the exit status. _exit leaves without running the exit
    // handlers or flushing the buffers copied from the parent.
    _exit(!st.ok() && st.error().code() == "WRITE_FAILED" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(get(p), "old content");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Disk, LongNamesStillGetATemporaryName) {
  // The name comes to 253 bytes. A leading dot, process id, sequence number and suffix on top
  // would pass the usual limit of 255 bytes, so the temporary name cannot carry the full document
  // name.
  std::string name(250, 'n');
  name += ".md";
  fs::path p = dir_ / name;
  ASSERT_TRUE(atomic_replace(p, "long").ok());
  EXPECT_EQ(get(p), "long");
}

TEST_F(Disk, TemporaryNamesCarryNameProcessAndSequence) {
  // The temporary files are gone once atomic_replace returns, so their names are caught by a watch
  // that must be in place before the first write. A rename is not reported as IN_CREATE, so the
  // final name does not appear among them.
  int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir_.c_str(), IN_CREATE), 0);
  ASSERT_TRUE(atomic_replace(dir_ / "today.md", "1").ok());
  ASSERT_TRUE(atomic_replace(dir_ / "today.md", "2").ok());
  alignas(inotify_event) char buf[4096];
  std::vector<std::string> names;
  // One read may deliver one event or both, so reading goes on until two names are in.
  while (names.size() < 2) {
    ssize_t n = ::read(in, buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len) names.emplace_back(ev->name);
      // Events have no fixed size: each is a header followed by len bytes that hold the padded
      // name.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  std::string prefix = ".today.md." + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(names[0].starts_with(prefix) && names[0].ends_with(".tw-tmp")) << names[0];
  ASSERT_TRUE(names[1].starts_with(prefix)) << names[1];
  auto seq = [&](const std::string& n) {
    // Cuts off the prefix and the 7 characters of the suffix. For .today.md.123-4.tw-tmp that is
    // 22 - 14 - 7 = 1 character, the 4.
    return std::stoull(n.substr(prefix.size(), n.size() - prefix.size() - 7));
  };
  EXPECT_EQ(seq(names[1]), seq(names[0]) + 1);
}

TEST_F(Disk, WriteAnnouncesPathAndLinkTarget) {
  fs::path real = put("t.md", "old");
  fs::create_symlink(real, dir_ / "l.md");
  Recorder rec;
  ASSERT_TRUE(write(dir_ / "l.md", "new", false, &rec).ok());
  ASSERT_EQ(rec.expected.size(), 2u);
  // The order matters: first the path as the caller gave it, then the file the link leads to.
  EXPECT_EQ(rec.expected[0], std::make_pair((dir_ / "l.md").string(), std::string("new")));
  EXPECT_EQ(rec.expected[1], std::make_pair(real.string(), std::string("new")));
  EXPECT_TRUE(rec.forgotten.empty());
  EXPECT_EQ(rec.expected_hashes, (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt}));

  // A hash handed in goes with both announcements.
  Recorder hashed;
  ASSERT_TRUE(write(dir_ / "l.md", "hashed", false, &hashed, 42).ok());
  EXPECT_EQ(hashed.expected_hashes, (std::vector<std::optional<std::uint64_t>>{42, 42}));

  // A plain path, also spelled with doubled separators, is announced once.
  Recorder plain;
  ASSERT_TRUE(write(fs::path(dir_.string() + "//t.md"), "again", false, &plain).ok());
  EXPECT_EQ(plain.expected.size(), 1u);

  Recorder skipped;
  // With the third argument true nothing is announced although a recorder is passed; the write
  // itself still happens.
  ASSERT_TRUE(write(dir_ / "l.md", "quiet", true, &skipped).ok());
  EXPECT_TRUE(skipped.expected.empty());
  EXPECT_TRUE(write(dir_ / "l.md", "none", false, nullptr).ok());
  EXPECT_EQ(get(real), "none");
}

TEST_F(Disk, AFailedWriteTakesItsAnnouncementsBack) {
  fs::create_directories(dir_ / "folder" / "inside");
  fs::create_symlink(dir_ / "folder", dir_ / "link");
  Recorder rec;
  // The link leads to a folder, so the failure comes at the final rename, when both announcements
  // have already been made.
  auto st = write(dir_ / "link", "bytes", false, &rec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "SAVE_FAILED");
  EXPECT_EQ(rec.forgotten, rec.expected);
  // Without this count the comparison above would also pass if nothing had been announced at all.
  EXPECT_EQ(rec.forgotten.size(), 2u);
}

TEST_F(Disk, CreateIfMissing) {
  put("file.md", "mine");
  fs::create_directories(dir_ / "folder.md");
  fs::create_symlink(dir_ / "nowhere.md", dir_ / "dangling.md");
  // Whatever already has the name counts as existing, and the result is a success holding false
  // rather than an error. A dangling link counts too, so its target is not created here, whereas
  // atomic_replace writes through such a link.
  for (const char* name : {"file.md", "folder.md", "dangling.md"}) {
    Recorder rec;
    auto r = create_if_missing(dir_ / name, "new", false, &rec);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(r.value()) << name;
    EXPECT_TRUE(rec.expected.empty());
  }
  EXPECT_EQ(get(dir_ / "file.md"), "mine");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.md"));

  Recorder rec;
  auto made = create_if_missing(dir_ / "sub" / "fresh.md", "fresh", false, &rec);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made.value());
  EXPECT_EQ(get(dir_ / "sub" / "fresh.md"), "fresh");
  EXPECT_EQ(rec.expected.size(), 1u);
}

TEST_F(Disk, CreateIfMissingNeverOverwritesAFileCreatedMeanwhile) {
  Recorder rec;
  fs::path p = dir_ / "race.md";
  // Someone else creates the file between the existence test and the final rename.
  rec.on_expect = [&](const fs::path&) { std::ofstream(p) << "theirs"; };
  // The file does not exist when the call starts, and the announcement creates it. The last step
  // must therefore refuse an existing target by itself; a plain rename would replace it.
  auto r = create_if_missing(p, "ours", false, &rec);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_FALSE(r.value());
  EXPECT_EQ(get(p), "theirs");
  // Our bytes never reached the path, so the announcement must be withdrawn. Left standing, it
  // would describe a write that did not happen.
  EXPECT_EQ(rec.forgotten, rec.expected);
  EXPECT_TRUE(leftovers().empty());
}

TEST(DiskCodec, DecodeAndEncode) {
  struct Case {
    // The mark is a separate literal in front of a and b because those letters are hex digits and
    // would be swallowed by the escape before them.
    std::string stored;
    std::string text;
    // One flag stands for the whole text, so a mixed file does not come back as it was: a CRLF b
    // LF c CR decodes to LF line ends and is stored with CR LF for both, while the lone CR at the
    // end stays. In a CR CR LF b only the last CR belongs to the line end. The text keeps CR LF,
    // and encoding must still put a CR before that LF.
    bool crlf;
    bool bom;
    std::string reencoded;  // encode(decode(stored))
  } cases[] = {
      {"\xEF\xBB\xBF" "a\r\nb", "a\nb", true, true, "\xEF\xBB\xBF" "a\r\nb"},
      {"a\r\nb\nc\r", "a\nb\nc\r", true, false, "a\r\nb\r\nc\r"},  // mixed: CR LF everywhere after
      {"\xEF\xBB\xBF" "a\nb\n", "a\nb\n", false, true, "\xEF\xBB\xBF" "a\nb\n"},
      {"a\r\r\nb", "a\r\nb", true, false, "a\r\r\nb"},
      {"\r\n\r\n", "\n\n", true, false, "\r\n\r\n"},
      {"", "", false, false, ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx", false, true, "\xEF\xBB\xBF\xEF\xBB\xBFx"},  // one mark only
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.stored);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.crlf, c.crlf);
    EXPECT_EQ(d.bom, c.bom);
    EXPECT_EQ(encode(d.text, d.crlf, d.bom), c.reencoded);
  }
}

TEST(DiskCodec, ReadBytesErrors) {
  const std::string fifo = testing::TempDir() + "fifo-" + std::to_string(::getpid());
  // Opening a pipe that has no writer would normally block, and /dev/zero never ends. Both must be
  // refused with an error instead of hanging the reader.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* p : {"/nonexistent/x.md", "/", "/dev/zero", fifo.c_str()}) {
    auto r = read_bytes(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "READ_FAILED");
    EXPECT_EQ(*r.error().param("path"), p);
  }
  ::unlink(fifo.c_str());
}

// ---- reads that race a writer, guarded replacement, leftovers of ended writers ----

// Installs a hook for one test and always takes it away again.
struct Hook {
  // The destructor clears the hook and does not bring back an earlier one, so two of these must
  // not overlap. In the loops below each round's hook is gone before the next is installed.
  explicit Hook(std::function<void(TestStage, const fs::path&, const fs::path&)> f) { set_hook_for_test(std::move(f)); }
  ~Hook() { set_hook_for_test({}); }
};

// A failed read yields a default Snapshot, so the failure shows in the caller's later checks
// rather than here.
Snapshot snapshot_now(const fs::path& p) {
  auto r = read_snapshot(p);
  return r ? r.value() : Snapshot{};
}

TEST_F(Disk, AFileChangedWhileItIsReadIsReadAgain) {
  struct Case {
    const char* name;
    int changes;  // how many of the reads see an outside append happen under them
    bool ok;
  } cases[] = {{"once", 1, true}, {"on every read", 1000, false}};
  for (const auto& c : cases) {
    fs::path p = put("grow.md", "first\n");
    int reads = 0;
    Hook hook([&](TestStage s, const fs::path& t, const fs::path&) {
      // The counter goes up on every read, also on those left alone. With changes at 1, the first
      // read is disturbed and dropped, and the second finds first and more, so reads ends at 2.
      // With 1000, each attempt is disturbed until the reader gives up.
      if (s == TestStage::Read && reads++ < c.changes) std::ofstream(t, std::ios::app) << "more\n";
    });
    auto r = read_snapshot(p);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().debug();
      EXPECT_EQ(r->bytes, "first\nmore\n") << c.name;
      EXPECT_EQ(reads, 2) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      // The stamp must belong to the read whose bytes are returned. One taken at the first read
      // would hold size 6 instead of 11.
      EXPECT_EQ(r->stamp.ino, st.st_ino);
      EXPECT_EQ(r->stamp.size, st.st_size);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), "READ_FAILED");
      EXPECT_EQ(*r.error().param("path"), p.string());
      EXPECT_LT(reads, 10) << "a file that never settles is given up after a few reads";
    }
  }
}

TEST_F(Disk, AGuardedReplacementLeavesAFileChangedSinceItWasRead) {
  // Nine bytes long, the same as the OLD TEXT rewrite below, so that change cannot be told by the
  // size.
  const std::string old_text = "old text\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> outside;  // done to the target just before the swap
    bool replaced;
    std::function<void(const fs::path&)> check;  // the target afterwards
  };
  auto same = [](const std::string& want) {
    // The wanted text is captured by value because the returned function is called long after the
    // argument is gone.
    return [want](const fs::path& p) { EXPECT_EQ(get(p), want); };
  };
  int held = -1;  // a descriptor an outside writer keeps open across the swap
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true, same("new text\n")},
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "outside\n"; }, false,
       same(old_text + "outside\n")},
      {"truncated and rewritten in place, same size",
       [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "OLD TEXT\n"; }, false, same("OLD TEXT\n")},
      {"replaced by a rename",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".fmt") << "formatted\n";
         fs::rename(p.string() + ".fmt", p);
       },
       false, same("formatted\n")},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, false,
       [](const fs::path& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
      {"made a named pipe",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       false, [](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(p)); }},
      {"permissions changed", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); },
       false, same(old_text)},
      {"held open for writing", [&](const fs::path& p) { held = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); },
       false, same(old_text + "late\n")},
  };
  for (const auto& c : cases) {
    // The round before may have left a named pipe here. Opening that for writing with no reader
    // would block, so the name is cleared before the file is made.
    fs::remove(dir_ / "g.md");
    fs::path p = put("g.md", old_text);
    // Taken before the outside change, so the snapshot describes the file as the caller last saw
    // it.
    const Snapshot read_at = snapshot_now(p);
    int swaps = 0;
    Hook hook([&](TestStage s, const fs::path& t, const fs::path&) {
      // The change is made at the first swap only, but each one is counted. The check for exactly
      // 1 below shows that a refused replacement is not tried again.
      if (s == TestStage::BeforeSwap && swaps++ == 0) c.outside(t);
    });
    auto r = replace_if_unchanged(p, "new text\n", read_at);
    if (held >= 0) {
      // The writer ends its write after the swap was refused; it went into the file in place.
      ASSERT_EQ(::write(held, "late\n", 5), 5);
      ::close(held);
      held = -1;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().debug();
    // A refusal is a successful call that returns false; an error would mean that the operation
    // itself failed.
    EXPECT_EQ(r.value(), c.replaced) << c.name;
    EXPECT_EQ(swaps, 1) << c.name;
    {
      // The check functions do not know which case they serve, so the trace adds its name to their
      // failures.
      SCOPED_TRACE(c.name);
      c.check(p);
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(Disk, AGuardedReplacementAnnouncesItsBytesAndTakesThemBackWhenRefused) {
  // Saved through a link: announced under the link and under the file it leads to, with the hash
  // the caller handed in; taken back when the file changed before the swap, and not made at all
  // when it had changed before anything was written.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before_call, before_swap;
    bool replaced;
    // Two stands for the link and its target. Zero is expected when the stamp already differs at
    // the start, since nothing is written then.
    std::size_t announced;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, [](const fs::path&) {}, true, 2},
      {"changed just before the swap", [](const fs::path&) {},
       [](const fs::path& t) { std::ofstream(t, std::ios::app) << "outside\n"; }, false, 2},
      {"changed before the call", [](const fs::path& t) { std::ofstream(t, std::ios::app) << "outside\n"; },
       [](const fs::path&) {}, false, 0},
  };
  constexpr std::uint64_t kHash = 0x0123456789abcdefULL;
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path real = put("real.md", "old\n");
    const fs::path link = dir_ / "link.md";
    fs::create_symlink(real, link);
    const Snapshot read_at = snapshot_now(link);
    // The change goes to the real file after the snapshot was taken through the link, so the
    // comparison has to concern the link's target.
    c.before_call(real);
    Hook hook([&](TestStage s, const fs::path& t, const fs::path&) {
      if (s == TestStage::BeforeSwap) c.before_swap(t);
    });
    Recorder rec;
    auto r = replace_if_unchanged(link, "new\n", read_at, &rec, kHash);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r.value(), c.replaced) << c.name;
    ASSERT_EQ(rec.expected.size(), c.announced) << c.name;
    if (c.announced > 0) {
      EXPECT_EQ(rec.expected[0], std::make_pair(link.string(), std::string("new\n"))) << c.name;
      EXPECT_EQ(rec.expected[1], std::make_pair(real.string(), std::string("new\n"))) << c.name;
    }
    for (const auto& h : rec.expected_hashes) EXPECT_EQ(h, std::optional<std::uint64_t>(kHash)) << c.name;
    if (c.replaced) {
      EXPECT_TRUE(rec.forgotten.empty()) << c.name;
      EXPECT_EQ(get(real), "new\n") << c.name;
    } else {
      // When the change came before the call, both lists are empty and still equal, so this holds
      // for either kind of refusal.
      EXPECT_EQ(rec.forgotten, rec.expected) << c.name;
      EXPECT_EQ(rec.forgotten_hashes, rec.expected_hashes) << c.name;
      EXPECT_EQ(get(real), "old\noutside\n") << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(Disk, AWriterThatReachesTheOldFileDuringTheSwapIsNotLost) {
  // An outside program opens the file for writing just as the new content is swapped in: its open
  // found the old file. That old file must go back in place for it instead of being thrown away.
  fs::path p = put("late.md", "old\n");
  const Snapshot read_at = snapshot_now(p);
  std::thread writer;
  bool lease_held = false;
  Hook hook([&](TestStage s, const fs::path&, const fs::path& aside) {
    // Acts on the first swap only. Putting the old file back may reach this stage again, and
    // assigning to a thread that is still joinable would end the program.
    if (s != TestStage::AfterSwap || writer.joinable()) return;
    // A handle on the old file itself, whatever name it has later.
    int where = ::open(aside.c_str(), O_PATH | O_CLOEXEC);
    // O_PATH only names the file and does not open it for writing, so this handle does not disturb
    // a hold on the file.
    ASSERT_GE(where, 0);
    // An open for writing that cannot go ahead yet shows the file is held against writers.
    int probe = ::open(aside.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Without O_NONBLOCK this open would wait for the hold to be released by the very thread that
    // is running the hook, and neither would go on.
    lease_held = probe < 0 && errno == EWOULDBLOCK;
    if (probe >= 0) ::close(probe);
    // The open in this thread may block until the file is released, which can happen only after
    // the hook has returned. That is why it needs a thread of its own.
    writer = std::thread([where] {
      // Opening through /proc/self/fd reaches the file behind the handle even after it has been
      // renamed.
      std::string via = "/proc/self/fd/" + std::to_string(where);
      int fd = ::open(via.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "outside\n", 8), 8);
      ::close(fd);
      ::close(where);
    });
  });
  auto r = replace_if_unchanged(p, "new\n", read_at);
  // Joining a thread that was never started throws, so this is checked first.
  ASSERT_TRUE(writer.joinable()) << "the swap was never reached";
  writer.join();
  // The skip comes after the join, because leaving the test with a joinable thread would end the
  // program.
  if (!lease_held) GTEST_SKIP() << "this file system cannot hold a file against writers";
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_FALSE(r.value());
  EXPECT_EQ(get(p), "old\noutside\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Disk, ASaveRemovesTheTemporaryFilesOfEndedWritersOnly) {
  // A writer that has ended, and one that still runs (blocked on a pipe until the test ends).
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  // Collecting the child makes its process id vanish. Until then it would remain as a zombie and
  // still look like an existing process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    // The child must close its own copy of the write end; otherwise its read would never see the
    // end of the pipe when the parent closes the other copy.
    char c;
    ::close(gate[1]);
    (void)::read(gate[0], &c, 1);
    _exit(0);
  }
  ::close(gate[0]);
  auto tmp = [](const std::string& doc, pid_t pid, const std::string& seq) {
    return "." + doc + "." + std::to_string(pid) + "-" + seq + ".tw-tmp";
  };
  const std::string gone = std::to_string(ended);
  struct Case {
    std::string name;
    // True only for names of the full form, a dot, document name, process id, sequence number and
    // suffix, whose process has ended. The document need not be the one being saved: other
    // notes.md is cleaned as well. Files of the running child and of this process must stay.
    bool removed;
  } cases[] = {
      {tmp("doc.md", ended, "3"), true},
      {tmp("other notes.md", ended, "0"), true},
      {tmp("doc.md", running, "1"), false},
      {tmp("doc.md", ::getpid(), "999"), false},
      {"doc.md." + gone + "-3.tw-tmp", false},  // no leading dot
      {".doc.md." + gone + ".tw-tmp", false},   // no sequence number
      {".doc.md." + gone + "-3.tw-tmp.bak", false},
      {".doc.md." + gone + "-x.tw-tmp", false},
      {".doc.md." + gone + "-3.TW-TMP", false},
      {".doc.md.-3.tw-tmp", false},
      {"." + gone + "-3.tw-tmp", false},  // no document name
  };
  // Each way of saving into the folder cleans it up.
  for (bool guarded : {false, true}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& c : cases) put(c.name, std::string(1024, 'x'));
    // Has a fitting name and an ended process but is a folder, so it must be left alone.
    fs::create_directories(dir_ / tmp("folder", ended, "0"));     // not a file
    fs::create_directories(dir_ / "sub");
    put(fs::path("sub") / tmp("doc.md", ended, "5"), "elsewhere");  // another folder
    fs::path doc = put("doc.md", "old");
    if (guarded) {
      auto r = replace_if_unchanged(doc, "new", snapshot_now(doc));
      ASSERT_TRUE(r.ok() && r.value());
    } else {
      ASSERT_TRUE(atomic_replace(doc, "new").ok());
    }
    EXPECT_EQ(get(doc), "new");
    for (const auto& c : cases) {
      EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name << (guarded ? " (guarded)" : "");
    }
    EXPECT_TRUE(fs::is_directory(dir_ / tmp("folder", ended, "0")));
    // Cleaning covers only the folder of the saved document, not the folders below it.
    EXPECT_TRUE(fs::exists(dir_ / "sub" / tmp("doc.md", ended, "5")));
  }
  ::close(gate[1]);
  ::waitpid(running, nullptr, 0);
}

// ---- a writer killed at random moments ----

// Child mode of the crash test: saves two alternating contents until it is killed.
TEST(DiskCrashWriter, Run) {
  const char* target = std::getenv("TW_CRASH_TARGET");
  // In a normal run the variable is unset and the endless loop below is skipped.
  if (!target) GTEST_SKIP() << "runs only as the crash test's child";
  // The two contents differ in both letter and length, so a partly written or mixed file equals
  // neither.
  const std::string a(256 * 1024, 'a'), b(192 * 1024, 'b');
  for (std::uint64_t i = 0;; ++i) {
    // A failed save ends the child with an ordinary exit, which the parent tells from its own kill
    // and reports.
    if (!atomic_replace(target, i % 2 ? a : b).ok()) _exit(3);
  }
}

TEST_F(Disk, AKilledWriterLeavesOldOrNewContentNeverAMix) {
  const fs::path target = dir_ / "crash.md";
  const std::string a(256 * 1024, 'a'), b(192 * 1024, 'b'), initial = "initial";
  // A child may be killed before its first save, so the target needs known content from the start.
  ASSERT_TRUE(atomic_replace(target, initial).ok());
  std::mt19937 rng(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child starts this same test program afresh with only the writer test selected. Status
    // 127 is reached only if that start fails, as a successful execl does not return.
    if (pid == 0) {
      ::setenv("TW_CRASH_TARGET", target.c_str(), 1);
      ::execl("/proc/self/exe", "app_tests", "--gtest_filter=DiskCrashWriter.Run", "--gtest_brief=1",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits between 2 and 30 milliseconds, so that kills fall at varied points from start-up to
    // the middle of a save. The fixed seed repeats the delays, not the exact point of each kill.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;
    // Read only after the child has been waited for, so nothing writes to the target during the
    // check. Left-over temporary files are not checked, because a killed writer has no chance to
    // remove its own.
    std::string now = get(target);
    ASSERT_TRUE(now == a || now == b || now == initial) << "round " << rounds << ": " << now.size() << " bytes";
    ++rounds;
  }
  // Guards against a run so slow that hardly any kill took place and the test would show little.
  EXPECT_GT(rounds, 10);
  std::printf("killed the writer %d times; the file always held whole content\n", rounds);
}

}  // namespace
}  // namespace tarnwick::disk
