// Request lines in and out, server messages in and out, byte for byte.

#include "twick/protocol.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace twick {

// Readable failure output for the tables below.
void PrintTo(const Request& r, std::ostream* os) {
  // GoogleTest finds this overload through the namespace of Request, so it has to stay in `twick`
  // and outside the unnamed namespace below. Writing can fail, for instance on text that is not
  // UTF-8, hence the placeholder.
  auto line = write_request(r);
  *os << (line.ok() ? *line : "<unwritable request>");
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds an expected request with the usual envelope: protocol 1 and no session. The argument
// order differs from the member order of Request, where `proto` and `session` come before the
// command.
Request req(std::uint64_t id, Cmd c, std::optional<std::uint64_t> session = std::nullopt,
            std::uint32_t proto = 1) {
  return Request{id, proto, session, std::move(c)};
}

// Each line is read and compared with a complete Request, so a field that is wrongly filled fails
// the test just as a missing one does.
TEST(ReadRequest, AcceptedLines) {
  struct Case {
    std::string line;
    Request expected;
  };
  // Key order, blanks around the object and a trailing CR LF make no difference. A key that the
  // command does not define is skipped whatever its type, which is why "path":3 passes for
  // get_context. Null for an optional field reads as absent, and a missing "wait" reads as false.
  // The reader does not judge meaning: protocol 2 and the operation "nonsense" are both passed on
  // as given.
  const std::vector<Case> cases = {
      {R"({"id":1,"proto":1,"cmd":"status"})", req(1, cmd::Status{})},
      {R"({"cmd":"status","proto":1,"id":1})", req(1, cmd::Status{})},
      {R"(  {"id":1,"proto":1,"cmd":"status"} )" "\r\n", req(1, cmd::Status{})},
      {R"({"id":1,"proto":1,"cmd":"status","verbose":true,"x":{"y":[1,{"z":null}]}})",
       req(1, cmd::Status{})},
      {R"({"id":1,"proto":1,"cmd":"status","session":null})", req(1, cmd::Status{})},
      {R"({"id":1,"proto":1,"cmd":"status","session":9})", req(1, cmd::Status{}, 9)},
      {R"({"id":1,"proto":1,"cmd":3})", req(1, cmd::Status{})},
      {R"({"id":1,"proto":1,"cmd":0,"path":"/a.md"})", req(1, cmd::Open{"/a.md", false, {}})},
      {R"({"id":1,"proto":1,"cmd":10,"cwd":"/w"})", req(1, cmd::AttachSession{"/w", {}})},
      {R"({"id":1,"proto":2,"cmd":"status"})", req(1, cmd::Status{}, std::nullopt, 2)},
      {R"({"id":1,"proto":4294967295,"cmd":"status"})",
       req(1, cmd::Status{}, std::nullopt, 4294967295u)},
      {R"({"id":18446744073709551615,"proto":1,"cmd":"status"})",
       req(18446744073709551615ull, cmd::Status{})},
      {R"({"id":0,"proto":0,"cmd":"get_context","path":3})", req(0, cmd::GetContext{}, {}, 0)},
      {R"({"id":2,"proto":1,"cmd":"open","path":"/a.md"})", req(2, cmd::Open{"/a.md", false, {}})},
      {R"({"id":2,"proto":1,"cmd":"open","path":"/a.md","wait":true,"source":"git"})",
       req(2, cmd::Open{"/a.md", true, "git"})},
      {R"({"id":2,"proto":1,"cmd":"open","path":"/a.md","source":null})",
       req(2, cmd::Open{"/a.md", false, {}})},
      {R"({"id":3,"proto":1,"cmd":"open_folder","path":"/w"})", req(3, cmd::OpenFolder{"/w"})},
      {R"({"id":4,"proto":1,"cmd":"reveal","path":"/a.md","heading":"A::B"})",
       req(4, cmd::Reveal{"/a.md", "A::B"})},
      {R"({"id":5,"proto":1,"cmd":"execute_command","command":"view.toggleTheme"})",
       req(5, cmd::ExecuteCommand{"view.toggleTheme"})},
      {R"({"id":6,"proto":1,"cmd":"read_section","path":"/a.md"})",
       req(6, cmd::ReadSection{"/a.md", {}})},
      {R"({"id":7,"proto":1,"cmd":"write_section","path":"/a.md","operation":"append","content":"x\n"})",
       req(7, cmd::WriteSection{"/a.md", {}, "append", "x\n", {}})},
      {R"({"id":7,"proto":1,"cmd":"write_section","path":"/a.md","heading":"H","operation":"nonsense","content":"","base_hash":"0123456789abcdef"})",
       req(7, cmd::WriteSection{"/a.md", "H", "nonsense", "", "0123456789abcdef"})},
      {R"({"id":8,"proto":1,"cmd":"wait_for_change"})", req(8, cmd::WaitForChange{})},
      {R"({"id":8,"proto":1,"cmd":"wait_for_change","path":"/a.md","workspace":"/w","name":"Ada","timeout_secs":18446744073709551615})",
       req(8, cmd::WaitForChange{"/a.md", "/w", "Ada", 18446744073709551615ull})},
      {R"({"id":8,"proto":1,"cmd":"wait_for_change","timeout_secs":null,"name":null})",
       req(8, cmd::WaitForChange{})},
      {R"({"id":9,"proto":1,"cmd":"post_message","text":"done \u00e9"})",
       req(9, cmd::PostMessage{"done \xc3\xa9"})},
      {R"({"id":10,"proto":1,"session":4,"cmd":"attach_session","cwd":"/w","token":"t"})",
       req(10, cmd::AttachSession{"/w", "t"}, 4)},
      // Repeats of keys that the command does not define are ignored like the keys themselves.
      {R"({"id":1,"proto":1,"cmd":"status","path":"a","path":"b"})", req(1, cmd::Status{})},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.line);
    // The result is dereferenced on the next line, so a refused line has to end the test here,
    // with the reader's message shown.
    ASSERT_TRUE(r.ok()) << c.line << "\n  -> " << r.error();
    EXPECT_EQ(*r, c.expected) << c.line;
  }
}

