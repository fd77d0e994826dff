/*
 * Parses each text, then formats the result, so one table covers both directions; a second list
 * holds texts that must be refused.
 */
#include "internal/tomlext/tomlext.h"

#include <limits>

#include <gtest/gtest.h>

namespace hullbay::tomlext {
namespace {

using namespace std::chrono_literals;

TEST(Duration, RoundTrip) {
  // text differs from in where the input is not canonical, as with "1.5h" and "1h30m0s".
  struct Case {
    const char* in;
    Duration want;
    const char* text;
  };
  Case cases[] = {
      {"1m30s", 90s, "1m30s"},   {"1.5h", 90min, "1h30m0s"}, {"300ms", 300ms, "300ms"},
      {"0", 0ns, "0s"},          {"2h45m", 165min, "2h45m0s"}, {"1.5s", 1500ms, "1.5s"},
      {"-1m", -1min, "-1m0s"},   {"10us", 10us, "10\xC2\xB5s"}, {"1h", 1h, "1h0m0s"},
      {"5ns", 5ns, "5ns"},       {"1.25ms", 1250us, "1.25ms"},
      {"-2562047h47m16.854775808s", Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.in;
    EXPECT_EQ(FormatDuration(*d), c.text) << c.in;
  }
}

TEST(Duration, Invalid) {
  // The last entry is the magnitude of the smallest duration, valid in the table above only with
  // its minus sign.
  for (const char* s : {"abc", "10", "", "1x", ".s", "-", "2562047h47m16.854775808s"}) {
    EXPECT_FALSE(ParseDuration(s)) << s;
  }
}

}  // namespace
}  // namespace hullbay::tomlext
