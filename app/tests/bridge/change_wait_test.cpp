#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/change_wait.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

uint64_t fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// One client connection: the registry writes on `stream`, the test reads from `peer`.
struct Client {
  sock::UniqueFd peer;
  sock::ClientStream stream;
  Client() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer.reset(sv[0]);
    stream = sock::ClientStream(sock::UniqueFd(sv[1]), std::make_shared<sock::WriteLock>());
  }
  // Everything written until the registry closed its end.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the registry still holds its end open (nothing written, no end of stream yet).
  bool still_open() {
    char c;
    return ::recv(peer.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
};

struct Fixture {
  std::mutex mu;
  std::vector<std::string> log;  // announcements in order
  std::shared_ptr<ManualWaitClock> clock = std::make_shared<ManualWaitClock>();
  fs::path dir;
  ChangeWaitRegistry reg;

  Fixture()
      : dir(fs::temp_directory_path() / ("cw-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
        reg(callbacks(), clock) {
    fs::create_directories(dir);
  }
  ~Fixture() { fs::remove_all(dir); }

  ChangeWaitCallbacks callbacks() {
    ChangeWaitCallbacks cb;
    cb.on_path_done = [this](const fs::path& p) { add("done " + p.filename().string()); };
    cb.on_path_waiters = [this](const fs::path& p, size_t n) { add("path " + p.filename().string() + " " + std::to_string(n)); };
    cb.on_workspace_listeners = [this](const std::string& w, size_t n, const std::optional<std::string>& name) {
      add("ws " + w + " " + std::to_string(n) + " " + name.value_or("-"));
    };
    // Asks the registry back, as the agent binding does: would deadlock if called under its lock.
    cb.on_terminal_waits = [this](uint64_t t) { add("term " + std::to_string(t) + " " + std::to_string(reg.bound_waits(t))); };
    cb.content_hash = fnv;
    return cb;
  }
  void add(std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  }
  // The announcements once there are at least `n` of them (callbacks of time-out threads run after
  // the answer is written).
  std::vector<std::string> take_when(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(mu);
        if (log.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return take();
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(log, {});
  }
  fs::path file(const std::string& name, std::string_view content) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  uint64_t wait_on(Client& c, std::optional<fs::path> path, std::optional<std::string> workspace = {},
                   std::optional<uint64_t> terminal = {}, uint64_t request = 7, std::string_view baseline = "v1",
                   std::optional<std::string> name = {}) {
    WaitSpec spec{terminal, path, fnv(baseline), workspace, name};
    return reg.register_wait(spec, std::move(c.stream), request, seconds(120));
  }
};

}  // namespace

TEST(ChangeWait, TimeoutRule) {
  EXPECT_EQ(wait_timeout(std::nullopt), seconds(120));
  EXPECT_EQ(wait_timeout(0), seconds(1));
  EXPECT_EQ(wait_timeout(1), seconds(1));
  EXPECT_EQ(wait_timeout(600), seconds(600));
  EXPECT_EQ(wait_timeout(100000), seconds(600));
  EXPECT_EQ(wait_timeout(UINT64_MAX), seconds(600));
}

// A wake answers exactly the waits whose file differs from their baseline, once each.
TEST(ChangeWait, WakeAnswersChangedFilesOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> rewrite;  // new content; none deletes the file
    const char* expected;                 // the answer line, or "" for still pending
  };
  const std::vector<Case> cases = {
      {"identical rewrite stays pending", "v1", ""},
      {"changed content", "v2", "{\"id\":7,\"ok\":true,\"data\":{\"changed\":true,\"exists\":true}}\n"},
      {"deleted file", std::nullopt, "{\"id\":7,\"ok\":true,\"data\":{\"changed\":true,\"exists\":false}}\n"},
      {"invalid UTF-8", std::string("v\xff\xfe"), "{\"id\":7,\"ok\":true,\"data\":{\"changed\":true,\"exists\":false}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path p = f.file("a.md", "v1");
    Client client;
    f.wait_on(client, p);
    if (c.rewrite) f.file("a.md", *c.rewrite);
    else fs::remove(p);
    f.reg.wake(p);
    f.reg.wake(p);  // a second wake finds nothing more to answer
    if (*c.expected) {
      EXPECT_EQ(client.read_all(), c.expected);
      EXPECT_EQ(f.reg.pending(), 0u);
      auto log = f.take();
      EXPECT_EQ(log, (std::vector<std::string>{"path a.md 1", "path a.md 0", "done a.md"}));
    } else {
      EXPECT_TRUE(client.still_open());
      EXPECT_EQ(f.reg.pending(), 1u);
    }
  }
}

TEST(ChangeWait, WakeWithWorkspaceNamesSource) {
  Fixture f;
  fs::path p = f.file("a.md", "v1");
  Client client;
  f.wait_on(client, p, "/home/w");
  f.file("a.md", "v2");
  f.reg.wake(p);
  EXPECT_EQ(client.read_all(), "{\"id\":7,\"ok\":true,\"data\":{\"changed\":true,\"exists\":true,\"source\":\"file\"}}\n");
}

TEST(ChangeWait, TwoBaselinesOnOneFile) {
  Fixture f;
  fs::path p = f.file("a.md", "v2");
  Client old_client, new_client;
  f.wait_on(old_client, p, {}, {}, 1, "v1");
  f.wait_on(new_client, p, {}, {}, 2, "v2");
  f.reg.wake(p);  // the file holds v2: only the wait made at v1 differs
  EXPECT_EQ(old_client.read_all(), "{\"id\":1,\"ok\":true,\"data\":{\"changed\":true,\"exists\":true}}\n");
  EXPECT_TRUE(new_client.still_open());
  EXPECT_EQ(f.reg.pending(), 1u);
  // A wake of a path nobody waits on reads nothing and answers nothing.
  f.reg.wake(f.dir / "other.md");
  EXPECT_TRUE(new_client.still_open());
}

TEST(ChangeWait, MessagesAnswerOldestBoundWait) {
  Fixture f;
  Client first, second, unbound;
  uint64_t a = f.wait_on(first, std::nullopt, "/w", 3, 11);
  uint64_t b = f.wait_on(second, std::nullopt, "/w", 3, 12, "v1", "scout");
  f.wait_on(unbound, std::nullopt, "/w", std::nullopt, 13);  // workspace but no terminal: not bound
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"ws /w 1 -", "term 3 1", "ws /w 2 scout", "term 3 2", "ws /w 3 -"}));
  EXPECT_EQ(f.reg.bound_waits(3), 2u);

  std::vector<twick::SidebarMessage> msgs = {{"one", std::nullopt}, {"two", twick::MessageContext{"/w/a.md", {}, {}, {}}}};
  EXPECT_EQ(f.reg.deliver_messages(3, {}), 0u);
  EXPECT_EQ(f.reg.deliver_messages(4, msgs), 0u);
  EXPECT_EQ(f.reg.deliver_messages(3, msgs), 1u);
  EXPECT_EQ(first.read_all(),
            "{\"id\":11,\"ok\":true,\"data\":{\"changed\":false,\"source\":\"message\",\"messages\":[{\"text\":\"one\"},"
            "{\"text\":\"two\",\"context\":{\"path\":\"/w/a.md\"}}]}}\n");
  EXPECT_TRUE(second.still_open());
  EXPECT_EQ(f.take(), (std::vector<std::string>{"ws /w 2 -", "term 3 1"}));
  EXPECT_EQ(f.reg.deliver_messages(3, msgs), 1u);
  EXPECT_EQ(second.read_all().substr(0, 10), "{\"id\":12,\"");
  EXPECT_EQ(f.reg.deliver_messages(3, msgs), 0u);
  EXPECT_TRUE(unbound.still_open());
}

