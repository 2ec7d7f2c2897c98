// `twick mcp` as a process driven over a pipe that stays open, against a scripted fake
// application: the golden tool list, the agent session, the exact tool requests, cancellation,
// the order of answers, the end of input and bad input.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support.h"

using json = nlohmann::json;
using namespace twtest;
using namespace std::chrono_literals;

namespace {

// How long an answer to a call with a message of several MiB may take: it passes the JSON reader and
// writer a few times, which under the sanitizers on a loaded machine has taken well over a minute.
constexpr auto kLargeAnswer = 300s;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string call(const std::string& id, const std::string& name, const std::string& args = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name + "\"" +
         (args.empty() ? "" : ",\"arguments\":" + args) + "}}";
}

// The text of the tool result in a response line, and whether it is marked as an error.
std::pair<std::string, bool> tool_text(const std::string& response) {
  auto v = json::parse(response);
  return {v["result"]["content"][0]["text"].get<std::string>(), v["result"].contains("isError")};
}

// A fake application: answers attach_session with `session` (or the raw `attach_reply` when
// set), and every other command with what `answer` returns for its parsed request (empty: no
// answer, the request is held).
struct FakeApp {
  uint64_t session = 9;
  std::string attach_reply;
  std::function<std::string(const json& req)> answer = [](const json& req) {
    return R"({"id":1,"ok":true})";
  };
  std::mutex mu;
  std::vector<ServerConn*> held;  // connections whose request got no answer

  FakeServer::Script script() {
    return [this](ServerConn& conn, size_t, const std::string& line) {
      json req = json::parse(line);
      if (req["cmd"] == "attach_session") {
        conn.write((attach_reply.empty() ? R"({"id":1,"ok":true,"data":{"session":)" + std::to_string(session) + "}}"
                                         : attach_reply) +
                   "\n");
        return;
      }
      std::string reply = answer(req);
      if (reply.empty()) {
        std::lock_guard lock(mu);
        held.push_back(&conn);
        return;
      }
      conn.write(reply + "\n");
    };
  }
  ServerConn* held_conn() {
    std::lock_guard lock(mu);
    return held.empty() ? nullptr : held.back();
  }
};

// A successful application reply to request 1 carrying `data`.
std::string compact_reply(const json& data) { return json{{"id", 1}, {"ok", true}, {"data", data}}.dump(); }

class McpProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<McpProcess> start(std::map<std::string, std::string> extra = {}) {
    auto env = box.env();
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<McpProcess>(box.twick(), env, box.home());
  }
  Sandbox box;
};

}  // namespace

TEST_F(McpProcessTest, ToolsListEqualsTheGoldenFile) {
  auto mcp = start();
  mcp->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  auto line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line + "\n", read_file(std::string(TW_TESTDATA) + "/mcp/tools_list.jsonl"));
  // The catalogue in order, and the shape rules that matter to clients.
  auto tools = json::parse(*line)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"open_file", "open_folder", "reveal", "get_context", "execute_command",
                                             "read_section", "write_section", "wait_for_change", "post_message"}));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"], json::object());
  EXPECT_FALSE(tools[3]["inputSchema"].contains("required"));
  EXPECT_FALSE(tools[7]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["operation"]["enum"], json({"append", "prepend", "replace"}));
  EXPECT_NE(line->find("\xE4\xBC\x9A\xE8\xAE\xAE\xE8\xAE\xB0\xE5\xBD\x95"), std::string::npos);  // CJK as UTF-8
  EXPECT_EQ(line->find("\\u"), std::string::npos);
  // The server is still serving.
  mcp->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpProcessTest, WithoutTheApplication) {
  auto mcp = start();
  mcp->send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  EXPECT_EQ(mcp->read_line(),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2099-01-01","serverInfo":{"name":"twick","version":"0.15.6"}}})");
  mcp->send(call("2", "get_context"));
  auto line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(tool_text(*line), std::make_pair(std::string(R"({"running":false,"version":"0.15.6"})"), false));
  EXPECT_EQ(box.launches(), 0);
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(McpProcessTest, AttachesTheSessionFirstAndCarriesItsId) {
  FakeApp app;
  app.answer = [](const json&) {
    return R"({"id":1,"ok":true,"data":{"tabs":[],"running":true,"availableCommands":["a.b"]}})";
  };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start({{"TWICK_SESSION_TOKEN", "ab12"}});
  ASSERT_TRUE(server.wait_lines(1));
  EXPECT_EQ(server.all_lines()[0],
            R"({"id":1,"proto":1,"cmd":"attach_session","cwd":")" + box.home() + R"(","token":"ab12"})" "\n");
  mcp->send(call("1", "get_context"));
  auto line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(tool_text(*line).first, R"({"availableCommands":["a.b"],"running":true,"tabs":[],"version":"0.15.6"})");
  auto conns = server.received();
  ASSERT_EQ(conns.size(), 2u);  // the held session connection and the call's own
  EXPECT_EQ(conns[1], std::vector<std::string>{"{\"id\":1,\"proto\":1,\"session\":9,\"cmd\":\"get_context\"}\n"});
  // The session connection carries nothing else, and the call's connection was closed.
  EXPECT_EQ(conns[0].size(), 1u);
  EXPECT_TRUE(server.wait_closed(1));
}

TEST_F(McpProcessTest, EmptyTokenSendsCwdOnly) {
  FakeApp app;
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start({{"TWICK_SESSION_TOKEN", ""}});
  ASSERT_TRUE(server.wait_lines(1));
  EXPECT_EQ(server.all_lines()[0], R"({"id":1,"proto":1,"cmd":"attach_session","cwd":")" + box.home() + "\"}\n");
}