// Each line has to fail with exactly the given text, so these messages are part of what the test
// fixes.
TEST(ReadRequest, RefusedLines) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The common start of the "id" messages; each row adds how the offending value is named. Numbers
  // appear as they were written, so 1.0 and 1e2 stay "1.0" and "1e2", while strings, objects,
  // arrays and booleans are named only by their kind.
  const std::string id_range = "\"id\" must be an integer from 0 to 18446744073709551615, not ";
  // The limits are tested one step outside: 18446744073709551616 is 2^64 and 4294967296 is 2^32. A
  // number written with a fraction or an exponent is refused even when its value is whole. A
  // repeated key is refused even when both values agree, and a null counts as the first of the
  // two. Missing envelope keys are reported in the order "id", "proto", "cmd", wherever the others
  // stand in the line.
  const std::vector<Case> cases = {
      // The envelope: types, ranges, repeats.
      {R"({"id":-1,"proto":1,"cmd":"status"})", id_range + "-1"},
      {R"({"id":1.5,"proto":1,"cmd":"status"})", id_range + "1.5"},
      {R"({"id":1.0,"proto":1,"cmd":"status"})", id_range + "1.0"},
      {R"({"id":1e2,"proto":1,"cmd":"status"})", id_range + "1e2"},
      {R"({"id":"1","proto":1,"cmd":"status"})", id_range + "a string"},
      {R"({"id":null,"proto":1,"cmd":"status"})", id_range + "null"},
      {R"({"id":{},"proto":1,"cmd":"status"})", id_range + "an object"},
      {R"({"id":[1],"proto":1,"cmd":"status"})", id_range + "an array"},
      {R"({"id":18446744073709551616,"proto":1,"cmd":"status"})",
       id_range + "18446744073709551616"},
      {R"({"id":1,"proto":4294967296,"cmd":"status"})",
       "\"proto\" must be an integer from 0 to 4294967295, not 4294967296"},
      {R"({"id":1,"proto":true,"cmd":"status"})",
       "\"proto\" must be an integer from 0 to 4294967295, not a boolean"},
      {R"({"id":1,"proto":1,"session":-3,"cmd":"status"})",
       "\"session\" must be null or an integer from 0 to 18446744073709551615, not -3"},
      {R"({"id":1,"proto":1,"session":"4","cmd":"status"})",
       "\"session\" must be null or an integer from 0 to 18446744073709551615, not a string"},
      {R"({"id":1,"id":2,"proto":1,"cmd":"status"})", "\"id\" is given twice"},
      {R"({"id":1,"proto":1,"proto":1,"cmd":"status"})", "\"proto\" is given twice"},
      {R"({"id":1,"proto":1,"session":null,"session":1,"cmd":"status"})",
       "\"session\" is given twice"},
      // Not one object.
      {R"([{"id":1,"proto":1,"cmd":"status"}])", "a request must be a JSON object, not an array"},
      {R"("status")", "a request must be a JSON object, not a string"},
      {"42", "a request must be a JSON object, not 42"},
      // Missing envelope keys, in order.
      {R"({"cmd":"status"})", "missing \"id\""},
      {R"({"proto":1,"cmd":"status"})", "missing \"id\""},
      {R"({"id":1,"cmd":"status"})", "missing \"proto\""},
      // The command.
      {R"({"id":1,"proto":1})", "missing \"cmd\""},
      {R"({"id":1,"proto":1,"cmd":"status","cmd":"status"})", "\"cmd\" is given twice"},
      {R"({"id":1,"proto":1,"cmd":"Status"})", "unknown command \"Status\""},
      {R"({"id":1,"proto":1,"cmd":""})", "unknown command \"\""},
      {R"({"id":1,"proto":1,"cmd":11})",
       "\"cmd\" must be a command name or an index from 0 to 10, not 11"},
      {R"({"id":1,"proto":1,"cmd":-1})",
       "\"cmd\" must be a command name or an index from 0 to 10, not -1"},
      {R"({"id":1,"proto":1,"cmd":3.0})",
       "\"cmd\" must be a command name or an index from 0 to 10, not 3.0"},
      {R"({"id":1,"proto":1,"cmd":null})",
       "\"cmd\" must be a command name or an index from 0 to 10, not null"},
      // The command's fields.
      {R"({"id":1,"proto":1,"cmd":"open"})", "missing \"path\" for command \"open\""},
      {R"({"id":1,"proto":1,"cmd":"open","path":null})", "\"path\" must be a string, not null"},
      {R"({"id":1,"proto":1,"cmd":"open","path":"/a","wait":null})",
       "\"wait\" must be true or false, not null"},
      {R"({"id":1,"proto":1,"cmd":"open","path":"/a","wait":"true"})",
       "\"wait\" must be true or false, not a string"},
      {R"({"id":1,"proto":1,"cmd":"open","path":"/a","path":"/b"})", "\"path\" is given twice"},
      {R"({"id":1,"proto":1,"cmd":"open","path":{"p":"/a"}})",
       "\"path\" must be a string, not an object"},
      {R"({"id":1,"proto":1,"cmd":"open","path":"/a","source":7})",
       "\"source\" must be a string or null, not 7"},
      {R"({"id":1,"proto":1,"cmd":"write_section","path":"/a","content":"x"})",
       "missing \"operation\" for command \"write_section\""},
      {R"({"id":1,"proto":1,"cmd":"write_section","path":"/a","operation":"append"})",
       "missing \"content\" for command \"write_section\""},
      {R"({"id":1,"proto":1,"cmd":"wait_for_change","timeout_secs":-1})",
       "\"timeout_secs\" must be null or an integer from 0 to 18446744073709551615, not -1"},
      {R"({"id":1,"proto":1,"cmd":"wait_for_change","timeout_secs":1.5})",
       "\"timeout_secs\" must be null or an integer from 0 to 18446744073709551615, not 1.5"},
      {R"({"id":1,"proto":1,"cmd":"wait_for_change","timeout_secs":"5"})",
       "\"timeout_secs\" must be null or an integer from 0 to 18446744073709551615, not a string"},
      {R"({"id":1,"proto":1,"cmd":"wait_for_change","timeout_secs":99999999999999999999})",
       "\"timeout_secs\" must be null or an integer from 0 to 18446744073709551615, not "
       "99999999999999999999"},
      {R"({"id":1,"proto":1,"cmd":"execute_command"})",
       "missing \"command\" for command \"execute_command\""},
      {R"({"id":1,"proto":1,"cmd":"post_message","text":["hi"]})",
       "\"text\" must be a string, not an array"},
      {R"({"id":1,"proto":1,"cmd":"attach_session","token":"t"})",
       "missing \"cwd\" for command \"attach_session\""},
      // Order of failures: envelope errors come before missing keys and command errors...
      {R"({"cmd":"nope","id":"x"})", id_range + "a string"},
      {R"({"path":3,"cmd":"open","proto":1})", "missing \"id\""},
      // ...a bad envelope key before a syntax error later in the text...
      {R"({"id":-1,"proto":1,"cmd":"status")", id_range + "-1"},
      // ...and fields in the order of the command's table.
      {R"({"id":1,"proto":1,"cmd":"write_section","base_hash":1,"heading":2})",
       "missing \"path\" for command \"write_section\""},
  };
  // The last rows hold several faults each and fix which one is reported. In
  // {"cmd":"nope","id":"x"} the bad id wins although the command comes first, and a missing "path"
  // is named before the wrongly typed "heading" and "base_hash".
  for (const auto& c : cases) {
    auto r = read_request(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    // The code is the same for each refusal, so only the text tells a caller what was wrong.
    EXPECT_EQ(r.code(), "PROTO_ERROR");
    EXPECT_EQ(r.error(), c.error) << c.line;
  }
}

