// twick against the real application's socket server: the application built on the headless
// shell with the agent bridge wired in, as the application's own black-box socket tests run it
// (their driver process, controlled over a pipe). Skipped when that driver is not built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support.h"

using json = nlohmann::json;
using namespace twtest;
using namespace std::chrono_literals;

namespace {

const std::string kDriver = std::string(TW_BIN_DIR) + "/app_tests";

// The application serving the socket under the sandbox's HOME and XDG_CONFIG_HOME.
class App {
 public:
  // Starts the driver with its standard input and output on two pipes. O_CLOEXEC keeps the raw
  // pipe ends out of the child, where only the copies on descriptors 0 and 1 remain. If the child
  // inherited to[1] as well, closing in_ would never give it an end of input.
  explicit App(const Sandbox& box) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) || ::pipe2(from, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"HOME=" + box.home(), "XDG_CONFIG_HOME=" + box.config(),
                                     "XDG_STATE_HOME=" + box.root() + "/state", "PATH=/usr/bin:/bin",
                                     "TW_BRIDGE_DRIVER=1"};
    // These pointers refer into the strings of env, so env must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Only this one test of the driver runs. The test framework prints its own lines to the same
    // standard output, which is why control() looks for a prefix.
    std::string exe = kDriver, filter = "--gtest_filter=BridgeDriver.Serve";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    // With the child's ends closed on this side, the driver's exit shows up as end of file on
    // out_, which control() answers with "ended".
    in_ = to[1];
    out_ = from[0];
    // The ping holds the constructor until the driver answers or control() gives up. An error
    // object has no "ok" member, so it counts as not serving.
    serving_ = control({{"op", "ping"}}).value("ok", false);
  }
  ~App() {
    ::close(in_);
    int st;
    // Up to 300 tries 10 ms apart give the driver about 3 s to exit after its input has ended.
    for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    // Zero means still running. If the loop has already reaped the child, this call returns -1 and
    // no signal goes to a stale pid.
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
  }
  bool serving() const { return serving_; }

  // Sends one request line and returns the next output line that starts with "@@ ", parsed without
  // that prefix. Answers carry nothing that ties them to a request and buf_ has no lock, so calls
  // must come one at a time.
  json control(const json& req) {
    std::string line = req.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json{{"error", "write"}};
    for (;;) {
      // Complete lines without the prefix are dropped; a partial last line stays in buf_ until
      // more bytes arrive, even across calls.
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.rfind("@@ ", 0) == 0) return json::parse(l.substr(3));
      }
      pollfd p{out_, POLLIN, 0};
      // The 10 s limit applies to each wait for output, so unrelated lines from the driver start
      // it anew.
      if (::poll(&p, 1, 10000) <= 0) return json{{"error", "no answer"}};
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return json{{"error", "ended"}};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // When control() returns an error object, the missing "answer" member reads as null, so the
  // error text is lost here.
  json invoke(const std::string& name, json args) {
    return control({{"op", "invoke"}, {"name", name}, {"args", std::move(args)}})["answer"];
  }
  json take_pending() { return control({{"op", "take_pending"}})["items"]; }
  // The queued opens once there are any, polled for up to 15 s; empty when none came.
  json wait_pending() {
    json items;
    // The request comes before the clock check, so at least one is made. A failed request gives
    // null, which also counts as empty and is retried.
    for (auto end = std::chrono::steady_clock::now() + 15s;
         (items = take_pending()).empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    return items;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool serving_ = false;
  std::string buf_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDriver.c_str(), X_OK) != 0) GTEST_SKIP() << "the application's test driver is not built";
    app = std::make_unique<App>(box);
    ASSERT_TRUE(app->serving());
  }
  RunResult twick(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env = box.env();
    opts.cwd = box.home();
    return run(box.twick(), args, opts);
  }
  // Declared before app so that it is destroyed after it: the driver has ended before its sandbox
  // goes away.
  Sandbox box;
  std::unique_ptr<App> app;
};

// The text is itself JSON for the section tools, so callers parse the result a second time.
std::string tool_text(const std::string& response) {
  return json::parse(response)["result"]["content"][0]["text"].get<std::string>();
}

}  // namespace

