/*
 * Exercises how terminals and agent sessions are tied together by token, and which state events
 * come out. An agent attaches with a token, the registry finds a running terminal holding it, and
 * the binding derives a state from the tab's kind, its exit code, its bound sessions and its count
 * of waits. An event is published when the result differs from the last one, and the sequence
 * number rises with each published event. Waits and annotations are picked up on a recompute, so
 * the tests change an input first and recompute after it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "bridge/agent_binding.h"
#include "terminal/registry.h"

using namespace tarnwick;
using tarnwick::terminal::Kind;
using tarnwick::terminal::Session;
using tarnwick::terminal::Terminals;

namespace {

// Both callbacks capture this, so a fixture must stay where it was built. The binding is declared
// last because it takes the registry and its callbacks use the maps above; it is therefore built
// after them and destroyed before them.
struct Fixture {
  std::shared_ptr<Terminals> terms = std::make_shared<Terminals>();
  std::map<uint64_t, size_t> waits;  // bound waits per terminal, as the change-wait registry would count
  std::vector<StateEvent> events;
  // Looking up a terminal that has no entry inserts a zero, so an untouched terminal counts as
  // having no waits.
  AgentBinding binding{terms, [this](uint64_t t) { return waits[t]; },
                       [this](const StateEvent& e) { events.push_back(e); }};

  uint64_t open(Kind kind, std::string token, std::string name = "fox", std::string full = "fox · Claude Code") {
    Session s;
    s.home = "/home/h";
    s.profile = kind == Kind::Agent ? "claude" : "shell";
    s.kind = kind;
    s.name = std::move(name);
    s.full_name = std::move(full);
    s.token = std::move(token);
    uint64_t id = terms->insert(std::move(s));
    binding.recompute(id);  // as the registry does after a session opens
    return id;
  }
  std::string last() const { return events.empty() ? "" : events.back().to_json().dump(); }
};

}  // namespace

TEST(Terminals, BindTokenTakesFirstRunningMatch) {
  Terminals t;
  auto mk = [&](std::string tok) {
    Session s;
    s.token = tok;
    return t.insert(std::move(s));
  };
  uint64_t a = mk("aa"), b = mk("bb"), c = mk("bb");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(t.bind_token("zz"), std::nullopt);
  EXPECT_EQ(t.bind_token("b"), std::nullopt);  // byte-for-byte, no prefixes
  // The second session with token "bb" is not chosen while the first one runs, even once the first
  // is bound.
  EXPECT_EQ(t.bind_token("bb"), b);
  EXPECT_EQ(t.bind_token("bb"), b);  // binding again returns the same session
  t.record_exit(b, 0);
  EXPECT_EQ(t.bind_token("bb"), c);  // an ended session is skipped
  // The bound mark outlives the exit: the session was ended above and still reads true.
  EXPECT_EQ(*t.with_session(b, [](Session& s) { return s.bound; }), true);
  EXPECT_EQ(*t.with_session(a, [](Session& s) { return s.bound; }), false);
  t.remove(a);
  EXPECT_EQ(t.ids(), (std::vector<uint64_t>{b, c}));
  EXPECT_EQ(t.with_session(a, [](Session&) { return 1; }), std::nullopt);
  // Ids are never reused.
  EXPECT_EQ(mk("x"), 4u);
}

TEST(Terminals, AnnotatedFullName) {
  struct Case {
    std::optional<std::string> annotation;
    std::optional<std::string> expected;
  };
  // Trimming covers Unicode blanks at both ends but keeps inner ones, as in "scout two". A hex
  // escape swallows any hex digits after it, so text placed right behind one must not begin with
  // 0-9 or a-f.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\xC2\xA0 ", std::nullopt},  // blanks only, a no-break space among them
      {"  scout ", "owl \xC2\xB7 scout"},
      {"\xE3\x80\x80scout two\xE2\x80\x83", "owl \xC2\xB7 scout two"},  // ideographic space, em space
  };
  for (const auto& c : cases) EXPECT_EQ(terminal::annotated_full_name("owl", c.annotation), c.expected);
}

TEST(AgentBinding, AgentTabLifecycle) {
  Fixture f;
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  auto prev = spdlog::default_logger();
  spdlog::set_default_logger(logger);

  uint64_t t = f.open(Kind::Agent, "tok1");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.last(),
            R"({"seq":1,"terminal":1,"home":"/home/h","state":"starting","exitCode":null,"fullName":"fox · Claude Code","selfName":null})");
  // A shell tab opened next publishes nothing and is not listed.
  f.open(Kind::Shell, "tok2", "owl", "owl · zsh");
  EXPECT_EQ(f.events.size(), 1u);

  uint64_t s1 = f.binding.attach("/work", "tok1");
  EXPECT_EQ(s1, 1u);
  logger->flush();
  EXPECT_NE(log.str().find("agent session 1 attached from /work; bound to terminal Some(1)"), std::string::npos);
  EXPECT_EQ(f.events.back().state->name(), std::string("busy"));
  EXPECT_EQ(f.events.back().seq, 2u);

  // One wait on a terminal with a bound session turns busy into listening; back at zero it is busy
  // again.
  f.waits[t] = 1;
  f.binding.recompute(t);
  EXPECT_EQ(f.events.back().state->name(), std::string("listening"));
  f.binding.recompute(t);  // nothing new: nothing published, seq untouched
  EXPECT_EQ(f.events.size(), 3u);
  f.waits[t] = 0;
  f.binding.recompute(t);
  EXPECT_EQ(f.events.back().state->name(), std::string("busy"));

  // Two sessions: detaching one changes nothing; the second gives disconnected.
  uint64_t s2 = f.binding.attach("/work", "tok1");
  EXPECT_EQ(f.events.size(), 4u);
  f.binding.detach(s1);
  EXPECT_EQ(f.events.size(), 4u);
  f.binding.detach(s2);
  EXPECT_EQ(f.events.back().state->name(), std::string("disconnected"));

  // The process ends: exited with its code; a later detach publishes nothing.
  uint64_t s3 = f.binding.attach("/work", "tok1");
  // The sequence reaches 7 by starting, busy, listening, busy, disconnected, busy on the third
  // attach, and then exited. Attaching the second session and detaching the first used no number.
  f.terms->record_exit(t, 3);
  f.binding.recompute(t);
  EXPECT_EQ(f.last(),
            R"({"seq":7,"terminal":1,"home":"/home/h","state":"exited","exitCode":3,"fullName":"fox · Claude Code","selfName":null})");
  size_t n = f.events.size();
  f.binding.detach(s3);
  EXPECT_EQ(f.events.size(), n);
  spdlog::set_default_logger(prev);
}

TEST(AgentBinding, UnboundSessions) {
  Fixture f;
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  auto prev = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  uint64_t t = f.open(Kind::Agent, "tok");
  f.terms->record_exit(t, 0);
  f.binding.recompute(t);
  // Counted after the exit is published, so a higher count later could only come from the attaches
  // and detaches below.
  size_t n = f.events.size();
  struct Case {
    std::optional<std::string> token;
  };
  // No token, a token nobody holds, and the token of an ended terminal all leave the session
  // unbound, with no home to reply to.
  for (const auto& c : std::vector<Case>{{std::nullopt}, {"nomatch"}, {"tok"}}) {
    uint64_t s = f.binding.attach("/cwd", c.token);
    EXPECT_EQ(f.binding.terminal_of(s), std::nullopt);
    EXPECT_EQ(f.binding.reply_home(s), std::nullopt);
    f.binding.detach(s);
  }
  logger->flush();
  EXPECT_NE(log.str().find("bound to terminal None"), std::string::npos);
  EXPECT_EQ(f.events.size(), n);
  EXPECT_EQ(f.binding.terminal_of(99), std::nullopt);
  f.binding.detach(99);  // never attached: nothing
  // The sink writes to the local stream, so the process-wide logger has to be swapped back before
  // that stream is destroyed.
  spdlog::set_default_logger(prev);
}

TEST(AgentBinding, ShellTabNamesAndNullState) {
  Fixture f;
  uint64_t t = f.open(Kind::Shell, "tok", "owl", "owl · zsh");
  uint64_t s = f.binding.attach("/w", "tok");
  // The single event comes from the attach: a shell tab has no state until a session is bound to
  // it.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events.back().state->name(), std::string("busy"));

  // Storing the name publishes nothing yet; the recompute below sends the new name and the new
  // state together as event 2.
  f.binding.note_annotation(t, "  scout  ");
  f.waits[t] = 1;
  f.binding.recompute(t);
  EXPECT_EQ(f.last(),
            R"({"seq":2,"terminal":1,"home":"/home/h","state":"listening","exitCode":null,"fullName":"owl · scout","selfName":"scout"})");
  // The same name again publishes nothing by itself.
  f.binding.note_annotation(t, "  scout  ");
  f.binding.recompute(t);
  EXPECT_EQ(f.events.size(), 2u);
  // A name that trims to nothing gives the plain full name.
  f.binding.note_annotation(t, "   ");
  f.binding.recompute(t);
  EXPECT_EQ(f.events.back().full_name, "owl · zsh");
  EXPECT_EQ(f.events.back().self_name, std::nullopt);

  EXPECT_EQ(f.binding.reply_home(s), std::make_optional(std::make_pair(t, std::string("/home/h"))));
  // Last session detaches: one event with state null, and the annotation goes with it.
  f.binding.note_annotation(t, "scout");
  f.binding.detach(s);
  EXPECT_EQ(f.last(),
            R"({"seq":4,"terminal":1,"home":"/home/h","state":null,"exitCode":null,"fullName":"owl · zsh","selfName":null})");
  // A shell tab loses its record with its last session, whereas an agent tab stays listed as
  // disconnected.
  EXPECT_TRUE(f.binding.states().empty());
  // An annotation for a terminal without bound sessions is not stored.
  f.binding.note_annotation(t, "ghost");
  f.binding.attach("/w", "tok");
  // Had the name been kept, this would read "owl · ghost".
  EXPECT_EQ(f.events.back().full_name, "owl · zsh");
}

TEST(AgentBinding, AgentTabIgnoresAnnotation) {
  Fixture f;
  uint64_t t = f.open(Kind::Agent, "tok");
  f.binding.attach("/w", "tok");
  f.binding.note_annotation(t, "scout");
  // The wait forces a fresh event after the annotation, so the checks below don't read the one
  // from the attach.
  f.waits[t] = 1;
  f.binding.recompute(t);
  EXPECT_EQ(f.events.back().full_name, "fox · Claude Code");
  EXPECT_EQ(f.events.back().self_name, std::nullopt);
}

TEST(AgentBinding, StatesListsTerminalsWithRecordsAtCurrentSeq) {
  Fixture f;
  f.open(Kind::Agent, "a");
  f.open(Kind::Shell, "b", "owl", "owl · zsh");
  f.open(Kind::Agent, "c", "elk", "elk · Codex");
  auto j = agent_states(f.binding);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["terminal"], 1);
  EXPECT_EQ(j[1]["terminal"], 3);
  // Both entries carry the latest number, 2, although the first terminal's own event was number 1.
  EXPECT_EQ(j[0]["seq"], 2);
  EXPECT_EQ(j[1]["seq"], 2);
  // Closed sessions are left out.
  f.terms->remove(1);
  // No recompute ran since the removal, so the listing itself leaves out terminals the registry no
  // longer has.
  EXPECT_EQ(agent_states(f.binding).size(), 1u);
  // Recomputing a terminal that is gone publishes nothing.
  size_t n = f.events.size();
  f.binding.recompute(1);
  f.binding.recompute(42);
  EXPECT_EQ(f.events.size(), n);
}
