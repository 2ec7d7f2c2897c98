/*
 * Checks how sessions get their names and how the registry reports them as they start, become busy
 * and exit. Names depend on the request, the names in use and a pick function; the tests replace
 * the random pick with a fixed one so that the chosen word is known. The registry tests then run
 * sessions through start, with_session and record_exit, and read the outcome back from the lists,
 * with no process behind them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "terminal/registry.h"

namespace tarnwick::terminal {
namespace {

std::vector<std::string> all_words() { return {NAME_WORDS.begin(), NAME_WORDS.end()}; }

TEST(TerminalNaming, SessionName) {
  auto first = [](std::size_t) { return std::size_t(0); };
  // Gives an index outside the range it is handed, 36 for 31 free words, so the naming has to
  // bring it back to a word that exists.
  auto past = [](std::size_t n) { return n + 5; };
  auto words = all_words();
  // Copies the word list before adding to it, so one case cannot change the names another case
  // sees.
  auto words_and = [&](std::vector<std::string> more) {
    auto w = words;
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  struct Case {
    const char* what;
    std::optional<std::string> requested;
    std::vector<std::string> used;
    Terminals::Pick pick;
    std::string expected;
  } cases[] = {
      {"requested and free", "build", {}, first, "build"},
      {"blank request", "   ", {}, first, "cat"},
      {"empty request", "", {}, first, "cat"},
      {"spaces kept", " my term ", {}, first, " my term "},
      {"request in use (an exited session's name)", "owl", {"owl"}, first, "cat"},
      {"no request, cat taken", std::nullopt, {"cat"}, first, "dog"},
      {"pick past the free count", std::nullopt, {"wren"}, past, "moth"},
      {"all 32 used", std::nullopt, words, first, "cat 2"},
      {"cat 2 used too", std::nullopt, words_and({"cat 2"}), first, "dog 2"},
      {"second round full", std::nullopt, words_and({"cat 2", "dog 2"}), first, "fox 2"},
      {"request wins over a full table", "x", words, first, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_name(c.requested, c.used, c.pick), c.expected) << c.what;

  // With both rounds taken, 64 names in all, the number has to move on to 3 and the words start
  // again from the first.
  std::vector<std::string> two_rounds = words;
  for (auto w : NAME_WORDS) two_rounds.push_back(std::string(w) + " 2");
  EXPECT_EQ(session_name(std::nullopt, two_rounds, first), "cat 3");
}

TEST(TerminalNaming, FullNames) {
  struct Case {
    std::string name;
    // Without an agent the label is the last part of the shell's path, and a path with none, such
    // as "/", leaves the bare name. An agent that is present but empty also gives the bare name
    // and does not fall back to the shell. In the expected text \xC2\xB7 is the UTF-8 middle dot;
    // the space after it also ends the hex escape.
    std::optional<std::string_view> agent;
    std::string shell;
    std::string expected;
  } cases[] = {
      {"fox", "Claude Code", "/bin/zsh", "fox \xC2\xB7 Claude Code"},
      {"owl", std::nullopt, "/bin/zsh", "owl \xC2\xB7 zsh"},
      {"owl", std::nullopt, "bash", "owl \xC2\xB7 bash"},
      {"owl", std::nullopt, "", "owl"},
      {"owl", std::nullopt, "/", "owl"},
      {"ant", "", "/bin/zsh", "ant"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_full_name(c.name, c.agent, c.shell), c.expected) << c.expected;
}

TEST(TerminalNaming, AnnotatedFullName) {
  EXPECT_EQ(annotated_full_name("owl", std::nullopt), std::nullopt);
  // Blank text counts as no annotation, and other text is trimmed, unlike a requested session
  // name, which keeps its spaces.
  EXPECT_EQ(annotated_full_name("owl", std::string(" \t ")), std::nullopt);
  EXPECT_EQ(annotated_full_name("owl", std::string("  scout ")), "owl \xC2\xB7 scout");
}

TEST(TerminalNaming, RandomIndexStaysBelow) {
  EXPECT_EQ(random_index(0), 0u);
  EXPECT_EQ(random_index(1), 0u);
  // Repeated because one draw proves little: an even draw over 0 to 3 would pass all 100 rounds
  // with a chance of 0.75 to the power 100.
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_index(3), 3u);
}

TEST(TerminalNaming, ReasonNames) {
  EXPECT_EQ(reason_from("userClose"), Reason::UserClose);
  EXPECT_EQ(reason_from("removeHome"), Reason::RemoveHome);
  EXPECT_EQ(reason_from("quit"), Reason::Quit);
  EXPECT_EQ(reason_from("UserClose"), std::nullopt);
  EXPECT_STREQ(reason_log_name(Reason::RemoveHome), "RemoveHome");
}

TEST(TerminalRegistry, EmptyListsAndExitedNamesCount) {
  Terminals t;
  EXPECT_TRUE(t.running_labels().empty());
  EXPECT_TRUE(t.running_ids().empty());
  EXPECT_TRUE(t.ids().empty());
  EXPECT_TRUE(t.tray_rows().empty());
  // Has to come before the second start, whose fallback word would otherwise be random.
  t.set_pick([](std::size_t) { return std::size_t(0); });
  Session s;
  s.home = "/h";
  s.profile = "shell";
  auto a = t.start(s, std::string("cat"), "", "/bin/bash");
  EXPECT_EQ(a.full_name, "cat \xC2\xB7 bash");
  t.record_exit(a.id, 3);
  // The exited session still holds its name; a new one with the same request gets a free word.
  auto b = t.start(s, std::string("cat"), "", "/bin/bash");
  EXPECT_EQ(b.name, "dog");
  EXPECT_EQ(b.id, a.id + 1);
  auto list = t.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].alive);
  EXPECT_EQ(list[0].exit_code, 3);
  // An ordered_json keeps the insertion order, so the comparison pins the order of the keys as
  // well as their values.
  EXPECT_EQ(list[0].to_json<nlohmann::ordered_json>().dump(),
            "{\"id\":1,\"home\":\"/h\",\"profile\":\"shell\",\"kind\":\"shell\",\"name\":\"cat\","
            "\"fullName\":\"cat \xC2\xB7 bash\",\"alive\":false,\"exitCode\":3}");
  EXPECT_EQ(list[1].to_json<nlohmann::ordered_json>()["exitCode"], nullptr);
}

TEST(TerminalRegistry, BusyRuleFollowsTheAgentRecord) {
  Terminals t;
  Session s;
  s.kind = Kind::Agent;
  s.profile = "claude";
  auto m = t.start(s, std::nullopt, "Claude Code", "/bin/bash");
  EXPECT_TRUE(t.running_ids().empty());  // no record: never busy
  // The callback gets the session by reference, so the record lands in the registry's own entry;
  // the returned 0 is not used.
  t.with_session(m.id, [](Session& x) {
    x.binding = AgentRecord{AgentState::busy(), "x", std::nullopt};
    return 0;
  });
  EXPECT_EQ(t.running_ids(), std::vector<uint64_t>{m.id});
  EXPECT_EQ(t.running_labels(), std::vector<std::string>{m.full_name});
  t.record_exit(m.id, 0);
  EXPECT_TRUE(t.running_ids().empty());
  EXPECT_EQ(t.bind_token("anything"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::terminal
