// The twick program run as a whole, without any application: exact standard output, standard
// error and exit status for each command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "support.h"

using namespace twtest;

namespace {

// One run of the program; out and err are compared whole, so an empty string means that the stream
// must stay silent.
struct RunCase {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// The expected standard error for a mistake in the command line: the message, a blank line and the
// usage text. The final line break is added here because usage_text() does not end in one.
std::string usage_err(const std::string& message) {
  return "twick: " + message + "\n\n" + twick::cli::usage_text() + "\n";
}

}  // namespace

// No server is started, so each row must be settled without the application. Mistakes in the
// arguments give status 2 and plain text on standard error, even with --json; a folder that is not
// there gives status 1 and honours --json. The trailing slash alone marks "nothere/" as a folder,
// since nothing of that name is created. "shot.PNG" does not exist either, so an image is told by
// its name, whatever the letter case.
TEST(Run, CommandLinesWithoutTheApplication) {
  Sandbox box;
  ::mkdir((box.home() + "/dir").c_str(), 0755);
  write_file(box.home() + "/note.md", "# x\n");
  const std::string help = twick::cli::usage_text() + "\n";
  const std::vector<RunCase> cases = {
      {"version", {"--version"}, "twick 0.15.6\n", "", 0},
      {"short version", {"-V", "a.md", "b"}, "twick 0.15.6\n", "", 0},
      {"help", {"--help"}, help, "", 0},
      {"help after reveal", {"reveal", "a.md", "-h"}, help, "", 0},
      {"bare", {}, "", usage_err("missing file argument"), 2},
      {"unknown option", {"-x", "a.md"}, "", usage_err("unknown option '-x'"), 2},
      {"unknown option with json", {"--json", "a.md", "--bogus"}, "", usage_err("unknown option '--bogus'"), 2},
      {"status extra", {"status", "--verbose"}, "", usage_err("unexpected argument '--verbose' for status"), 2},
      {"mcp extra", {"mcp", "x"}, "", usage_err("unexpected argument 'x' for mcp"), 2},
      {"reveal option", {"reveal", "-x", "a.md"}, "", usage_err("unknown option '-x' for reveal"), 2},
      {"status not running", {"status"}, "Tarnwick is not running\n", "", 0},
      {"status json not running", {"status", "--json"}, "{\"data\":{\"running\":false},\"ok\":true}\n", "", 0},
      {"folder with file", {"dir", "note.md"}, "", "twick: a folder must be opened on its own, not alongside files\n", 2},
      {"file with folder", {"--json", "note.md", "dir"}, "",
       "twick: a folder must be opened on its own, not alongside files\n", 2},
      {"missing folder among files", {"note.md", "nothere/"}, "",
       "twick: a folder must be opened on its own, not alongside files\n", 2},
      {"folder with wait", {"--wait", "dir"}, "", "twick: --wait does not apply to a folder\n", 2},
      {"image with wait", {"--wait", "--json", "shot.PNG"}, "",
       "twick: --wait does not apply to an image (it opens read-only in the viewer)\n", 2},
      {"reveal a directory", {"reveal", "--json", "dir"}, "", "twick: 'dir' is a directory\n", 2},
      {"missing folder", {"nothere/"}, "", "twick: directory not found: nothere/\n", 1},
      {"missing folder json", {"--json", "nothere/"},
       "{\"error\":{\"code\":\"DIR_NOT_FOUND\",\"params\":{\"detail\":\"directory not found: nothere/\"}},\"ok\":false}\n",
       "", 1},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.env = box.env();
    // Names such as "dir" and "note.md" are relative, so the program has to start in the folder
    // where they were created.
    opts.cwd = box.home();
    RunResult r = run(box.twick(), c.args, opts);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // None of these started the application.
  EXPECT_EQ(box.launches(), 0);
}

// The environment holds no HOME. A set XDG_CONFIG_HOME does not make up for that, and status
// reports a failure here instead of "not running". With --json the failure goes to standard output
// and standard error stays empty; without it the two swap roles.
TEST(Run, StatusWithoutHome) {
  Sandbox box;
  RunOptions opts;
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"XDG_CONFIG_HOME", box.config()}};
  RunResult r = run(box.twick(), {"status", "--json"}, opts);
  EXPECT_EQ(r.out, "{\"error\":{\"code\":\"NO_HOME\",\"params\":{\"detail\":\"HOME is not set\"}},\"ok\":false}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  r = run(box.twick(), {"status"}, opts);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "twick: HOME is not set\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Run, StatusWithASocketPathTooLongCountsAsNotRunning) {
  Sandbox box;
  RunOptions opts;
  opts.env = box.env();
  // A Unix socket address has room for about a hundred bytes of path (108 on Linux), so 120 extra
  // characters overflow it however short the rest is.
  opts.env["XDG_CONFIG_HOME"] = box.config() + "/" + std::string(120, 'x');
  RunResult r = run(box.twick(), {"status", "--json"}, opts);
  EXPECT_EQ(r.out, "{\"data\":{\"running\":false},\"ok\":true}\n");
  EXPECT_EQ(r.status, 0);
  // Commands that need the application report why they cannot reach it.
  r = run(box.twick(), {"--json", "/a.md"}, opts);
  // Only the code is compared here, which leaves the wording of the detail open.
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["code"], "PATH_TOO_LONG") << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(box.launches(), 0);
}