// Faults of JSON syntax are described by the parser, so these rows check the fixed start and one
// telling part instead of the full text.
TEST(ReadRequest, SyntaxErrorsCarryTheReadersDescription) {
  struct Case {
    std::string line;
    std::string part;
  };
  // A line holds exactly one request: a second object after the first is refused, even with a line
  // break between them. Empty and blank lines are errors too, not lines to skip. The \xff stands
  // in an ordinary literal between two raw ones, because a raw literal does not interpret escapes.
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {R"({"id":1,"proto":1,"cmd":"status"}{"id":2,"proto":1,"cmd":"status"})",
       "expected end of input"},
      {R"({"id":1,"proto":1,"cmd":"status"} x)", "expected end of input"},
      {R"({"id":1,"proto":1,"cmd":"status"})" "\n" R"({"id":2})", "expected end of input"},
      {R"({"id":1,"proto":1,"cmd":"status",})", "syntax error"},
      {R"({"id":1,"proto":1,"cmd":"st)" "\xff" R"("})", "ill-formed UTF-8"},
      {R"({"id":1 "proto":1})", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    // The message opens with the position, which sets these errors apart from those about keys and
    // values, whose texts begin with the key or the fault.
    EXPECT_THAT(r.error(), StartsWith("parse error at line ")) << c.line;
    EXPECT_THAT(r.error(), HasSubstr(c.part)) << c.line;
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << "one line: " << r.error();
  }
}

