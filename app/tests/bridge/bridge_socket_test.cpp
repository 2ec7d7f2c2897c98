// Black-box tests of the socket server: the wire protocol over the real socket of a running
// application (headless shell, temporary HOME), with the web interface's side driven by IPC calls.

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"
#include "bridge/client_stream.h"

using namespace bridge_test;
using std::chrono::milliseconds;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
// Writes `s` over the start of the file without truncating it first: rewriting the same bytes
// this way never shows the watcher another content, as a truncating write can for a moment.
void overwrite_in_place(const fs::path& p, std::string_view s) {
  std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << s;
}

Json parse(const std::string& line) { return Json::parse(line, nullptr, false); }

// One application for the tests that do not need a fresh process.
RunningApp& shared_app() {
  static RunningApp* app = new RunningApp();  // ends with the test process
  return *app;
}

}  // namespace

// Lines sent in order on one connection and the reply each gets ("" = no reply to that line).
TEST(BridgeSocket, ProtocolTable) {
  auto& app = shared_app();
  ASSERT_TRUE(app.serving());
  Client c(app.socket_path());
  ASSERT_TRUE(c.connected());
  const std::string big(100 * 1024, 'x');
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string line;
    std::string reply;  // exact reply, or a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"proto":1,"cmd":"status"})", R"({"id":1,"ok":true,"data":{"running":true,"tabs":[]}})"},
      {"hello", R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR","params":{"detail":*)"},
      {"   ", ""},
      {"\r", ""},
      {R"({"id":2,"proto":1,"cmd":"status"}{"id":3,"proto":1,"cmd":"status"})",
       R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR","params":{"detail":*)"},
      {R"({"id":4,"proto":1,"cmd":"status"} trailing)", R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR"*)"},
      {R"({"id":5,"proto":2,"cmd":"status"})",
       R"({"id":5,"ok":false,"error":{"code":"PROTO_MISMATCH","params":{"detail":"server speaks v1"}}})"},
      {R"({"id":6,"proto":1,"cmd":"status","pad":")" + big + R"("})",
       R"({"id":6,"ok":true,"data":{"running":true,"tabs":[]}})"},
      {R"({"id":7,"proto":1,"cmd":"open","path":"notes/a.md"})",
       R"({"id":7,"ok":false,"error":{"code":"INVALID_ARGS","params":{"detail":"path must be absolute: notes/a.md"}}})"},
      {R"({"id":8,"proto":1,"cmd":"open","path":"/tmp/a\u0000b.md"})",
       R"({"id":8,"ok":false,"error":{"code":"INVALID_ARGS","params":{"detail":"path contains a NUL byte"}}})"},
      {R"({"id":9,"proto":1,"cmd":"post_message","text":"hi"})", R"({"id":9,"ok":true,"data":{"ok":true,"delivered":false}})"},
      {R"({"id":10,"proto":1,"cmd":"wait_for_change","name":"x"})",
       R"({"id":10,"ok":false,"error":{"code":"INVALID_ARGS","params":{"detail":"wait_for_change needs at least one of path / workspace"}}})"},
      {R"({"id":11,"proto":1,"cmd":"status"})", R"({"id":11,"ok":true,"data":{"running":true,"tabs":[]}})"},
      // A NUL byte is no end of the line: the whole line is refused, whatever came before it.
      {std::string(R"({"id":12,"proto":1,"cmd":"status"})") + '\0' + "garbage",
       R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR","params":{"detail":"NUL byte at position 35; a message must not contain one"}}})"},
      {std::string(R"({"id":13,"proto":1,"cmd":"status"})") + '\0',
       R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR","params":{"detail":"NUL byte at position 35; a message must not contain one"}}})"},
      {R"({"id":14,"proto":1,"cmd":"status","x":)" + deep + "}",
       R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR","params":{"detail":"nesting deeper than 128 levels"}}})"},
      {R"({"id":15,"proto":1,"cmd":"status"})", R"({"id":15,"ok":true,"data":{"running":true,"tabs":[]}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line.substr(0, 80));
    c.line(k.line);
    if (k.reply.empty()) continue;  // the next case's reply proves that nothing came for this one
    auto got = c.read_line();
    ASSERT_TRUE(got);
    if (k.reply.back() == '*') EXPECT_EQ(got->substr(0, k.reply.size() - 1), k.reply.substr(0, k.reply.size() - 1)) << *got;
    else EXPECT_EQ(*got, k.reply);
  }
  // The garbage reply names what was wrong.
  c.line("[1]");
  auto bad = parse(c.read_line().value_or("{}"));
  EXPECT_FALSE(bad["error"]["params"]["detail"].get<std::string>().empty());
}

