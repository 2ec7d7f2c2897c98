// The command table, argument reading, the three execution modes and the disk lane.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/core_fixture.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// Linux limits a thread name to 16 bytes with its terminating NUL, so this buffer holds any name.
// It starts zeroed, so a failed call gives an empty string.
std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(CommandTable, ModesAgreeWithTheLaneList) {
  std::size_t lane = 0, main = 0, task = 0;
  for (const auto& c : command_table()) {
    EXPECT_EQ(c.mode == Mode::Lane, is_lane_command(c.name)) << c.name;
    lane += c.mode == Mode::Lane;
    main += c.mode == Mode::Main;
    task += c.mode == Mode::Task;
    // Comparing addresses also rules out duplicate names: the lookup returns one entry, so the
    // second of two equal names would not find itself.
    EXPECT_EQ(find_command(c.name), &c);
  }
  // 35 + 27 + 13 = 75, so no entry has a mode outside these three. Adding a command or moving it
  // to another mode means changing these numbers too.
  EXPECT_EQ(command_table().size(), 75u);
  EXPECT_EQ(lane, 35u);
  EXPECT_EQ(main, 27u);
  EXPECT_EQ(task, 13u);
  // The loop above starts from the table, so it cannot notice a lane name that the table lacks.
  // This is the opposite direction.
  for (auto name : LANE_COMMANDS) EXPECT_NE(find_command(name), nullptr) << name;
}

TEST(Dispatcher, UnlistedNamesAreNotFound) {
  Core core;
  // Near misses of real names: another case, a trailing space or newline, a prefix. The lookup is
  // exact, with no trimming or case folding, and the answer repeats the name as it was sent.
  for (std::string name : {"Read_file", "read_file ", "read", "", "READ_FILE", "get_settings\n"}) {
    auto a = core.call(name, Json{{"path", "/nonexistent"}});
    EXPECT_EQ(a.kind, Answer::Kind::Text) << name;
    EXPECT_EQ(a.data, "Command " + name + " not found");
  }
}

