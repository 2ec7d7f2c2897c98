/*
 * Checks the ring that keeps a session's newest output and the pump that fills it from a
 * descriptor. Bytes go from the pipe through pump into Output, which stores them and passes them
 * to its one viewer. Attaching returns the stored bytes and sends later ones to the new viewer, so
 * the two together have no gap. A lagging viewer makes the pump stop reading until the viewer
 * catches up or the output is closed.
 */
#include "terminal/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "eventually.h"

namespace tarnwick::terminal {
namespace {

// The pump's thread sends while the test's thread looks on, so the text is behind a mutex and the
// switches are atomic.
struct Sink : shell::ByteChannel {
  std::mutex mu;
  std::string got;
  std::atomic<bool> open{true};
  std::atomic<bool> lag{false};
  std::atomic<int> waits{0};
  std::uint64_t id() const override { return 1; }
  bool send(std::string_view b) override {
    if (!open) return false;
    std::lock_guard l(mu);
    got.append(b);
    return true;
  }
  bool lagging() const override { return lag.load(); }
  void wait_caught_up(std::chrono::milliseconds limit) override {
    ++waits;
    // Returns after 2 ms at most, even if the lag goes on, so the pump has to ask again; a rising
    // count of waits shows that it is being held back.
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(2)));
  }
  std::string text() {
    std::lock_guard l(mu);
    return got;
  }
};

std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  // The step 131 shares no factor with 251, so bytes repeat only after 251 places and a shifted
  // ring shows up. For i = 2 and seed 0 the value is 262 % 251 = 11.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

TEST(OutputRing, KeepsTheNewestBytes) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"under capacity", 16, {3, 4}},
      {"exactly full", 16, {8, 8}},
      {"wraps", 16, {10, 10, 10}},
      {"one chunk larger than the ring", 16, {5, 40}},
      {"many small", 7, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    Output o(c.capacity);
    std::string all;
    std::size_t seed = 0;
    for (auto n : c.chunks) {
      auto piece = pattern(n, seed++);
      all += piece;
      o.feed(piece);
    }
    // Only the tail is kept: chunks of 10, 10 and 10 in a ring of 16 leave the bytes from offset
    // 14 on.
    auto expect = all.size() > c.capacity ? all.substr(all.size() - c.capacity) : all;
    EXPECT_EQ(o.contents(), expect) << c.what;
  }
}

TEST(OutputRing, AttachReplacesAndDropsClosedViewers) {
  Output o(64);
  o.feed("before");
  auto first = std::make_shared<Sink>();
  EXPECT_EQ(o.attach(first), "before");
  o.feed("-one");
  auto second = std::make_shared<Sink>();
  EXPECT_EQ(o.attach(second), "before-one");
  o.feed("-two");
  EXPECT_EQ(first->text(), "-one");
  EXPECT_EQ(second->text(), "-two");
  // The closed viewer is noticed at the next feed, when its send returns false; the ring goes on
  // storing without it.
  second->open = false;
  o.feed("-three");
  EXPECT_FALSE(o.has_viewer());
  o.feed("-four");
  EXPECT_EQ(o.contents(), "before-one-two-three-four");
}

TEST(OutputRing, PumpWaitsWhileTheViewerLags) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto o = std::make_shared<Output>(1024);
  auto sink = std::make_shared<Sink>();
  sink->lag = true;
  o->attach(sink);
  std::thread t([&] { pump(fds[0], o); });
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  // Lagging from the start: the pump holds back its first read.
  ASSERT_TRUE(twtest::eventually([&] { return sink->waits.load() > 3; }));
  EXPECT_EQ(sink->text(), "");
  sink->lag = false;
  ASSERT_TRUE(twtest::eventually([&] { return sink->text() == "abc"; }));
  sink->lag = true;
  const int waited = sink->waits.load();
  ASSERT_EQ(::write(fds[1], "def", 3), 3);
  // Lagging again (the pump may have taken "def" before it saw that).
  ASSERT_TRUE(twtest::eventually([&] { return sink->waits.load() > waited + 3; }));
  // The session is ended: its viewer is dropped and gets nothing more; the pump stops waiting and
  // fills the ring.
  o->close();
  EXPECT_FALSE(o->has_viewer());
  ASSERT_TRUE(twtest::eventually([&] { return o->contents() == "abcdef"; }));
  // This may be "abc" or "abcdef", depending on when the pump saw the lag, so the text is recorded
  // instead of assumed.
  const std::string seen = sink->text();
  ASSERT_EQ(::write(fds[1], "ghi", 3), 3);
  ASSERT_TRUE(twtest::eventually([&] { return o->contents() == "abcdefghi"; }));
  EXPECT_EQ(sink->text(), seen);
  // A viewer that attaches again (a session listed again) holds the pump back as before.
  auto again = std::make_shared<Sink>();
  again->lag = true;
  EXPECT_EQ(o->attach(again), "abcdefghi");
  ASSERT_EQ(::write(fds[1], "jkl", 3), 3);  // may be taken at once: the pump sat in its read
  ASSERT_TRUE(twtest::eventually([&] { return again->waits.load() > 3; }));
  const int held = again->waits.load();
  ASSERT_EQ(::write(fds[1], "mno", 3), 3);
  ASSERT_TRUE(twtest::eventually([&] { return again->waits.load() > held + 3; }));
  EXPECT_EQ(o->contents().find("mno"), std::string::npos);
  again->lag = false;
  ASSERT_TRUE(twtest::eventually([&] { return again->text() == "jklmno"; }));
  ::close(fds[1]);
  // The pump returns once the write end is closed and its read meets the end of the pipe; with
  // that end open the join would wait forever.
  t.join();
  EXPECT_EQ(o->contents(), "abcdefghijklmno");
}

}  // namespace
}  // namespace tarnwick::terminal