TEST_F(McpProcessTest, RefusedAttachReplies) {
  const std::vector<std::string> replies = {
      R"({"id":1,"ok":true,"data":{"session":0}})",
      R"({"id":1,"ok":true,"data":{"session":"5"}})",
      R"({"id":1,"ok":true,"data":{"session":-5}})",
      R"({"id":1,"ok":true,"data":{"session":5.0}})",
      R"({"id":1,"ok":false,"error":{"code":"ALREADY_ATTACHED"}})",
      R"({"id":1,"ok":"true","data":{"session":5}})",
      "not json",
      // Only the first line counts, even when a good one follows.
      "{\"id\":1,\"ok\":false}\n{\"id\":1,\"ok\":true,\"data\":{\"session\":5}}",
  };
  for (const auto& reply : replies) {
    FakeApp app;
    app.attach_reply = reply;
    FakeServer server(box.socket_path(), app.script());
    auto mcp = start();
    ASSERT_TRUE(server.wait_lines(1)) << reply;
    mcp->send(call("1", "read_section", R"({"path":"/n.md"})"));
    ASSERT_TRUE(mcp->read_line()) << reply;
    // Not attached: the call tried again, and its request carries no session.
    auto lines = server.all_lines();
    ASSERT_EQ(lines.size(), 3u) << reply;
    EXPECT_NE(lines[1].find("attach_session"), std::string::npos) << reply;
    EXPECT_EQ(lines[2], "{\"id\":1,\"proto\":1,\"cmd\":\"read_section\",\"path\":\"/n.md\"}\n") << reply;
  }
}

TEST_F(McpProcessTest, AttachReplyAfterTwoSecondsIsNotAccepted) {
  FakeApp app;
  std::atomic<int> attaches{0};
  // The first attach reply is held back until the start has served a request without it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeServer server(box.socket_path(), [&, released](ServerConn& conn, size_t i, const std::string& line) {
    if (line.find("attach_session") != std::string::npos && attaches++ == 0) {
      released.wait_for(30s);
      conn.write("{\"id\":1,\"ok\":true,\"data\":{\"session\":5}}\n");
      return;
    }
    app.script()(conn, i, line);
  });
  auto mcp = start();
  // The start gives up waiting for the attach reply (after about 2 s) and serves.
  mcp->send(R"({"id":1,"method":"ping"})");
  ASSERT_TRUE(mcp->read_line(20s));
  release.set_value();
  mcp->send(call("2", "get_context"));
  ASSERT_TRUE(mcp->read_line(20s));
  auto lines = server.all_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "{\"id\":1,\"proto\":1,\"session\":9,\"cmd\":\"get_context\"}\n");
}

