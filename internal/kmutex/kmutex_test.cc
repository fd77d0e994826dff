/*
 * Exercises KeyMutex with real threads: giving up on a deadline, arrival order, exclusion, and the
 * abort on a stray Unlock. Size shows leaked entries, and Refs tells when another thread has
 * joined the queue.
 */
#include "internal/kmutex/kmutex.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hullbay::kmutex {
namespace {

using namespace std::chrono_literals;

TEST(KMutexTest, WaiterWhoseContextEndsLeavesAndHolderUnlockRemovesKey) {
  auto km = New();
  ASSERT_TRUE(km->Lock(Context(), "k"));
  auto [ctx, cancel] = Context().WithTimeout(30ms);
  Result<void> r;
  // The main thread holds the key until after the join, so the waiter can leave only through its
  // 30 ms deadline.
  std::thread waiter([&] { r = km->Lock(ctx, "k"); });
  waiter.join();
  cancel();
  EXPECT_TRUE(faultset::IsDeadlineExceeded(r.error()));
  // Only the holder's reference is left; a waiter that did not count itself out would keep the
  // entry alive after Unlock.
  EXPECT_EQ(km->Size(), 1u);
  km->Unlock("k");
  EXPECT_EQ(km->Size(), 0u);
}

TEST(KMutexTest, DoneContextFailsOnFreeKeyAndLeavesNoEntry) {
  auto km = New();
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  EXPECT_TRUE(faultset::IsCanceled(km->Lock(ctx, "free").error()));
  EXPECT_EQ(km->Size(), 0u);
}

TEST(KMutexTest, WaitersGoInArrivalOrderAndKeysAreIndependent) {
  auto km = New();
  ASSERT_TRUE(km->Lock(Context(), "a"));
  // Another key is free meanwhile.
  ASSERT_TRUE(km->Lock(Context(), "b"));
  km->Unlock("b");
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  // The main thread is one reference itself, so waiter i has arrived once Refs reads i + 2: 2 for
  // the first, 5 for the last.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      ASSERT_TRUE(km->Lock(Context(), "a"));
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      km->Unlock("a");
    });
    // Let each waiter queue before the next one arrives.
    while (km->Refs("a") != i + 2) std::this_thread::sleep_for(1ms);
  }
  km->Unlock("a");  // from this thread, unlocking for all of them in turn
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(km->Size(), 0u);
}

TEST(KMutexTest, ExclusionUnderContention) {
  auto km = New();
  // Not atomic: the key lock alone orders the increments, and a lost one would leave less than 8 *
  // 500 = 4000.
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 500; ++j) {
        ASSERT_TRUE(km->Lock(Context(), "hot"));
        if (++inside > 1) overlap = true;
        ++counter;
        --inside;
        km->Unlock("hot");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(km->Size(), 0u);
}

TEST(KMutexDeathTest, UnlockOfUnlockedKeyAborts) {
  auto km = New();
  EXPECT_DEATH(km->Unlock("nobody"), "kmutex: unlock of unlocked key nobody");
}

TEST(KMutexTest, NoopDoesNothing) {
  auto n = NewNoop();
  ASSERT_TRUE(n->Lock(Context(), "k"));
  // With this context, a second Lock without an Unlock would block forever on a KeyMutex.
  ASSERT_TRUE(n->Lock(Context(), "k"));
  n->Unlock("k");
  n->Unlock("never");
}

}  // namespace
}  // namespace hullbay::kmutex
