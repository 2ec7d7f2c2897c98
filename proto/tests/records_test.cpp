// The data records: exact bytes of every writer, and what the readers accept and refuse.

#include "twick/records.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace twick {
namespace {

using ojson = nlohmann::ordered_json;

// The default leaves the message with no context at all, which is distinct from passing an empty
// MessageContext: the reader table below expects the first for "context":null and the second for
// "context":{}.
SidebarMessage msg(std::string text, std::optional<MessageContext> ctx = std::nullopt) {
  return SidebarMessage{std::move(text), std::move(ctx)};
}

// Each row compares the dumped string in full, so a reordered key, an extra null or a changed
// number format fails the test. Optional fields that hold nothing must leave out their key
// altogether, as the "empty status" row shows: neither "folder" nor "active" appears.
TEST(RecordWriters, ExactBytes) {
  StatusData status;
  status.folder = "/w";
  status.tabs = {"/w/a.md", "/w/b.md"};
  status.active = "/w/b.md";

  ContextData live;
  live.folder = "/w";
  // The two tabs differ on purpose: the first has no session and the second has one, so a single
  // row checks both the omitted and the written "session" key.
  live.tabs = {ContextTab{"/w/a.md", "live", std::nullopt},
               ContextTab{"/w/b.md", "source", "cli"}};
  live.active = "/w/a.md";
  live.selection = "sel";
  live.visible_heading = "Intro::Goals";
  live.available_commands = {"view.toggleTheme"};

  // The content holds real newline characters, while the expected text is a raw string literal in
  // which \n is a backslash and a letter, the escaped form that dump() gives.
  SectionReadData whole{"# A\nbody\n", "0123456789abcdef", std::nullopt,
                        std::vector<std::string>{"A", "A::B"}};
  // 4294967295 is the largest 32-bit unsigned value. Passed through a signed 32-bit integer on its
  // way out, it would typically be printed as -1, and the row would fail.
  SectionReadData section{"## B\n", "fedcba9876543210", SectionRange{3, 4294967295u},
                          std::nullopt};

  MessageContext ctx{"/w/a.md", "A::B", 3, 5};

  struct Case {
    const char* name;
    // The type has to be ordered_json, which keeps keys in insertion order. A plain nlohmann::json
    // sorts them, so "active" would come before "running" in the full status and the bytes would
    // differ.
    ojson json;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"open without wait", OpenData{}.to_json(), R"({})"},
      {"open with wait", OpenData{3}.to_json(), R"({"waitId":3})"},
      {"empty status", StatusData{}.to_json(), R"({"running":true,"tabs":[]})"},
      {"full status", status.to_json(),
       R"({"running":true,"folder":"/w","tabs":["/w/a.md","/w/b.md"],"active":"/w/b.md"})"},
      {"degraded context", ContextData::degraded_from(status).to_json(),
       R"({"running":true,"folder":"/w","tabs":[{"path":"/w/a.md"},{"path":"/w/b.md"}],"active":"/w/b.md","availableCommands":[],"degraded":true})"},
      {"degraded context of an empty state", ContextData::degraded_from(StatusData{}).to_json(),
       R"({"running":true,"tabs":[],"availableCommands":[],"degraded":true})"},
      {"live context", live.to_json(),
       R"({"running":true,"folder":"/w","tabs":[{"path":"/w/a.md","mode":"live"},{"path":"/w/b.md","mode":"source","session":"cli"}],"active":"/w/a.md","selection":"sel","visibleHeading":"Intro::Goals","availableCommands":["view.toggleTheme"]})"},
      {"whole-document read", whole.to_json(),
       R"({"content":"# A\nbody\n","baseHash":"0123456789abcdef","outline":["A","A::B"]})"},
      {"section read", section.to_json(),
       R"({"content":"## B\n","baseHash":"fedcba9876543210","range":{"fromLine":3,"toLine":4294967295}})"},
      {"write", SectionWriteData{true, "0123456789abcdef"}.to_json(),
       R"({"applied":true,"baseHash":"0123456789abcdef"})"},
      {"write, section gone", SectionWriteData{true, std::nullopt}.to_json(),
       R"({"applied":true})"},
      {"file gone, no workspace", ChangeWaitData::file_changed(false, false).to_json(),
       R"({"changed":true,"exists":false})"},
      {"file gone, workspace", ChangeWaitData::file_changed(false, true).to_json(),
       R"({"changed":true,"exists":false,"source":"file"})"},
      {"file changed, workspace", ChangeWaitData::file_changed(true, true).to_json(),
       R"({"changed":true,"exists":true,"source":"file"})"},
      {"time-out, no workspace", ChangeWaitData::timed_out(false).to_json(),
       R"({"changed":false,"timedOut":true})"},
      {"time-out, workspace", ChangeWaitData::timed_out(true).to_json(),
       R"({"changed":false,"timedOut":true,"source":"timeout"})"},
      {"messages", ChangeWaitData::messages({msg("first"), msg("second", ctx)}).to_json(),
       R"({"changed":false,"source":"message","messages":[{"text":"first"},{"text":"second","context":{"path":"/w/a.md","heading":"A::B","fromLine":3,"toLine":5}}]})"},
      {"empty context", MessageContext{}.to_json(), R"({})"},
      {"context with lines only", MessageContext{std::nullopt, std::nullopt, 0, 1}.to_json(),
       R"({"fromLine":0,"toLine":1})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which record was wrong.
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.bytes) << c.name;
}

TEST(RecordReaders, SidebarMessagesFromTheWebInterface) {
  struct Case {
    const char* json;
    std::optional<SidebarMessage> expected;  // nullopt: refused
    // Accepted rows hold nullptr here, so this may be used only in the refused branch; comparing a
    // std::string with a null char pointer is undefined. A row whose expected value is nullopt
    // must supply the text.
    const char* error;
  };
  // The rows fix how errors describe a bad value: numbers are quoted as they are (-1, 2.5), while
  // strings and arrays are named by type. Bounds are tested from both sides: 4294967295 is
  // accepted and 4294967296, one more, is refused. A null "text" counts as missing, not as a wrong
  // type.
  const std::vector<Case> cases = {
      {R"({"text":"hi"})", msg("hi"), nullptr},
      {R"({"text":"hi","context":null})", msg("hi"), nullptr},
      {R"({"text":"hi","context":{},"extra":[1]})", msg("hi", MessageContext{}), nullptr},
      {R"({"text":"hi","context":{"path":"/a","heading":null,"fromLine":0,"toLine":4294967295}})",
       msg("hi", MessageContext{"/a", std::nullopt, 0, 4294967295u}), nullptr},
      {R"({"text":"hi","context":{"fromLine":-1}})", std::nullopt,
       "message context \"fromLine\" must be an integer from 0 to 4294967295, not -1"},
      {R"({"text":"hi","context":{"fromLine":"12"}})", std::nullopt,
       "message context \"fromLine\" must be an integer from 0 to 4294967295, not a string"},
      {R"({"text":"hi","context":{"toLine":4294967296}})", std::nullopt,
       "message context \"toLine\" must be an integer from 0 to 4294967295, not 4294967296"},
      {R"({"text":"hi","context":{"toLine":2.5}})", std::nullopt,
       "message context \"toLine\" must be an integer from 0 to 4294967295, not 2.5"},
      {R"({"text":"hi","context":{"path":7}})", std::nullopt,
       "message context \"path\" must be a string, not 7"},
      {R"({"text":"hi","context":"here"})", std::nullopt,
       "message context must be an object, not a string"},
      {R"({"context":null})", std::nullopt, "sidebar message is missing \"text\""},
      {R"({"text":null})", std::nullopt, "sidebar message is missing \"text\""},
      {R"({"text":5})", std::nullopt, "sidebar message \"text\" must be a string, not 5"},
      {R"([])", std::nullopt, "sidebar message must be an object, not an array"},
  };
  for (const auto& c : cases) {
    // The native side reads the argument as a plain JSON value; the client inside a reply.
    auto plain = SidebarMessage::read(nlohmann::json::parse(c.json));
    auto ordered = SidebarMessage::read(ojson::parse(c.json));
    // The ASSERT checks guard what follows: the values are dereferenced only after both reads
    // succeeded, and the errors compared only after both failed. A failed ASSERT leaves the test
    // body, so later rows are then not run.
    if (c.expected) {
      ASSERT_TRUE(plain.ok()) << c.json << " -> " << plain.error();
      ASSERT_TRUE(ordered.ok()) << c.json << " -> " << ordered.error();
      EXPECT_EQ(*plain, *c.expected) << c.json;
      EXPECT_EQ(*ordered, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(plain.ok()) << c.json;
      ASSERT_FALSE(ordered.ok()) << c.json;
      EXPECT_EQ(plain.error(), c.error) << c.json;
      EXPECT_EQ(ordered.error(), c.error) << c.json;
    }
  }
}

// Round trips catch what the byte tests cannot: a field that is written properly but dropped or
// altered on reading makes the records unequal. Fields left empty matter too, since their missing
// keys must come back as empty.
TEST(RecordReaders, ClientReadsWhatTheServerWrites) {
  StatusData status{true, "/w", {"/w/a.md"}, std::nullopt};
  auto s = StatusData::read(status.to_json());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, status);

  ContextData ctx = ContextData::degraded_from(status);
  // The degraded form carries no selection, so one is set here to send an optional text field
  // through the round trip together with the degraded flag.
  ctx.selection = "x";
  auto c = ContextData::read(ctx.to_json());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*c, ctx);

  SectionReadData read{"c", "0123456789abcdef", SectionRange{1, 2}, std::nullopt};
  auto r = SectionReadData::read(read.to_json());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, read);

  SectionWriteData write{true, std::nullopt};
  auto w = SectionWriteData::read(write.to_json());
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(*w, write);

  // The braced list works in a range-for because its elements share one type, and it lives until
  // the loop ends. The {} entries in the last context are empty optionals, so only its path is
  // written.
  for (const auto& wait :
       {ChangeWaitData::file_changed(true, false), ChangeWaitData::timed_out(true),
        ChangeWaitData::messages({msg("a"), msg("b", MessageContext{"/p", {}, {}, {}})})}) {
    auto back = ChangeWaitData::read(wait.to_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, wait);
  }

  auto open = OpenData::read(OpenData{42}.to_json());
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_EQ(open->wait_id, 42u);
}

TEST(RecordReaders, LenientOnAbsenceStrictOnType) {
  // Absent keys take their empty values; null reads as absent; unknown keys are ignored.
  auto s = StatusData::read(ojson::parse(R"({"folder":null,"version":"0.15.6"})"));
  ASSERT_TRUE(s.ok()) << s.error();
  // A default StatusData writes "running":true, as the "empty status" row shows, yet a reply
  // without the key must read as false. The reader therefore cannot simply leave that default in
  // place.
  EXPECT_FALSE(s->running);
  EXPECT_FALSE(s->folder);
  EXPECT_TRUE(s->tabs.empty());

  struct Case {
    const char* json;
    // A plain function pointer lets one table hold readers of different records. The lambdas below
    // convert to it only because they capture nothing.
    Fallible<bool> (*read)(const ojson&);
    const char* error;
  };
  // The record itself is dropped and success becomes a bare true, while the failure is passed on,
  // so the table can compare its error text. The other wrappers follow the same pattern.
  auto status = [](const ojson& j) -> Fallible<bool> {
    auto r = StatusData::read(j);
    return r ? Fallible<bool>(true) : Fallible<bool>(r.failure());
  };
  auto context = [](const ojson& j) -> Fallible<bool> {
    auto r = ContextData::read(j);
    return r ? Fallible<bool>(true) : Fallible<bool>(r.failure());
  };
  auto section = [](const ojson& j) -> Fallible<bool> {
    auto r = SectionReadData::read(j);
    return r ? Fallible<bool>(true) : Fallible<bool>(r.failure());
  };
  auto wait = [](const ojson& j) -> Fallible<bool> {
    auto r = ChangeWaitData::read(j);
    return r ? Fallible<bool>(true) : Fallible<bool>(r.failure());
  };
  auto open = [](const ojson& j) -> Fallible<bool> {
    auto r = OpenData::read(j);
    return r ? Fallible<bool>(true) : Fallible<bool>(r.failure());
  };
  // Errors name the innermost object at fault: a bad "toLine" inside a message of a wait reply is
  // reported as "message context", not as the wait. One bad element refuses the whole record, as
  // with the 1 in ["a",1]. "waitId" has a 64-bit upper bound, unlike the 32-bit line fields.
  const std::vector<Case> cases = {
      {R"({"tabs":"a"})", status, "status \"tabs\" must be a list of strings, not a string"},
      {R"({"tabs":["a",1]})", status, "status \"tabs\" must be a list of strings, not 1"},
      {R"({"running":1})", status, "status \"running\" must be a boolean, not 1"},
      {R"({"tabs":[{"path":1}]})", context, "context tab \"path\" must be a string, not 1"},
      {R"({"degraded":"yes"})", context, "context \"degraded\" must be a boolean, not a string"},
      {R"({"range":{"fromLine":-2}})", section,
       "section range \"fromLine\" must be an integer from 0 to 4294967295, not -2"},
      {R"({"messages":[{"text":"a","context":{"toLine":"3"}}]})", wait,
       "message context \"toLine\" must be an integer from 0 to 4294967295, not a string"},
      {R"({"waitId":-3})", open,
       "open data \"waitId\" must be an integer from 0 to 18446744073709551615, not -3"},
      {R"(true)", open, "open data must be an object, not a boolean"},
  };
  for (const auto& c : cases) {
    auto r = c.read(ojson::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// A null path is treated as absent, so an object that has a key can still give an empty context,
// and reading it succeeds instead of failing.
TEST(MessageContextRead, AllKeysAbsentIsAnEmptyContext) {
  auto r = MessageContext::read(nlohmann::json::parse(R"({"path":null})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace twick
