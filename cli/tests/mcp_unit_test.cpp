// The MCP server's message handling in-process: the envelope, the methods, protocol errors, tool
// argument checks and the answers given while no application runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_text.h"
#include "mcp.h"
#include "support.h"

using json = nlohmann::json;
using namespace twick;

namespace {

// Runs the in-process handlers with HOME pointing at an empty sandbox (no application).
class McpUnit : public ::testing::Test {
 protected:
  // Each test gets a fresh sandbox, and HOME is set again before every test body. These variables
  // belong to the whole process and are not put back afterwards, so this step is also what lets a
  // test unset HOME without upsetting the next test of this fixture. The directory and the file
  // created here feed the path checks, which need one existing path of each kind.
  void SetUp() override {
    box = std::make_unique<twtest::Sandbox>();
    ::setenv("HOME", box->home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", box->config().c_str(), 1);
    ::mkdir((box->home() + "/dir").c_str(), 0755);
    twtest::write_file(box->home() + "/file.md", "x");
  }
  std::string answer(const std::string& line) {
    auto r = mcp::handle_line(line);
    return r ? *r : std::string("<none>");
  }
  // The text of a tool result's single content item.
  static std::string tool_text(const std::string& response) {
    // Works only for tool results. On a protocol error there is no "result", so the lookups create
    // nulls in this local copy and the final string conversion throws, which fails the test.
    auto v = json::parse(response);
    return v["result"]["content"][0]["text"].get<std::string>();
  }
  // Held by pointer because the sandbox is built in SetUp; it lives until the fixture of the
  // current test is destroyed.
  std::unique_ptr<twtest::Sandbox> box;
};

struct LineCase {
  std::string line;
  std::string expected;
};

}  // namespace

// Responses are compared as text, not as parsed JSON, so key order and number spelling count: an
// id of 1.0 must not come back as 1. An id of null still counts as a request and is answered,
// while a ping with no id at all is silent. Valid JSON that is not an object, such as 5 or a batch
// array, is silent too, as are blank lines, including ones made of the Unicode spaces U+00A0 and
// U+3000. For initialize, the string 2024-11-05 is echoed, but a missing or numeric version falls
// back to 2025-06-18.
TEST_F(McpUnit, EnvelopeAndMethods) {
  const std::vector<LineCase> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.0,"method":"ping"})", R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", "<none>"},
      {R"({"method":"notifications/initialized","jsonrpc":"2.0"})", "<none>"},
      {R"({"method":"notifications/cancelled","params":{"requestId":1}})", "<none>"},
      {R"([{"id":1,"method":"ping"}])", "<none>"},
      {"5", "<none>"},
      {"", "<none>"},
      {" \t ", "<none>"},
      {"\xC2\xA0\xE3\x80\x80", "<none>"},
      {R"(  {"id":2,"method":"ping"}  )", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05","x":1}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"twick","version":"0.15.6"}}})"},
      {R"({"id":4,"method":"initialize"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"twick","version":"0.15.6"}}})"},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":20250618}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"twick","version":"0.15.6"}}})"},
      {R"({"id":6,"method":"Ping"})", R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":7})", R"({"error":{"code":-32601,"message":"method not found: "},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":42})", R"({"error":{"code":-32601,"message":"method not found: "},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"tools/call","params":{"name":"Open_file","arguments":{"path":"/a.md"}}})",
       R"({"error":{"code":-32602,"message":"unknown tool: Open_file"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"id":"\u00e9","method":"ping"})", "{\"id\":\"\xC3\xA9\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.expected) << c.line;
}

