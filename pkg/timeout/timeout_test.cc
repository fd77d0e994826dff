#include "pkg/timeout/timeout.h"

#include <gtest/gtest.h>

namespace hullbay::timeout {
namespace {

using namespace std::chrono_literals;

TEST(TimeoutTest, UnsetKeyIsOneSecondAndZeroIsKept) {
  EXPECT_EQ(Get("io.hullbay.timeout.test.never"), 1s);
  Set("io.hullbay.timeout.test.zero", 0s);
  EXPECT_EQ(Get("io.hullbay.timeout.test.zero"), 0s);
  Set("io.hullbay.timeout.test.zero", 5s);
  EXPECT_EQ(Get("io.hullbay.timeout.test.zero"), 5s);
}

TEST(TimeoutTest, AllIsACopy) {
  Set("io.hullbay.timeout.test.copy", 2s);
  auto all = All();
  ASSERT_EQ(all.at("io.hullbay.timeout.test.copy"), 2s);
  all["io.hullbay.timeout.test.copy"] = 9s;
  all["io.hullbay.timeout.test.added"] = 9s;
  EXPECT_EQ(Get("io.hullbay.timeout.test.copy"), 2s);
  EXPECT_EQ(All().count("io.hullbay.timeout.test.added"), 0u);
}

TEST(TimeoutTest, WithContextSetsTheDeadline) {
  Set("io.hullbay.timeout.test.ctx", 1h);
  auto [ctx, cancel] = WithContext(Context(), "io.hullbay.timeout.test.ctx");
  ASSERT_TRUE(ctx.Remaining().has_value());
  EXPECT_LE(*ctx.Remaining(), 1h);
  EXPECT_GT(*ctx.Remaining(), 59min);
  cancel();
  Set("io.hullbay.timeout.test.ctx0", 0s);
  auto [done, c2] = WithContext(Context(), "io.hullbay.timeout.test.ctx0");
  EXPECT_TRUE(faultset::IsDeadlineExceeded(done.Err()));
  c2();
}

}  // namespace
}  // namespace hullbay::timeout
