/*
 * Pins how the epoch moves through contexts, which texts the parser takes, and how the environment
 * variable is read. The parse cases fix the full error texts, so a change of wording in the parser
 * breaks them. The environment test changes process-wide state and unsets the variable at its
 * start and end.
 */
#include "pkg/epoch/epoch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hullbay::epoch {
namespace {

TEST(PkgEpoch, ContextCarriesIt) {
  Context bg;
  EXPECT_FALSE(FromContext(bg).has_value());
  auto t = Timestamp::FromUnix(1700000000, 0);
  Context ctx = WithSourceDateEpoch(bg, t);
  ASSERT_TRUE(FromContext(ctx).has_value());
  EXPECT_EQ(*FromContext(ctx), t);
  // Derived contexts see it, the parent does not.
  auto [child, cancel] = ctx.WithCancel();
  // The value must survive both in a cancellable child and in a context detached from
  // cancellation.
  EXPECT_EQ(FromContext(child), t);
  EXPECT_EQ(FromContext(ctx.WithoutCancel()), t);
  EXPECT_FALSE(FromContext(bg).has_value());
  cancel();
  EXPECT_EQ(OrDefault(bg, Timestamp()), Timestamp());
  EXPECT_EQ(OrDefault(ctx, Timestamp()), t);
}

TEST(PkgEpoch, Parse) {
  EXPECT_EQ(ParseSourceDateEpoch("0").value(), Timestamp::FromUnix(0, 0));
  EXPECT_EQ(ParseSourceDateEpoch("1700000000").value(), Timestamp::FromUnix(1700000000, 0));
  EXPECT_EQ(ParseSourceDateEpoch("+5").value(), Timestamp::FromUnix(5, 0));
  EXPECT_EQ(ParseSourceDateEpoch("-5").value(), Timestamp::FromUnix(-5, 0));
  // INT64_MIN has no positive counterpart in int64_t, so this input catches a parser that builds
  // the positive number first and negates it afterwards.
  EXPECT_EQ(ParseSourceDateEpoch("-9223372036854775808").value().Unix(), INT64_MIN);
  struct Bad {
    const char* in;
    const char* text;
  } bad[] = {
      {"", R"(invalid SOURCE_DATE_EPOCH value "": strconv.ParseInt: parsing "": invalid syntax)"},
      {"abc", R"(invalid SOURCE_DATE_EPOCH value "abc": strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"1.5", R"(invalid SOURCE_DATE_EPOCH value "1.5": strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {" 1", R"(invalid SOURCE_DATE_EPOCH value " 1": strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"-", R"(invalid SOURCE_DATE_EPOCH value "-": strconv.ParseInt: parsing "-": invalid syntax)"},
      {"9223372036854775808",
       R"(invalid SOURCE_DATE_EPOCH value "9223372036854775808": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
  };
  // A bad input must give exactly the listed text and count as an invalid argument, also on
  // overflow: 9223372036854775808 is INT64_MAX + 1.
  for (const auto& b : bad) {
    auto r = ParseSourceDateEpoch(b.in);
    ASSERT_FALSE(r.has_value()) << b.in;
    EXPECT_EQ(r.error().Text(), b.text);
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
  }
}

// Changing the environment is only safe before other threads exist; this
// test binary runs its tests on one thread.
TEST(PkgEpoch, FromEnvironment) {
  unsetenv("SOURCE_DATE_EPOCH");
  auto r = FromEnvironment();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // Set but empty counts the same as unset: a success that holds no timestamp, although
  // ParseSourceDateEpoch("") itself fails.
  setenv("SOURCE_DATE_EPOCH", "", 1);
  EXPECT_FALSE(FromEnvironment().value().has_value());
  setenv("SOURCE_DATE_EPOCH", "42", 1);
  EXPECT_EQ(FromEnvironment().value(), Timestamp::FromUnix(42, 0));
  setenv("SOURCE_DATE_EPOCH", "x", 1);
  EXPECT_FALSE(FromEnvironment().has_value());
  unsetenv("SOURCE_DATE_EPOCH");
}

}  // namespace
}  // namespace hullbay::epoch
