#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/dispatcher.h"
#include "eventually.h"
#include "shell/headless/headless_shell.h"
#include "bridge/socket.h"
#include "twick/protocol.h"

using tarnwick::socket::FrontendBridge;
using Json = nlohmann::ordered_json;

TEST(BridgeFrontend, TokensAndAnswers) {
  FrontendBridge b;
  auto [t1, s1] = b.open();
  auto [t2, s2] = b.open();
  EXPECT_EQ(t1, 1u);
  EXPECT_EQ(t2, 2u);
  // Answers in the opposite order each reach their own question.
  EXPECT_TRUE(b.answer(t2, Json("second")));
  EXPECT_TRUE(b.answer(t1, Json("first")));
  EXPECT_EQ(*s1->value, "first");
  EXPECT_EQ(*s2->value, "second");
  // Each token is answered once; unknown and closed tokens are ignored.
  EXPECT_FALSE(b.answer(t1, Json(1)));
  EXPECT_FALSE(b.answer(77, Json(1)));
  auto [t3, s3] = b.open();
  b.close(t3);
  EXPECT_FALSE(b.answer(t3, Json(1)));
  EXPECT_FALSE(s3->value.has_value());
  EXPECT_EQ(b.pending(), 0u);
}

TEST(BridgeFrontend, ConcurrentQuestions) {
  FrontendBridge b;
  constexpr int n = 64;
  std::vector<std::pair<uint64_t, std::shared_ptr<FrontendBridge::Slot>>> qs;
  for (int i = 0; i < n; ++i) qs.push_back(b.open());
  std::vector<std::thread> waiters;
  std::vector<Json> got(n);
  for (int i = 0; i < n; ++i)
    waiters.emplace_back([&, i] {
      auto& slot = *qs[i].second;
      std::unique_lock l(slot.mu);
      slot.cv.wait(l, [&] { return slot.value.has_value(); });
      got[i] = *slot.value;
    });
  for (int i = n - 1; i >= 0; --i) EXPECT_TRUE(b.answer(qs[i].first, Json(qs[i].first)));
  for (auto& t : waiters) t.join();
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], qs[i].first);
}

// Questions asked while the window's page loads: held until the page reports that it listens,
// bounded by the page's load start and their own arrival, dropped unsent when the window goes.
namespace {

using tarnwick::shell::PageLoad;
using Clock = FrontendBridge::Clock;
using Outcome = FrontendBridge::Outcome;
using namespace std::chrono_literals;

using twtest::eventually;

// The bound's clock, moved by hand.
struct ManualClock {
  std::atomic<int64_t> ms{1'000'000};
  Clock::time_point now() const { return Clock::time_point(std::chrono::milliseconds(ms.load())); }
  void advance(std::chrono::milliseconds by) { ms += by.count(); }
};

// The main window and its page as the shell would report them, and the events sent to the page.
struct FakePage {
  mutable std::mutex mu;
  bool window = true;
  std::optional<PageLoad> load;
  std::vector<Json> sent;

  FrontendBridge::Page get() const {
    std::lock_guard l(mu);
    return {window, load};
  }
  // A load starts (the window's creation or a reload).
  void start_load(Clock::time_point at) {
    std::lock_guard l(mu);
    load = PageLoad{load ? load->count + 1 : 1, at};
  }
  void close_window() {
    std::lock_guard l(mu);
    window = false;
  }
  std::optional<PageLoad> current() const {
    std::lock_guard l(mu);
    return load;
  }
  std::vector<Json> events() const {
    std::lock_guard l(mu);
    return sent;
  }
  FrontendBridge::Emit emitter() {
    return [this](const Json& ev) {
      std::lock_guard l(mu);
      sent.push_back(ev);
    };
  }
};

struct Held : ::testing::Test {
  ManualClock clock;
  FrontendBridge bridge{[this] { return clock.now(); }};
  FakePage page;