// Malformed text must be answered, unlike valid JSON of the wrong shape, which gets silence. The
// reply carries a null id even when the broken line visibly contains "id":1.
TEST_F(McpUnit, ParseErrorsAnswerWithNullId) {
  // The 600 balanced brackets are valid JSON, so that line is refused for its depth alone. The
  // 200000 braces check that extreme nesting gives an error reply and does not exhaust the stack.
  // The NUL cases are built as std::string values because a plain literal would be cut at its
  // first zero byte. In the last line, 0xC3 opens a two-byte sequence that 0x28 cannot complete.
  for (std::string line : std::vector<std::string>{"{", "{\"id\":1,\"method\":\"ping\"", "nul", "{\"id\":1} x", "\x01",
                           std::string(600, '[') + std::string(600, ']'),
                           std::string(200000, '{') + std::string(200000, '}'),
                           std::string(R"({"id":1,"method":"ping"})") + '\0' + "x", std::string(1, '\0'),
                           "{\"id\":1,\"method\":\"ping\",\"x\":\"\xC3\x28\"}"}) {
    auto text = mcp::handle_line(line);
    ASSERT_TRUE(text) << line;
    auto r = json::parse(*text);
    EXPECT_TRUE(r["id"].is_null()) << line;
    EXPECT_EQ(r["error"]["code"], -32700) << line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the parser's own wording after the prefix stays free.
    EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u) << line;
    EXPECT_EQ(text->rfind("{\"error\":{\"code\":-32700,\"message\":", 0), 0u);
  }
}

// Bad arguments give a protocol error with code -32602, not a tool result. An empty string, a
// wrong type, null and a non-object "arguments" all count as missing. When several are absent, one
// is named: write_section without operation and content reports operation.
TEST_F(McpUnit, ToolArgumentErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"open_file","arguments":{"path":""}})", "missing required argument: path"},
      {R"({"name":"open_file","arguments":{"path":5}})", "missing required argument: path"},
      {R"({"name":"open_file","arguments":["a.md"]})", "missing required argument: path"},
      {R"({"name":"open_file"})", "missing required argument: path"},
      {R"({"name":"open_folder","arguments":{}})", "missing required argument: path"},
      {R"({"name":"reveal","arguments":{"heading":"x"}})", "missing required argument: path"},
      {R"({"name":"execute_command","arguments":{"command":"x"}})", "missing required argument: id"},
      {R"({"name":"read_section","arguments":{"path":null}})", "missing required argument: path"},
      {R"({"name":"write_section","arguments":{"path":"/a.md"}})", "missing required argument: operation"},
      {R"({"name":"write_section","arguments":{"path":"/a.md","operation":"append","content":5}})",
       "missing required argument: content"},
      {R"({"name":"write_section","arguments":{"operation":"append","content":""}})",
       "missing required argument: path"},
      {R"({"name":"wait_for_change","arguments":{"path":"","workspace":""}})",
       "wait_for_change needs at least one of: path, workspace"},
      {R"({"name":"wait_for_change","arguments":{"name":"codex","path":7}})",
       "wait_for_change needs at least one of: path, workspace"},
      {R"({"name":"post_message","arguments":{"text":""}})", "missing required argument: text"},
  };
  int id = 100;
  for (const auto& [params, message] : cases) {
    // The counter is raised before use, so the first case is sent as 101. A different id per case
    // shows that the reply echoes the request it belongs to.
    std::string line = R"({"id":)" + std::to_string(++id) + R"(,"method":"tools/call","params":)" + params + "}";
    EXPECT_EQ(answer(line), R"({"error":{"code":-32602,"message":")" + message + R"("},"id":)" + std::to_string(id) +
                                R"(,"jsonrpc":"2.0"})")
        << params;
  }
}