TEST(BridgeSocket, SupportFolderAndSocketArePrivate) {
  auto& app = shared_app();
  struct stat st {};
  ASSERT_EQ(::lstat(app.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(app.socket_path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(BridgeSocket, OpenCreatesMissingDocumentAndQueuesIt) {
  auto& app = shared_app();
  app.control({{"op", "take_pending"}});
  fs::path target = app.home() / "notes" / "new.md";
  fs::create_directories(target.parent_path());
  Client c(app.socket_path());
  EXPECT_EQ(c.ask(R"({"id":1,"proto":1,"cmd":"open","path":")" + target.string() + R"(","source":"git"})"),
            R"({"id":1,"ok":true,"data":{}})");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  // The item reaches the queue through a main-thread task.
  Json items;
  items = app.take_pending_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dump(), Json({{"path", target.string()}, {"source", "git"}}).dump());

  // Error replies of open, each on a fresh file name.
  fs::create_directories(app.home() / "dir");
  spit(app.home() / "pic.png", "png");
  struct Case {
    std::string request;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"id":2,"proto":1,"cmd":"open","path":")" + (app.home() / "dir").string() + R"("})", "PATH_IS_DIRECTORY"},
      {R"({"id":3,"proto":1,"cmd":"open","path":")" + (app.home() / "gone.png").string() + R"("})", "READ_FAILED"},
      {R"({"id":4,"proto":1,"cmd":"open","wait":true,"path":")" + (app.home() / "pic.png").string() + R"("})",
       "WAIT_NOT_SUPPORTED"},
      {R"({"id":5,"proto":1,"cmd":"open","wait":true,"path":")" + (app.home() / "gone.png").string() + R"("})",
       "WAIT_NOT_SUPPORTED"},
      {R"({"id":6,"proto":1,"cmd":"open_folder","path":")" + target.string() + R"("})", "NOT_A_DIRECTORY"},
      {R"({"id":7,"proto":1,"cmd":"reveal","path":")" + (app.home() / "nope.md").string() + R"("})", "READ_FAILED"},
      {R"({"id":8,"proto":1,"cmd":"reveal","heading":"A","path":")" + (app.home() / "pic.png").string() + R"("})",
       "NOT_A_DOCUMENT"},
  };
  for (const auto& k : cases) {
    auto r = parse(c.ask(k.request));
    EXPECT_EQ(r["error"]["code"], k.code) << k.request;
  }
  EXPECT_FALSE(fs::exists(app.home() / "gone.png"));
}

TEST(BridgeSocket, OpenWithWaitEndsWithSessionClosed) {
  auto& app = shared_app();
  fs::path doc = app.home() / "edit.md";
  spit(doc, "text");
  Client c(app.socket_path());
  auto r1 = parse(c.ask(R"({"id":41,"proto":1,"cmd":"open","wait":true,"path":")" + doc.string() + R"("})"));
  ASSERT_TRUE(r1["data"].contains("waitId")) << r1.dump();
  uint64_t w1 = r1["data"]["waitId"];
  Client c2(app.socket_path());
  auto r2 = parse(c2.ask(R"({"id":42,"proto":1,"cmd":"open","wait":true,"path":")" + doc.string() + R"("})"));
  EXPECT_EQ(r2["data"]["waitId"].get<uint64_t>(), w1 + 1);  // ids shared by all connections

  // A late or unknown completion does nothing and still answers null.
  EXPECT_EQ(app.invoke("session_complete", {{"waitId", 999999}, {"outcome", "done"}}).dump(), R"({"ok":true,"value":null})");
  EXPECT_FALSE(c.read_line(milliseconds(100)));

  EXPECT_EQ(app.invoke("session_complete", {{"waitId", w1}, {"outcome", "discarded"}}).dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(c.read_line().value_or(""), R"({"id":41,"event":"session-closed","outcome":"discarded"})");
  EXPECT_TRUE(c.closed_by_server());
  // "Discarded" with a capital is not a discard.
  app.invoke("session_complete", {{"waitId", w1 + 1}, {"outcome", "Discarded"}});
  EXPECT_EQ(c2.read_line().value_or(""), R"({"id":42,"event":"session-closed","outcome":"done"})");
  // Completed sessions are not announced as detached when their clients go.
  c2.close();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(app.take_events("tw:session-detached").empty());
}

TEST(BridgeSocket, InvalidUtf8ClosesSilentlyAndDetachesEditSession) {
  auto& app = shared_app();
  fs::path doc = app.home() / "edit2.md";
  spit(doc, "text");
  app.take_events("tw:session-detached");
  Client c(app.socket_path());
  auto r = parse(c.ask(R"({"id":1,"proto":1,"cmd":"open","wait":true,"path":")" + doc.string() + R"("})"));
  uint64_t wait = r["data"]["waitId"];
  c.line("{\"id\":2,\"proto\":1,\"cmd\":\"status\",\"x\":\"\xff\"}");
  EXPECT_TRUE(c.closed_by_server());
  auto ev = app.wait_event("tw:session-detached");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), std::to_string(wait));
}

TEST(BridgeSocket, OverlongLineIsRefusedAndClosed) {
  auto& app = shared_app();
  Client c(app.socket_path());
  std::string chunk(1 << 20, 'a');
  std::thread writer([&] {
    for (int i = 0; i < 17; ++i) c.send(chunk);
  });
  auto r = c.read_line(milliseconds(20000));
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR","params":{"detail":"request line longer than 16777216 bytes"}}})");
  EXPECT_TRUE(c.closed_by_server());
}

TEST(BridgeSocket, RevealWithHeadingWaitsForTheWebInterface) {
  auto& app = shared_app();
  fs::path doc = app.home() / "guide.md";
  spit(doc, "# A\n");
  app.control({{"op", "take_pending"}});
  Client c(app.socket_path());
  c.line(R"({"id":5,"proto":1,"cmd":"reveal","heading":"A","path":")" + doc.string() + R"("})");
  EXPECT_FALSE(c.read_line(milliseconds(200)));
  Json items;
  items = app.take_pending_items();
  ASSERT_EQ(items.size(), 1u);
  uint64_t reveal_id = items[0]["reveal"]["revealId"];
  EXPECT_EQ(items[0]["reveal"]["heading"], "A");
  // Other requests on the same connection are answered meanwhile.
  EXPECT_EQ(c.ask(R"({"id":6,"proto":1,"cmd":"status"})").substr(0, 16), R"({"id":6,"ok":tru)");
  app.invoke("reveal_complete", {{"revealId", reveal_id}, {"found", false}});
  EXPECT_EQ(c.read_line().value_or(""),
            R"({"id":5,"ok":false,"error":{"code":"HEADING_NOT_FOUND","params":{"detail":"heading not found"}}})");
  app.invoke("reveal_complete", {{"revealId", reveal_id}, {"found", true}});  // second call: nothing
  EXPECT_FALSE(c.read_line(milliseconds(100)));
  // Without a heading the answer is immediate.
  EXPECT_EQ(c.ask(R"({"id":7,"proto":1,"cmd":"reveal","path":")" + doc.string() + R"("})"), R"({"id":7,"ok":true})");
}