TEST_F(McpProcessTest, ToolRequestsAndResults) {
  const std::string h = box.home();
  ::mkdir((h + "/ws").c_str(), 0755);
  struct Case {
    std::string name, args;
    std::string request;  // the line after the session member
    std::string reply;
    std::string text;
    bool is_error;
  };
  const std::string r1 = R"({"id":1,"ok":true})";
  const std::vector<Case> cases = {
      {"open_file", R"({"path":"notes/a.md"})", R"("cmd":"open","path":")" + h + R"(/notes/a.md","wait":false})",
       R"({"id":1,"ok":true,"data":{"ignored":1}})", R"({"ok":true,"opened":")" + h + R"(/notes/a.md"})", false},
      {"open_file", R"({"path":"/a.md"})", R"("cmd":"open","path":"/a.md","wait":false})",
       R"({"id":1,"ok":false,"error":{"code":"READ_FAILED","params":{"detail":"/a.md"}}})",
       R"({"error":{"code":"READ_FAILED","params":{"detail":"{\"code\":\"READ_FAILED\",\"params\":{\"detail\":\"/a.md\"}}"}},"ok":false})",
       true},
      {"open_folder", R"({"path":"ws"})", R"("cmd":"open_folder","path":")" + h + R"(/ws"})", r1,
       R"({"folder":")" + h + R"(/ws","ok":true})", false},
      {"reveal", R"({"path":"/a.md"})", R"("cmd":"reveal","path":"/a.md"})", r1,
       R"({"heading":null,"ok":true,"revealed":"/a.md"})", false},
      {"reveal", R"({"path":"/a.md","heading":""})", R"("cmd":"reveal","path":"/a.md","heading":""})", r1,
       R"({"heading":"","ok":true,"revealed":"/a.md"})", false},
      {"reveal", R"({"path":"/a.md","heading":"Nope"})", R"("cmd":"reveal","path":"/a.md","heading":"Nope"})",
       R"({"id":1,"ok":false,"error":{"code":"HEADING_NOT_FOUND","params":{"detail":"heading not found"}}})",
       R"({"error":{"code":"HEADING_NOT_FOUND","params":{"detail":"{\"code\":\"HEADING_NOT_FOUND\",\"params\":{\"detail\":\"heading not found\"}}"}},"ok":false})",
       true},
      {"get_context", "", R"("cmd":"get_context"})", R"({"id":1,"ok":true,"data":{"running":true,"version":"9"}})",
       R"({"running":true,"version":"0.15.6"})", false},
      {"get_context", "", R"("cmd":"get_context"})", R"({"id":1,"ok":true})", R"({"running":true,"version":"0.15.6"})",
       false},
      {"get_context", "", R"("cmd":"get_context"})", R"({"id":1,"ok":true,"data":[1]})", "[1]", false},
      {"get_context", "", R"("cmd":"get_context"})", R"({"id":1,"ok":false})",
       R"({"error":{"code":"CONTEXT_FAILED","params":{"detail":"request failed"}},"ok":false})", true},
      {"execute_command", R"({"id":"view.toggleTheme"})", R"("cmd":"execute_command","command":"view.toggleTheme"})",
       r1, R"({"ran":true})", false},
      {"execute_command", R"({"id":"x"})", R"("cmd":"execute_command","command":"x"})",
       R"({"id":1,"ok":false,"error":{"code":"NO_WINDOW","params":{"detail":"app is running but no window is open"}}})",
       R"({"error":{"code":"NO_WINDOW","params":{"detail":"{\"code\":\"NO_WINDOW\",\"params\":{\"detail\":\"app is running but no window is open\"}}"}},"ok":false})",
       true},
      {"read_section", R"({"path":"/a.md","heading":"A::B"})", R"("cmd":"read_section","path":"/a.md","heading":"A::B"})",
       R"({"id":1,"ok":true,"data":{"content":"# B\n","baseHash":"0123456789abcdef","range":{"toLine":2,"fromLine":1}}})",
       R"({"baseHash":"0123456789abcdef","content":"# B\n","range":{"fromLine":1,"toLine":2}})", false},
      {"write_section", R"({"path":"/a.md","operation":"replace","content":"","baseHash":"00ff","heading":"H"})",
       R"("cmd":"write_section","path":"/a.md","heading":"H","operation":"replace","content":"","base_hash":"00ff"})",
       r1, R"({"ok":true})", false},
      {"write_section", R"({"path":"/a.md","operation":"sideways","content":"x"})",
       R"("cmd":"write_section","path":"/a.md","operation":"sideways","content":"x"})",
       R"({"id":1,"ok":false,"error":{"code":"INVALID_OPERATION"}})",
       R"({"error":{"code":"INVALID_OPERATION","params":{"detail":"{\"code\":\"INVALID_OPERATION\",\"params\":{}}"}},"ok":false})",
       true},
      {"wait_for_change", R"({"path":"/a.md","workspace":"ws","name":"codex","timeout_seconds":30})",
       R"("cmd":"wait_for_change","path":"/a.md","workspace":")" + h + R"(/ws","name":"codex","timeout_secs":30})",
       R"({"id":1,"ok":true,"data":{"changed":true,"exists":true,"source":"file"}})",
       R"({"changed":true,"exists":true,"source":"file"})", false},
      {"wait_for_change", R"({"workspace":"ws","name":"","timeout_seconds":30.5})",
       R"("cmd":"wait_for_change","workspace":")" + h + R"(/ws"})", r1, R"({"changed":false,"timedOut":true})", false},
      {"wait_for_change", R"({"path":"/a.md","timeout_seconds":-1})", R"("cmd":"wait_for_change","path":"/a.md"})",
       R"({"id":1,"ok":false})",
       R"({"error":{"code":"WAIT_FAILED","params":{"detail":"request failed"}},"ok":false})", true},
      {"wait_for_change", R"({"path":"/a.md","timeout_seconds":"5"})", R"("cmd":"wait_for_change","path":"/a.md"})",
       R"({"id":1,"ok":true,"data":{"changed":false,"source":"message","messages":[{"text":"hi"}]}})",
       R"({"changed":false,"messages":[{"text":"hi"}],"source":"message"})", false},
      {"post_message", R"({"text":"done \u2014 ok"})", "\"cmd\":\"post_message\",\"text\":\"done \xE2\x80\x94 ok\"}",
       R"({"id":1,"ok":true,"data":{"ok":true,"delivered":true}})", R"({"delivered":true,"ok":true})", false},
      {"post_message", R"({"text":"x"})", R"("cmd":"post_message","text":"x"})", R"({"id":1,"ok":false})",
       R"({"delivered":false,"ok":true})", false},
      {"post_message", R"({"text":"x"})", R"("cmd":"post_message","text":"x"})", r1, R"({"delivered":true,"ok":true})",
       false},
  };
  FakeApp app;
  std::string reply;
  app.answer = [&](const json&) { return reply; };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  ASSERT_TRUE(server.wait_lines(1));
  int id = 0;
  for (const auto& c : cases) {
    reply = c.reply;
    size_t before = server.all_lines().size();
    mcp->send(call(std::to_string(++id), c.name, c.args));
    auto line = mcp->read_line();
    ASSERT_TRUE(line) << c.name << " " << c.args;
    EXPECT_EQ(json::parse(*line)["id"], id);
    EXPECT_EQ(tool_text(*line), std::make_pair(c.text, c.is_error)) << c.name << " " << c.args;
    auto lines = server.all_lines();
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_EQ(lines.back(), "{\"id\":1,\"proto\":1,\"session\":9," + c.request + "\n") << c.name << " " << c.args;
  }
  EXPECT_EQ(box.launches(), 0);  // the MCP tools never bring the application to the front
}

