// The input writer over a descriptor that refuses every write: the failure happens on the writer's
// thread, after the write that queued the bytes was accepted, so it is the later writes that must
// report it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eventually.h"
#include "terminal/commands.h"
#include "terminal/writer.h"

namespace tarnwick::terminal {
namespace {

using twtest::eventually;

// A writer on /dev/full: every write(2) fails with ENOSPC.
std::shared_ptr<InputWriter> failing_writer() {
  int fd = ::open("/dev/full", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return nullptr;
  auto w = InputWriter::start(fd);
  EXPECT_NE(w, nullptr);
  return w;
}

TEST(TerminalWriter, AFailedWriteFailsEveryLaterWriteOfTheSession) {
  auto terms = std::make_shared<Terminals>();
  Session s;
  s.home = "/";
  s.profile = "shell";
  s.writer = failing_writer();
  ASSERT_NE(s.writer, nullptr);
  const uint64_t id = terms->insert(std::move(s));
  const std::string reason = std::strerror(ENOSPC);

  // Accepted: the bytes are only queued here.
  auto first = terminal_write(*terms, id, "echo one\r");
  ASSERT_TRUE(first.ok()) << first.error().debug();
  // The thread's failure shows in the next write (an empty one queues nothing more).
  ASSERT_TRUE(eventually([&] { return !terminal_write(*terms, id, "").ok(); }));
  // And in every write after it, with the reason of the first failure.
  for (const char* later : {"echo two\r", "", "x"}) {
    auto r = terminal_write(*terms, id, later);
    ASSERT_FALSE(r.ok()) << later;
    EXPECT_EQ(r.error().code(), "TERMINAL_WRITE_FAILED") << later;
    ASSERT_TRUE(r.error().param("detail")) << r.error().debug();
    EXPECT_EQ(*r.error().param("detail"), reason) << later;
  }
}

}  // namespace
}  // namespace tarnwick::terminal
