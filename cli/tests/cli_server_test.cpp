// open, reveal and status against a scripted fake application socket: the exact request bytes,
// the handling of each reply, and launching the application when nothing listens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "support.h"

using namespace twtest;
using namespace std::chrono_literals;

namespace {

// Polls pred every 10 ms until it holds or the timeout has passed. The steady clock keeps a change
// of the system time from stretching or cutting the wait. The last call after the loop catches a
// condition that became true during the final sleep, and makes sure that pred runs at least once.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The "id" of a request line (the fake server's scripts answer by id).
std::string id_of(const std::string& line) {
  // The searched text is five characters long, so the id starts at p + 5 and ends before the next
  // comma: {"id":2,"proto":1} gives "2". The line must have a comma after the id, as the requests
  // here do.
  auto p = line.find("\"id\":");
  auto e = line.find(',', p);
  return line.substr(p + 5, e - p - 5);
}

// `data` is pasted in as raw JSON, so a text value must bring its own quotes. An empty string
// leaves the member out altogether, which is not the same reply as "data":{}.
std::string ok_reply(const std::string& line, const std::string& data = "") {
  return "{\"id\":" + id_of(line) + ",\"ok\":true" + (data.empty() ? "" : ",\"data\":" + data) + "}";
}

// googletest builds a new fixture object for each test, so every test gets its own Sandbox and
// launch counts do not carry over between tests.
class ServerTest : public ::testing::Test {
 protected:
  // Runs the program in box.home(), which is why the expected requests join relative names to that
  // folder.
  RunResult twick(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env = box.env();
    opts.cwd = box.home();
    return run(box.twick(), args, opts);
  }
  // Waits a moment so a stand-in application started in the background would have logged.
  int settled_launches() {
    // A launch can be logged after the command has already exited. Reading the count at once could
    // miss it, so both "none" and "exactly one" are checked after this pause.
    std::this_thread::sleep_for(300ms);
    return box.launches();
  }
  Sandbox box;
};

}  // namespace