  // Asks on a thread of its own; the reply arrives in the future.
  std::future<FrontendBridge::Reply> ask(std::chrono::seconds timeout = 3s, std::string kind = "write_section") {
    return std::async(std::launch::async, [this, timeout, kind] {
      return bridge.ask(kind, Json{{"n", 1}}, timeout, page.emitter(), [this] { return page.get(); });
    });
  }
  static bool done(std::future<FrontendBridge::Reply>& f) { return f.wait_for(0s) == std::future_status::ready; }
};

TEST_F(Held, WhileNoLoadsAreKnownQuestionsGoOutAtOnce) {
  // A shell that does not follow page loads: nothing is held, as before.
  auto r = ask();
  ASSERT_TRUE(eventually([&] { return page.events().size() == 1; }));
  EXPECT_EQ(bridge.held(), 0u);
  EXPECT_TRUE(bridge.answer(page.events()[0]["token"], Json("live")));
  auto reply = r.get();
  EXPECT_EQ(reply.outcome, Outcome::Answered);
  EXPECT_EQ(*reply.answer, "live");
}

TEST_F(Held, PageReadyBeforeDuringAndAfterTheHold) {
  page.start_load(clock.now());
  // Before: a page that reported ready is asked at once.
  bridge.page_ready(page.current());
  auto before = ask();
  ASSERT_TRUE(eventually([&] { return page.events().size() == 1; }));
  EXPECT_EQ(bridge.held(), 0u);
  bridge.answer(page.events()[0]["token"], Json("first"));
  EXPECT_EQ(*before.get().answer, "first");

  // During: a reload starts; the question waits for the new page and is sent when it is ready,
  // with the deadline counted from then.
  clock.advance(1s);
  page.start_load(clock.now());
  auto during = ask(1s);
  ASSERT_TRUE(eventually([&] { return bridge.held() == 1; }));
  const auto asked_at = std::chrono::system_clock::now();
  ASSERT_TRUE(eventually([&] { return std::chrono::system_clock::now() >= asked_at + 20ms; }));
  EXPECT_EQ(page.events().size(), 1u);
  EXPECT_FALSE(done(during));
  const auto released_at = std::chrono::system_clock::now();
  bridge.page_ready(page.current());
  ASSERT_EQ(page.events().size(), 2u);
  const Json ev = page.events()[1];
  EXPECT_EQ(ev["kind"], "write_section");
  EXPECT_EQ(ev["payload"], Json({{"n", 1}}));
  const auto released_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(released_at.time_since_epoch()).count() + 1000;
  EXPECT_GE(ev["deadline"].get<int64_t>(), released_ms);
  EXPECT_EQ(bridge.held(), 0u);
  bridge.answer(ev["token"], Json("second"));
  auto reply = during.get();
  EXPECT_EQ(reply.outcome, Outcome::Answered);
  EXPECT_EQ(*reply.answer, "second");

  // After: a page that does not come up within the bound leaves its question unsent and
  // unanswered; its report after that finds nothing to send.
  clock.advance(1s);
  page.start_load(clock.now());
  auto after = ask();
  ASSERT_TRUE(eventually([&] { return bridge.held() == 1; }));
  clock.advance(FrontendBridge::kReadyBound - 1s);
  bridge.recheck();
  EXPECT_FALSE(done(after));
  clock.advance(1s);
  bridge.recheck();
  reply = after.get();
  EXPECT_EQ(reply.outcome, Outcome::NoAnswer);
  EXPECT_EQ(bridge.held(), 0u);
  EXPECT_EQ(bridge.pending(), 0u);
  bridge.page_ready(page.current());
  EXPECT_EQ(page.events().size(), 2u);
}

TEST_F(Held, APageThatNeverReportsIsAskedAsBeforeOnceItsBoundHasPassed) {
  page.start_load(clock.now());
  clock.advance(FrontendBridge::kReadyBound);
  // The page may listen without having said so: the question goes out and waits its own time.
  auto r = ask(1s);
  ASSERT_TRUE(eventually([&] { return page.events().size() == 1; }));
  bridge.answer(page.events()[0]["token"], Json("heard"));
  EXPECT_EQ(*r.get().answer, "heard");
}

TEST_F(Held, TheWindowClosedWhileAQuestionIsHeldSendsItNowhere) {
  page.start_load(clock.now());
  auto r = ask();
  ASSERT_TRUE(eventually([&] { return bridge.held() == 1; }));
  page.close_window();
  bridge.recheck();
  auto reply = r.get();
  EXPECT_EQ(reply.outcome, Outcome::NoWindow);
  EXPECT_TRUE(page.events().empty());
  EXPECT_EQ(bridge.held(), 0u);
  EXPECT_EQ(bridge.pending(), 0u);
  // Asked with no window at all: the same, at once.
  EXPECT_EQ(bridge.ask("context", nullptr, 1s, page.emitter(), [this] { return page.get(); }).outcome, Outcome::NoWindow);
  EXPECT_TRUE(page.events().empty());
}

TEST_F(Held, AReloadWhileHeldGivesTheNewPageItsTimeButNeverMoreThanTheBoundInAll) {
  page.start_load(clock.now());
  clock.advance(5s);
  auto first = ask();
  ASSERT_TRUE(eventually([&] { return bridge.held() == 1; }));
  // The page reloads 10 s after its first load began; the question, asked at 5 s, may wait until
  // 20 s (its own arrival plus the bound), past the first load's 15 s.
  clock.advance(5s);
  page.start_load(clock.now());
  clock.advance(6s);
  bridge.recheck();
  auto second = ask();
  ASSERT_TRUE(eventually([&] { return bridge.held() == 2; }));
  EXPECT_FALSE(done(first));
  clock.advance(4s);  // 20 s: the first question's bound
  bridge.recheck();
  EXPECT_EQ(first.get().outcome, Outcome::NoAnswer);
  EXPECT_EQ(bridge.held(), 1u);
  // The new page comes up: the question still held is sent, once, and answered by it.
  bridge.page_ready(page.current());
  ASSERT_EQ(page.events().size(), 1u);
  bridge.answer(page.events()[0]["token"], Json("new page"));
  EXPECT_EQ(*second.get().answer, "new page");
}

TEST_F(Held, AQuestionSentBeforeAReloadIsNotSentAgain) {
  page.start_load(clock.now());
  bridge.page_ready(page.current());
  auto r = ask(1s);
  ASSERT_TRUE(eventually([&] { return page.events().size() == 1; }));
  // The page reloads before it answered: the new page never sees the question, which ends
  // unanswered; a write sent once is never sent twice.
  page.start_load(clock.now());
  bridge.page_ready(page.current());
  EXPECT_EQ(r.get().outcome, Outcome::NoAnswer);
  EXPECT_EQ(page.events().size(), 1u);
}

TEST_F(Held, AThousandHeldQuestionsAreEachAnsweredOnceInOrder) {
  constexpr size_t n = 1000;
  struct Case {
    const char* name;
    bool page_comes_up;
  };
  for (const Case& c : {Case{"the bound passes", false}, Case{"the page reports ready", true}}) {
    SCOPED_TRACE(c.name);
    page.start_load(clock.now());
    const size_t sent_before = page.events().size();
    std::vector<std::future<FrontendBridge::Reply>> replies;
    // One after the other, so that the order of asking is known.
    for (size_t i = 0; i < n; ++i) {
      replies.push_back(ask());
      ASSERT_TRUE(eventually([&] { return bridge.held() == i + 1; }));
    }
    EXPECT_EQ(page.events().size(), sent_before);
    if (c.page_comes_up) {
      bridge.page_ready(page.current());
      auto events = page.events();
      ASSERT_EQ(events.size(), sent_before + n);
      uint64_t last = 0;
      for (size_t i = sent_before; i < events.size(); ++i) {
        uint64_t token = events[i]["token"];
        EXPECT_GT(token, last);
        last = token;
        EXPECT_TRUE(bridge.answer(token, Json(token)));
        EXPECT_FALSE(bridge.answer(token, Json("again")));
      }
      std::set<uint64_t> answers;
      for (auto& r : replies) {
        auto reply = r.get();
        ASSERT_EQ(reply.outcome, Outcome::Answered);
        answers.insert(reply.answer->get<uint64_t>());
      }
      EXPECT_EQ(answers.size(), n);
    } else {
      clock.advance(FrontendBridge::kReadyBound);
      bridge.recheck();
      for (auto& r : replies) EXPECT_EQ(r.get().outcome, Outcome::NoAnswer);
      EXPECT_EQ(page.events().size(), sent_before);
    }
    EXPECT_EQ(bridge.held(), 0u);
    EXPECT_EQ(bridge.pending(), 0u);
    clock.advance(1s);
  }
}

}  // namespace