TEST(BridgeSocket, SessionConnectionServesNothingElse) {
  auto& app = shared_app();
  Client c(app.socket_path());
  auto r = parse(c.ask(R"({"id":1,"proto":1,"cmd":"attach_session","cwd":"/w"})"));
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_GT(r["data"]["session"].get<uint64_t>(), 0u);
  EXPECT_EQ(c.ask(R"({"id":2,"proto":1,"cmd":"status"})"),
            R"({"id":2,"ok":false,"error":{"code":"SESSION_CONNECTION","params":{"detail":"this connection announces a session; send tool calls on their own connection"}}})");
  EXPECT_EQ(c.ask(R"({"id":3,"proto":1,"cmd":"attach_session","cwd":"/w"})"),
            R"({"id":3,"ok":false,"error":{"code":"ALREADY_ATTACHED","params":{"detail":"one session per connection"}}})");
  EXPECT_EQ(c.ask(R"({"id":4,"proto":2,"cmd":"attach_session","cwd":"/w"})"),
            R"({"id":4,"ok":false,"error":{"code":"PROTO_MISMATCH","params":{"detail":"server speaks v1"}}})");
  // The session carried no token: bound to no terminal, its messages are not delivered and light
  // nothing.
  Client tool(app.socket_path());
  std::string session = std::to_string(r["data"]["session"].get<uint64_t>());
  EXPECT_EQ(tool.ask(R"({"id":5,"proto":1,"session":)" + session + R"(,"cmd":"post_message","text":"hi"})"),
            R"({"id":5,"ok":true,"data":{"ok":true,"delivered":false}})");
  EXPECT_TRUE(app.invoke("session_attention", Json::object())["value"]["rows"].empty());
  // An unknown session id is no error either.
  EXPECT_EQ(tool.ask(R"({"id":6,"proto":1,"session":987654,"cmd":"status"})").substr(0, 16), R"({"id":6,"ok":tru)");
}

TEST(BridgeSocket, StatusAndContextFollowReportedWorkspace) {
  RunningApp app;
  Client c(app.socket_path());
  app.invoke("report_workspace_state", {{"folder", nullptr}, {"tabs", {"/w/a.md"}}, {"active", "/w/a.md"}});
  EXPECT_EQ(c.ask(R"({"id":1,"proto":1,"cmd":"status"})"),
            R"({"id":1,"ok":true,"data":{"running":true,"tabs":["/w/a.md"],"active":"/w/a.md"}})");
  // With the window open, context and commands go to the web interface.
  std::thread answerer([&] {
    auto ev = app.wait_event("tw:bridge-request");
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["kind"], "context");
    EXPECT_TRUE((*ev)["deadline"].is_number_unsigned());
    app.invoke("bridge_response", {{"token", (*ev)["token"]}, {"data", {{"tabs", Json::array()}, {"x", 1}}}});
  });
  EXPECT_EQ(c.ask(R"({"id":2,"proto":1,"cmd":"get_context"})"), R"({"id":2,"ok":true,"data":{"tabs":[],"x":1,"running":true}})");
  answerer.join();
  // No answer within 1 s: the degraded context, and TIMEOUT for a command.
  EXPECT_EQ(c.ask(R"({"id":3,"proto":1,"cmd":"get_context"})"),
            R"({"id":3,"ok":true,"data":{"running":true,"tabs":[{"path":"/w/a.md"}],"active":"/w/a.md","availableCommands":[],"degraded":true}})");
  EXPECT_EQ(c.ask(R"({"id":4,"proto":1,"cmd":"execute_command","command":"view.toggleTheme"})"),
            R"({"id":4,"ok":false,"error":{"code":"TIMEOUT","params":{"detail":"frontend did not respond within 1s"}}})");
  // A late answer is dropped and still answered null.
  auto reqs = app.take_events("tw:bridge-request");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(app.invoke("bridge_response", {{"token", reqs.back()["token"]}, {"data", true}}).dump(),
            R"({"ok":true,"value":null})");
  // Without a window: degraded at once, NO_WINDOW for commands.
  app.control({{"op", "close_window"}});
  EXPECT_EQ(parse(c.ask(R"({"id":5,"proto":1,"cmd":"get_context"})"))["data"]["degraded"], true);
  EXPECT_EQ(c.ask(R"({"id":6,"proto":1,"cmd":"execute_command","command":"x"})"),
            R"({"id":6,"ok":false,"error":{"code":"NO_WINDOW","params":{"detail":"app is running but no window is open"}}})");
}