// Here failures travel inside a normal result, as JSON text flagged with isError. Path checks come
// before the check for a running application: read_section on a directory gives PATH_IS_DIRECTORY,
// on /x.md NOT_RUNNING. The operation value is not judged that early, so "bogus" also ends in
// NOT_RUNNING. When wait_for_change gets a bad path and a bad workspace, the path is reported.
TEST_F(McpUnit, AnswersWithoutTheApplication) {
  const std::string h = box->home();
  const std::string ns = "Tarnwick is not running \xE2\x80\x94 ";
  // Builds the expected failure text with compact(), giving sorted keys:
  // {"error":{"code":...,"params":{"detail":...}},"ok":false}.
  auto err = [](const std::string& code, const std::string& detail) {
    return compact(json{{"error", {{"code", code}, {"params", {{"detail", detail}}}}}, {"ok", false}});
  };
  struct Case {
    std::string params;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"get_context"})", R"({"running":false,"version":"0.15.6"})", false},
      {R"({"name":"post_message","arguments":{"text":"hi"}})", R"({"delivered":false,"ok":true})", false},
      {R"({"name":"execute_command","arguments":{"id":"view.toggleTheme"}})",
       err("NOT_RUNNING", ns + "execute_command needs a live window"), true},
      {R"({"name":"read_section","arguments":{"path":"/x.md"}})",
       err("NOT_RUNNING", ns + "the live buffer only exists app-side; edit the file with your own tools instead"), true},
      {R"({"name":"write_section","arguments":{"path":"/x.md","operation":"bogus","content":""}})",
       err("NOT_RUNNING", ns + "the live buffer only exists app-side; edit the file with your own tools instead"), true},
      {R"({"name":"wait_for_change","arguments":{"path":"/x.md","timeout_seconds":5}})",
       err("NOT_RUNNING", ns + "wait_for_change needs the app's file watcher and sidebar; poll with your own tools instead"),
       true},
      {R"({"name":"open_file","arguments":{"path":")" + h + R"(/dir"}})", err("PATH_IS_DIRECTORY", h + "/dir"), true},
      {R"({"name":"reveal","arguments":{"path":")" + h + R"(/dir","heading":"x"}})", err("PATH_IS_DIRECTORY", h + "/dir"),
       true},
      {R"({"name":"read_section","arguments":{"path":")" + h + R"(/dir"}})", err("PATH_IS_DIRECTORY", h + "/dir"), true},
      {R"({"name":"open_folder","arguments":{"path":")" + h + R"(/file.md"}})", err("NOT_A_DIRECTORY", h + "/file.md"),
       true},
      {R"({"name":"open_folder","arguments":{"path":")" + h + R"(/missing"}})", err("NOT_A_DIRECTORY", h + "/missing"),
       true},
      {R"({"name":"wait_for_change","arguments":{"path":")" + h + R"(/dir","workspace":")" + h + R"(/file.md"}})",
       err("PATH_IS_DIRECTORY", h + "/dir"), true},
      {R"({"name":"wait_for_change","arguments":{"workspace":")" + h + R"(/file.md"}})",
       err("NOT_A_DIRECTORY", h + "/file.md"), true},
  };
  for (const auto& c : cases) {
    std::string response = answer(R"({"id":1,"method":"tools/call","params":)" + c.params + "}");
    auto v = json::parse(response);
    EXPECT_EQ(tool_text(response), c.text) << c.params;
    // A successful result must leave the isError key out altogether; a value of false would fail
    // here.
    EXPECT_EQ(v["result"].contains("isError"), c.is_error) << c.params;
    if (c.is_error) {
      EXPECT_EQ(v["result"]["isError"], true);
    }
    EXPECT_EQ(v["result"]["content"][0]["type"], "text");
  }
  // Nothing was launched for any of them.
  EXPECT_EQ(box->launches(), 0);
}

// get_context succeeds without the application in the test above, yet without HOME it fails too,
// and as a tool result rather than a protocol error.
TEST_F(McpUnit, NoHomeIsAToolFailure) {
  ::unsetenv("HOME");
  std::string response = answer(R"({"id":1,"method":"tools/call","params":{"name":"get_context"}})");
  EXPECT_EQ(tool_text(response), R"({"error":{"code":"NO_HOME","params":{"detail":"HOME is not set"}},"ok":false})");
}