// Guards the stack: a reader that recursed once per bracket without a limit could exhaust it on a
// line like this one. The excess sits under "x", a key that status does not define, so skipped
// values count towards the limit too.
TEST(ReadRequest, DeepNestingIsBounded) {
  const int depth = 100000;
  // The brackets balance, so depth is the only fault and the refusal cannot come from a syntax
  // error.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto r = read_request(R"({"id":1,"proto":1,"cmd":"status","x":)" + deep + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nesting deeper than 128 levels");

  // 100 arrays inside the request object make 101 levels, which is under the limit of 128, so the
  // line is read and the unknown key ignored.
  const std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(read_request(R"({"id":1,"proto":1,"cmd":"status","x":)" + ok_depth + "}").ok());
}

// Framing faults that a line can carry whichever way it travels: a NUL byte (which the JSON reader
// would otherwise take for the end of the text), bytes that are not UTF-8, and nesting far past
// any real message. Each is refused with a one-line description; none ends the reader abnormally.
TEST(Framing, NulBytesInvalidUtf8AndDeepNestingAreRefused) {
  using namespace std::string_literals;
  // Well formed apart from its depth, so that the depth check is what has to refuse it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The same depth built from objects: 200000 openings of {"a":, the value 1, and as many closing
  // braces. This shows that the limit covers objects as well as arrays.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += "{\"a\":";
    return s + "1" + std::string(200000, '}');
  }();
  struct Case {
    std::string request;   // a request line
    std::string response;  // the same fault in a server line
    std::string part;      // in both descriptions
  };
  // The `s` suffix on the literals is essential: without it the conversion to std::string would
  // stop at the first NUL and the fault would vanish from the test. Positions count from 1, so a
  // NUL after the eight characters {"id":1, is at position 9. The semicolon in the expected part
  // keeps "1" from matching a longer number such as 10. C0 AF is an overlong form and ED A0 80 an
  // encoded surrogate.
  const std::vector<Case> cases = {
      {R"({"id":1,"proto":1,"cmd":"status"})" "\0garbage"s, R"({"id":1,"ok":true})" "\0garbage"s,
       "NUL byte at position"},
      {R"({"id":1,"proto":1,"cmd":"status"})" "\0"s, R"({"id":1,"ok":true})" "\0"s, "NUL byte at position"},
      {"\0"s, "\0"s, "NUL byte at position 1;"},
      {R"({"id":1,"proto":1,"cmd":"status","x":"a)" "\0"s R"(b"})", R"({"id":1,"ok":true,"data":"a)" "\0"s R"(b"})",
       "NUL byte at position"},
      {R"({"id":1,)" "\0"s R"("proto":1,"cmd":"status"})", R"({"id":1,)" "\0"s R"("ok":true})", "NUL byte at position 9;"},
      {R"({"id":1,"proto":1,"cmd":"status","x":")" "\xC0\xAF"s R"("})",
       R"({"id":1,"ok":true,"data":")" "\xC0\xAF"s R"("})", "ill-formed UTF-8"},
      {R"({"id":1,"proto":1,"cmd":"status","x":")" "\xED\xA0\x80"s R"("})",
       R"({"id":1,"ok":true,"data":")" "\xED\xA0\x80"s R"("})", "ill-formed UTF-8"},
      {R"({"id":1,"proto":1,"cmd":"status","x":)" + deep + "}", R"({"id":1,"ok":true,"data":)" + deep + "}",
       "nesting deeper than 128 levels"},
      {R"({"id":1,"proto":1,"cmd":"status","x":)" + deep_objects + "}",
       R"({"id":1,"ok":true,"data":)" + deep_objects + "}", "nesting deeper than 128 levels"},
      {deep_objects, deep_objects, "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters are shown, since some of these lines run to more than a million
    // bytes.
    SCOPED_TRACE(c.request.substr(0, 60));
    auto r = read_request(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), "PROTO_ERROR");
    EXPECT_THAT(r.error(), HasSubstr(c.part));
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
    // The same fault is now sent the other way, through the reader of server lines, which has to
    // refuse it with the same code and the same wording.
    auto m = read_server_msg(c.response);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.code(), "PROTO_ERROR");
    EXPECT_THAT(m.error(), HasSubstr(c.part));
  }
  // An escaped NUL inside a string is ordinary text.
  auto escaped = read_request(R"({"id":1,"proto":1,"cmd":"open","path":"/a\u0000b"})");
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  // The escape turns into a real NUL in the path, so the NUL check concerns the raw line and not
  // the decoded strings. The expected text needs the `s` suffix, or it would end after "/a".
  EXPECT_EQ(std::get<cmd::Open>(escaped->cmd).path, "/a\0b"s);
}

