/*
 * Checks the range, rough evenness and the abort on bad bounds.
 */
#include "internal/randutil/randutil.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace hullbay::randutil {
namespace {

TEST(RandutilTest, StaysInRangeAndCoversIt) {
  for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{7}, int64_t{1000}, INT64_MAX}) {
    for (int i = 0; i < 200; ++i) {
      int64_t v = Int63n(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  std::vector<int> seen(10);
  for (int i = 0; i < 5000; ++i) ++seen[Intn(10)];
  // Each bucket expects 500; a fair source misses these bounds with
  // negligible probability.
  for (int c : seen) {
    // The standard deviation is about 21, so each bound lies some seven deviations from 500.
    EXPECT_GT(c, 350);
    EXPECT_LT(c, 650);
  }
}

TEST(RandutilDeathTest, NonPositiveBoundAborts) {
  // The expected text names Intn, so Intn must check its argument before handing it to Int63n.
  EXPECT_DEATH(Intn(0), "invalid argument to Intn");
  EXPECT_DEATH(Int63n(-1), "invalid argument to Int63n");
}

}  // namespace
}  // namespace hullbay::randutil