TEST_F(McpProcessTest, ReplySkipsOtherIdsAndRejectsBadLines) {
  FakeApp app;
  std::string reply;
  app.answer = [&](const json&) { return reply; };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  struct Case {
    std::string reply;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"{\"id\":2,\"ok\":false}\n{\"id\":1,\"event\":\"x\"}\n{\"id\":1,\"ok\":true,\"data\":{\"a\":1}}", ""},
      {R"({"id":1,"ok":true,"data":{"a":1},"ok":true})", "PROTO_ERROR"},
      {"{\"id\":1,\"ok\":true,\"data\":\"\xFF\"}", "SOCKET_ERROR"},
      {"[]", "PROTO_ERROR"},
  };
  int id = 0;
  for (const auto& c : cases) {
    reply = c.reply;
    mcp->send(call(std::to_string(++id), "read_section", R"({"path":"/a.md"})"));
    auto line = mcp->read_line();
    ASSERT_TRUE(line);
    auto [text, is_error] = tool_text(*line);
    if (c.code.empty()) {
      EXPECT_EQ(text, R"({"a":1})");
    } else {
      EXPECT_TRUE(is_error) << c.reply;
      EXPECT_EQ(json::parse(text)["error"]["code"], c.code) << c.reply;
    }
  }
}

TEST_F(McpProcessTest, CancellingAWaitAndAPingDuringIt) {
  FakeApp app;
  app.answer = [](const json& req) -> std::string {
    if (req["cmd"] == "wait_for_change") return "";  // held until cancelled
    return R"({"id":1,"ok":true})";
  };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  mcp->send(call("\"w1\"", "wait_for_change", R"({"path":"/a.md"})"));
  ASSERT_TRUE(server.wait_lines(2));
  // A cancellation naming another id, or the same text as a number, changes nothing; a ping is
  // answered while the wait goes on.
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w2"}})");
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  mcp->send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":5,"jsonrpc":"2.0","result":{}})");
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w1","reason":"user"}})");
  auto first = mcp->read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["id"], "w1");
  EXPECT_EQ(tool_text(*first),
            std::make_pair(std::string(R"({"cancelled":true,"changed":false,"source":"cancelled"})"), false));
  // The wait's connection was closed on the application's side too.
  EXPECT_TRUE(server.wait_closed(1));
}

// Calls run side by side: a blocked wait holds up neither pings nor other calls, and each wait is
// cancelled on its own, also when the cancellation follows its call before it has connected.
TEST_F(McpProcessTest, CallsRunConcurrently) {
  FakeApp app;
  app.answer = [](const json& req) -> std::string {
    if (req["cmd"] == "wait_for_change") return "";  // held until cancelled
    return compact_reply(json{{"content", req["path"]}});
  };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  mcp->send(call("\"w\"", "wait_for_change", R"({"path":"/a.md"})"));
  ASSERT_TRUE(server.wait_lines(2));
  mcp->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  mcp->send(call("2", "read_section", R"({"path":"/b.md"})"));
  auto line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["id"], 2);
  EXPECT_EQ(tool_text(*line), std::make_pair(std::string(R"({"content":"/b.md"})"), false));
  const std::string cancelled = R"({"cancelled":true,"changed":false,"source":"cancelled"})";
  // A second wait and its cancellation in one write.
  mcp->send_raw(call("\"v\"", "wait_for_change", R"({"path":"/c.md"})") + "\n" +
                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"v"}})" "\n");
  line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["id"], "v");
  EXPECT_EQ(tool_text(*line), std::make_pair(cancelled, false));
  // The first wait is still held, until it is cancelled in turn.
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
  line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["id"], "w");
  EXPECT_EQ(tool_text(*line), std::make_pair(cancelled, false));
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
}

