/*
 * Checks taking over as the default application for markdown and giving that role back. Most tests
 * drive status_with, set_with and revert_with with an in-memory handler table and a memory file in
 * a temporary home: setting records the former handler in that file, and reverting reads it,
 * restores the handler and removes the file. The last two tests repeat the round trip on the
 * desktop's real table, in a child process with its own environment. Between them, the
 * executable's quoting in the desktop entry is checked.
 */
#include "agents/default_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "agents/profile_list.h"
#include "platform/default_handler.h"

namespace tarnwick::default_app {
namespace {

namespace fs = std::filesystem;
using twtest::TempHome;

// A handler table in memory; set_handler answers the failure given for an id, if any.
struct FakeHandlers : Handlers {
  std::map<std::string, std::string> table;
  // Keyed by application id, not by type, so a test can make one application refuse while others
  // can still be set.
  std::map<std::string, std::string> fail_for;
  std::vector<std::string> calls;
  std::optional<std::string> default_handler(std::string_view type) override {
    auto it = table.find(std::string(type));
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  // Answers nullopt on success and otherwise "type: reason", for example "text/markdown: no
  // application". A refusal returns before the table is written, so the old handler stays.
  std::optional<std::string> set_handler(std::string_view type, std::string_view id) override {
    calls.push_back(std::string(type) + "=" + std::string(id));
    if (auto f = fail_for.find(std::string(id)); f != fail_for.end()) return std::string(type) + ": " + f->second;
    table[std::string(type)] = std::string(id);
    return std::nullopt;
  }
};

struct Fixture {
  TempHome home;
  FakeHandlers h;
  // The tests also write and read this file through the home by the same relative path, so the two
  // spellings must be kept equal.
  fs::path prev = home / ".config/com.fenwold.tarnwick/default_app_prev.json";
  // Turns success and failure into one text, so a test can compare either outcome and a mismatch
  // shows the error itself.
  std::string dump(const Result<DefaultAppStatus>& r) { return r.ok() ? r->to_json().dump() : r.error().debug(); }
};

// A full round trip: org.other.Md is the handler, moves into the memory file when ours is set, and
// returns to the table on revert.
TEST(DefaultApp, SetAndRevertOverAnotherApplication) {
  Fixture f;
  f.h.table["text/markdown"] = "org.other.Md";
  EXPECT_EQ(status_with(f.h, f.prev).to_json().dump(), R"({"is_default":false,"has_previous":false})");
  EXPECT_EQ(f.dump(set_with(f.h, f.prev)), R"({"is_default":true,"has_previous":true})");
  // The exact bytes matter here: two-space indentation and no newline at the end.
  EXPECT_EQ(f.home.read(".config/com.fenwold.tarnwick/default_app_prev.json"),
            "{\n  \"text/markdown\": \"org.other.Md\"\n}");
  EXPECT_EQ(f.dump(revert_with(f.h, f.prev)), R"({"is_default":false,"has_previous":false})");
  EXPECT_EQ(f.h.table["text/markdown"], "org.other.Md");
  // A successful revert uses the memory up, which is also why has_previous is false in its answer.
  EXPECT_FALSE(fs::exists(f.prev));
}

// Each case decides what a set does to an existing memory. Another application is remembered, no
// handler clears the memory, and our own id, in whatever letter case, leaves it alone; recording
// our own id would make a later revert point back at ourselves.
TEST(DefaultApp, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> current;
    std::optional<std::string> memory;  // file content before
    std::map<std::string, std::string> fail_for;
    std::string set_answer;
    std::optional<std::string> memory_after;  // none: no file
  } cases[] = {
      {"no handler at all: nothing remembered, an old memory removed", std::nullopt, "{\"text/markdown\":\"x\"}", {},
       R"({"is_default":true,"has_previous":false})", std::nullopt},
      {"already ours: the memory is kept", "com.fenwold.tarnwick", "{\"text/markdown\":\"org.old\"}", {},
       R"({"is_default":true,"has_previous":true})", "{\"text/markdown\":\"org.old\"}"},
      {"other letter case counts as ours", "COM.Fenwold.Tarnwick", std::nullopt, {},
       R"({"is_default":true,"has_previous":false})", std::nullopt},
      {"a failure leaves the memory", "org.other", "{\"text/markdown\":\"org.old\"}",
       {{"com.fenwold.tarnwick", "Can't create file"}},
       R"(CmdError { code: "SET_DEFAULT_APP_FAILED", params: {"detail": "text/markdown: Can't create file"} })",
       "{\"text/markdown\":\"org.old\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.current) f.h.table["text/markdown"] = *c.current;
    if (c.memory) f.home.write(".config/com.fenwold.tarnwick/default_app_prev.json", *c.memory);
    // In the failing case org.other is the handler at the time, yet the file still names org.old
    // afterwards: a set that fails must not replace the memory.
    f.h.fail_for = c.fail_for;
    EXPECT_EQ(f.dump(set_with(f.h, f.prev)), c.set_answer);
    // Checked apart from the content, because read gives an empty string for a missing file as
    // well as for an empty one.
    EXPECT_EQ(fs::exists(f.prev), c.memory_after.has_value());
    if (c.memory_after) EXPECT_EQ(f.home.read(".config/com.fenwold.tarnwick/default_app_prev.json"), *c.memory_after);
  }
}

// The memory is the only way back to the other application: a later set replaces it whole (a new
// file renamed over the old one), never by rewriting the old file in place. A reader that opened the
// old memory still reads all of it; one that opens the path afterwards reads all of the new one.
TEST(DefaultApp, MemoryIsReplacedByANewFileNeverRewrittenInPlace) {
  Fixture f;
  f.h.table["text/markdown"] = "org.first";
  ASSERT_TRUE(set_with(f.h, f.prev).ok());
  const std::string before = "{\n  \"text/markdown\": \"org.first\"\n}";
  ASSERT_EQ(TempHome::read_abs(f.prev), before);
  struct stat old_st {};
  ASSERT_EQ(::stat(f.prev.c_str(), &old_st), 0);
  // The open descriptor keeps the first file alive after its name is gone. It also keeps its inode
  // number from being reused, so the comparison of inode numbers below is meaningful.
  const int reader = ::open(f.prev.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  // Changing the table directly makes the next set see a foreign handler again, which forces a
  // second write of the memory.
  f.h.table["text/markdown"] = "org.second";  // the user chose another application meanwhile
  EXPECT_EQ(f.dump(set_with(f.h, f.prev)), R"({"is_default":true,"has_previous":true})");

  struct stat new_st {};
  ASSERT_EQ(::stat(f.prev.c_str(), &new_st), 0);
  EXPECT_NE(new_st.st_ino, old_st.st_ino) << "the memory was rewritten in place";
  // 256 bytes are more than either content needs, so a longer text in the old file would show up
  // too; the buffer is then cut to the bytes really read.
  std::string old_bytes(256, '\0');
  const auto n = ::pread(reader, old_bytes.data(), old_bytes.size(), 0);
  ::close(reader);
  ASSERT_GE(n, 0);
  old_bytes.resize(std::size_t(n));
  EXPECT_EQ(old_bytes, before) << "the old memory changed under its reader";
  EXPECT_EQ(TempHome::read_abs(f.prev), "{\n  \"text/markdown\": \"org.second\"\n}");
  // Nothing half-written is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.prev.parent_path())) names.push_back(e.path().filename().string());
  // A temporary file left from the replacement would appear as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"default_app_prev.json"});
}

// A missing file and one that cannot be used give the same detail, but an existing file is kept in
// every failing case, so a failed revert does not destroy the record. Our own application also
// stays the handler.
TEST(DefaultApp, RevertFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> memory;
    std::string detail;
    bool memory_stays;
  } cases[] = {
      {"no memory", std::nullopt, "no previous default on record", false},
      {"invalid JSON", "{\"text/markdown\":", "no previous default on record", true},
      {"not texts", "{\"text/markdown\":5}", "no previous default on record", true},
      {"another type only", "{\"text/x-other\":\"org.a\"}", "no resolvable markdown UTI", true},
      {"the other application is gone", "{\"text/markdown\":\"org.gone\"}", "text/markdown: no application", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.h.table["text/markdown"] = "com.fenwold.tarnwick";
    // Only the last case reaches this refusal, since the others fail before any handler is set.
    f.h.fail_for["org.gone"] = "no application";
    if (c.memory) f.home.write(".config/com.fenwold.tarnwick/default_app_prev.json", *c.memory);
    auto r = revert_with(f.h, f.prev);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "REVERT_DEFAULT_APP_FAILED");
    EXPECT_EQ(*r.error().param("detail"), c.detail);
    EXPECT_EQ(fs::exists(f.prev), c.memory_stays);
    EXPECT_EQ(f.h.table["text/markdown"], "com.fenwold.tarnwick");
  }
}

// Two levels of escaping add up in the Exec line. Inside quotes a dollar sign, quote, backtick or
// backslash gets a backslash in front, and then each backslash is doubled for the string value. So
// $ becomes \\$ and a single backslash becomes four, while % becomes %% so that it isn't read as a
// field code such as %F.
TEST(DefaultApp, DesktopEntryQuotesTheExecutable) {
  struct Case {
    std::string exe, exec;
  } cases[] = {
      {"/opt/tw/tarnwick", "Exec=\"/opt/tw/tarnwick\" %F\n"},
      {"/opt/My Apps/tarnwick", "Exec=\"/opt/My Apps/tarnwick\" %F\n"},
      {"/opt/a$b\"c`d\\e%f/tarnwick", "Exec=\"/opt/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e%%f/tarnwick\" %F\n"},
  };
  for (const auto& c : cases) {
    auto e = platform::desktop_entry(c.exe);
    ASSERT_TRUE(e);
    EXPECT_NE(e->find(c.exec), std::string::npos) << *e;
    EXPECT_NE(e->find("MimeType=text/markdown;\n"), std::string::npos);
  }
  // The format is line-based, so a path with a newline yields no entry at all.
  EXPECT_FALSE(platform::desktop_entry("/opt/a\nb/tarnwick"));
}

// GLib reads the XDG folders once per process, so the desktop's table is exercised in a child: this
// test binary run again with only the child test selected, HOME and XDG in a temporary folder.
TEST(DefaultAppGio, Child) {
  if (!::getenv("TW_DEFAULT_APP_CHILD")) GTEST_SKIP() << "runs only as the child of DefaultAppGio.RealTable";
  const fs::path data = ::getenv("XDG_DATA_HOME");
  {
    // The other application needs a desktop file in the temporary data folder, or it could not be
    // made the default in the next step.
    fs::create_directories(data / "applications");
    std::FILE* f = std::fopen((data / "applications/org.other.Md.desktop").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %F\nMimeType=text/markdown;\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(std::system("gio mime text/markdown org.other.Md.desktop >/dev/null 2>&1"), 0);
  platform::GioHandlers h;
  auto prev = prev_path();
  ASSERT_TRUE(prev);
  // Stops before anything is written unless the memory's path lies inside the temporary HOME.
  ASSERT_EQ(prev->string().rfind(::getenv("HOME"), 0), 0u);
  // Asks through a separate program, so the answer comes from what was stored on disk and not from
  // state held by this process.
  auto query = [] {
    std::string out;
    std::FILE* p = ::popen("xdg-mime query default text/markdown", "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  };
  // The handler interface leaves off the ".desktop" ending that xdg-mime prints, so the two kinds
  // of check differ by that suffix.
  EXPECT_EQ(h.default_handler("text/markdown"), "org.other.Md");
  auto set = set_with(h, prev);
  ASSERT_TRUE(set.ok()) << set.error().debug();
  EXPECT_EQ(set->to_json().dump(), R"({"is_default":true,"has_previous":true})");
  EXPECT_EQ(query(), "com.fenwold.tarnwick.desktop\n");
  EXPECT_EQ(load_prev(prev), (std::map<std::string, std::string>{{"text/markdown", "org.other.Md"}}));
  auto back = revert_with(h, prev);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(back->to_json().dump(), R"({"is_default":false,"has_previous":false})");
  EXPECT_EQ(query(), "org.other.Md.desktop\n");
  EXPECT_FALSE(fs::exists(*prev));
}

TEST(DefaultAppGio, RealTable) {
  // The child has this variable set, so it cannot start a further child even if this test were
  // selected.
  if (::getenv("TW_DEFAULT_APP_CHILD")) GTEST_SKIP();
  if (std::system("command -v gio >/dev/null && command -v xdg-mime >/dev/null") != 0)
    GTEST_SKIP() << "gio or xdg-mime missing";
  TempHome home;
  auto env = home.env();
  env.emplace_back("TW_DEFAULT_APP_CHILD", "1");
  env.emplace_back("XDG_DATA_DIRS", "/usr/share");
  env.emplace_back("TW_UNDER_TEST", "1");
  // The link is resolved here, in the parent, because /proc/self means whichever process reads it.
  // The filter selects the child test alone.
  agent_profiles::Command cmd{fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=DefaultAppGio.Child"}, env};
  auto out = agent_profiles::collect(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success) << out->output;
  // A zero exit status is not enough: gtest also succeeds when the filter matches nothing or the
  // test skips itself. One passed test and no mention of a skip show that the child's checks
  // really ran.
  EXPECT_NE(out->output.find("[  PASSED  ] 1 test"), std::string::npos) << out->output;
  EXPECT_EQ(out->output.find("SKIPPED"), std::string::npos) << out->output;
}

}  // namespace
}  // namespace tarnwick::default_app