TEST(BridgeSocket, SectionsGoToLiveBufferFirstThenDisk) {
  RunningApp app;
  fs::path doc = app.home() / "s.md";
  spit(doc, "# A\none\n");
  Client c(app.socket_path());
  auto answer_next = [&](Json data) {
    return std::thread([&app, data] {
      auto ev = app.wait_event("tw:bridge-request");
      if (ev) app.invoke("bridge_response", {{"token", (*ev)["token"]}, {"data", data}});
    });
  };
  const std::string write = R"({"id":1,"proto":1,"cmd":"write_section","heading":"A","operation":"append","content":"two","path":")" +
                            doc.string() + R"("})";
  // Declined: the disk answers.
  auto t = answer_next({{"notActive", true}});
  auto r = parse(c.ask(write));
  t.join();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["applied"], true);
  EXPECT_NE(slurp(doc).find("two"), std::string::npos);
  std::string before = slurp(doc);
  // The web interface's own answers pass through.
  struct Case {
    std::string answer;  // the web interface's answer, as JSON text
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true})", R"({"id":1,"ok":true})"},
      {R"({"ok":true,"data":{"applied":true,"baseHash":"0123456789abcdef"}})",
       R"({"id":1,"ok":true,"data":{"applied":true,"baseHash":"0123456789abcdef"}})"},
      {R"({"ok":false,"error":{"code":"CONFLICT","params":{"content":"c","baseHash":"h"}}})",
       R"({"id":1,"ok":false,"error":{"code":"CONFLICT","params":{"baseHash":"h","content":"c"}}})"},
      {R"({"ok":false})", R"({"id":1,"ok":false,"error":{"code":"BRIDGE_ERROR"}})"},
      {R"("a string")", R"({"id":1,"ok":false,"error":{"code":"BRIDGE_ERROR"}})"},
  };
  for (const auto& k : cases) {
    auto th = answer_next(Json::parse(k.answer));
    EXPECT_EQ(c.ask(write), k.reply);
    th.join();
  }
  // No answer within 3 s: WRITE_TIMEOUT and the file untouched.
  EXPECT_EQ(c.ask(write),
            R"({"id":1,"ok":false,"error":{"code":"WRITE_TIMEOUT","params":{"detail":"frontend did not respond; refusing to touch a possibly-live buffer"}}})");
  EXPECT_EQ(slurp(doc), before);
  // The payload offered names the canonical path and the operation.
  auto offered = app.take_events("tw:bridge-request");
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.back()["payload"].dump(),
            Json({{"path", fs::canonical(doc).string()}, {"heading", "A"}, {"operation", "append"}, {"content", "two"},
                  {"baseHash", nullptr}, {"terminal", nullptr}})
                .dump());
  // A path through a link to its folder is offered under the canonical folder's path.
  fs::create_directories(app.home() / "real");
  fs::create_symlink(app.home() / "real", app.home() / "link");
  spit(app.home() / "real" / "t.md", "# T\n");
  Json seen;
  std::thread decline([&] {
    auto ev = app.wait_event("tw:bridge-request");
    if (!ev) return;
    seen = *ev;
    app.invoke("bridge_response", {{"token", (*ev)["token"]}, {"data", {{"notActive", true}}}});
  });
  r = parse(c.ask(R"({"id":5,"proto":1,"cmd":"read_section","path":")" + (app.home() / "link" / "t.md").string() + R"("})"));
  decline.join();
  EXPECT_EQ(r["data"]["content"], "# T\n") << r.dump();
  EXPECT_EQ(seen["kind"], "read_section");
  EXPECT_EQ(seen["payload"].dump(),
            Json({{"path", (fs::canonical(app.home() / "real") / "t.md").string()}, {"heading", nullptr}, {"terminal", nullptr}})
                .dump());
  // Window closed: straight to the disk; a folder is refused first.
  app.control({{"op", "close_window"}});
  r = parse(c.ask(R"({"id":2,"proto":1,"cmd":"read_section","heading":"A","path":")" + doc.string() + R"("})"));
  ASSERT_TRUE(r["data"]["content"].is_string()) << r.dump();
  EXPECT_EQ(r["data"]["content"].get<std::string>().rfind("# A\none\n", 0), 0u);
  EXPECT_NE(r["data"]["content"].get<std::string>().find("two"), std::string::npos);
  EXPECT_EQ(r["data"]["range"]["fromLine"], 1);
  EXPECT_EQ(parse(c.ask(R"({"id":3,"proto":1,"cmd":"read_section","path":")" + app.home().string() + R"("})"))["error"]["code"],
            "PATH_IS_DIRECTORY");
  EXPECT_EQ(parse(c.ask(R"({"id":4,"proto":1,"cmd":"read_section","path":")" + (app.home() / "no.md").string() + R"("})"))["error"]["code"],
            "NOT_FOUND");
}