// The socket's requests on an application whose window's page is still loading.
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarnwick::shell::PageLoad;

// A headless shell whose main window's page loads when the test says so.
class LoadingShell : public tarnwick::shell::HeadlessShell {
 public:
  std::optional<PageLoad> page_load(std::string_view label) override {
    std::lock_guard l(mu_);
    if (label != tarnwick::shell::kMainWindow) return std::nullopt;
    return load_;
  }
  void start_load(FrontendBridge::Clock::time_point at) {
    std::lock_guard l(mu_);
    load_ = PageLoad{load_ ? load_->count + 1 : 1, at};
  }

 private:
  std::mutex mu_;
  std::optional<PageLoad> load_;
};

struct HeldRequests : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<LoadingShell> shell = std::make_shared<LoadingShell>();
  tarnwick::App app{shell, tarnwick::make_app_config()};
  tarnwick::Dispatcher dispatcher{app};
  fs::path dir;

  HeldRequests() {
    char tmpl[] = "/tmp/tw-held-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Registered first, so the bridge's other states join it rather than replace it.
    app.states().manage(std::make_shared<FrontendBridge>([this] { return clock.now(); }));
    tarnwick::socket::register_states(app);
    tarnwick::socket::register_commands(dispatcher, app);
    shell->set_ipc_handler([this](tarnwick::shell::Invocation inv) { return dispatcher.dispatch(std::move(inv)); });
    EXPECT_TRUE(shell->create_window(*app.config().main_window(), tarnwick::shell::Theme::System).ok());
    shell->start_load(clock.now());
  }
  ~HeldRequests() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  FrontendBridge& bridge() { return *app.state<FrontendBridge>(); }

  // Handles one request line as a connection thread does; the reply line arrives in the future.
  std::future<Json> request(const std::string& line) {
    return std::async(std::launch::async, [this, line] {
      auto req = twick::read_request(line);
      EXPECT_TRUE(req.ok()) << line;
      tarnwick::socket::Connection conn;
      auto reply = tarnwick::socket::handle_request(req.value(), app, conn);
      return reply ? Json::parse(twick::write_server_msg(*reply)) : Json();
    });
  }
};