// A thousand calls at once while one never gets its answer: every other call is answered, a ping
// too, and the end of input ends the server without waiting for the stuck call.
TEST_F(McpProcessTest, AThousandCallsWithOneStuck) {
  // Each call holds its own connection: lift this process's descriptor limit for the fake
  // application's side.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  FakeApp app;
  app.answer = [](const json& req) -> std::string {
    if (req["path"] == "/stuck.md") return "";  // never answered
    return compact_reply(json{{"content", req["path"]}});
  };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  constexpr int kCalls = 1000;
  std::string batch = call("0", "read_section", R"({"path":"/stuck.md"})") + "\n";
  for (int i = 1; i <= kCalls; ++i)
    batch += call(std::to_string(i), "read_section", R"({"path":"/n)" + std::to_string(i) + R"(.md"})") + "\n";
  batch += R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
  mcp->send_raw(batch);
  std::set<int> answered;
  bool pinged = false;
  for (int n = 0; n < kCalls + 1; ++n) {
    auto line = mcp->read_line(30s);
    ASSERT_TRUE(line) << "after " << n << " answers";
    auto v = json::parse(*line);
    if (v["id"] == "p") {
      EXPECT_EQ(*line, R"({"id":"p","jsonrpc":"2.0","result":{}})");
      pinged = true;
      continue;
    }
    const int id = v["id"].get<int>();
    EXPECT_EQ(tool_text(*line).first, R"({"content":"/n)" + std::to_string(id) + R"(.md"})");
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
  }
  EXPECT_TRUE(pinged);
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(answered.count(0), 0u);
  ASSERT_TRUE(eventually([&] { return app.held_conn() != nullptr; }));  // the stuck call reached the application
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
  EXPECT_FALSE(mcp->read_line(1s));  // the stuck call is abandoned without an answer
}

// No message is longer than 8 MiB (its line feed included): a larger result is answered as a tool
// error that names its size and carries the document's outline, so that the agent can read it by
// heading; a result exactly at the limit is sent whole.
TEST_F(McpProcessTest, ResultsOverTheMessageLimitAreToolErrorsWithTheOutline) {
  constexpr size_t kLimit = size_t{8} << 20;
  const std::string hash = "0123456789abcdef";
  const json small_outline = {"A", "A::B", "C"};
  // An outline far too long to be sent whole, of long headings: few entries keep the test quick
  // under the sanitizers while the outline still passes the limit by far.
  constexpr size_t kEntryBytes = 512;
  json long_outline = json::array();
  for (int i = 0; i < 20000; ++i) {
    std::string heading = "Section number " + std::to_string(i) + " ";
    heading.resize(kEntryBytes, 's');
    long_outline.push_back(std::move(heading));
  }
  // The response line to a read_section of `content` with a one-entry outline, as the server
  // writes it for id 1 (its size grows byte for byte with the content).
  auto read_payload = [&](const std::string& content) {
    return json{{"baseHash", hash}, {"content", content}, {"outline", {"A"}}};
  };
  auto response_line = [](const json& payload) {
    json result{{"content", json::array({json{{"text", payload.dump()}, {"type", "text"}}})}};
    return R"({"id":1,"jsonrpc":"2.0","result":)" + result.dump() + "}";
  };
  const size_t empty_line = response_line(read_payload("")).size();
  const size_t at_limit = kLimit - 1 - empty_line;  // content length that makes the line, "\n" included, 8 MiB
  FakeApp app;
  app.answer = [&](const json& req) -> std::string {
    const std::string path = req.value("path", std::string());
    const bool whole = !req.contains("heading");
    if (path == "/big.md")
      return compact_reply(whole ? json{{"baseHash", hash}, {"content", std::string(10 << 20, 'x')}, {"outline", small_outline}}
                                 : json{{"baseHash", hash}, {"content", std::string(9 << 20, 'x')},
                                        {"range", {{"fromLine", 1}, {"toLine", 2}}}});
    if (path == "/huge.md")
      return compact_reply(json{{"baseHash", hash}, {"content", std::string(20 << 20, 'y')}, {"outline", {"Only"}}});
    if (path == "/many.md") return compact_reply(json{{"baseHash", hash}, {"content", "z"}, {"outline", long_outline}});
    if (path == "/at.md") return compact_reply(read_payload(std::string(at_limit, 'x')));
    if (path == "/over.md") return compact_reply(read_payload(std::string(at_limit + 1, 'x')));
    return compact_reply(json{{"running", true}, {"selection", std::string(9 << 20, 's')}});  // get_context
  };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  ASSERT_TRUE(server.wait_lines(1));

  // Exactly at the limit: sent whole.
  mcp->send(call("1", "read_section", R"({"path":"/at.md"})"));
  auto line = mcp->read_line(kLargeAnswer);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size() + 1, kLimit);
  EXPECT_EQ(*line, response_line(read_payload(std::string(at_limit, 'x'))));

  struct Case {
    std::string tool, args;
    size_t would_be;                    // the size of the response that was not sent
    std::optional<json> outline;        // the outline the error carries, when one
    bool prefix_only = false;           // only a leading part of `outline` fits
  };
  const std::vector<Case> cases = {
      {"read_section", R"({"path":"/over.md"})", kLimit + 1, json{"A"}},
      {"read_section", R"({"path":"/big.md"})", 0, small_outline},
      // A section read too large: the outline comes from a whole-document read.
      {"read_section", R"({"path":"/big.md","heading":"A"})", 0, small_outline},
      {"read_section", R"({"path":"/huge.md"})", 0, json{"Only"}},
      {"read_section", R"({"path":"/many.md"})", 0, long_outline, true},
      {"get_context", "", 0, std::nullopt},
  };
  int id = 1;
  for (const auto& c : cases) {
    mcp->send(call(std::to_string(++id), c.tool, c.args));
    line = mcp->read_line(kLargeAnswer);
    ASSERT_TRUE(line) << c.args;
    EXPECT_LE(line->size() + 1, kLimit) << c.args;
    auto v = json::parse(*line);
    EXPECT_EQ(v["id"], id);
    auto [text, is_error] = tool_text(*line);
    EXPECT_TRUE(is_error) << c.args;
    auto err = json::parse(text);
    EXPECT_EQ(err["ok"], false);
    EXPECT_EQ(err["error"]["code"], "RESULT_TOO_LARGE") << c.args;
    const std::string detail = err["error"]["params"]["detail"];
    if (c.would_be) {
      EXPECT_NE(detail.find(std::to_string(c.would_be) + " bytes"), std::string::npos) << detail;
    }
    EXPECT_NE(detail.find(std::to_string(kLimit)), std::string::npos) << detail;
    if (!c.outline) {
      EXPECT_FALSE(err["error"]["params"].contains("outline")) << c.args;
      continue;
    }
    const json& got = err["error"]["params"]["outline"];
    ASSERT_TRUE(got.is_array()) << c.args;
    if (!c.prefix_only) {
      EXPECT_EQ(got, *c.outline) << c.args;
      continue;
    }
    // As many leading entries as fit, near the limit, and the detail says how many there are.
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), c.outline->size());
    EXPECT_EQ(got, json(std::vector<json>(c.outline->begin(), c.outline->begin() + got.size())));
    // Within a few entries of the limit (the count written in the detail may cost an entry or two).
    EXPECT_GT(line->size() + 1, kLimit - 3 * (kEntryBytes + 1));
    EXPECT_NE(detail.find(std::to_string(got.size())), std::string::npos) << detail;
    EXPECT_NE(detail.find(std::to_string(c.outline->size())), std::string::npos) << detail;
  }
  // The section read asked for the whole document to learn its outline.
  auto lines = server.all_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "{\"id\":1,\"proto\":1,\"session\":9,\"cmd\":\"read_section\",\"path\":\"/big.md\"}\n"),
            2);
  mcp->send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
}