// A string "code" in the remote value replaces the fallback code; a numeric code or a value that
// is not an object keeps it. The message is the whole value as compact JSON, so a plain string
// keeps its quotes. Only an absent value gives "request failed".
TEST(McpHelpers, RemoteErr) {
  struct Case {
    std::optional<json> value;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "READ_FAILED", "request failed"},
      {json{{"code", "HEADING_NOT_FOUND"}, {"params", {{"detail", "x"}}}}, "HEADING_NOT_FOUND",
       R"({"code":"HEADING_NOT_FOUND","params":{"detail":"x"}})"},
      {json{{"code", 5}, {"params", json::object()}}, "READ_FAILED", R"({"code":5,"params":{}})"},
      {json("text"), "READ_FAILED", R"("text")"},
  };
  for (const auto& c : cases) {
    RunErr e = mcp::remote_err(c.value, "READ_FAILED");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

// The id is returned as the text written in the line, not as a parsed value: 1.50 keeps its zero,
// 2^64 keeps all its digits, and the quotes keep "7" apart from 7. With a repeated key the last
// one wins. An id of null yields the text null, which differs from no result. A line with its own
// "id" is a request, not a notification, and yields nothing.
TEST(McpHelpers, CancelledRequestId) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})", "7"},
      {R"({"method":"notifications/cancelled","params":{"requestId":"7"}})", "\"7\""},
      {R"({"method":"notifications/cancelled","params":{"requestId":null}})", "null"},
      {R"({"method":"notifications/cancelled","params":{"requestId":18446744073709551616}})", "18446744073709551616"},
      {R"({"method":"notifications/cancelled","params":{ "requestId" : 1E2 ,"requestId":1.50 }})", "1.50"},
      {R"({"id":1,"method":"notifications/cancelled","params":{"requestId":7}})", std::nullopt},
      {R"({"method":"notifications/Cancelled","params":{"requestId":7}})", std::nullopt},
      {R"({"method":"notifications/cancelled","params":{}})", std::nullopt},
      {R"({"method":"notifications/cancelled","params":[7]})", std::nullopt},
      {R"({"method":"notifications/cancelled")", std::nullopt},
      {R"({"method":"ping","params":{"requestId":7}})", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    auto got = mcp::cancelled_request_id(line);
    // Must stop the test on a mismatch, since the next line dereferences both optionals.
    ASSERT_EQ(got.has_value(), want.has_value()) << line;
    if (got) EXPECT_EQ(*got, *want) << line;
  }
}

// Matching respects the kind of number: 1e2 equals 100.0 because both have a fraction or exponent,
// but 100 does not equal 1e2. Key order inside an object id is ignored. The pair ending in 616 and
// 617 would round to the same double, so only a comparison by digits tells them apart.
TEST(McpHelpers, InFlightCancelMatchesIdsStrictly) {
  struct Case {
    std::string running, cancel;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"7", "7", true},        {"7", "\"7\"", false}, {"1", "1.0", false},   {"1.0", "1.0", true},
      {"\"a\"", "\"a\"", true}, {"null", "null", true}, {"-3", "-3", true},   {"3", "-3", false},
      {"[1]", "[1.0]", false},  {"{\"a\":1}", "{\"a\":1}", true},
      // Integers beyond 64 bits compare by their digits, numbers with a fraction or exponent by value.
      {"18446744073709551616", "18446744073709551616", true},
      {"18446744073709551616", "18446744073709551617", false},
      {"18446744073709551616", "1.8446744073709552e19", false},
      {"-9223372036854775809", "-9223372036854775808", false},
      {"1e2", "100.0", true},   {"1.50", "1.5", true},     {"-0", "0", true},      {"100", "1e2", false},
      {"{\"b\":[18446744073709551617],\"a\":1}", "{\"a\":1,\"b\":[18446744073709551617]}", true},
      {"{\"a\":[18446744073709551617]}", "{\"a\":[18446744073709551616]}", false},
  };
  for (const auto& c : cases) {
    // The peer end sv[1] stays open during the checks, so an end of stream on sv[0] can come only
    // from the cancellation.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The running call is state kept inside mcp between these functions. The order is begin_call,
    // register_cancellable, a possible abort, then end_call, and each round must finish it before
    // the next one starts.
    mcp::begin_call(c.running);
    // Without a registered socket, nothing can be cancelled.
    EXPECT_FALSE(mcp::abort_if_matches(c.running));
    ASSERT_TRUE(mcp::register_cancellable(sv[0]));
    EXPECT_EQ(mcp::abort_if_matches(c.cancel), c.matches) << c.running << " vs " << c.cancel;
    EXPECT_EQ(mcp::was_cancelled(), c.matches);
    // Read only after a match: otherwise the socket is still open and empty, and recv would block
    // forever. Shutdown acts on the socket itself, not on one descriptor, so it shows on sv[0] as
    // a read of 0 bytes.
    if (c.matches) {
      char b;
      EXPECT_EQ(::recv(sv[0], &b, 1, 0), 0);  // the registered duplicate was shut down
    }
    // Ending the call must also clear the cancelled flag, or the next call would look cancelled
    // from the start.
    mcp::end_call();
    EXPECT_FALSE(mcp::was_cancelled());
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(JsonText, CompactOrderAndUtf8) {
  json v = json::parse(R"({"b":{"z":1,"a":[{"y":0,"x":"é"}]},"a":null,"B":true,"é":1,"e":2})");
  EXPECT_EQ(compact(v), "{\"B\":true,\"a\":null,\"b\":{\"a\":[{\"x\":\"\xC3\xA9\",\"y\":0}],\"z\":1},\"e\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(compact(json("a\nb\"\\\x01")), R"("a\nb\"\\\u0001")");
  // The library's default dump throws on invalid UTF-8; compact() must put U+FFFD in place of the
  // bad byte.
  EXPECT_EQ(compact(json(std::string("x\xFFy"))), "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonText, Utf8Validation) {
  // The number of replacement characters matters. A truncated but so far valid prefix, E2 80,
  // becomes one U+FFFD, while bytes that can never start or continue a sequence are replaced
  // singly: ED A0 80 gives three. The literal "a\xFF" "b" is split because b is a hex digit and
  // would otherwise join the escape.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x80", false, "\xEF\xBF\xBD"},                          // truncated
      {"\xE2\x80x", false, "\xEF\xBF\xBDx"},
  };
  for (const auto& [in, valid, lossy] : cases) {
    EXPECT_EQ(valid_utf8(in), valid) << in;
    EXPECT_EQ(lossy_utf8(in), lossy) << in;
  }
}

