#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/attention.h"

using namespace tarnwick::attention;

namespace {

StateNote state(uint64_t t, std::optional<std::string> s, std::string name = "fox · Codex") {
  return StateNote{t, "/home/h", std::move(s), std::move(name)};
}

struct Recorder {
  std::vector<nlohmann::ordered_json> snapshots;
  int tray = 0;
  Publish publish() {
    return Publish{[this](const nlohmann::ordered_json& j) { snapshots.push_back(j); }, [this] { ++tray; }};
  }
};

}  // namespace

TEST(Attention, StartsEmptyAtVersionZero) {
  Attention a;
  EXPECT_EQ(a.snapshot().to_json().dump(), R"({"version":0,"rows":[]})");
}

// Each case feeds a sequence of state notes for terminal 3 and states which rows result.
TEST(Attention, StateTransitionsLightRows) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> states;
    std::optional<Need> lit;  // the row's need after the sequence, none when no row
    uint64_t version;          // the table's version after the sequence
    uint64_t seq;              // the row's seq when lit
  };
  const std::vector<Case> cases = {
      {"busy then listening is done", {"busy", "listening"}, Need::Done, 1, 1},
      {"relit after busy again", {"listening", "busy", "listening", "busy", "listening"}, Need::Done, 2, 2},
      {"starting then listening lights nothing", {"starting", "listening"}, std::nullopt, 0, 0},
      {"exited twice lights once", {"busy", "exited", "exited"}, Need::Exited, 1, 1},
      {"disconnected lights nothing", {"busy", "disconnected"}, std::nullopt, 0, 0},
      {"missing state lights nothing", {"busy", std::nullopt}, std::nullopt, 0, 0},
      {"exit without earlier note", {"exited"}, Need::Exited, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attention a;
    Recorder r;
    for (const auto& s : c.states) note(a, r.publish(), state(3, s));
    auto snap = a.snapshot();
    EXPECT_EQ(snap.version, c.version);
    EXPECT_EQ(r.snapshots.size(), c.version);
    EXPECT_EQ(r.tray, static_cast<int>(c.version));
    if (c.lit) {
      ASSERT_EQ(snap.rows.size(), 1u);
      EXPECT_EQ(snap.rows[0].terminal, 3u);
      EXPECT_EQ(snap.rows[0].need, *c.lit);
      EXPECT_EQ(snap.rows[0].seq, c.seq);
    } else {
      EXPECT_TRUE(snap.rows.empty());
    }
  }
}

TEST(Attention, MessageLightsAndRelightsAsReplied) {
  Attention a;
  Recorder r;
  note(a, r.publish(), MessageNote{7, "/w"});
  auto snap = a.snapshot();
  ASSERT_EQ(snap.rows.size(), 1u);
  // No state note came first: empty full name.
  EXPECT_EQ(snap.rows[0].to_json().dump(), R"({"terminal":7,"home":"/w","fullName":"","need":"replied","seq":1})");
  // A message after an exit relights as replied; a repeated message moves it up with a new seq.
  note(a, r.publish(), state(8, "exited"));
  note(a, r.publish(), MessageNote{7, "/w"});
  snap = a.snapshot();
  ASSERT_EQ(snap.rows.size(), 2u);
  EXPECT_EQ(snap.rows[0].terminal, 7u);
  EXPECT_EQ(snap.rows[0].seq, 3u);
  EXPECT_EQ(snap.version, 3u);
  note(a, r.publish(), MessageNote{8, "/w"});
  EXPECT_EQ(a.snapshot().rows[0].need, Need::Replied);
  EXPECT_EQ(a.snapshot().rows[0].terminal, 8u);
}

TEST(Attention, RowsNewestFirstAndSeenRemovesOne) {
  Attention a;
  Recorder r;
  note(a, r.publish(), MessageNote{1, "/a"});
  note(a, r.publish(), MessageNote{2, "/b"});
  auto rows = a.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].terminal, 2u);
  EXPECT_EQ(rows[1].terminal, 1u);
  note(a, r.publish(), SeenNote{2});
  auto snap = a.snapshot();
  EXPECT_EQ(snap.version, 3u);
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].terminal, 1u);
  // Seeing a terminal without a row publishes nothing.
  note(a, r.publish(), SeenNote{2});
  EXPECT_EQ(r.snapshots.size(), 3u);
  EXPECT_EQ(r.snapshots.back().dump(), snap.to_json().dump());
}

TEST(Attention, NameChangeRewritesRowInPlace) {
  Attention a;
  Recorder r;
  note(a, r.publish(), state(4, "busy", "owl · zsh"));
  note(a, r.publish(), state(4, "listening", "owl · zsh"));
  note(a, r.publish(), MessageNote{5, "/x"});  // a newer row above it
  note(a, r.publish(), state(4, "listening", "owl · zsh · Claude"));
  auto snap = a.snapshot();
  EXPECT_EQ(snap.version, 3u);
  ASSERT_EQ(snap.rows.size(), 2u);
  EXPECT_EQ(snap.rows[1].terminal, 4u);
  EXPECT_EQ(snap.rows[1].full_name, "owl · zsh · Claude");
  EXPECT_EQ(snap.rows[1].seq, 1u);
  // Without a row the name is only remembered, and used when a row is lit later.
  note(a, r.publish(), state(9, "starting", "elk · Codex"));
  EXPECT_EQ(a.snapshot().version, 3u);
  note(a, r.publish(), MessageNote{9, "/y"});
  EXPECT_EQ(a.snapshot().rows[0].full_name, "elk · Codex");
}

TEST(Attention, ClosedForgetsTerminal) {
  Attention a;
  Recorder r;
  note(a, r.publish(), state(6, "busy"));
  note(a, r.publish(), ClosedNote{6});  // no row: nothing published
  EXPECT_TRUE(r.snapshots.empty());
  // The last state was forgotten: listening after the close is not a busy-to-listening change.
  note(a, r.publish(), state(6, "listening"));
  EXPECT_TRUE(a.rows().empty());
  note(a, r.publish(), MessageNote{6, "/h"});
  note(a, r.publish(), ClosedNote{6});
  ASSERT_EQ(r.snapshots.size(), 2u);
  EXPECT_EQ(r.snapshots.back().dump(), R"({"version":2,"rows":[]})");
}
