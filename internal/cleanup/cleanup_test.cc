/*
 * Checks that clean-up work gets a live context of limited duration whatever became of the
 * request, and that Deferred runs its function at scope end.
 */
#include "internal/cleanup/cleanup.h"

#include <gtest/gtest.h>

namespace hullbay::cleanup {
namespace {

using namespace std::chrono_literals;

constexpr context::Key<std::string> kNs{"ns"};

TEST(CleanupTest, CancelledRequestStillGetsALiveBoundedContext) {
  auto [req, cancel] = hullbay::Context().WithValue(kNs, std::string("default")).WithCancel();
  cancel();
  ASSERT_TRUE(req.Err());
  hullbay::Context seen;
  int r = Do(req, [&](const hullbay::Context& c) {
    EXPECT_FALSE(c.Err());
    EXPECT_EQ(*c.Value(kNs), "default");
    auto left = c.Remaining();
    EXPECT_TRUE(left.has_value());
    if (left) {
      EXPECT_LE(*left, 10s);
      // The lower bound shows that the time starts with the call to Do.
      EXPECT_GT(*left, 9s);
    }
    // Kept beyond the call, so that its cancellation can be checked afterwards.
    seen = c;
    return 7;
  });
  EXPECT_EQ(r, 7);
  // Ended once the function returned.
  EXPECT_TRUE(faultset::IsCanceled(seen.Err()));
}

TEST(CleanupTest, RequestDeadlineDoesNotShortenIt) {
  auto [req, cancel] = hullbay::Context().WithTimeout(1ms);
  Do(req, [](const hullbay::Context& c) {
    // Waits well past the request's 1 ms deadline, which must not end this context.
    EXPECT_FALSE(c.WaitFor(20ms));
    EXPECT_GT(*c.Remaining(), 9s);
  });
  cancel();
}

// A deferred clean-up runs once, when its scope ends, also by an early
// return.
TEST(CleanupTest, DeferredRunsAtScopeEnd) {
  int runs = 0;
  auto early = [&](bool leave) {
    const int before = runs;
    Deferred count([&] { ++runs; });
    if (leave) return 1;
    // Still unchanged: the function waits for the end of the scope.
    EXPECT_EQ(runs, before);
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(early(false), 2);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace hullbay::cleanup