TEST_F(HeldRequests, EachCommandEndsByThePageTheWindowOrTheBound) {
  const fs::path doc = dir / "a.md";
  const std::string original = "# A\none\n";
  const std::string write = R"({"id":1,"proto":1,"cmd":"write_section","heading":"A","operation":"append","content":"two","path":")" +
                            doc.string() + R"("})";
  const std::string read = R"({"id":1,"proto":1,"cmd":"read_section","heading":"A","path":")" + doc.string() + R"("})";
  const std::string context = R"({"id":1,"proto":1,"cmd":"get_context"})";
  const std::string execute = R"({"id":1,"proto":1,"cmd":"execute_command","command":"tab.close"})";
  enum class End { PageReady, WindowClosed, BoundPassed };
  struct Case {
    const char* name;
    std::string line;
    End end;
    Json page_answer;   // what the page answers once it is ready
    Json reply;         // the reply, without its id
    bool written;       // whether the document was written on disk
  };
  const Json timeout_detail = {{"detail", "frontend did not respond; refusing to touch a possibly-live buffer"}};
  const std::vector<Case> cases = {
      {"write, page ready and declining", write, End::PageReady, {{"notActive", true}}, {{"ok", true}}, true},
      {"write, page ready and applying", write, End::PageReady, {{"ok", true}, {"data", {{"applied", true}}}},
       {{"ok", true}, {"data", {{"applied", true}}}}, false},
      {"write, window closed", write, End::WindowClosed, nullptr, {{"ok", true}}, true},
      {"write, page never ready", write, End::BoundPassed, nullptr,
       {{"ok", false}, {"error", {{"code", "WRITE_TIMEOUT"}, {"params", timeout_detail}}}}, false},
      {"read, page never ready", read, End::BoundPassed, nullptr,
       {{"ok", false}, {"error", {{"code", "READ_TIMEOUT"}, {"params", timeout_detail}}}}, false},
      {"context, page ready", context, End::PageReady, {{"tabs", Json::array()}},
       {{"ok", true}, {"data", {{"tabs", Json::array()}, {"running", true}}}}, false},
      {"context, window closed", context, End::WindowClosed, nullptr, {{"ok", true}}, false},
      {"context, page never ready", context, End::BoundPassed, nullptr, {{"ok", true}}, false},
      {"command, page ready", execute, End::PageReady, {{"ran", true}}, {{"ok", true}, {"data", {{"ran", true}}}}, false},
      {"command, window closed", execute, End::WindowClosed, nullptr,
       {{"ok", false}, {"error", {{"code", "NO_WINDOW"}, {"params", {{"detail", "app is running but no window is open"}}}}}},
       false},
      {"command, page never ready", execute, End::BoundPassed, nullptr,
       {{"ok", false}, {"error", {{"code", "TIMEOUT"}, {"params", {{"detail", "frontend did not respond within 1s"}}}}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(doc, std::ios::binary | std::ios::trunc) << original;
    if (!app.main_window_exists()) {
      ASSERT_TRUE(shell->create_window(*app.config().main_window(), tarnwick::shell::Theme::System).ok());
    }
    clock.advance(1s);
    shell->start_load(clock.now());
    shell->clear_events();

    auto reply = request(c.line);
    ASSERT_TRUE(eventually([&] { return bridge().held() == 1; }));
    EXPECT_TRUE(shell->events_named("tw:bridge-request").empty());
    switch (c.end) {
      case End::PageReady: {
        EXPECT_EQ(shell->call("bridge_ready").envelope().dump(), R"({"ok":true,"value":null})");
        auto evs = shell->events_named("tw:bridge-request");
        ASSERT_EQ(evs.size(), 1u);
        shell->call("bridge_response", Json{{"token", evs[0].payload["token"]}, {"data", c.page_answer}});
        break;
      }
      case End::WindowClosed:
        ASSERT_TRUE(shell->request_close(tarnwick::shell::kMainWindow));
        bridge().recheck();
        break;
      case End::BoundPassed:
        clock.advance(FrontendBridge::kReadyBound);
        bridge().recheck();
        break;
    }
    Json r = reply.get();
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["ok"], c.reply["ok"]) << r.dump();
    if (c.reply.contains("data")) {
      EXPECT_EQ(r["data"], c.reply["data"]) << r.dump();
    }
    if (c.reply.contains("error")) {
      EXPECT_EQ(r["error"], c.reply["error"]) << r.dump();
    }
    if (c.line == write && c.written) {
      EXPECT_EQ(r["data"]["applied"], true) << r.dump();
    }
    if (c.line == context && c.end != End::PageReady) {
      EXPECT_EQ(r["data"]["degraded"], true) << r.dump();
    }
    std::ifstream in(doc, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(now != original, c.written) << now;
    if (c.end != End::PageReady) {
      EXPECT_TRUE(shell->events_named("tw:bridge-request").empty());
    }
    EXPECT_EQ(bridge().held(), 0u);
  }
}

TEST_F(HeldRequests, OnlyTheMainWindowsPageReportsReady) {
  auto reply = request(R"({"id":1,"proto":1,"cmd":"get_context"})");
  ASSERT_TRUE(eventually([&] { return bridge().held() == 1; }));
  EXPECT_EQ(shell->call("bridge_ready", Json::object(), "other").envelope().dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge().held(), 1u);
  shell->call("bridge_ready");
  auto evs = shell->events_named("tw:bridge-request");
  ASSERT_EQ(evs.size(), 1u);
  shell->call("bridge_response", Json{{"token", evs[0].payload["token"]}, {"data", {{"x", 1}}}});
  EXPECT_EQ(reply.get()["data"], Json({{"x", 1}, {"running", true}}));
}

}  // namespace