// Rejections are plain Text answers, unlike the structured Error that an unbound or throwing body
// gives. A missing key, a wrong JSON type and an unknown variant share the prefix and differ after
// the colon. An explicit null counts as a wrong type, not as a missing key.
TEST(Dispatcher, ArgumentErrorsUseTheShellText) {
  Core core;
  struct Case {
    const char* cmd;
    Json args;
    const char* text;
  } cases[] = {
      {"perf_log", Json::object(), "invalid args `line` for command `perf_log`: command perf_log missing required key line"},
      {"perf_log", Json{{"line", 5}}, "invalid args `line` for command `perf_log`: invalid type: integer `5`, expected a string"},
      {"resolve_language", Json{{"pref", true}},
       "invalid args `pref` for command `resolve_language`: invalid type: boolean `true`, expected a string"},
      {"resolve_language", Json{{"pref", Json::array()}},
       "invalid args `pref` for command `resolve_language`: invalid type: sequence, expected a string"},
      {"quit_confirmed", Json{{"then", "Exit"}},
       "invalid args `then` for command `quit_confirmed`: unknown variant `Exit`, expected one of `exit`, `restart`, "
       "`updateRelaunch`"},
      {"quit_confirmed", Json::object(), "invalid args `then` for command `quit_confirmed`: command quit_confirmed missing required key then"},
      {"patch_settings", Json::object(), "invalid args `patch` for command `patch_settings`: command patch_settings missing required key patch"},
      {"is_dir", Json{{"path", nullptr}}, "invalid args `path` for command `is_dir`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = core.call(c.cmd, c.args);
    EXPECT_EQ(a.kind, Answer::Kind::Text) << c.cmd;
    EXPECT_EQ(a.data, c.text);
  }
  // Nothing ran: no settings file, no exit.
  EXPECT_FALSE(fs::exists(core.home.settings_file()));
  EXPECT_FALSE(core.shell->exit_code());
}

TEST(Dispatcher, NumberArgumentsAreRangeChecked) {
  Core core;
  // Bodies that only read one argument each, to exercise the readers.
  core.dispatcher->bind("terminal_resize", [](App&, const shell::Invocation& inv) {
    // A failed read does not leave the body: the readers go on returning values and the failure is
    // kept in Args, so ok() must be checked before any value is used. "First" means the order of
    // these reads, not of the keys in the JSON.
    Args a(inv);
    auto id = a.u64("id");
    auto cols = a.u16("cols");
    auto rows = a.u16("rows");
    if (!a.ok()) return a.rejection();
    // Braces around three numbers build a JSON array, which is why the accepted rows expect text
    // such as [1,80,24].
    return Answer::of_value(Json{id, cols, rows});
  });
  // The rows sit on the edges of the ranges: 18446744073709551615 is 2^64 - 1 and 65535 is 2^16 -
  // 1, both accepted, while 65536 and -1 are the first values outside.
  struct Case {
    Json args;
    std::string expect;  // text of the rejection, or the dumped value
  } cases[] = {
      {Json{{"id", 1}, {"cols", 80}, {"rows", 24}}, "[1,80,24]"},
      {Json{{"id", 18446744073709551615ull}, {"cols", 65535}, {"rows", 0}}, "[18446744073709551615,65535,0]"},
      {Json{{"id", -1}, {"cols", 80}, {"rows", 24}},
       "invalid args `id` for command `terminal_resize`: invalid value: integer `-1`, expected u64"},
      {Json{{"id", 1}, {"cols", 65536}, {"rows", 24}},
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, expected u16"},
      {Json{{"id", 1.5}, {"cols", 80}, {"rows", 24}},
       "invalid args `id` for command `terminal_resize`: invalid type: floating point `1.5`, expected u64"},
      // Only the first failing argument is reported.
      {Json{{"rows", "x"}, {"cols", "y"}, {"id", 2}},
       "invalid args `cols` for command `terminal_resize`: invalid type: string \"y\", expected u16"},
  };
  for (const auto& c : cases) {
    auto a = core.call("terminal_resize", c.args);
    if (a.kind == Answer::Kind::Text)
      EXPECT_EQ(a.data, c.expect);
    else
      EXPECT_EQ(a.value.dump(), c.expect);
  }
}

TEST(Dispatcher, WriteWithoutContentIsRejectedAndNothingIsWritten) {
  Core core;
  // Atomic, so the body may set it from whichever thread runs the command.
  std::atomic<bool> ran{false};
  core.dispatcher->bind("write_file", [&](App&, const shell::Invocation& inv) {
    Args a(inv);
    auto path = a.text("path");
    auto content = a.text("content");
    // Without this check the body would go on after the missing key and create the file with
    // whatever text() returned for it.
    if (!a.ok()) return a.rejection();
    ran = true;
    spit(path, content);
    return Answer::of_value(nullptr);
  });
  auto target = core.home.root() / "a.md";
  auto a = core.call("write_file", Json{{"path", target.string()}});
  EXPECT_EQ(text_of(a), "invalid args `content` for command `write_file`: command write_file missing required key content");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(target));
  // Keys beyond the table's are accepted.
  a = core.call("write_file", Json{{"path", target.string()}, {"content", "x"}, {"extra", 1}});
  EXPECT_EQ(a.kind, Answer::Kind::Value);
  EXPECT_EQ(slurp(target), "x");
}

TEST(Dispatcher, UnboundCommandsAnswerNotImplemented) {
  Core core;
  // A dispatcher with no body bound: every listed command answers NOT_IMPLEMENTED.
  auto bare = std::make_shared<Dispatcher>(core.app);
  auto bare_router = route(bare);
  // Captured by value because bare_router is destroyed before core, whose shell still holds this
  // handler.
  core.shell->set_ipc_handler([bare_router](shell::Invocation inv) { return (*bare_router)(std::move(inv)); });
  auto unbound = bare->unbound();
  // Equal sizes mean the loop below covers the whole table.
  ASSERT_EQ(unbound.size(), command_table().size());
  for (auto name : unbound) {
    // The arguments are empty even for commands that require keys. Keys are read inside bodies, so
    // with no body bound there is no "missing required key" rejection to come first.
    auto a = core.call(std::string(name), Json::object());
    ASSERT_EQ(a.kind, Answer::Kind::Error) << name;
    EXPECT_EQ(a.value.dump(), Json({{"code", "NOT_IMPLEMENTED"}, {"params", {{"command", name}}}}).dump());
  }
}

TEST(Dispatcher, StartupKindIsColdOnceThenHot) {
  Core core;
  // Asking changes the state: the first call on a Core uses up "cold", so anything that calls it
  // earlier would turn this answer into "hot".
  EXPECT_EQ(core.call("startup_kind").value, "cold");
  EXPECT_EQ(core.call("startup_kind").value, "hot");
  EXPECT_EQ(core.call("startup_kind").value, "hot");
  auto first = core.call("startup_elapsed_ms").value.get<std::uint64_t>();
  auto second = core.call("startup_elapsed_ms").value.get<std::uint64_t>();
  // Not strictly less, since both calls can fall within the same millisecond.
  EXPECT_LE(first, second);
}

TEST(DiskLane, LaneCommandsRunInOrderOnTheLaneThread) {
  Core core;
  std::mutex m;
  std::vector<std::string> log;
  // The returned body runs after this call has ended, so it copies tag and sleep_ms. It refers to
  // m and log, which live until the end of the test.
  auto body = [&](std::string tag, int sleep_ms) {
    return [&, tag, sleep_ms](App&, const shell::Invocation&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
      std::lock_guard lock(m);
      log.push_back(tag + "@" + thread_name());
      return Answer::of_value(tag);
    };
  };
  core.dispatcher->bind("install_cli", body("slow", 80));
  core.dispatcher->bind("cli_status", body("fast", 0));
  core.dispatcher->bind("terminal_write", body("main", 0));
  // The slow command is queued first. If the two lane commands ran side by side, "fast" would be
  // logged about 80 ms before "slow"; a single lane thread keeps the order in which they were
  // invoked.
  auto f1 = core.shell->invoke("install_cli", Json::object());
  auto f2 = core.shell->invoke("cli_status", Json::object());
  auto f3 = core.shell->invoke("terminal_write", Json::object());  // main: done before the lane's
  EXPECT_EQ(f3.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f1.get().value, "slow");
  EXPECT_EQ(f2.get().value, "fast");
  // The log is read without the mutex: all three answers are in, so no body can still be
  // appending.
  ASSERT_EQ(log.size(), 3u);
  // Only the tag is compared, because the name of the calling thread depends on how the tests are
  // run.
  EXPECT_EQ(log[0].substr(0, 5), "main@");
  EXPECT_EQ(log[1], "slow@disk-lane");
  EXPECT_EQ(log[2], "fast@disk-lane");
}

TEST(DiskLane, PanickingBodyIsAnsweredAndTheLaneGoesOn) {
  Core core;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  core.dispatcher->bind("install_cli", [](App&, const shell::Invocation&) -> Answer { throw std::runtime_error("boom"); });
  core.dispatcher->bind("cli_status", [](App&, const shell::Invocation&) { return Answer::of_value("next"); });
  auto f1 = core.shell->invoke("install_cli", Json::object());
  // Queued behind the throwing body, so its answer shows that the exception did not end the lane
  // thread.
  auto f2 = core.shell->invoke("cli_status", Json::object());
  auto a1 = f1.get();
  ASSERT_EQ(a1.kind, Answer::Kind::Error);
  EXPECT_EQ(a1.value.dump(), R"({"code":"COMMAND_PANICKED","params":{"command":"install_cli"}})");
  EXPECT_EQ(f2.get().value, "next");
}

TEST(DiskLane, BadArgumentsAreRejectedFromTheLane) {
  Core core;
  std::string where;
  core.dispatcher->bind("git_root_of", [&](App&, const shell::Invocation& inv) {
    where = thread_name();
    Args a(inv);
    a.text("path");
    // Returned without asking ok(), since the only call passes the number 3 as path and the read
    // is sure to fail.
    return a.rejection();
  });
  auto a = core.call("git_root_of", Json{{"path", 3}});
  EXPECT_EQ(a.data, "invalid args `path` for command `git_root_of`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(where, "disk-lane");
}

TEST(DiskLane, WithoutTheLaneThreadCommandsRunOnTheCaller) {
  Core core;
  // With the lane stopped, a lane command runs inside invoke() itself, so its future is ready on
  // return and the body sees the caller's thread name instead of "disk-lane".
  core.router->stop_lane_for_test();
  std::string where;
  core.dispatcher->bind("cli_status", [&](App&, const shell::Invocation&) {
    where = thread_name();
    return Answer::of_value(1);
  });
  auto me = thread_name();
  auto f = core.shell->invoke("cli_status", Json::object());
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f.get().value, 1);
  EXPECT_EQ(where, me);
}

TEST(Dispatcher, ByteChannelsAndRawBytes) {
  Core core;
  // A body that keeps the channel it is handed and answers raw bytes, as terminal_attach does.
  core.dispatcher->bind("terminal_attach", [](App&, const shell::Invocation& inv) {
    Args a(inv);
    auto id = a.u64("id");
    auto out = a.channel("output");
    if (!a.ok()) return a.rejection();
    // The length is given because a string built from the bare literal would stop at the NUL after
    // 6 bytes. Here 6 + 1 + 1 + 6 = 14, and "retained" with its NUL is 9.
    out->send(std::string("later \x00\xff bytes", 14));
    return Answer::of_bytes(std::string("retained\x00", 9) + std::to_string(id));
  });
  auto a = core.call("terminal_attach", Json{{"id", 3}, {"output", Json{{"__channel", 12}}}});
  ASSERT_EQ(a.kind, Answer::Kind::Bytes);
  EXPECT_EQ(a.data, std::string("retained\x00", 9) + "3");
  // Bytes travel as base64 in the envelope: 9 bytes plus the digit "3" make 10, which encode to 16
  // characters ending in two padding signs.
  EXPECT_EQ(a.envelope().dump(), R"({"ok":true,"bytes":"cmV0YWluZWQAMw=="})");
  EXPECT_EQ(core.shell->channel_bytes(12), std::string("later \x00\xff bytes", 14));
  // A channel has to arrive as an object with the key __channel; the bare number 12 is rejected
  // although it names the same channel.
  auto bad = core.call("terminal_attach", Json{{"id", 3}, {"output", 12}});
  EXPECT_EQ(bad.data, "invalid args `output` for command `terminal_attach`: invalid type: integer `12`, expected a channel");
}

TEST(Dispatcher, IsDirRunsAsATask) {
  Core core;
  auto dir = core.home.root() / "d";
  fs::create_directories(dir);
  spit(core.home.root() / "f.md", "x");
  // A link to a directory counts as a directory, so the check follows links. A missing path
  // answers false, not an error.
  fs::create_directory_symlink(dir, core.home.root() / "link");
  struct Case {
    fs::path path;
    bool expect;
  } cases[] = {{dir, true}, {core.home.root() / "f.md", false}, {core.home.root() / "missing", false},
               {core.home.root() / "link", true}};
  for (const auto& c : cases) EXPECT_EQ(core.call("is_dir", Json{{"path", c.path.string()}}).value, c.expect) << c.path;
}

}  // namespace
}  // namespace tarnwick