// Protocol answers stay within the limit too, whatever the request echoes back.
TEST_F(McpProcessTest, ProtocolAnswersStayWithinTheMessageLimit) {
  constexpr size_t kLimit = size_t{8} << 20;
  const std::string big(9 << 20, 'v');
  struct Case {
    std::string request;
    int code;
    bool null_id;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":")" + big + "\"}}", -32603, false},
      {R"({"id":2,"method":")" + big + "\"}", -32603, false},
      {call("3", big), -32603, false},
      {R"({"id":")" + big + R"(","method":"ping"})", -32600, true},
  };
  auto mcp = start();
  for (const auto& c : cases) {
    mcp->send(c.request);
    auto line = mcp->read_line(kLargeAnswer);
    ASSERT_TRUE(line) << c.code;
    EXPECT_LE(line->size() + 1, kLimit);
    auto v = json::parse(*line);
    EXPECT_EQ(v["error"]["code"], c.code) << v["error"];
    if (c.null_id) {
      EXPECT_TRUE(v["id"].is_null());
    } else {
      EXPECT_FALSE(v["id"].is_null());
    }
  }
  mcp->send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":5,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpProcessTest, CancellationOfOtherToolsHasNoEffect) {
  FakeApp app;
  std::atomic<bool> release{false};
  app.answer = [&](const json&) -> std::string {
    while (!release) std::this_thread::sleep_for(5ms);
    return R"({"id":1,"ok":true,"data":{"content":"x","baseHash":"0000000000000000"}})";
  };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  mcp->send(call("7", "read_section", R"({"path":"/a.md"})"));
  ASSERT_TRUE(server.wait_lines(2));
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  std::this_thread::sleep_for(200ms);
  release = true;
  auto line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(tool_text(*line).first, R"({"baseHash":"0000000000000000","content":"x"})");
}

TEST_F(McpProcessTest, ApplicationClosingAWaitIsAFailure) {
  FakeApp app;
  app.answer = [](const json&) { return std::string(); };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  mcp->send(call("1", "wait_for_change", R"({"workspace":"/"})"));
  ASSERT_TRUE(eventually([&] { return app.held_conn() != nullptr; }));
  app.held_conn()->close();
  auto line = mcp->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(tool_text(*line), std::make_pair(std::string(R"({"error":{"code":"CHANNEL_CLOSED","params":{"detail":"connection closed by app"}},"ok":false})"), true));
}