// Fixes the output byte for byte, then feeds it to the reader, so that writer and reader cannot
// drift apart for these requests.
TEST(WriteRequest, ExactLines) {
  struct Case {
    Request request;
    std::string line;
  };
  // Keys come in a fixed order: "id", "proto", "session" if there is one, "cmd", and then the
  // command's own fields. Optional fields without a value are left out and not written as null,
  // while "wait" is written even when false. In the wait_for_change row the absent path leaves no
  // trace, and "workspace" follows "cmd" directly.
  const std::vector<Case> cases = {
      {req(1, cmd::Open{"/a.md", false, {}}),
       R"({"id":1,"proto":1,"cmd":"open","path":"/a.md","wait":false})"},
      {req(1, cmd::Open{"/a.md", true, "git"}, 5),
       R"({"id":1,"proto":1,"session":5,"cmd":"open","path":"/a.md","wait":true,"source":"git"})"},
      {req(2, cmd::OpenFolder{"/w"}), R"({"id":2,"proto":1,"cmd":"open_folder","path":"/w"})"},
      {req(3, cmd::Reveal{"/a.md", "A::B"}),
       R"({"id":3,"proto":1,"cmd":"reveal","path":"/a.md","heading":"A::B"})"},
      {req(4, cmd::Status{}), R"({"id":4,"proto":1,"cmd":"status"})"},
      {req(5, cmd::GetContext{}), R"({"id":5,"proto":1,"cmd":"get_context"})"},
      {req(6, cmd::ExecuteCommand{"view.toggleTheme"}),
       R"({"id":6,"proto":1,"cmd":"execute_command","command":"view.toggleTheme"})"},
      {req(7, cmd::ReadSection{"/a.md", {}}),
       R"({"id":7,"proto":1,"cmd":"read_section","path":"/a.md"})"},
      {req(8, cmd::WriteSection{"/a.md", "H", "replace", "line\n\"q\"", "0123456789abcdef"}),
       R"({"id":8,"proto":1,"cmd":"write_section","path":"/a.md","heading":"H","operation":"replace","content":"line\n\"q\"","base_hash":"0123456789abcdef"})"},
      {req(9, cmd::WaitForChange{{}, "/w", "Ada", 30}),
       R"({"id":9,"proto":1,"cmd":"wait_for_change","workspace":"/w","name":"Ada","timeout_secs":30})"},
      {req(10, cmd::PostMessage{"hi"}), R"({"id":10,"proto":1,"cmd":"post_message","text":"hi"})"},
      {req(11, cmd::AttachSession{"/w", {}}),
       R"({"id":11,"proto":1,"cmd":"attach_session","cwd":"/w"})"},
  };
  for (const auto& c : cases) {
    auto line = write_request(c.request);
    ASSERT_TRUE(line.ok()) << line.error();
    // The writer ends the line itself, so a caller that added its own line break would send an
    // empty line after the request.
    EXPECT_EQ(*line, c.line + "\n");
    // What the client writes, the server reads back unchanged.
    auto back = read_request(*line);
    // The line is read back with its line break still on it, which the reader accepts as trailing
    // white space.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.request);
  }
}