// Change waits end to end with the file watcher.
TEST(BridgeSocket, ChangeWaitsWithTheWatcher) {
  RunningApp app;
  fs::path doc = app.home() / "w.md";
  spit(doc, "v1");
  const std::string wait = R"({"id":9,"proto":1,"cmd":"wait_for_change","path":")" + doc.string() + R"("})";

  Client same(app.socket_path());
  same.line(wait);
  ASSERT_TRUE(app.waits_pending(1));
  overwrite_in_place(doc, "v1");  // identical rewrite: nothing
  EXPECT_FALSE(same.read_line(milliseconds(800)));

  Client changed(app.socket_path());
  changed.line(wait);
  ASSERT_TRUE(app.waits_pending(2));
  spit(doc, "v2");
  EXPECT_EQ(changed.read_line().value_or(""), R"({"id":9,"ok":true,"data":{"changed":true,"exists":true}})");
  EXPECT_EQ(same.read_line().value_or(""), R"({"id":9,"ok":true,"data":{"changed":true,"exists":true}})");
  EXPECT_FALSE(changed.read_line(milliseconds(600)));  // answered once

  Client deleted(app.socket_path());
  deleted.line(R"({"id":10,"proto":1,"cmd":"wait_for_change","workspace":"/w","path":")" + doc.string() + R"("})");
  ASSERT_TRUE(app.waits_pending(1));
  fs::remove(doc);
  EXPECT_EQ(deleted.read_line().value_or(""), R"({"id":10,"ok":true,"data":{"changed":true,"exists":false,"source":"file"}})");

  fs::path binary = app.home() / "bin.md";
  spit(binary, "ok\xff");
  Client refused(app.socket_path());
  EXPECT_EQ(parse(refused.ask(R"({"id":14,"proto":1,"cmd":"wait_for_change","path":")" + binary.string() + R"("})"))["error"]["code"],
            "NOT_FOUND");
  EXPECT_EQ(parse(refused.ask(R"({"id":15,"proto":1,"cmd":"wait_for_change","path":")" + app.home().string() + R"("})"))["error"]["code"],
            "PATH_IS_DIRECTORY");
  // A named pipe is no document: refused at once, and the connection goes on serving.
  fs::path fifo = app.home() / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(parse(refused.ask(R"({"id":16,"proto":1,"cmd":"wait_for_change","path":")" + fifo.string() + R"("})"))["error"]["code"],
            "NOT_FOUND");
  EXPECT_EQ(refused.ask(R"({"id":17,"proto":1,"cmd":"status"})"),
            R"({"id":17,"ok":true,"data":{"running":true,"tabs":[]}})");

  Client timed(app.socket_path());
  EXPECT_EQ(timed.ask(R"({"id":11,"proto":1,"cmd":"wait_for_change","path":")" + doc.string() + R"("})"),
            R"({"id":11,"ok":false,"error":{"code":"NOT_FOUND","params":{"detail":")" + doc.string() + R"("}}})");
  timed.line(R"({"id":12,"proto":1,"cmd":"wait_for_change","workspace":"/w","timeout_secs":0})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(timed.read_line().value_or(""), R"({"id":12,"ok":true,"data":{"changed":false,"timedOut":true,"source":"timeout"}})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(900));

  // A client that goes away drops its waits without an answer.
  {
    Client gone(app.socket_path());
    gone.line(R"({"id":13,"proto":1,"cmd":"wait_for_change","workspace":"/w"})");
    EXPECT_TRUE(app.waits_pending(1));
  }
  EXPECT_TRUE(app.waits_pending(0));
}

TEST(BridgeSocket, SidebarMessagesAndAgentMessages) {
  RunningApp app;
  uint64_t term = app.control({{"op", "add_terminal"}, {"token", "tok-1"}, {"home", "/w"}})["id"];
  Client life(app.socket_path());
  auto att = parse(life.ask(R"({"id":1,"proto":1,"cmd":"attach_session","cwd":"/w","token":"tok-1"})"));
  uint64_t session = att["data"]["session"];
  auto states = app.take_events("tw:agent-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["state"], "busy");

  const std::string wait = R"({"id":7,"proto":1,"session":)" + std::to_string(session) +
                           R"(,"cmd":"wait_for_change","workspace":"/w","name":"scout"})";
  Client older(app.socket_path()), newer(app.socket_path());
  older.line(wait);
  ASSERT_TRUE(app.waits_pending(1));
  newer.line(wait);
  ASSERT_TRUE(app.waits_pending(2));
  auto listening = app.take_events("tw:agent-state");
  ASSERT_FALSE(listening.empty());
  EXPECT_EQ(listening.back()["state"], "listening");

  Json msgs = Json::array({{{"text", "hello"}, {"context", Json::object()}}, {{"text", "again"}, {"context", {{"heading", "H"}}}}});
  EXPECT_EQ(app.invoke("sidebar_send", {{"terminal", term}, {"messages", msgs}})["value"], 1);
  EXPECT_EQ(older.read_line().value_or(""),
            R"({"id":7,"ok":true,"data":{"changed":false,"source":"message","messages":[{"text":"hello"},{"text":"again","context":{"heading":"H"}}]}})");
  EXPECT_FALSE(newer.read_line(milliseconds(200)));
  EXPECT_EQ(app.invoke("sidebar_send", {{"terminal", term}, {"messages", Json::array()}})["value"], 0);
  // A context with a wrong type fails the whole call before it runs.
  auto bad = app.invoke("sidebar_send", {{"terminal", term}, {"messages", {{{"text", "x"}, {"context", {{"fromLine", -1}}}}}}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].is_string());
  EXPECT_FALSE(newer.read_line(milliseconds(100)));
  // The newer wait's client is gone: the message is not reported delivered.
  newer.close();
  ASSERT_TRUE(app.waits_pending(0));
  EXPECT_EQ(app.invoke("sidebar_send", {{"terminal", term}, {"messages", msgs}})["value"], 0);

  // post_message from the bound session: attention row, agent message while a window exists.
  Client tool(app.socket_path());
  EXPECT_EQ(tool.ask(R"({"id":3,"proto":1,"session":)" + std::to_string(session) + R"(,"cmd":"post_message","text":"done"})"),
            R"({"id":3,"ok":true,"data":{"ok":true,"delivered":true}})");
  auto msg = app.wait_event("tw:agent-message");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->dump(), Json({{"text", "done"}, {"home", "/w"}, {"terminal", term}}).dump());
  auto snap = app.invoke("session_attention", Json::object())["value"];
  ASSERT_EQ(snap["rows"].size(), 1u);
  EXPECT_EQ(snap["rows"][0]["need"], "replied");
  app.control({{"op", "close_window"}});
  EXPECT_EQ(tool.ask(R"({"id":4,"proto":1,"session":)" + std::to_string(session) + R"(,"cmd":"post_message","text":"more"})"),
            R"({"id":4,"ok":true,"data":{"ok":true,"delivered":false}})");
  // Rows so far: "done" when the agent first listened (seq 1), "replied" (2), relit (3).
  EXPECT_EQ(app.invoke("session_attention", Json::object())["value"]["rows"][0]["seq"], 3);
  app.invoke("session_attention_seen", {{"terminal", term}});
  EXPECT_TRUE(app.invoke("session_attention", Json::object())["value"]["rows"].empty());

  // The life line closes: the session detaches and the agent tab shows disconnected.
  life.close();
  bool disconnected = false;
  twtest::eventually([&] {
    for (auto& e : app.take_events("tw:agent-state")) disconnected |= e["state"] == "disconnected";
    return disconnected;
  }, milliseconds(15000));
  EXPECT_TRUE(disconnected);
}

