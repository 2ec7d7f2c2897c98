/*
 * Opens questions on a FrontendBridge, answers them by token and checks that each value lands in
 * the slot that open() returned with that token. The slot is the meeting point of both sides: the
 * value is set in it, and its condition variable wakes a thread waiting under its mutex.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "socket.h"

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
      // The predicate covers an answer that came before this thread began to wait, whose
      // notification it would otherwise miss.
      slot.cv.wait(l, [&] { return slot.value.has_value(); });
      got[i] = *slot.value;
    });
  // Reverse order: question 63 (token 64) is answered first, so pairing by arrival would fail the
  // comparison below.
  for (int i = n - 1; i >= 0; --i) EXPECT_TRUE(b.answer(qs[i].first, Json(qs[i].first)));
  for (auto& t : waiters) t.join();
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], qs[i].first);
}