// 0xE9 would have to be followed by two continuation bytes, but a "." comes next. The request is
// refused and not repaired, because a path with a replaced character would name a different file.
TEST(WriteRequest, RefusesTextThatIsNotUtf8) {
  auto line = write_request(req(1, cmd::Open{"/tmp/caf\xe9.md", false, {}}));
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.code(), "PROTO_ERROR");
  EXPECT_THAT(line.error(), HasSubstr("invalid UTF-8"));
}

TEST(WriteServerMsg, ExactLines) {
  // The keys are added in reverse alphabetical order to show that "data" keeps the order of
  // insertion: "zeta" has to come out before "alpha".
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["zeta"] = 1;
  data["alpha"] = nullptr;
  // The parameters are also added in reverse order, but they are kept in a sorted map, so
  // "baseHash" is written before "content".
  ErrorBody two;
  two.code = "CONFLICT";
  two.params["content"] = "c";
  two.params["baseHash"] = "h";
  struct Case {
    ServerMsg msg;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Response::failure(7, ErrorBody::with_detail("HEADING_NOT_FOUND", "heading not found")),
       R"({"id":7,"ok":false,"error":{"code":"HEADING_NOT_FOUND","params":{"detail":"heading not found"}}})"},
      {Response::failure(0, ErrorBody{"PROTO_ERROR", {}}),
       R"({"id":0,"ok":false,"error":{"code":"PROTO_ERROR"}})"},
      {Response::failure(1, two),
       R"({"id":1,"ok":false,"error":{"code":"CONFLICT","params":{"baseHash":"h","content":"c"}}})"},
      {Response::success(2), R"({"id":2,"ok":true})"},
      {Response::success(3, data), R"({"id":3,"ok":true,"data":{"zeta":1,"alpha":null}})"},
      {Response::success(4, nlohmann::ordered_json::object()), R"({"id":4,"ok":true,"data":{}})"},
      {Event{5, "session-closed", Outcome::Discarded},
       R"({"id":5,"event":"session-closed","outcome":"discarded"})"},
      {Event{5, "session-closed", Outcome::Done},
       R"({"id":5,"event":"session-closed","outcome":"done"})"},
      {Event{5, "session-closed", std::nullopt}, R"({"id":5,"event":"session-closed"})"},
      {Response::success(6, nlohmann::ordered_json("two\nlines\t\x01")),
       R"({"id":6,"ok":true,"data":"two\nlines\t\u0001"})"},
      {Response::success(18446744073709551615ull), R"({"id":18446744073709551615,"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_server_msg(c.msg), c.line + "\n");
}

// Unlike write_request, this writer replaces bad bytes and still produces a line, so an error
// about a file with an odd name can reach the client.
TEST(WriteServerMsg, BytesThatAreNotUtf8DoNotStopTheWriter) {
  auto line = write_server_msg(
      Response::failure(1, ErrorBody::with_detail("READ_FAILED", "/tmp/caf\xe9.md")));
  // The single byte E9 has become EF BF BD, the UTF-8 form of U+FFFD, and the rest of the path is
  // unchanged.
  EXPECT_EQ(line,
            "{\"id\":1,\"ok\":false,\"error\":{\"code\":\"READ_FAILED\",\"params\":{\"detail\":"
            "\"/tmp/caf\xef\xbf\xbd.md\"}}}\n");
}