// A message whose client has gone cannot have been delivered: the count says so.
TEST(ChangeWait, MessagesToClosedClientReportZero) {
  Fixture f;
  Client c;
  f.wait_on(c, std::nullopt, "/w", 5);
  c.peer.reset();
  EXPECT_EQ(f.reg.deliver_messages(5, {{"hi", std::nullopt}}), 0u);
  EXPECT_EQ(f.reg.bound_waits(5), 0u);
}

TEST(ChangeWait, TimeoutAnswersOnce) {
  Fixture f;
  fs::path p = f.file("a.md", "v1");
  Client plain, named;
  f.reg.register_wait(WaitSpec{{}, p, fnv("v1"), {}, {}}, std::move(plain.stream), 1, seconds(1));
  f.reg.register_wait(WaitSpec{{}, {}, 0, "/w", {}}, std::move(named.stream), 2, seconds(5));
  while (f.clock->waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.take();
  f.clock->advance(seconds(1));
  EXPECT_EQ(plain.read_all(), "{\"id\":1,\"ok\":true,\"data\":{\"changed\":false,\"timedOut\":true}}\n");
  EXPECT_TRUE(named.still_open());
  f.clock->advance(seconds(4));
  EXPECT_EQ(named.read_all(), "{\"id\":2,\"ok\":true,\"data\":{\"changed\":false,\"timedOut\":true,\"source\":\"timeout\"}}\n");
  auto log = f.take_when(3);
  // The two time-out threads run concurrently; within the first, the count comes before done.
  ASSERT_EQ(log.size(), 3u);
  auto pos = [&](const char* s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(pos("path a.md 0"), pos("done a.md"));
  EXPECT_LT(pos("ws /w 0 -"), 3);
}

// The time-out thread of an answered wait ends without writing.
TEST(ChangeWait, AnsweredWaitEndsItsTimeoutThread) {
  Fixture f;
  fs::path p = f.file("a.md", "v1");
  Client c;
  f.reg.register_wait(WaitSpec{{}, p, fnv("v1"), {}, {}}, std::move(c.stream), 1, seconds(1));
  while (f.clock->waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.file("a.md", "v2");
  f.reg.wake(p);
  while (f.clock->waiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.clock->advance(seconds(5));
  EXPECT_EQ(c.read_all(), "{\"id\":1,\"ok\":true,\"data\":{\"changed\":true,\"exists\":true}}\n");
}

TEST(ChangeWait, DisconnectDropsWithoutAnswer) {
  Fixture f;
  fs::path p = f.file("a.md", "v1");
  Client c1, c2, c3;
  std::vector<uint64_t> ids = {f.wait_on(c1, p), f.wait_on(c2, p), f.wait_on(c3, p)};
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  f.take();
  for (uint64_t id : ids) f.reg.disconnect(id);
  f.reg.disconnect(ids[0]);  // already gone: nothing
  EXPECT_EQ(f.take(), (std::vector<std::string>{"path a.md 2", "done a.md", "path a.md 1", "done a.md", "path a.md 0",
                                                "done a.md"}));
  EXPECT_EQ(c1.read_all(), "");
  EXPECT_EQ(c3.read_all(), "");
  EXPECT_EQ(f.reg.pending(), 0u);
}

// Many threads racing to end the same waits: each client gets exactly one line.
TEST(ChangeWait, ConcurrentEndersAnswerExactlyOnce) {
  Fixture f;
  fs::path p = f.file("a.md", "v1");
  std::vector<Client> clients(50);
  std::vector<uint64_t> ids;
  for (auto& c : clients) ids.push_back(f.wait_on(c, p, "/w", 9));
  f.file("a.md", "v2");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { f.reg.wake(p); });
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) f.reg.deliver_messages(9, {{"m", std::nullopt}});
    });
  threads.emplace_back([&] { f.clock->advance(seconds(200)); });
  for (auto& t : threads) t.join();
  for (auto& c : clients) {
    std::string got = c.read_all();
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  }
  EXPECT_EQ(f.reg.pending(), 0u);
}

