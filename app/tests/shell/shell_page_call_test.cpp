// Reading the calls the page posts to the web view's message handler: the JSON text of {cmd, args},
// whose argument objects keep the order of their members on the way to the commands.
#include "core/core_fixture.h"
#include "shell/gtk/gtk_shell.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::decode_page_call;
using shell::Json;

TEST(PageCall, ArgumentsKeepTheOrderThePageWrote) {
  struct Case {
    const char* name;
    const char* text;
    const char* cmd;
    const char* args;  // the argument object as compact JSON, members in the page's order
  } cases[] = {
      {"bridge answer", R"({"cmd":"bridge_response","args":{"token":7,"data":{"ok":true,"data":{"applied":true,"baseHash":"h1"}}}})",
       "bridge_response", R"({"token":7,"data":{"ok":true,"data":{"applied":true,"baseHash":"h1"}}})"},
      {"settings patch", R"({"cmd":"patch_settings","args":{"patch":{"zz_last":1,"mm_mid":2,"aa_first":3}}})",
       "patch_settings", R"({"patch":{"zz_last":1,"mm_mid":2,"aa_first":3}})"},
      {"numeric-looking keys stay where the text has them", R"({"cmd":"x","args":{"b":1,"10":2,"2":3,"a":4}})", "x",
       R"({"b":1,"10":2,"2":3,"a":4})"},
      {"args before cmd, spaces", R"( { "args" : { "path" : "/a", "content" : "é\n" } , "cmd" : "write_file" } )",
       "write_file", R"({"path":"/a","content":"é\n"})"},
      {"no args", R"({"cmd":"capabilities"})", "capabilities", "{}"},
      {"args not an object", R"({"cmd":"perf_log","args":[1,2]})", "perf_log", "[1,2]"},
  };
  for (const auto& c : cases) {
    auto call = decode_page_call(c.text);
    EXPECT_EQ(call.error, "") << c.name;
    EXPECT_EQ(call.cmd, c.cmd) << c.name;
    EXPECT_EQ(call.args.dump(), c.args) << c.name;
  }
}

TEST(PageCall, AnythingButTheTextOfACallIsRefused) {
  for (const char* text : {"", "not json", R"({"cmd":"read_file","args":{"path":"/a")", "[1]", R"("read_file")",
                           "null", R"({"args":{}})", R"({"cmd":3,"args":{}})", R"({"cmd":null})"}) {
    auto call = decode_page_call(text);
    EXPECT_EQ(call.error, "invalid message: expected {cmd, args}") << text;
    EXPECT_EQ(call.cmd, "") << text;
  }
}

// A decoded call reaches the commands with its members in order: of two unknown settings in one
// patch, the first one the page wrote is the one named.
TEST(PageCall, DecodedPatchNamesItsFirstUnknownSetting) {
  Core core;
  for (auto [text, key] : {std::pair{R"({"cmd":"patch_settings","args":{"patch":{"zz_unknown":1,"aa_unknown":2}}})", "zz_unknown"},
                           std::pair{R"({"cmd":"patch_settings","args":{"patch":{"aa_unknown":1,"zz_unknown":2}}})", "aa_unknown"}}) {
    auto call = decode_page_call(text);
    ASSERT_EQ(call.error, "") << text;
    auto a = core.call(call.cmd, call.args);
    ASSERT_EQ(a.kind, Answer::Kind::Error) << text;
    EXPECT_EQ(a.value.dump(), std::string(R"({"code":"UNKNOWN_SETTING","params":{"key":")") + key + "\"}}") << text;
  }
}

}  // namespace
}  // namespace tarnwick