TEST_F(EndToEnd, OpenCreatesAndQueuesAMissingDocument) {
  ::mkdir((box.home() + "/notes").c_str(), 0755);
  RunResult r = twick({"--json", "notes/new.md"});
  const std::string path = box.home() + "/notes/new.md";
  EXPECT_EQ(r.out, "{\"data\":{\"opened\":[\"" + path + "\"]},\"ok\":true}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  json items = app->wait_pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], path);
}

TEST_F(EndToEnd, StatusListsTheReportedWorkspace) {
  const std::string h = box.home();
  RunResult r = twick({"status", "--json"});
  EXPECT_EQ(r.out, "{\"data\":{\"running\":true,\"tabs\":[]},\"ok\":true}\n");
  // The tabs are deliberately out of alphabetical order: b.md before a.md in the output shows that
  // the reported order is kept.
  app->invoke("report_workspace_state", {{"folder", h}, {"tabs", {h + "/b.md", h + "/a.md"}}, {"active", h + "/a.md"}});
  r = twick({"status", "--json"});
  EXPECT_EQ(r.out, "{\"data\":{\"active\":\"" + h + "/a.md\",\"folder\":\"" + h + "\",\"running\":true,\"tabs\":[\"" +
                       h + "/b.md\",\"" + h + "/a.md\"]},\"ok\":true}\n");
  r = twick({"status"});
  EXPECT_EQ(r.out, "Tarnwick is running\nfolder: " + h + "\nactive: " + h + "/a.md\ntabs:\n  " + h + "/b.md\n  " + h +
                       "/a.md\n");
}

TEST_F(EndToEnd, WaitEndsWithTheUsersOutcome) {
  write_file(box.home() + "/msg.md", "");
  for (std::string outcome : {"discarded", "done"}) {
    // twick blocks until the session is completed, so it runs on another thread while this one
    // plays the user. Calling get() before session_complete would leave both waiting.
    auto waiting = std::async(std::launch::async, [&] { return twick({"--wait", "--json", "msg.md"}); });
    json items = app->wait_pending();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].contains("waitId"));
    app->invoke("session_complete", {{"waitId", items[0]["waitId"]}, {"outcome", outcome}});
    RunResult r = waiting.get();
    EXPECT_EQ(r.out, "{\"data\":{\"outcome\":\"" + outcome + "\"},\"ok\":true}\n");
    // "done" exits with 0 and "discarded" with 3, although the JSON says "ok" in both cases.
    EXPECT_EQ(r.status, outcome == "done" ? 0 : 3);
  }
}

TEST_F(EndToEnd, McpSectionRoundTripOnDisk) {
  // Without a window, section requests go straight to the document on disk.
  app->control({{"op", "close_window"}});
  const std::string doc = box.home() + "/plan.md";
  // The second heading of the same level bounds the section, so the test can check that replacing
  // "Plan" leaves "Later" intact.
  write_file(doc, "# Plan\n\nold text\n\n# Later\n\nkeep\n");
  McpProcess mcp(box.twick(), box.env(), box.home());
  mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_section","arguments":{"path":"plan.md","heading":"Plan"}}})");
  auto line = mcp.read_line();
  ASSERT_TRUE(line);
  json read = json::parse(tool_text(*line));
  ASSERT_TRUE(read.contains("baseHash")) << *line;
  EXPECT_NE(read["content"].get<std::string>().find("old text"), std::string::npos);
  json call = {{"jsonrpc", "2.0"},
               {"id", 2},
               {"method", "tools/call"},
               {"params",
                {{"name", "write_section"},
                 {"arguments",
                  {{"path", "plan.md"},
                   {"heading", "Plan"},
                   {"operation", "replace"},
                   {"content", "new text"},
                   {"baseHash", read["baseHash"]}}}}}};
  mcp.send(call.dump());
  line = mcp.read_line();
  ASSERT_TRUE(line);
  json wrote = json::parse(tool_text(*line));
  EXPECT_EQ(wrote["applied"], true) << *line;
  std::string text = read_file(doc);
  EXPECT_NE(text.find("new text"), std::string::npos) << text;
  EXPECT_EQ(text.find("old text"), std::string::npos) << text;
  EXPECT_NE(text.find("# Later\n\nkeep"), std::string::npos) << text;
  // A second replace with the stale hash is refused by the application, with its own code.
  mcp.send(call.dump());
  line = mcp.read_line();
  ASSERT_TRUE(line);
  // The resent call still carries the hash read before the first write. The refusal is marked on
  // the outer result, so the response line is parsed here instead of the tool text.
  EXPECT_TRUE(json::parse(*line)["result"].value("isError", false)) << *line;
}
