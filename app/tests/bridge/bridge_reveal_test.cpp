// The time bound of a reveal with a heading: a connection's reveal that the web interface never
// answers is answered as not found once the bound has passed, and only then; one that is answered
// or whose connection ends first is answered once and its timer ends. The bound's clock is moved by
// hand.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/app.h"
#include "bridge/change_wait.h"
#include "eventually.h"
#include "shell/headless/headless_shell.h"
#include "bridge/socket.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarnwick::ManualWaitClock;
using tarnwick::socket::RevealSessions;

const std::string kNotFound =
    R"({"id":5,"ok":false,"error":{"code":"HEADING_NOT_FOUND","params":{"detail":"heading not found"}}})";

// An application with the bridge's states, a bound clock moved by hand, and one connection served
// by the socket server's connection body; the test is the client at the other end.
struct RevealBound : ::testing::Test {
  std::shared_ptr<tarnwick::shell::HeadlessShell> shell = std::make_shared<tarnwick::shell::HeadlessShell>();
  tarnwick::App app{shell, tarnwick::make_app_config()};
  std::shared_ptr<ManualWaitClock> clock = std::make_shared<ManualWaitClock>();
  std::shared_ptr<RevealSessions> reveals = std::make_shared<RevealSessions>();
  fs::path dir;
  int client = -1;
  std::thread server;
  std::string buffer;
  std::ostringstream log;
  std::shared_ptr<spdlog::logger> previous_logger = spdlog::default_logger();

  RevealBound() {
    char tmpl[] = "/tmp/tw-reveal-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "guide.md") << "# A\n";
    reveals->clock = clock;
    // Managed first, so that the bridge's registration keeps it.
    app.states().manage(reveals);
    tarnwick::socket::register_states(app);
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[1];
    server = std::thread([this, fd = fds[0]] { tarnwick::socket::handle_conn(app, fd); });
  }
  ~RevealBound() override {
    if (client >= 0) ::close(client);
    server.join();
    spdlog::set_default_logger(previous_logger);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::send(client, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  }
  // The next line from the server, or nothing when none came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  // Waits (without a fixed pause) until `cond` holds, for at most 5 s.
  template <class F>
  bool eventually(F cond) {
    return twtest::eventually(cond, 5s);
  }
  size_t entries() {
    std::lock_guard lock(reveals->mu);
    return reveals->map.size();
  }
  uint64_t only_reveal_id() {
    std::lock_guard lock(reveals->mu);
    return reveals->map.empty() ? 0 : reveals->map.begin()->first;
  }
  // Sends a reveal with a heading and waits until it is recorded and its timer waits.
  void reveal() {
    send(R"({"id":5,"proto":1,"cmd":"reveal","heading":"A","path":")" + (dir / "guide.md").string() + R"("})");
    ASSERT_TRUE(eventually([&] { return entries() == 1 && clock->waiting() == 1; }));
  }
};

TEST_F(RevealBound, UnansweredIsAnsweredNotFoundOnceTheBoundHasPassedAndLogged) {
  EXPECT_EQ(reveals->bound, 10s);
  reveal();
  const uint64_t id = only_reveal_id();
  clock->advance(9s);
  EXPECT_FALSE(read_line(100ms)) << "answered before the bound";
  EXPECT_EQ(entries(), 1u);
  clock->advance(1s);
  EXPECT_EQ(read_line(5000ms).value_or("(nothing)"), kNotFound);
  EXPECT_EQ(entries(), 0u);
  EXPECT_TRUE(eventually([&] { return clock->waiting() == 0; }));
  EXPECT_NE(log.str().find("reveal " + std::to_string(id) + " had no answer from the window within 10 s"),
            std::string::npos)
      << log.str();
  // A late answer from the window finds nothing: the client was answered once.
  tarnwick::socket::reveal_complete(app, id, true);
  EXPECT_FALSE(read_line(100ms));
  // The connection still serves.
  send(R"({"id":6,"proto":1,"cmd":"status"})");
  EXPECT_EQ(read_line(5000ms).value_or("").substr(0, 16), R"({"id":6,"ok":tru)");
}

TEST_F(RevealBound, AnsweredOrDroppedFirstEndsTheTimerWithoutASecondAnswer) {
  struct Case {
    const char* name;
    bool found;
    std::string answer;  // what the client reads
  };
  // One after the other on the fixture's connection.
  const Case cases[] = {
      {"found", true, R"({"id":5,"ok":true})"},
      {"not found", false, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reveal();
    tarnwick::socket::reveal_complete(app, only_reveal_id(), c.found);
    EXPECT_EQ(read_line(5000ms).value_or("(nothing)"), c.answer);
    // The timer ended with the entry, long before its bound.
    EXPECT_TRUE(eventually([&] { return clock->waiting() == 0; }));
    clock->advance(10s);
    EXPECT_FALSE(read_line(100ms)) << "answered twice";
  }
  // The connection ends with its reveal pending: the entry is dropped and the timer ends with it.
  reveal();
  ::shutdown(client, SHUT_WR);
  EXPECT_TRUE(eventually([&] { return entries() == 0 && clock->waiting() == 0; }));
  EXPECT_EQ(log.str().find("had no answer"), std::string::npos) << log.str();
}

}  // namespace
