// Reading /proc files without throwing for a process that has ended, and the fields of a stat line
// whose command name may hold anything.

#include "twick/proc_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using twick::proc::Stat;

// The kernel does not escape the command name, so a ")" inside it looks like the closing one. In
// "42 (a) (b 7 8) 9) R 1 2 3 4 -1", stopping at the first ")" would take "(b" for the state; the
// last one leads to R.
TEST(ProcFiles, ParseStatTakesTheFieldsAfterTheLastParenthesis) {
  struct Case {
    const char* what;
    std::string line;
    // An empty value means that the line must be refused as a whole; no partly filled result is
    // accepted.
    std::optional<Stat> want;
  };
  // The six values follow the order state, ppid, pgrp, session, tty_nr, tpgid, and whatever comes
  // after them is ignored. A minus sign must be read, since tpgid is -1 for a process without a
  // terminal, yet a plus sign is refused.
  const Case cases[] = {
      {"a shell's line, as the kernel writes it",
       "1234 (bash) S 1200 1234 1234 34816 5678 4194304 120 0 0 0 1 2 0 0 20 0 1 0 77 0\n",
       Stat{'S', 1200, 1234, 1234, 34816, 5678}},
      {"a command name holding \") (\", blanks and digits", "42 (a) (b 7 8) 9) R 1 2 3 4 -1 0 0\n",
       Stat{'R', 1, 2, 3, 4, -1}},
      {"a command name that itself looks like a whole set of fields", "77 (x) Z 5 6 7 8 9) S 10 11 12 13 14 15",
       Stat{'S', 10, 11, 12, 13, 14}},
      {"a command name holding a line break", "9 (two\nlines) D 1 2 3 0 -1 4194560\n", Stat{'D', 1, 2, 3, 0, -1}},
      {"an empty command name", "5 () Z 1 5 5 0 -1\n", Stat{'Z', 1, 5, 5, 0, -1}},
      {"an empty line", "", std::nullopt},
      {"no \")\" at all", "1234 bash S 1200 1234 1234 34816 5678", std::nullopt},
      {"a \")\" but no \"(\"", "1234 bash) S 1200 1234 1234 34816 5678", std::nullopt},
      {"nothing after the command name", "1234 (bash)\n", std::nullopt},
      {"tpgid missing", "1234 (bash) S 1200 1234 1234 34816\n", std::nullopt},
      {"a state of two letters", "1234 (bash) SS 1200 1234 1234 34816 5678", std::nullopt},
      {"a word where ppid belongs", "1234 (bash) S x 1234 1234 34816 5678", std::nullopt},
      {"a number with trailing letters", "1234 (bash) S 1200 1234 1234 34816 5678x", std::nullopt},
      {"a number with a leading plus", "1234 (bash) S +1200 1234 1234 34816 5678", std::nullopt},
      {"a number beyond a long", "1234 (bash) S 1200 1234 1234 34816 99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = twick::proc::parse_stat(c.line);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
    // Both sides are tested before they are dereferenced, so a mismatch reported above does not
    // end the loop and the remaining rows still run.
    if (got && c.want) {
      EXPECT_EQ(got->state, c.want->state) << c.what;
      EXPECT_EQ(got->ppid, c.want->ppid) << c.what;
      EXPECT_EQ(got->pgrp, c.want->pgrp) << c.what;
      EXPECT_EQ(got->session, c.want->session) << c.what;
      EXPECT_EQ(got->tty_nr, c.want->tty_nr) << c.what;
      EXPECT_EQ(got->tpgid, c.want->tpgid) << c.what;
    }
  }
}

TEST(ProcFiles, OwnStatMatchesWhatTheSystemCallsSay) {
  auto text = twick::proc::read_file("/proc/self/stat");
  ASSERT_TRUE(text.has_value());
  auto self = twick::proc::parse_stat(*text);
  ASSERT_TRUE(self.has_value()) << *text;
  EXPECT_EQ(self->state, 'R');  // it is running: it is reading its own stat
  EXPECT_EQ(self->ppid, static_cast<long>(::getppid()));
  EXPECT_EQ(self->pgrp, static_cast<long>(::getpgrp()));
  EXPECT_EQ(self->session, static_cast<long>(::getsid(0)));

  // The same process is now looked up by its number, which covers the path through the pid as well
  // as the one through a file name.
  auto by_pid = twick::proc::read_stat(::getpid());
  ASSERT_TRUE(by_pid.has_value());
  EXPECT_EQ(by_pid->ppid, self->ppid);
  EXPECT_EQ(by_pid->pgrp, self->pgrp);
}

TEST(ProcFiles, AProcessThatHasEndedReadsAsNothingWithoutThrowing) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and the stdio buffers copied from the parent, which could
  // otherwise be written out twice.
  if (child == 0) ::_exit(0);

  // Ended but not yet reaped: still listed, as a zombie whose parent is this process.
  siginfo_t info{};
  // The call blocks until the child has ended, so no sleep is needed. WNOWAIT leaves it unreaped;
  // without that flag its /proc entry would be gone before the zombie checks.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = twick::proc::read_stat(child);
  ASSERT_TRUE(zombie.has_value());
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->ppid, static_cast<long>(::getpid()));
  auto zombie_cmdline = twick::proc::read_file(child, "cmdline");
  ASSERT_TRUE(zombie_cmdline.has_value());  // readable, and empty: a zombie has no arguments left
  EXPECT_EQ(*zombie_cmdline, "");

  int status = 0;
  // Reaping the child is what removes its /proc entry, so the reads below must come after it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The variables start out filled, so finding them empty afterwards proves that the calls
  // returned nothing, not that the assignments were skipped.
  std::optional<Stat> gone = Stat{};
  std::optional<std::string> comm = "", environ_block = "";
  EXPECT_NO_THROW({
    gone = twick::proc::read_stat(child);
    comm = twick::proc::read_file(child, "comm");
    environ_block = twick::proc::read_file(child, "environ");
  });
  EXPECT_FALSE(gone.has_value());
  EXPECT_FALSE(comm.has_value());
  EXPECT_FALSE(environ_block.has_value());
}