TEST(ReadServerMsg, Responses) {
  struct Case {
    std::string line;
    Response expected;
  };
  // Expected for two rows: an error without "params" and one with an empty "params" object must
  // read as the same value.
  ErrorBody no_params{"NO_WINDOW", {}};
  // Null for "data" or "error" reads as absent, and unknown keys inside the error object are
  // skipped like those outside it. The members may come in any order, as the row that starts with
  // "ok" shows.
  const std::vector<Case> cases = {
      {R"({"id":1,"ok":true})", Response::success(1)},
      {R"({"id":1,"ok":true,"data":null,"error":null})", Response::success(1)},
      {R"({"ok":true,"id":1,"data":{"b":1,"a":2}})" "\n",
       Response::success(1, nlohmann::ordered_json::parse(R"({"b":1,"a":2})"))},
      {R"({"id":7,"ok":false,"error":{"code":"HEADING_NOT_FOUND","params":{"detail":"heading not found"}}})",
       Response::failure(7, ErrorBody::with_detail("HEADING_NOT_FOUND", "heading not found"))},
      {R"({"id":7,"ok":false,"error":{"code":"NO_WINDOW","extra":1}})",
       Response::failure(7, no_params)},
      {R"({"id":7,"ok":false,"error":{"code":"NO_WINDOW","params":{}}})",
       Response::failure(7, no_params)},
      // A line that has both shapes reads as a response.
      {R"({"id":1,"ok":true,"event":"session-closed"})", Response::success(1)},
      // Inside "data" a repeated key keeps its first place and its last value.
      {R"({"id":1,"ok":true,"data":{"a":1,"b":2,"a":3}})",
       Response::success(1, nlohmann::ordered_json::parse(R"({"a":3,"b":2})"))},
      // Keys neither form defines are ignored, repeated or not.
      {R"({"id":1,"ok":true,"later":1,"later":2})", Response::success(1)},
  };
  for (const auto& c : cases) {
    auto r = read_server_msg(c.line);
    ASSERT_TRUE(r.ok()) << c.line << " -> " << r.error();
    // std::get throws when the variant holds the other form, so the form is asserted first and the
    // line is named on failure.
    ASSERT_TRUE(std::holds_alternative<Response>(*r)) << c.line;
    const auto& got = std::get<Response>(*r);
    EXPECT_EQ(got, c.expected) << c.line;
    if (got.data) {
      // Comparing the written text pins the order of the keys: {"b":1,"a":2} must not come back
      // with "a" first.
      EXPECT_EQ(got.data->dump(), c.expected.data->dump()) << "key order kept";
    }
  }
}

TEST(ReadServerMsg, EventsKeepAnAbsentOutcomeApart) {
  struct Case {
    std::string line;
    // What the line itself said. It stays empty both for a missing key and for null, so a caller
    // can still see that no outcome was given.
    std::optional<Outcome> outcome;
    // What outcome_or_done() has to return: the stated outcome, or Done when there is none.
    Outcome effective;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"event":"session-closed","outcome":"done"})", Outcome::Done, Outcome::Done},
      {R"({"id":1,"event":"session-closed","outcome":"discarded"})", Outcome::Discarded,
       Outcome::Discarded},
      {R"({"id":1,"event":"session-closed"})", std::nullopt, Outcome::Done},
      {R"({"id":1,"event":"session-closed","outcome":null})", std::nullopt, Outcome::Done},
      // "ok" of the wrong type: not a response, still an event.
      {R"({"id":1,"ok":"yes","event":"x"})", std::nullopt, Outcome::Done},
  };
  for (const auto& c : cases) {
    auto r = read_server_msg(c.line);
    ASSERT_TRUE(r.ok()) << c.line << " -> " << r.error();
    ASSERT_TRUE(std::holds_alternative<Event>(*r)) << c.line;
    const auto& e = std::get<Event>(*r);
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(e.outcome, c.outcome) << c.line;
    // The fallback is applied only in this accessor, and the stored field above stays empty.
    // Filling it in while reading would lose the difference and change the event when it is
    // written again.
    EXPECT_EQ(e.outcome_or_done(), c.effective) << c.line;
  }
}

// Separates two kinds of refusal: valid JSON that is neither a response nor an event, and text
// that is not one JSON value.
TEST(ReadServerMsg, Refusals) {
  // One message serves each line that fits neither form, so it does not say which key was at
  // fault.
  const std::string untagged = "data did not match any variant of untagged enum ServerMsg";
  // An unknown outcome makes the whole event unreadable and is not treated as absent. Error
  // parameters must be strings, so {"n":1} is refused. Repeated keys are refused in the envelope,
  // in the error object and in its "params", although they are accepted inside "data" and for
  // undefined keys. A line with an "id" but neither "ok" nor "event" has no form at all.
  const std::vector<std::string> neither_form = {
      R"({"id":1,"event":"session-closed","outcome":"maybe"})",
      R"({"id":1,"event":"session-closed","outcome":1})",
      R"({"id":7,"ok":false,"error":{"code":"X","params":{"n":1}}})",
      R"({"id":7,"ok":false,"error":{"params":{}}})",
      R"({"id":7,"ok":false,"error":"X"})",
      R"({"id":-1,"ok":true})",
      R"({"id":1.5,"ok":true})",
      R"({"id":"1","ok":true})",
      R"({"ok":true})",
      R"({"id":1})",
      R"({"id":1,"id":1,"ok":true})",
      R"({"id":1,"ok":true,"ok":true})",
      R"({"id":1,"ok":false,"error":{"code":"A","code":"B"}})",
      R"({"id":1,"ok":false,"error":{"code":"A","params":{"d":"1","d":"2"}}})",
      R"({"id":1,"event":"a","event":"b"})",
      R"([1])",
      R"("text")",
      R"(null)",
  };
  for (const auto& line : neither_form) {
    auto r = read_server_msg(line);
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_EQ(r.code(), "PROTO_ERROR");
    EXPECT_EQ(r.error(), untagged) << line;
  }
  // Here the text itself is broken: nothing to read, something after the first value, or a
  // misspelt literal. The message then gives a position and not the general text used above.
  const std::vector<std::string> not_json = {
      "", "\n", R"({"id":1,"ok":true} x)", R"({"id":1,"ok":true}{"id":2,"ok":true})",
      R"({"id":1,"ok":tru})",
  };
  for (const auto& line : not_json) {
    auto r = read_server_msg(line);
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_EQ(r.code(), "PROTO_ERROR");
    EXPECT_THAT(r.error(), StartsWith("parse error at line ")) << line;
  }
}