TEST_F(McpProcessTest, EndOfInputAnswersWhatWasReadThenExits) {
  auto mcp = start();
  std::string batch;
  for (int i = 1; i <= 3; ++i) batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
  batch += R"({"id":4,"method":"ping"})";  // a last line without a line break
  mcp->send_raw(batch);
  mcp->close_input();
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(mcp->read_line(), R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(McpProcessTest, EndOfInputDuringAWaitCancelsItAndExits) {
  FakeApp app;
  app.answer = [](const json&) { return std::string(); };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  mcp->send(call("1", "wait_for_change", R"({"path":"/a.md","timeout_seconds":600})"));
  mcp->send(call("2", "wait_for_change", R"({"path":"/b.md"})"));
  ASSERT_TRUE(server.wait_lines(3));  // the session's attach and both waits
  // A third wait arrives together with the end of input: it is answered as cancelled too.
  mcp->send(call("3", "wait_for_change", R"({"path":"/c.md"})"));
  mcp->close_input();
  const std::string cancelled = R"({"cancelled":true,"changed":false,"source":"cancelled"})";
  std::set<int> ids;
  for (int i = 1; i <= 3; ++i) {
    auto line = mcp->read_line();
    ASSERT_TRUE(line);
    ids.insert(json::parse(*line)["id"].get<int>());
    EXPECT_EQ(tool_text(*line).first, cancelled);
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(McpProcessTest, InvalidUtf8OnInputStopsTheServer) {
  auto mcp = start();
  mcp->send(R"({"id":1,"method":"ping"})");
  mcp->send("{\"id\":2,\"method\":\"ping\",\"x\":\"\xC3\x28\"}");
  mcp->send(R"({"id":3,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_FALSE(mcp->read_line(1s));
  EXPECT_EQ(mcp->wait(), 0);
  EXPECT_NE(mcp->stderr_text().find("not valid UTF-8"), std::string::npos);
}

// Ids come back exactly as they were sent: numbers as their own text, however large or however
// written, and strings unchanged; in results and in errors alike.
TEST_F(McpProcessTest, IdsComeBackExactly) {
  auto mcp = start();
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"18446744073709551616", "18446744073709551616"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e2", "1e2"},
      {"1E+2", "1E+2"},
      {"1.50", "1.50"},
      {"0.1", "0.1"},
      {"-0", "-0"},
      {"\"18446744073709551616\"", "\"18446744073709551616\""},
      {"\"a\\u00e9\\\"b\"", "\"a\xC3\xA9\\\"b\""},
      {" 7 ", "7"},
      {"{\"b\":18446744073709551617,\"a\":[1.0e0, 2]}", "{\"a\":[1.0e0,2],\"b\":18446744073709551617}"},
  };
  for (const auto& [sent, echoed] : ids) {
    mcp->send(R"({"jsonrpc":"2.0","id":)" + sent + R"(,"method":"ping"})");
    EXPECT_EQ(mcp->read_line(), R"({"id":)" + echoed + R"(,"jsonrpc":"2.0","result":{}})") << sent;
    mcp->send(R"({"id":)" + sent + R"(,"method":"nope"})");
    EXPECT_EQ(mcp->read_line(),
              R"({"error":{"code":-32601,"message":"method not found: nope"},"id":)" + echoed + R"(,"jsonrpc":"2.0"})")
        << sent;
  }
  // A repeated "id" member: the last one counts, as for every other member.
  mcp->send(R"({"id":1,"method":"ping","id":18446744073709551616})");
  EXPECT_EQ(mcp->read_line(), R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})");
  mcp->send(call("18446744073709551616", "no_such_tool"));
  EXPECT_EQ(mcp->read_line(),
            R"({"error":{"code":-32602,"message":"unknown tool: no_such_tool"},"id":18446744073709551616,"jsonrpc":"2.0"})");
}

// A cancellation names its call exactly: a large id that differs only past what a double holds
// does not cancel, the same id does.
TEST_F(McpProcessTest, CancellationMatchesLargeIdsExactly) {
  FakeApp app;
  app.answer = [](const json& req) -> std::string {
    if (req["cmd"] == "wait_for_change") return "";  // held until cancelled
    return R"({"id":1,"ok":true})";
  };
  FakeServer server(box.socket_path(), app.script());
  auto mcp = start();
  mcp->send(call("18446744073709551616", "wait_for_change", R"({"path":"/a.md"})"));
  ASSERT_TRUE(server.wait_lines(2));
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":18446744073709551617}})");
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.8446744073709552e19}})");
  mcp->send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  // Cancellations are acted on in input order, so by the time the ping is answered a wrong match
  // would already have cut the wait off; the application's answer still reaches it.
  EXPECT_EQ(mcp->read_line(), R"({"id":5,"jsonrpc":"2.0","result":{}})");
  // The fake application registers the held request just after it has read its line.
  ASSERT_TRUE(eventually([&] { return app.held_conn() != nullptr; }));
  app.held_conn()->write("{\"id\":1,\"ok\":true,\"data\":{\"changed\":true}}\n");
  auto first = mcp->read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(tool_text(*first).first, R"({"changed":true})");
  // The same id again, now cancelled by its exact id.
  mcp->send(call("18446744073709551616", "wait_for_change", R"({"path":"/a.md"})"));
  ASSERT_TRUE(server.wait_lines(3));
  mcp->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":18446744073709551616}})");
  auto second = mcp->read_line();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rfind(R"({"id":18446744073709551616,"jsonrpc":"2.0","result":)", 0), 0u) << *second;
  EXPECT_EQ(tool_text(*second).first, R"({"cancelled":true,"changed":false,"source":"cancelled"})");
}

