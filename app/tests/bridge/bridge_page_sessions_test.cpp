// Edit sessions end with the page that held them: once the main window's page has taken an
// open-and-wait request from the queue, its client is answered "discarded" when that page goes
// away (the window closes, also by the close guard, or the page reloads or crashes) before the user
// finished the session. Requests still in the queue wait for the next page.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/quit.h"
#include "bridge/socket.h"
#include "twick/protocol.h"

namespace tarnwick {
namespace {

using testing::Core;
using Json = shell::Json;

// The client's end of a connection whose server end is handed to the request handler.
struct Line {
  int client = -1;
  socket::Connection conn;
  Line() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    conn.fd = fds[1];
    conn.lock = std::make_shared<sock::WriteLock>();
  }
  ~Line() {
    ::close(client);
    ::close(conn.fd);
  }
  // Everything the server wrote to the client until it shut the connection down, or what came
  // within the time limit when it did not.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return out + "<still open>";
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

TEST(PageSessions, EndWithThePageThatTookThem) {
  enum class Step {
    Take,         // the page takes the pending opens
    Done,         // the page completes the session with "done"
    CloseWindow,  // the user closes the main window
    GuardCloses,  // the page handles closes but stays silent: the guard closes the window
    Reload,       // the page reloads (or its web process ends); the window stays
    Rebuild,      // the main window is built again
  };
  using enum Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* outcome;  // the outcome the client is sent
  };
  const Case cases[] = {
      {"taken, then the window closes", {Take, CloseWindow}, "discarded"},
      {"taken, then the guard closes a silent page's window", {Take, GuardCloses}, "discarded"},
      {"taken, then the page reloads", {Take, Reload}, "discarded"},
      {"finished before the window closes", {Take, Done, CloseWindow}, "done"},
      {"still queued when the window closes: the next page finishes it", {CloseWindow, Rebuild, Take, Done}, "done"},
      {"still queued when the page reloads: the reloaded page finishes it", {Reload, Take, Done}, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    testing::spit(core.home.root() / "a.md", "text");
    Line line;
    auto request = twick::read_request(R"({"id":7,"proto":1,"cmd":"open","wait":true,"source":"git","path":")" +
                                       (core.home.root() / "a.md").string() + R"("})");
    ASSERT_TRUE(request);
    auto reply = socket::handle_request(*request, core.app, line.conn);
    ASSERT_TRUE(reply);
    // The request is queued by a main-thread task.
    core.shell->pump();
    uint64_t wait_id = 0;
    for (Step step : c.steps) {
      switch (step) {
        case Take: {
          auto items = core.call("take_pending_open").value;
          ASSERT_EQ(items.size(), 1u);
          wait_id = items[0]["waitId"].get<uint64_t>();
          break;
        }
        case Done:
          core.call("session_complete", Json{{"waitId", wait_id}, {"outcome", "done"}});
          break;
        case CloseWindow:
          EXPECT_TRUE(core.shell->request_close(shell::kMainWindow));
          break;
        case GuardCloses:
          core.shell->set_page_handles_close(shell::kMainWindow, true);
          EXPECT_FALSE(core.shell->request_close(shell::kMainWindow));
          core.shell->advance_clock(quit::kPageGuard);
          EXPECT_FALSE(core.shell->window_exists(shell::kMainWindow));
          break;
        case Reload:
          core.shell->page_gone(shell::kMainWindow);
          break;
        case Rebuild:
          launch::ensure_main_window(core.app);
          break;
      }
    }
    EXPECT_EQ(line.read_all(),
              std::string(R"({"id":7,"event":"session-closed","outcome":")") + c.outcome + "\"}\n");
  }
}

}  // namespace
}  // namespace tarnwick