TEST(BridgeSocket, BindLeavesLiveServersAndForeignFilesAlone) {
  // A stale socket file from an earlier run is replaced.
  fs::path home = RunningApp::fresh_home();
  fs::path sock = home / ".config" / "com.fenwold.tarnwick" / "twick.sock";
  fs::create_directories(sock.parent_path());
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // bound, never listened: nobody answers
  }
  {
    RunningApp first(home, false);
    EXPECT_TRUE(first.serving());
    // A second instance finds a live server there and leaves it alone.
    RunningApp second(home, false);
    EXPECT_FALSE(second.serving());
    EXPECT_NE(second.log_text().find("socket bind failed at " + sock.string() + " after 3 tries"), std::string::npos);
    Client c(first.socket_path());
    EXPECT_EQ(c.ask(R"({"id":1,"proto":1,"cmd":"status"})").substr(0, 16), R"({"id":1,"ok":tru)");
  }
  // A file that is not a socket is never removed; once it is gone, a reopen binds again.
  fs::remove(sock);
  spit(sock, "keep me");
  {
    RunningApp third(home, false);
    EXPECT_FALSE(third.serving());
    EXPECT_EQ(slurp(sock), "keep me");
    fs::remove(sock);
    EXPECT_EQ(third.control({{"op", "ensure_serving"}})["ok"], true);
    EXPECT_NE(third.log_text().find("socket server was not serving; re-established at " + sock.string()), std::string::npos);
    // While serving, another reopen does nothing and says nothing.
    size_t before = third.log_text().size();
    EXPECT_EQ(third.control({{"op", "ensure_serving"}})["ok"], true);
    EXPECT_EQ(third.log_text().size(), before);
    Client c(third.socket_path());
    EXPECT_EQ(c.ask(R"({"id":1,"proto":1,"cmd":"status"})").substr(0, 16), R"({"id":1,"ok":tru)");
  }
  fs::remove_all(home);
}

// An edit session whose client leaves before the document is queued is not started at all: the
// document opens as a plain one, so no tab waits for a client that is gone.
TEST(BridgeSocket, OpenWithWaitWhoseClientLeftEarlyOpensPlainly) {
  RunningApp app;
  fs::path doc = app.home() / "early.md";
  spit(doc, "x");
  app.control({{"op", "hold_main"}});
  {
    Client c(app.socket_path());
    auto r = parse(c.ask(R"({"id":1,"proto":1,"cmd":"open","wait":true,"source":"git","path":")" + doc.string() + R"("})"));
    EXPECT_EQ(r["data"]["waitId"], 1);
  }
  auto detached = app.wait_event("tw:session-detached");
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->dump(), "1");
  app.control({{"op", "release_main"}});
  Json items;
  items = app.take_pending_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dump(), Json({{"path", doc.string()}, {"source", "git"}}).dump());
}

// The application hides again after an edit session only when its window did not have the focus
// when the request came.
TEST(BridgeSocket, HideAfterFollowsWindowFocus) {
  RunningApp app;
  fs::path doc = app.home() / "focus.md";
  spit(doc, "x");
  struct Case {
    const char* name;
    const char* window_op;  // what happens to the window before the request
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"not focused", nullptr, true},
      {"focused", "focus_window", false},
      {"no window", "close_window", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.window_op) app.control({{"op", k.window_op}});
    Client c(app.socket_path());
    auto r = parse(c.ask(R"({"id":1,"proto":1,"cmd":"open","wait":true,"path":")" + doc.string() + R"("})"));
    uint64_t wait = r["data"]["waitId"];
    // The decision is made by a main-thread task; the queued item shows it has run.
    ASSERT_FALSE(app.take_pending_items().empty());
    app.take_events("test:hide-app");
    app.invoke("session_complete", {{"waitId", wait}, {"outcome", "done"}});
    EXPECT_EQ(c.read_line().value_or(""), R"({"id":1,"event":"session-closed","outcome":"done"})");
    EXPECT_EQ(app.take_events("test:hide-app").size(), k.hidden ? 1u : 0u);
  }
}

