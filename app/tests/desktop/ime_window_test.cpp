// The input-method bound's range functions and the surrounding-text window.

#include <gtest/gtest.h>

#include "desktop/ime_window.h"

namespace tarnwick::ime_window {
namespace {

TEST(ImeWindow, SynchronousRanges) {
  const std::vector<std::pair<TextRange, TextRange>> cases{
      {{10, 1000}, {10, 256}}, {{10, 100}, {10, 100}}, {{kNotFound, 5000}, {kNotFound, 5000}}, {{0, 256}, {0, 256}},
      {{0, 257}, {0, 256}}};
  for (const auto& [in, want] : cases) EXPECT_EQ(bounded_sync(in), want) << in.location << "," << in.length;
}

TEST(ImeWindow, AsynchronousRanges) {
  EXPECT_FALSE(needs_marked_range({0, 256}));
  EXPECT_TRUE(needs_marked_range({0, 257}));
  EXPECT_FALSE(needs_marked_range({kNotFound, 100000}));
  struct Case {
    TextRange proposed, marked, want;
  };
  const std::vector<Case> cases{
      {{0, 100000}, {kNotFound, 0}, {0, 256}},
      {{0, 100000}, {50, 0}, {0, 256}},
      {{1000, 5000}, {3000, 10}, {2754, 256}},
      {{1000, 5000}, {500, 600}, {1000, 256}},
      {{1000, 5000}, {2000, 1000}, {2000, 256}},
      {{1000, 5000}, {7000, 5}, {1000, 256}},
      {{100, 5000}, {110, 40}, {100, 256}},
      {{0, 256}, {10, 5}, {0, 256}},
      {{UINT64_MAX - 10, 1000}, {UINT64_MAX - 5, 100}, {UINT64_MAX - 10, 256}},
  };
  for (const auto& c : cases) {
    auto got = bounded_async(c.proposed, c.marked);
    EXPECT_EQ(got, c.want) << c.proposed.location << "," << c.proposed.length << " marked " << c.marked.location;
    // Every bounded range lies inside the proposed one.
    EXPECT_GE(got.location, c.proposed.location);
  }
}

TEST(ImeWindow, SurroundingWindowHoldsTheCaretAndCutsOnCharacters) {
  const std::string ascii(1000, 'a');
  auto w = surrounding_window(ascii, 500, 500);
  EXPECT_EQ(w.text.size(), 256u);
  EXPECT_EQ(w.cursor, 224u);
  EXPECT_EQ(w.anchor, 224u);

  // A caret near the start: the window begins at the start.
  w = surrounding_window(ascii, 10, 990);
  EXPECT_EQ(w.cursor, 10u);
  EXPECT_EQ(w.anchor, 256u) << "the selection's far end is clamped to the window";

  // Short texts pass whole.
  w = surrounding_window("héllo", 3, 0);
  EXPECT_EQ(w, (Surrounding{"héllo", 3, 0}));

  // Three-byte characters: 256 units are 768 bytes.
  std::string cjk;
  for (int i = 0; i < 1000; ++i) cjk += "字";
  w = surrounding_window(cjk, 1500, 1500);
  EXPECT_EQ(w.text.size(), 768u);
  EXPECT_EQ(w.cursor, 224u * 3);
  EXPECT_EQ(utf16_units(w.text), 256u);

  // Astral characters are two units each: at most 128 of them, never half of one.
  std::string emoji;
  for (int i = 0; i < 1000; ++i) emoji += "\U0001F600";
  for (std::size_t caret : {0ul, 1ul, 2ul, 2000ul, 2001ul, 3999ul, 4000ul}) {
    w = surrounding_window(emoji, caret, caret);
    EXPECT_LE(utf16_units(w.text), 256u) << caret;
    EXPECT_EQ(w.text.size() % 4, 0u) << caret;
    EXPECT_EQ(w.cursor % 4, 0u) << "a caret inside a character moves to its start";
    EXPECT_LE(w.cursor / 4 * 2, 224u);
  }

  // Mixed, with the caret at the end: every cut is a character boundary.
  std::string mixed;
  for (int i = 0; i < 300; ++i) mixed += i % 3 == 0 ? "\U0001F600" : i % 3 == 1 ? "é" : "x";
  w = surrounding_window(mixed, mixed.size(), 0);
  EXPECT_LE(utf16_units(w.text), 256u);
  EXPECT_EQ(w.cursor, w.text.size());
  EXPECT_EQ(mixed.substr(mixed.size() - w.text.size()), w.text);
  EXPECT_EQ(w.anchor, 0u);

  // Out-of-range offsets are clamped.
  w = surrounding_window("abc", 99, 99);
  EXPECT_EQ(w, (Surrounding{"abc", 3, 3}));
}

}  // namespace
}  // namespace tarnwick::ime_window