// The limit is inclusive: three levels pass a limit of 3, four do not. Brackets inside strings are
// not counted, and an escaped quote does not end a string, so the last input is only two levels
// deep.
TEST(JsonText, NestingDepth) {
  EXPECT_FALSE(mcp::nests_deeper_than("[[[]]]", 3));
  EXPECT_TRUE(mcp::nests_deeper_than("[[[[]]]]", 3));
  EXPECT_FALSE(mcp::nests_deeper_than(R"(["[[[[[[", {"a":"\"[[[["}])", 3));
}

// One \r directly before \n belongs to the line end, even when the two arrive in different chunks,
// as in "x\r" then "\ny". Any other \r is kept as data. Empty lines are delivered, but input
// ending in \n adds no extra line.
TEST(McpHelpers, LineSplitter) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // the last one may come from finish()
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\n", "c"}, {"ab", "c"}},
      {{"a\r\n\r\n", "\r"}, {"a", "", "\r"}},
      {{"x\r", "\ny"}, {"x", "y"}},
      {{"a\r\rb\n"}, {"a\r\rb"}},
      {{"\n\n"}, {"", ""}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    // A new splitter per case, because an unfinished line is carried over between calls to feed().
    mcp::LineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks)
      s.feed(chunk.data(), chunk.size(), [&](std::string l) {
        got.push_back(std::move(l));
        return true;
      });
    // Collects text after the last \n: for the chunks "a", "b\n", "c", feed() delivers "ab" and
    // finish() returns "c".
    if (auto last = s.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines);
  }
  // Stopping early leaves the rest unread.
  mcp::LineSplitter s;
  std::vector<std::string> got;
  std::string data = "a\nSTOP\nb\n";
  // The line on which the callback returns false has already been delivered, so STOP is recorded,
  // b is not, and feed() passes the stop on by returning false.
  EXPECT_FALSE(s.feed(data.data(), data.size(), [&](std::string l) {
    got.push_back(l);
    return l != "STOP";
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "STOP"}));
}