// A connection from another user is closed without a word. Needs root to act as another user.
TEST(BridgeSocket, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  RunningApp app;
  // Open the folder and the socket to everyone, so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(fs::path(app.socket_path()).parent_path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(app.home().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((app.home() / ".config").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(app.socket_path().c_str(), 0777), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", app.socket_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    const char req[] = "{\"id\":1,\"proto\":1,\"cmd\":\"status\"}\n";
    (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // 0 or -1 (reset): closed without a reply
    (void)!::write(pipefd[1], &n, sizeof n);
    _exit(0);
  }
  ::close(pipefd[1]);
  ssize_t got = -2;
  ASSERT_EQ(::read(pipefd[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // it did connect
  EXPECT_LE(got, 0);
  EXPECT_NE(app.log_text().find("socket connection refused: peer is not this user"), std::string::npos);
  // The same user is still served.
  Client c(app.socket_path());
  EXPECT_EQ(c.ask(R"({"id":1,"proto":1,"cmd":"status"})").substr(0, 16), R"({"id":1,"ok":tru)");
}

// Descriptors of the server, its connections and their duplicates are close-on-exec: a process the
// application starts (a terminal session) inherits none of them.
TEST(BridgeSocket, ChildProcessesInheritNoSockets) {
  RunningApp app;
  fs::path doc = app.home() / "c.md";
  spit(doc, "x");
  Client waiting(app.socket_path()), editing(app.socket_path());
  waiting.line(R"({"id":1,"proto":1,"cmd":"wait_for_change","path":")" + doc.string() + R"("})");
  EXPECT_EQ(parse(editing.ask(R"({"id":2,"proto":1,"cmd":"open","wait":true,"path":")" + doc.string() + R"("})"))["ok"], true);
  ASSERT_TRUE(app.waits_pending(1));
  auto r = app.control({{"op", "child_sockets"}});
  EXPECT_EQ(r["sockets"], 0) << r["listing"].get<std::string>();
}

// A client that stops reading cannot stall the main thread: completing its edit session gives up on
// the write instead of waiting for the client (the control call would otherwise go unanswered).
TEST(BridgeSocket, StalledClientDoesNotBlockTheMainThread) {
  RunningApp app;
  fs::path doc = app.home() / "stall.md";
  spit(doc, "x");
  Client c(app.socket_path());
  uint64_t wait = parse(c.ask(R"({"id":1,"proto":1,"cmd":"open","wait":true,"path":")" + doc.string() + R"("})"))["data"]["waitId"];
  // Requests whose replies are never read, until the connection's buffers are full.
  std::string burst;
  for (int i = 0; i < 40000; ++i) burst += R"({"id":2,"proto":1,"cmd":"status"})" "\n";
  std::thread sender([&] { c.send(burst); });
  std::this_thread::sleep_for(milliseconds(500));
  auto answer = app.invoke("session_complete", {{"waitId", wait}, {"outcome", "done"}});
  EXPECT_EQ(answer.dump(), R"({"ok":true,"value":null})");
  // The edit session is over either way: the connection was shut down.
  EXPECT_TRUE(c.closed_by_server(milliseconds(5000)));
  sender.join();
}

// Out of descriptors, accept fails for as long as the limit holds; the server waits between tries
// instead of spinning, and serves again once descriptors are free.
TEST(BridgeSocket, AcceptFailuresBackOff) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open pipes; with no descriptor left they report false errors.
  GTEST_SKIP() << "not under the sanitizers: their runtime needs free descriptors";
#endif
  RunningApp app;
  size_t before = app.log_text().size();
  app.control({{"op", "fd_limit"}});
  {
    Client c(app.socket_path());  // queued by the kernel; the server cannot take it now
    c.line(R"({"id":1,"proto":1,"cmd":"status"})");
    std::this_thread::sleep_for(milliseconds(1000));
    app.control({{"op", "fd_limit"}, {"restore", true}});
  }
  std::string log = app.log_text().substr(before);
  size_t failures = 0;
  for (size_t pos = 0; (pos = log.find("socket accept failed: Too many open files", pos)) != std::string::npos; ++pos)
    ++failures;
  // About one try per back-off step (10 ms doubling up to 1 s) in that second; a spinning loop
  // would log many thousands.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 20u) << log.substr(0, 2000);
  Client again(app.socket_path());
  EXPECT_EQ(again.ask(R"({"id":2,"proto":1,"cmd":"status"})").substr(0, 16), R"({"id":2,"ok":tru)");
}

namespace {

// What a crowd of clients got back for one status request each.
struct Tally {
  size_t ok = 0;       // answered
  size_t refused = 0;  // PROTO_ERROR with id 0 (refused at the door)
  size_t other = 0;    // anything else
  size_t none = 0;     // nothing before the deadline
  std::string refusal;
};

Tally ask_status_all(std::vector<std::unique_ptr<Client>>& clients, std::chrono::seconds budget) {
  for (auto& c : clients) c->line(R"({"id":1,"proto":1,"cmd":"status"})");
  const auto deadline = std::chrono::steady_clock::now() + budget;
  Tally t;
  for (auto& c : clients) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    auto l = c->read_line(std::max(left, milliseconds(1)));
    if (!l) {
      ++t.none;
      continue;
    }
    auto j = parse(*l);
    if (j.value("id", -1) == 1 && j.value("ok", false)) {
      ++t.ok;
    } else if (j.value("id", -1) == 0 && j["error"]["code"] == "PROTO_ERROR") {
      ++t.refused;
      t.refusal = j["error"]["params"]["detail"];
    } else {
      ++t.other;
    }
  }
  return t;
}

std::vector<std::unique_ptr<Client>> connect_many(const std::string& path, size_t n) {
  std::vector<std::unique_ptr<Client>> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::make_unique<Client>(path));
    if (!out.back()->connected()) break;
  }
  return out;
}

