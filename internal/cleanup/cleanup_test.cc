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
      EXPECT_GT(*left, 9s);
    }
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
    EXPECT_FALSE(c.WaitFor(20ms));
    EXPECT_GT(*c.Remaining(), 9s);
  });
  cancel();
}

}  // namespace
}  // namespace hullbay::cleanup