// Only regular files are read: a named pipe would block the reader until some writer came, and a
// device such as /dev/zero would never end. Both count as unreadable, and a wake that finds its
// file replaced by a pipe answers exists:false instead of hanging the watcher's thread.
TEST(ChangeWait, NonRegularFilesAreUnreadable) {
  Fixture f;
  fs::path fifo = f.dir / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reads on another thread; a reader stuck in the pipe is released by opening its write end.
  auto read_soon = [&](const fs::path& p) {
    auto fut = std::async(std::launch::async, [p] { return read_utf8_file(p); });
    if (fut.wait_for(seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "reading " << p << " blocked";
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    return fut.get();
  };
  for (const fs::path& p : {fifo, fs::path("/dev/null")}) EXPECT_FALSE(read_soon(p).has_value()) << p;
  EXPECT_EQ(read_soon(f.file("plain.md", "text")), std::optional<std::string>("text"));

  Client c;
  fs::path doc = f.file("swap.md", "v1");
  f.wait_on(c, doc);
  fs::remove(doc);
  ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0);
  auto woke = std::async(std::launch::async, [&] { f.reg.wake(doc); });
  if (woke.wait_for(seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "wake blocked on a named pipe";
    int w = ::open(doc.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  woke.get();
  EXPECT_EQ(c.read_all(), "{\"id\":7,\"ok\":true,\"data\":{\"changed\":true,\"exists\":false}}\n");
}