// Relative names are joined to the working folder but not tidied: "./d.md" is sent as
// "..././d.md". The files are not created, so open leaves it to the application to find out
// whether they exist. Ids count up from 1 within the connection.
TEST_F(ServerTest, OpenSendsOneRequestPerFileAndActivates) {
  FakeServer server(box.socket_path(), reply_with([](const std::string& l) { return ok_reply(l, "{}"); }));
  ::mkdir((box.home() + "/sub").c_str(), 0755);
  RunResult r = twick({"--json", "a.md", "sub/b.md", "/abs/c.md", "./d.md"});
  const std::string h = box.home();
  EXPECT_EQ(r.out, "{\"data\":{\"opened\":[\"" + h + "/a.md\",\"" + h + "/sub/b.md\",\"/abs/c.md\",\"" + h +
                       "/./d.md\"]},\"ok\":true}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto conns = server.received();
  ASSERT_EQ(conns.size(), 1u);  // one connection for all files
  EXPECT_EQ(conns[0], (std::vector<std::string>{
                          "{\"id\":1,\"proto\":1,\"cmd\":\"open\",\"path\":\"" + h + "/a.md\",\"wait\":false}\n",
                          "{\"id\":2,\"proto\":1,\"cmd\":\"open\",\"path\":\"" + h + "/sub/b.md\",\"wait\":false}\n",
                          "{\"id\":3,\"proto\":1,\"cmd\":\"open\",\"path\":\"/abs/c.md\",\"wait\":false}\n",
                          "{\"id\":4,\"proto\":1,\"cmd\":\"open\",\"path\":\"" + h + "/./d.md\",\"wait\":false}\n",
                      }));
  // A running application is brought to the front once, and no "launching" line appears.
  EXPECT_TRUE(eventually([&] { return box.launches() == 1; }));
  // The wait above lets the one activation arrive; this second look shows that no other follows
  // it.
  EXPECT_EQ(settled_launches(), 1);
}

TEST_F(ServerTest, SecondOfThreeFilesRefused) {
  // Answers by request id, so that the first file succeeds and the refusal falls on the second.
  FakeServer server(box.socket_path(), reply_with([](const std::string& l) {
                      if (id_of(l) == "2")
                        return std::string("{\"id\":2,\"ok\":false,\"error\":{\"code\":\"READ_FAILED\",\"params\":{"
                                           "\"path\":\"/p\",\"detail\":\"nope\"}}}");
                      return ok_reply(l, "{}");
                    }));
  RunResult r = twick({"a.md", "b.png", "c.md"});
  EXPECT_EQ(r.out, "");
  // The application's error body is printed as JSON with its keys sorted: "detail" comes before
  // "path" although the reply had them the other way round.
  EXPECT_EQ(r.err, "twick: {\"code\":\"READ_FAILED\",\"params\":{\"detail\":\"nope\",\"path\":\"/p\"}}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(server.all_lines().size(), 2u);  // the third is never sent
  EXPECT_EQ(settled_launches(), 0);          // not brought to the front

  r = twick({"--json", "a.md", "b.png", "c.md"});
  // With --json the outer code is OPEN_FAILED, and the application's whole error body becomes the
  // text of "detail". Its quotes are therefore escaped once for JSON and once more for this C++
  // literal. The first file was opened, but the output does not mention it.
  EXPECT_EQ(r.out,
            "{\"error\":{\"code\":\"OPEN_FAILED\",\"params\":{\"detail\":\"{\\\"code\\\":\\\"READ_FAILED\\\",\\\"params\\\":"
            "{\\\"detail\\\":\\\"nope\\\",\\\"path\\\":\\\"/p\\\"}}\"}},\"ok\":false}\n");
  EXPECT_EQ(r.status, 1);
}

// When a refusal gives no reason, each command falls back on its own fixed message, so the four
// kinds of request are tried against the same reply.
TEST_F(ServerTest, RefusalsWithoutAnErrorBody) {
  FakeServer server(box.socket_path(),
                    reply_with([](const std::string& l) { return "{\"id\":" + id_of(l) + ",\"ok\":false}"; }));
  ::mkdir((box.home() + "/dir").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{{{"a.md"}, "twick: open failed\n"},
                                         {{"dir"}, "twick: open folder failed\n"},
                                         {{"reveal", "a.md", "H"}, "twick: reveal failed\n"},
                                         {{"status"}, "twick: status request failed\n"}}) {
    RunResult r = twick(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

// The reply to the open only says that waiting has begun; the result comes in a later
// session-closed event. A "done" edit exits with 0 and a "discarded" one with 3, so a calling
// program can tell them apart. An end without an outcome, or a lost connection, exits with 1 and
// must not pass for a saved edit.
TEST_F(ServerTest, WaitOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> events;  // written after the reply to the open
    // Set only for the case where the application goes away. In the others the connection stays
    // open, so twick has to finish because of the event and not because the stream ended.
    bool close_after = false;
    std::string out;
    std::string err;
    int status;
  };
  // In "other ids skipped" the first event belongs to id 2 and says "discarded", and a second
  // plain reply for id 1 follows it. Acting on the first event would exit with 3 and not 0, so the
  // status shows that both lines were passed over.
  const std::vector<Case> cases = {
      {"done", {"{\"id\":1,\"event\":\"session-closed\",\"outcome\":\"done\"}"}, false,
       "{\"data\":{\"outcome\":\"done\"},\"ok\":true}\n", "", 0},
      {"discarded", {"{\"id\":1,\"event\":\"session-closed\",\"outcome\":\"discarded\"}"}, false,
       "{\"data\":{\"outcome\":\"discarded\"},\"ok\":true}\n", "", 3},
      {"other ids skipped",
       {"{\"id\":2,\"event\":\"session-closed\",\"outcome\":\"discarded\"}", "{\"id\":1,\"ok\":true}",
        "{\"id\":1,\"event\":\"session-closed\",\"outcome\":\"done\"}"},
       false, "{\"data\":{\"outcome\":\"done\"},\"ok\":true}\n", "", 0},
      {"no outcome is not a saved edit", {"{\"id\":1,\"event\":\"session-closed\"}"}, false,
       "{\"error\":{\"code\":\"PROTO_ERROR\",\"params\":{\"detail\":\"the edit session ended without an "
       "outcome\"}},\"ok\":false}\n",
       "", 1},
      {"null outcome is not a saved edit", {"{\"id\":1,\"event\":\"session-closed\",\"outcome\":null}"}, false,
       "{\"error\":{\"code\":\"PROTO_ERROR\",\"params\":{\"detail\":\"the edit session ended without an "
       "outcome\"}},\"ok\":false}\n",
       "", 1},
      {"app quits mid-wait", {}, true,
       "{\"error\":{\"code\":\"CHANNEL_CLOSED\",\"params\":{\"detail\":\"connection closed by app\"}},\"ok\":false}\n",
       "", 1},
  };
  for (const auto& c : cases) {
    // The handler reads `c` by reference. That holds because the server is created inside the loop
    // body and is destroyed before the next case begins.
    FakeServer server(box.socket_path(), [&](ServerConn& conn, size_t, const std::string& line) {
      conn.write("{\"id\":1,\"ok\":true,\"data\":{\"waitId\":3}}\n");
      for (const auto& e : c.events) conn.write(e + "\n");
      if (c.close_after) conn.close();
    });
    // An explicit --source keeps the request bytes independent of the process that happens to run
    // the tests.
    RunResult r = twick({"--wait", "--json", "--source", "vim", "note.md"});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    auto lines = server.all_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], "{\"id\":1,\"proto\":1,\"cmd\":\"open\",\"path\":\"" + box.home() +
                            "/note.md\",\"wait\":true,\"source\":\"vim\"}\n")
        << c.name;
  }
}

// Three kinds of failure are kept apart. A line that is not one valid JSON message is a
// PROTO_ERROR, bytes that are not UTF-8 are a SOCKET_ERROR, and a stream that ends before any
// reply is CHANNEL_CLOSED.
TEST_F(ServerTest, RepliesTheProtocolDoesNotAllow) {
  struct Case {
    std::string name;
    std::string reply;  // raw bytes, "\n" included
    std::string code;
    std::string detail;  // empty: any text
  };
  const std::string untagged = "data did not match any variant of untagged enum ServerMsg";
  // The "untagged" rows are well-formed JSON whose members have the wrong type or value, such as
  // an id given as text. In the invalid UTF-8 row, C3 announces a two-byte character but 28 is not
  // a continuation byte.
  const std::vector<Case> cases = {
      {"unknown outcome", "{\"id\":1,\"event\":\"session-closed\",\"outcome\":\"maybe\"}\n", "PROTO_ERROR", untagged},
      {"non-text param", "{\"id\":1,\"ok\":false,\"error\":{\"code\":\"X\",\"params\":{\"detail\":5}}}\n",
       "PROTO_ERROR", untagged},
      {"string id", "{\"id\":\"1\",\"ok\":true}\n", "PROTO_ERROR", untagged},
      {"empty line", "\n", "PROTO_ERROR", ""},
      {"trailing text", "{\"id\":1,\"ok\":true} x\n", "PROTO_ERROR", ""},
      {"two objects", "{\"id\":1,\"ok\":true}{\"id\":1,\"ok\":true}\n", "PROTO_ERROR", ""},
      {"invalid UTF-8", "{\"id\":1,\"ok\":true,\"data\":\"\xC3\x28\"}\n", "SOCKET_ERROR",
       "stream did not contain valid UTF-8"},
      {"closed without reply", "", "CHANNEL_CLOSED", "connection closed by app"},
  };
  for (const auto& c : cases) {
    FakeServer server(box.socket_path(), [&](ServerConn& conn, size_t, const std::string&) {
      // For "closed without reply" this writes an empty string, so twick sees only the end of the
      // stream.
      conn.write(c.reply);
      conn.close();
    });
    RunResult r = twick({"--json", "a.md"});
    EXPECT_EQ(r.status, 1) << c.name;
    // With the last argument false, a parse failure gives a discarded value instead of an
    // exception. The next check then fails with the case name and the raw output.
    auto out = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << c.name << ": " << r.out;
    EXPECT_EQ(out["error"]["code"], c.code) << c.name;
    // Rows without a detail leave the JSON parser's wording open and fix only the code.
    if (!c.detail.empty()) {
      EXPECT_EQ(out["error"]["params"]["detail"], c.detail) << c.name;
    }
    // The first line break has to be the last character, which rules out a second line as well as
    // a missing break.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << c.name;  // one line
  }
}

// The end of the stream completes a line just as a line break does, so a reply cut off there is
// still used if it is whole.
TEST_F(ServerTest, LastLineWithoutLineBreakIsStillRead) {
  FakeServer server(box.socket_path(), [&](ServerConn& conn, size_t, const std::string&) {
    conn.write("{\"id\":1,\"ok\":true}");
    conn.close();
  });
  RunResult r = twick({"a.md"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A heading is sent whenever the argument is given, even if it is empty. For HEADING_NOT_FOUND
// twick builds its own message from the heading on the command line, so it works even when the
// reply has no params. Another code is shown as the JSON error body, with missing params filled in
// as {}.
TEST_F(ServerTest, Reveal) {
  struct Case {
    std::vector<std::string> args;
    std::string request;  // after the path
    std::string reply;
    std::string out;
    std::string err;
    int status;
  };
  const std::string h = box.home();
  const std::vector<Case> cases = {
      {{"reveal", "a.md"}, "}", "{\"id\":1,\"ok\":true}", "", "", 0},
      {{"reveal", "--json", "a.md", "Intro::Sub"}, ",\"heading\":\"Intro::Sub\"}", "{\"id\":1,\"ok\":true}",
       "{\"data\":{\"revealed\":\"" + h + "/a.md\"},\"ok\":true}\n", "", 0},
      {{"reveal", "a.md", "Nope"}, ",\"heading\":\"Nope\"}",
       "{\"id\":1,\"ok\":false,\"error\":{\"code\":\"HEADING_NOT_FOUND\",\"params\":{\"detail\":\"heading not found\"}}}",
       "", "twick: heading not found: 'Nope' (file opened, viewport unchanged)\n", 1},
      {{"reveal", "--json", "a.md", ""}, ",\"heading\":\"\"}",
       "{\"id\":1,\"ok\":false,\"error\":{\"code\":\"HEADING_NOT_FOUND\"}}",
       "{\"error\":{\"code\":\"HEADING_NOT_FOUND\",\"params\":{\"detail\":\"heading not found: '' (file opened, "
       "viewport unchanged)\"}},\"ok\":false}\n",
       "", 1},
      {{"reveal", "a.md"}, "}", "{\"id\":1,\"ok\":false,\"error\":{\"code\":\"READ_FAILED\"}}", "",
       "twick: {\"code\":\"READ_FAILED\",\"params\":{}}\n", 1},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty record, so exactly one line is expected
    // every time.
    FakeServer server(box.socket_path(), reply_with([&](const std::string&) { return c.reply; }));
    RunResult r = twick(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    auto lines = server.all_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"id\":1,\"proto\":1,\"cmd\":\"reveal\",\"path\":\"" + h + "/a.md\"" + c.request + "\n");
  }
}

// An existing folder is sent as open_folder instead of open. Like a file name, "." is joined to
// the working folder without being resolved, and the result names it under "folder" and not
// "opened".
TEST_F(ServerTest, OpenFolder) {
  FakeServer server(box.socket_path(), reply_with([](const std::string& l) { return ok_reply(l); }));
  RunResult r = twick({".", "--json"});
  EXPECT_EQ(r.out, "{\"data\":{\"folder\":\"" + box.home() + "/.\"},\"ok\":true}\n");
  EXPECT_EQ(r.status, 0);
  auto lines = server.all_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"id\":1,\"proto\":1,\"cmd\":\"open_folder\",\"path\":\"" + box.home() + "/.\"}\n");
}

TEST_F(ServerTest, Status) {
  // The handler captures this by reference, so one server can serve all the cases. It is set
  // before each run, while no request is under way.
  std::string data;
  FakeServer server(box.socket_path(), reply_with([&](const std::string&) {
                      return "{\"id\":1,\"ok\":true" + (data.empty() ? "" : ",\"data\":" + data) + "}";
                    }));
  struct Case {
    std::string data;
    std::vector<std::string> args;
    std::string out;
  };
  // Plain output leaves out what it cannot use: the number 7 among the tabs is skipped, a folder
  // that is not text gets no line, and data that is not an object leaves only the first line. An
  // empty tab list still prints its "tabs:" heading. With --json a reply without data becomes
  // {"running":true}.
  const std::vector<Case> cases = {
      {"{\"running\":true,\"folder\":\"/w\",\"tabs\":[\"/w/a.md\",7,\"/w/b.md\"],\"active\":\"/w/a.md\"}",
       {"status"},
       "Tarnwick is running\nfolder: /w\nactive: /w/a.md\ntabs:\n  /w/a.md\n  /w/b.md\n"},
      {"{\"running\":true,\"tabs\":[]}", {"status"}, "Tarnwick is running\ntabs:\n"},
      {"{\"running\":true,\"folder\":3}", {"status"}, "Tarnwick is running\n"},
      {"[1]", {"status"}, "Tarnwick is running\n"},
      {"", {"status", "--json"}, "{\"data\":{\"running\":true},\"ok\":true}\n"},
      // Keys in byte order at every depth, whatever order the application used.
      {"{\"tabs\":[{\"z\":1,\"a\":\"\xC3\xA9\"}],\"running\":true,\"folder\":\"/w\",\"Z\":0}",
       {"status", "--json"},
       "{\"data\":{\"Z\":0,\"folder\":\"/w\",\"running\":true,\"tabs\":[{\"a\":\"\xC3\xA9\",\"z\":1}]},\"ok\":true}\n"},
  };
  // The server keeps the lines of every case so far, so the expected number grows by one per run
  // and the newest request is the last.
  size_t sent = 0;
  for (const auto& c : cases) {
    data = c.data;
    RunResult r = twick(c.args);
    EXPECT_EQ(r.out, c.out) << c.data;
    EXPECT_EQ(r.err, "") << c.data;
    EXPECT_EQ(r.status, 0) << c.data;
    ++sent;
    auto lines = server.all_lines();
    ASSERT_EQ(lines.size(), sent);
    EXPECT_EQ(lines.back(), "{\"id\":1,\"proto\":1,\"cmd\":\"status\"}\n");
  }
  EXPECT_EQ(settled_launches(), 0);  // status never activates or launches
}

TEST_F(ServerTest, StatusFailures) {
  // A refusal, a line that is not JSON and a connection closed without an answer all end in the
  // same error. Something did listen in each case, so none of them may be reported as "not
  // running".
  for (std::string reply : {"{\"id\":1,\"ok\":false,\"error\":{\"code\":\"X\"}}", "garbage", ""}) {
    FakeServer server(box.socket_path(), [&](ServerConn& conn, size_t, const std::string&) {
      if (!reply.empty()) conn.write(reply + "\n");
      conn.close();
    });
    RunResult r = twick({"status", "--json"});
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"STATUS_FAILED\",\"params\":{\"detail\":\"status request failed\"}},"
                     "\"ok\":false}\n")
        << reply;
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(ServerTest, ParentProcessNameIsTheSourceLabel) {
  // The reply and the event go out in a single write, so both may arrive in one read. Whatever
  // follows the first line break has to be kept for the next line.
  FakeServer server(box.socket_path(), [](ServerConn& conn, size_t, const std::string&) {
    conn.write("{\"id\":1,\"ok\":true,\"data\":{\"waitId\":1}}\n{\"id\":1,\"event\":\"session-closed\",\"outcome\":"
               "\"done\"}\n");
  });
  // A program named git that runs `twick --wait` as its editor (and does more afterwards, so the
  // shell stays twick's parent).
  const std::string git = box.root() + "/tools/git";
  // The script passes on twick's exit status through rc, so the status checked below is twick's
  // own. The file name matters, because a process started from a script is named after the script,
  // and that name becomes the label.
  write_file(git, "#!/bin/sh\n\"" + box.twick() + "\" --wait COMMIT_EDITMSG\nrc=$?\nexit $rc\n", true);
  RunOptions opts;
  opts.env = box.env();
  opts.cwd = box.home();
  RunResult r = run(git, {}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = server.all_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"id\":1,\"proto\":1,\"cmd\":\"open\",\"path\":\"" + box.home() +
                          "/COMMIT_EDITMSG\",\"wait\":true,\"source\":\"git\"}\n");
  // Without --wait no label is sent.
  r = run(box.twick(), {"x.md"}, opts);
  lines = server.all_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find("source"), std::string::npos);
}

TEST(Label, FromProcessName) {
  using twick::cli::label_from_process_name;
  // White space is trimmed first, then the last part of the path is taken, ignoring a slash at the
  // end: "a/b/" gives "b". A lone "/" stays as it is, and a name with nothing left gives no label.
  // The invalid byte FF is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git\n", "git"},           {"  /usr/bin/git  \n", "git"}, {"", std::nullopt},
      {" \n", std::nullopt},      {"/", "/"},                    {"a/b/", "b"},
      {"na\xFFme", "na\xEF\xBF\xBDme"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(label_from_process_name(in), want) << in;
}

// Two things must hold: the process name is that of a shell, and an option before the first plain
// argument or "--" contains c. So "-ec" counts and `sh -- -c` does not, while git and vim fail on
// the name even though they are given -c.
TEST(SourceLabel, AShellRunningACommandStringIsLookedThrough) {
  using twick::cli::is_shell_running_command;
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool want;
  } cases[] = {
      {"sh\n", {"sh", "-c", "twick --wait \"$@\"", "twick --wait"}, true},
      {"bash", {"/bin/bash", "-ec", "vi x"}, true},
      {"dash", {"sh", "-e", "-c", "x"}, true},
      {"sh", {"sh", "script.sh"}, false},
      {"sh", {"sh"}, false},
      {"sh", {"sh", "--", "-c"}, false},
      {"git", {"git", "-c", "core.editor=x", "commit"}, false},
      {"vim", {"vim", "-c", "set x"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shell_running_command(c.name, c.argv), c.want) << c.name;
  // Not a shell: the parent itself.
  EXPECT_EQ(twick::cli::source_process(static_cast<long>(::getpid())), static_cast<long>(::getpid()));
}

TEST(SourceLabel, AShellStartedWithACommandStringNamesItsOwnParent) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // After fork the child only calls execl, or _exit if that fails. _exit skips the exit handlers
  // and buffered output copied from the test process, which would otherwise run or appear twice.
  if (child == 0) {
    // Two commands, so that the shell stays instead of replacing itself with the last one.
    ::execl("/bin/sh", "sh", "-c", "sleep 30; true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the child has become the shell, it is a copy of this test.
  long got = -1;
  // Before execl has taken effect the child is not a shell, and its own id would be the answer.
  // Polling bridges that moment, and `got` keeps the last answer for the check below.
  eventually([&] {
    got = twick::cli::source_process(static_cast<long>(child));
    return got == static_cast<long>(::getpid());
  });
  // EXPECT and not ASSERT, so that a failure still reaches the lines that kill the shell and
  // collect it; otherwise it would sleep on as a leftover process.
  EXPECT_EQ(got, static_cast<long>(::getpid()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ServerTest, LaunchesTheApplicationWhenNothingListens) {
  // Filled in by the starter thread and read here only after join(), so the pointer needs no lock.
  // It stays null if no launch is seen within 8 seconds, which is less than the 10 seconds that
  // twick waits.
  std::unique_ptr<FakeServer> server;
  std::thread starter([&] {
    // Plays the application: starts serving once the stand-in has been started.
    if (eventually([&] { return box.launches() >= 1; }, 8s))
      server = std::make_unique<FakeServer>(box.socket_path(),
                                            reply_with([](const std::string& l) { return ok_reply(l, "{}"); }));
  });
  RunOptions opts;
  opts.env = box.env();
  opts.cwd = box.home();
  opts.extra_fd = 7;  // inherited by twick; the application must not get it
  RunResult r = run(box.twick(), {"a.md"}, opts);
  starter.join();
  EXPECT_EQ(r.err, "twick: launching Tarnwick\xE2\x80\xA6\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(server);
  // One line in all: waiting for the application to come up sends no request of its own, and the
  // open is not repeated.
  EXPECT_EQ(server->all_lines().size(), 1u);
  EXPECT_EQ(settled_launches(), 1);  // a freshly launched application is not activated again
  std::string log = read_file(box.launch_log());
  EXPECT_NE(log.find("fd0=/dev/null fd1=/dev/null fd2=/dev/null fd7=closed"), std::string::npos) << log;
  // Its own session and process group.
  auto stat_at = log.find("stat=");
  ASSERT_NE(stat_at, std::string::npos);
  // The logged line has the form of /proc/<pid>/stat: the id, the program name in parentheses,
  // then state, parent, process group and session. The name may contain spaces, so the fields are
  // read from after the closing parenthesis, with 2 skipping ") ".
  std::string rest = log.substr(log.find(')', stat_at) + 2);
  char state;
  long ppid, pgrp, sid;
  ASSERT_EQ(std::sscanf(rest.c_str(), "%c %ld %ld %ld", &state, &ppid, &pgrp, &sid), 4);
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_NE(pgrp, static_cast<long>(::getpgrp()));
  // Equal numbers mean that the application belongs to the group led by the leader of its new
  // session, apart from the caller's terminal and its signals.
  EXPECT_EQ(pgrp, sid);
}

// The launch notice goes to standard error even with --json, which leaves standard output with the
// one JSON line. The failed launch is reported as such and does not turn into a timeout.
TEST_F(ServerTest, LaunchFailsWhenTheApplicationIsMissing) {
  box.set_app_script("");
  RunResult r = twick({"--json", "a.md"});
  EXPECT_EQ(r.err, "twick: launching Tarnwick\xE2\x80\xA6\n");
  EXPECT_EQ(r.out,
            "{\"error\":{\"code\":\"LAUNCH_FAILED\",\"params\":{\"detail\":\"`open -a Tarnwick` failed \xE2\x80\x94 is "
            "the app installed?\"}},\"ok\":false}\n");
  EXPECT_EQ(r.status, 1);
}

// The file at the socket path decides the message: after the wait twick reports STALE_SOCKET and
// names the path, where TimeoutWhenTheApplicationNeverServes, with no such file, gets the plain
// timeout. The application is still launched once, since a leftover file does not prove that it
// runs.
TEST_F(ServerTest, StaleSocketAfterTheDeadline) {
  write_file(box.socket_path(), "");  // a socket file that nobody serves
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = twick({"--json", "a.md"});
  auto took = std::chrono::steady_clock::now() - t0;
  // Only a lower bound is checked, half a second under the 10-second deadline, so that rounding
  // does not fail the test and a slow machine cannot either.
  EXPECT_GE(took, 9500ms);
  EXPECT_EQ(r.out, "{\"error\":{\"code\":\"STALE_SOCKET\",\"params\":{\"detail\":\"an Tarnwick instance seems to be "
                   "running but is not serving its socket (a stale/wedged instance). Quit it (Cmd+Q, or `pkill -f "
                   "Tarnwick`) and retry. Stale socket: " +
                       box.socket_path() + "\"}},\"ok\":false}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(box.launches(), 1);
}

TEST_F(ServerTest, TimeoutWhenTheApplicationNeverServes) {
  RunResult r = twick({"reveal", "a.md"});
  EXPECT_EQ(r.err, "twick: launching Tarnwick\xE2\x80\xA6\ntwick: app did not become ready within 10s\n");
  EXPECT_EQ(r.status, 1);
}