// Covers both forms with and without their optional parts. The second event has no outcome and
// must come back without one, not as Done.
TEST(ServerMsg, WrittenLinesReadBack) {
  const std::vector<ServerMsg> msgs = {
      Response::success(3, nlohmann::ordered_json::parse(R"({"waitId":3})")),
      Response::failure(4, ErrorBody::with_detail("TIMEOUT", "no answer")),
      Event{5, "session-closed", Outcome::Discarded},
      Event{6, "session-closed", std::nullopt},
  };
  for (const auto& m : msgs) {
    // The line goes to the reader with the line break that the writer added, just as it would
    // travel.
    const std::string line = write_server_msg(m);
    auto back = read_server_msg(line);
    ASSERT_TRUE(back.ok()) << line << back.error();
    // The comparison covers the form as well as the content, since a variant equals another only
    // when both hold the same alternative.
    EXPECT_TRUE(*back == m) << line;
  }
}

TEST(ErrorBodyRead, FromParsedValues) {
  // A plain json value is read here and an ordered_json value further down, so read() has to
  // accept both types.
  auto ok = ErrorBody::read(nlohmann::json::parse(R"({"code":"X","params":{"b":"2","a":"1"}})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->code, "X");
  // The input names "b" before "a", but the parameters are held in a map, so the order in the text
  // is lost and does not matter here.
  EXPECT_EQ(ok->params, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  struct Case {
    const char* json;
    const char* error;
  };
  // Called directly, the reader names the exact fault. Through read_server_msg the same faults end
  // in the one general message, so this is the place where the detailed texts are checked.
  const std::vector<Case> cases = {
      {R"({"params":{}})", "missing \"code\" in the error body"},
      {R"({"code":1})", "error \"code\" must be a string, not 1"},
      {R"({"code":"X","params":[]})", "error \"params\" must be an object, not an array"},
      {R"({"code":"X","params":{"n":2}})", "error parameter \"n\" must be a string, not 2"},
      {R"("X")", "an error body must be an object, not a string"},
  };
  for (const auto& c : cases) {
    auto r = ErrorBody::read(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Ties three things together: the name of each command, its place in the Cmd variant and the
// number that a request may send instead of the name.
TEST(CmdNames, MatchTheVariantOrder) {
  // The position in this list is the expected index, from 0 for "open" to 10 for "attach_session".
  // Moving an alternative within the variant would change what a number means to clients that send
  // it, so a new command can only go at the end without shifting the others.
  const std::vector<std::pair<Cmd, const char*>> cases = {
      {cmd::Open{}, "open"},
      {cmd::OpenFolder{}, "open_folder"},
      {cmd::Reveal{}, "reveal"},
      {cmd::Status{}, "status"},
      {cmd::GetContext{}, "get_context"},
      {cmd::ExecuteCommand{}, "execute_command"},
      {cmd::ReadSection{}, "read_section"},
      {cmd::WriteSection{}, "write_section"},
      {cmd::WaitForChange{}, "wait_for_change"},
      {cmd::PostMessage{}, "post_message"},
      {cmd::AttachSession{}, "attach_session"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cmd_name(cases[i].first), cases[i].second);
    // The index form reads as the same command.
    auto r = read_request(R"({"id":1,"proto":1,"cmd":)" + std::to_string(i) +
                          R"(,"path":"/p","command":"c","operation":"o","content":"","text":"t","cwd":"/"})");
    // One line serves all the commands: it carries each field that some command requires, and the
    // fields a given command does not define are ignored. "heading" is not among them, so "reveal"
    // must also be readable without it.
    ASSERT_TRUE(r.ok()) << r.error();
    // Checks the alternative that was chosen and not its contents, which the tables above compare
    // in full.
    EXPECT_EQ(r->cmd.index(), i);
  }
}

}  // namespace
}  // namespace twick