// Lines that are not one JSON value are parse errors, and the server goes on: a NUL byte (which
// would otherwise end the text early), nesting far too deep to follow.
TEST_F(McpProcessTest, NulBytesAndDeepNestingAreParseErrors) {
  using namespace std::string_literals;
  auto mcp = start();
  const std::vector<std::string> lines = {
      R"({"id":1,"method":"ping"})" "\0garbage"s,
      R"({"id":1,"method":"ping"})" "\0"s,
      R"({"id":1,"method":"ping","x":"a)" "\0"s R"(b"})",
      "\0"s,
      std::string(200000, '[') + std::string(200000, ']'),
      R"({"id":1,"method":"ping","params":)" + std::string(200000, '{') + std::string(200000, '}') + "}",
  };
  for (const auto& l : lines) {
    mcp->send(l);
    auto line = mcp->read_line(30s);
    ASSERT_TRUE(line) << l.substr(0, 40);
    auto v = json::parse(*line);
    EXPECT_EQ(v["error"]["code"], -32700) << l.substr(0, 40);
    EXPECT_TRUE(v["id"].is_null()) << l.substr(0, 40);
    EXPECT_LT(line->size(), 1000u);
  }
  mcp->send(R"({"id":2,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(McpProcessTest, HugeLinesAndCrLf) {
  auto mcp = start();
  std::string big(8 << 20, 'x');
  // Generous limits: a sanitizer build reads an 8 MiB line slowly.
  mcp->send_raw(R"({"id":1,"method":"ping","params":{"pad":")" + big + "\"}}\r\n");
  EXPECT_EQ(mcp->read_line(kLargeAnswer), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  mcp->send("{" + big);
  auto line = mcp->read_line(kLargeAnswer);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["error"]["code"], -32700);
  EXPECT_LT(line->size(), 1000u);
  mcp->send(std::string(100000, '[') + std::string(100000, ']'));
  line = mcp->read_line(kLargeAnswer);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["error"]["code"], -32700);
  mcp->send(R"({"id":2,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpProcessTest, ReattachesAfterTheApplicationRestarts) {
  auto app1 = std::make_unique<FakeApp>();
  app1->session = 5;
  auto server1 = std::make_unique<FakeServer>(box.socket_path(), app1->script());
  auto mcp = start({{"TWICK_SESSION_TOKEN", "tok"}});
  mcp->send(call("1", "get_context"));
  ASSERT_TRUE(mcp->read_line());
  EXPECT_EQ(server1->all_lines().back(), "{\"id\":1,\"proto\":1,\"session\":5,\"cmd\":\"get_context\"}\n");
  // The application quits: its side of the held connection closes.
  server1->stop();
  server1->close_all();
  server1.reset();
  FakeApp app2;
  app2.session = 6;
  FakeServer server2(box.socket_path(), app2.script());
  mcp->send(call("2", "get_context"));
  ASSERT_TRUE(mcp->read_line());
  auto lines = server2.all_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":1,"proto":1,"cmd":"attach_session","cwd":")" + box.home() + R"(","token":"tok"})" "\n");
  EXPECT_EQ(lines[1], "{\"id\":1,\"proto\":1,\"session\":6,\"cmd\":\"get_context\"}\n");
}

TEST_F(McpProcessTest, LaunchingToolKeepsTheProtocolStreamClean) {
  std::unique_ptr<FakeApp> app;
  std::unique_ptr<FakeServer> server;
  auto mcp = start();
  std::thread starter([&] {
    if (eventually([&] { return box.launches() >= 1; }, 8s)) {
      app = std::make_unique<FakeApp>();
      server = std::make_unique<FakeServer>(box.socket_path(), app->script());
    }
  });
  mcp->send(call("1", "open_file", R"({"path":"a.md"})"));
  auto line = mcp->read_line(15s);
  starter.join();
  ASSERT_TRUE(line);
  EXPECT_EQ(tool_text(*line), std::make_pair(R"({"ok":true,"opened":")" + box.home() + R"(/a.md"})", false));
  // The stand-in printed "LEAK" on its standard output: none of it reaches the protocol stream.
  mcp->send(R"({"id":2,"method":"ping"})");
  EXPECT_EQ(mcp->read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(read_file(box.launch_log()).find("fd0=/dev/null fd1=/dev/null fd2=/dev/null"), std::string::npos);
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
  EXPECT_EQ(mcp->stderr_text(), "twick: launching Tarnwick\xE2\x80\xA6\n");
  EXPECT_EQ(box.launches(), 1);
}