TEST(Run, StatusWithAStaleSocketFileCountsAsNotRunning) {
  Sandbox box;
  // A socket file nobody listens on.
  {
    FakeServer server(box.socket_path(), [](ServerConn&, size_t, const std::string&) {});
    server.stop();
  }
  // An empty file at the socket path makes this a test of a path without a listener behind it, as
  // opposed to no path at all.
  write_file(box.socket_path(), "");
  RunOptions opts;
  opts.env = box.env();
  RunResult r = run(box.twick(), {"status", "--json"}, opts);
  EXPECT_EQ(r.out, "{\"data\":{\"running\":false},\"ok\":true}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(box.launches(), 0);
}

// The test process itself moves into a folder and removes it, and the programs it starts inherit
// that working folder because opts.cwd is left unset.
TEST(Run, UnreadableWorkingDirectory) {
  Sandbox box;
  // The fixed id 1 is enough because each connection in this test sends a single request, and
  // numbering starts at 1.
  FakeServer server(box.socket_path(), reply_with([](const std::string&) { return "{\"id\":1,\"ok\":true}"; }));
  // Run from a folder that no longer exists: getcwd fails.
  const std::string gone = box.root() + "/gone";
  ::mkdir(gone.c_str(), 0755);
  // The old folder is remembered so that later tests in the same process get it back.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ::rmdir(gone.c_str());
  RunOptions opts;
  opts.env = box.env();
  // The path is absolute, yet open still asks for the working folder first and fails with NO_CWD.
  RunResult open_abs = run(box.twick(), {"--json", "/abs/a.md"}, opts);
  RunResult reveal = run(box.twick(), {"reveal", "a.md"}, opts);
  RunResult status = run(box.twick(), {"status", "--json"}, opts);
  McpProcess mcp(box.twick(), box.env());
  mcp.send(R"({"id":1,"method":"tools/call","params":{"name":"open_file","arguments":{"path":"rel.md"}}})");
  auto relative = mcp.read_line();
  mcp.send(R"({"id":2,"method":"tools/call","params":{"name":"read_section","arguments":{"path":"/abs.md"}}})");
  auto absolute = mcp.read_line();
  // Everything is run first and checked only after the return to the old folder. An ASSERT that
  // failed before this line would leave the test function, and the process would stay in the
  // removed folder.
  ASSERT_EQ(::chdir(here), 0);

  EXPECT_EQ(open_abs.out,
            "{\"error\":{\"code\":\"NO_CWD\",\"params\":{\"detail\":\"No such file or directory\"}},\"ok\":false}\n");
  EXPECT_EQ(open_abs.status, 1);
  EXPECT_EQ(reveal.err, "twick: No such file or directory\n");
  EXPECT_EQ(reveal.status, 1);
  EXPECT_EQ(status.out, "{\"data\":{\"running\":true},\"ok\":true}\n");  // status needs no working folder
  ASSERT_TRUE(relative);
  // The tool result carries the error as JSON text inside a JSON string, hence the backslashes
  // before the quotes.
  EXPECT_NE(relative->find(R"(\"code\":\"NO_CWD\")"), std::string::npos) << *relative;
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->find("NO_CWD"), std::string::npos) << *absolute;
  // Only status and the absolute read reached the application; without a working folder the
  // MCP server does not attach a session at all.
  auto lines = server.all_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"status\""), std::string::npos);
  // The request to the application has id 1 although the tool call had id 2: the two connections
  // number their messages separately.
  EXPECT_EQ(lines[1], "{\"id\":1,\"proto\":1,\"cmd\":\"read_section\",\"path\":\"/abs.md\"}\n");
}