// Gives each test a new folder of its own under /tmp and removes it with its contents afterwards.
class ProcFilesTemp : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/proc_files_test.XXXXXX";
    // On failure this leaves SetUp before `dir_` is set. TearDown still runs, and its test for an
    // empty name then skips the removal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Returns the full path so that the call can stand directly inside read_file. The length comes
  // from the string and not from a terminator, so NUL bytes reach the file.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
      std::fclose(f);
    }
    return path;
  }
  std::string dir_;
};

TEST_F(ProcFilesTemp, ReadsAFileLargerThanOneBufferWhole) {
  // Not a multiple of any buffer size, and holding NUL bytes as environ and cmdline do.
  std::string content;
  // Entries are added until the text holds at least 102437 bytes. The NUL is appended as a
  // character, because one inside the literal would end it early.
  for (std::size_t i = 0; content.size() < 100 * 1024 + 37; ++i) content += "VAR" + std::to_string(i) + "=value" + '\0';
  auto got = twick::proc::read_file(write("big", content));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), content.size());
  // EXPECT_TRUE keeps a failure from printing both texts of about 100 KB; the size check above
  // gives the first hint.
  EXPECT_TRUE(*got == content);
}

TEST_F(ProcFilesTemp, EmptyMissingAndUnreadableFilesAreTold) {
  auto empty = twick::proc::read_file(write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  // A missing file gives no value, whereas the empty file above gives a value that holds an empty
  // string. Callers can tell the two apart.
  EXPECT_FALSE(twick::proc::read_file(dir_ + "/missing").has_value());
  // A folder opens but its read fails: nothing, not an empty content.
  EXPECT_FALSE(twick::proc::read_file(dir_).has_value());
}

}  // namespace
