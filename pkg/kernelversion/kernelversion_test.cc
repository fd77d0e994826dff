/*
 * Checks parsing and comparison against fixed release texts, then against the machine the test
 * runs on.
 */
#include "pkg/kernelversion/kernelversion.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace hullbay::kernelversion {
namespace {

TEST(KernelVersionTest, ParsesTheStartOfTheRelease) {
  auto v = Parse("6.1.0-18-amd64");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Kernel, 6u);
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->String(), "6.1");
  struct Case {
    KernelVersion min;
    bool want;
  } cases[] = {{{5, 10}, true}, {{6, 1}, true}, {{6, 2}, false}, {{7, 0}, false}, {{3, 99}, true}};
  // With 6.1 running, the minimums 5.10 and 3.99 pass only if a larger Kernel outweighs a smaller
  // Major; 6.1 itself shows that equality is enough.
  for (const auto& c : cases) EXPECT_EQ(AtLeast(*v, c.min), c.want) << c.min.String();
  EXPECT_EQ(KernelVersion{}.String(), "");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((KernelVersion{5, 15}).String(), "5.15");
}

TEST(KernelVersionTest, BadReleaseTexts) {
  struct Case {
    const char* release;
    const char* text;
  } cases[] = {
      {"abc", "failed to parse kernel version \"abc\": expected integer"},
      {"6", "failed to parse kernel version \"6\": unexpected EOF"},
      {"6-1", "failed to parse kernel version \"6-1\": input does not match format"},
      {"6.x", "failed to parse kernel version \"6.x\": expected integer"},
      {"", "failed to parse kernel version \"\": unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.release);
    ASSERT_FALSE(v) << c.release;
    EXPECT_EQ(v.error().Text(), c.text);
  }
}

TEST(KernelVersionTest, RunningKernelMatchesUname) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // The expected value comes from the same host, so no particular kernel is assumed.
  auto want = Parse(u.release);
  ASSERT_TRUE(want);
  auto got = Running();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), want->String());
  EXPECT_TRUE(*GreaterEqualThan({3, 0}));
  // One above the running Kernel number fails on whatever host this is, even with Major 0.
  EXPECT_FALSE(*GreaterEqualThan({got->Kernel + 1, 0}));
}

}  // namespace
}  // namespace hullbay::kernelversion