// A new client's status, retried until the server has let go of the clients that left.
bool status_answers_eventually(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    Client c(path);
    auto j = parse(c.ask(R"({"id":9,"proto":1,"cmd":"status"})"));
    if (j.value("ok", false)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

}  // namespace

// Idle clients beyond the connection cap are refused at the door with a protocol error and closed,
// so they never use up the descriptors (here the common default of 1,024) that the server needs to
// answer anyone; once they leave, status and section writes are answered again.
TEST(BridgeSocket, IdleClientsBeyondTheCapAreRefused) {
  RunningApp app;
  ASSERT_TRUE(app.serving());
  size_t before = app.log_text().size();
  ASSERT_EQ(app.control({{"op", "fd_limit"}, {"value", 1024}})["ok"], true);
  const size_t cap = tarnwick::sock::kMaxConnections;
  auto idle = connect_many(app.socket_path(), 600);
  ASSERT_EQ(idle.size(), 600u);
  Tally t = ask_status_all(idle, std::chrono::seconds(30));
  EXPECT_EQ(t.ok, cap);
  EXPECT_EQ(t.refused, 600 - cap);
  EXPECT_EQ(t.other + t.none, 0u);
  EXPECT_EQ(t.refusal, "too many connections (" + std::to_string(cap) + " open); try again later");
  // While the held ones stay, a newcomer is refused at once, and closed.
  {
    Client extra(app.socket_path());
    auto r = parse(extra.ask(R"({"id":2,"proto":1,"cmd":"status"})"));
    EXPECT_EQ(r["error"]["code"], "PROTO_ERROR");
    EXPECT_TRUE(extra.closed_by_server());
  }
  idle.clear();
  EXPECT_TRUE(status_answers_eventually(app.socket_path()));
  fs::path doc = app.home() / "s.md";
  spit(doc, "# A\n\none\n");
  app.control({{"op", "close_window"}});
  Client c(app.socket_path());
  auto w = parse(c.ask(R"({"id":3,"proto":1,"cmd":"write_section","path":")" + doc.string() +
                       R"(","heading":"A","operation":"append","content":"two"})"));
  EXPECT_EQ(w["ok"], true) << w.dump();
  EXPECT_EQ(occurrences(app.log_text().substr(before), "socket accept failed"), 0u);
}

// With no descriptor to spare, a waiting client is refused at once instead of being left in the
// queue until descriptors free up; the failure is logged once, not once per try.
TEST(BridgeSocket, OutOfDescriptorsClientsAreRefusedAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not under the sanitizers: their runtime needs free descriptors";
#endif
  RunningApp app;
  size_t before = app.log_text().size();
  app.control({{"op", "fd_limit"}});
  Tally t;
  {
    auto clients = connect_many(app.socket_path(), 20);
    ASSERT_EQ(clients.size(), 20u);
    t = ask_status_all(clients, std::chrono::seconds(20));
  }
  app.control({{"op", "fd_limit"}, {"restore", true}});
  EXPECT_EQ(t.refused, 20u);
  EXPECT_EQ(t.ok + t.other + t.none, 0u);
  EXPECT_EQ(t.refusal, "the server is out of file descriptors; try again later");
  std::string log = app.log_text().substr(before);
  EXPECT_EQ(occurrences(log, "socket accept failed: Too many open files"), 1u) << log.substr(0, 2000);
  EXPECT_TRUE(status_answers_eventually(app.socket_path()));
}

// Thousands of clients at once: each is answered or clearly refused, nothing hangs, and the server
// serves a new client once they have left.
TEST(BridgeSocket, FiveThousandClientsAreAnsweredOrRefused) {
  // This process holds every client's descriptor.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 5200) GTEST_SKIP() << "needs 5,200 descriptors, the hard limit is " << rl.rlim_max;
  RunningApp app;
  const size_t cap = tarnwick::sock::kMaxConnections;
  auto clients = connect_many(app.socket_path(), 5000);
  ASSERT_EQ(clients.size(), 5000u);
  Tally t = ask_status_all(clients, std::chrono::seconds(60));
  EXPECT_EQ(t.ok, cap);
  EXPECT_EQ(t.refused, 5000 - cap);
  EXPECT_EQ(t.other + t.none, 0u);
  clients.clear();
  EXPECT_TRUE(status_answers_eventually(app.socket_path()));
}

// At start the soft limit on descriptors is raised to the hard one.
TEST(SocketLimits, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit orig{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
  if (orig.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower first: " << orig.rlim_max;
  rlimit low = orig;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(tarnwick::sock::raise_descriptor_limit(), static_cast<uint64_t>(orig.rlim_max));
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, orig.rlim_max);
  // Already at the hard limit: nothing changes.
  EXPECT_EQ(tarnwick::sock::raise_descriptor_limit(), static_cast<uint64_t>(orig.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &orig);
}

// Replies and deferred answers share one connection without ever mixing: whatever arrives is whole
// lines, even while the client reads slowly and answers come from other threads meanwhile.
TEST(BridgeSocket, LinesNeverInterleave) {
  RunningApp app;
  fs::path doc = app.home() / "mix.md";
  spit(doc, "v1");
  Client c(app.socket_path());
  std::string waits;
  for (int i = 0; i < 50; ++i)
    waits += R"({"id":)" + std::to_string(1000 + i) + R"(,"proto":1,"cmd":"wait_for_change","path":")" + doc.string() + "\"}\n";
  c.send(waits);
  ASSERT_TRUE(app.waits_pending(50));
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += R"({"id":2,"proto":1,"cmd":"status","pad":"................................"})" "\n";
  std::thread sender([&] { c.send(burst); });
  spit(doc, "v2");  // the watcher answers all 50 waits from its own thread
  size_t lines = 0, answers = 0, bad = 0;
  while (auto l = c.read_line(milliseconds(3000))) {
    ++lines;
    auto j = parse(*l);
    if (j.is_discarded() || !j.contains("id")) ++bad;
    else if (j["id"].get<uint64_t>() >= 1000) ++answers;
    if (lines % 64 == 0) std::this_thread::sleep_for(milliseconds(1));  // a slow reader
  }
  sender.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(lines, 0u);
  EXPECT_LE(answers, 50u);
}
