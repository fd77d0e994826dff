/*
 * Checks the instant type through its public interface, pairing literal expected values with round
 * trips. Expected binary records are spelled as hex and go through two small helpers, so a change
 * to byte order, field width or zone marker shows up as a text difference. The last case pushes
 * the same operations to both ends of the int64 seconds range, where arithmetic must clamp yet the
 * binary form must give back the same value.
 */
#include "pkg/timestamp/timestamp.h"

#include <gtest/gtest.h>

#include <limits>

namespace hullbay::timestamp {
namespace {

using namespace std::chrono_literals;

// Iterating as unsigned char keeps bytes from 0x80 up from becoming negative indexes into the
// digit table; 0xff gives "ff".
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Takes two digits at a time, leaves out an odd last digit and maps "" to an empty record.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(PkgTimestamp, ZeroTime) {
  Timestamp z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Unix(), -62135596800);
  EXPECT_EQ(z.String(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(z.ToSystemClock().has_value());
  EXPECT_FALSE(Timestamp::FromUnix(0, 0).IsZero());
  EXPECT_TRUE(Timestamp::Parse("0001-01-01T00:00:00Z").value().IsZero());
  EXPECT_TRUE(z.Before(Timestamp::FromUnix(0, 0)));
}

TEST(PkgTimestamp, NormalisesNanos) {
  // One nanosecond below 10 s borrows a whole second: -1 + 1e9 gives 999999999 and the seconds
  // drop to 9.
  auto t = Timestamp::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanos(), 999999999);
  t = Timestamp::FromUnix(10, 2500000000);
  EXPECT_EQ(t.Unix(), 12);
  EXPECT_EQ(t.Nanos(), 500000000);
  EXPECT_EQ(Timestamp::FromUnixNano(-1).String(), "1969-12-31T23:59:59.999999999Z");
}

TEST(PkgTimestamp, SystemClockRoundTrip) {
  auto now = std::chrono::system_clock::now();
  auto t = Timestamp::FromSystemClock(now);
  auto back = t.ToSystemClock();
  ASSERT_TRUE(back.has_value());
  // Exact equality needs a clock tick no finer than a nanosecond, or the cast on the way in would
  // drop digits.
  EXPECT_EQ(*back, now);
  auto n = Timestamp::Now();
  EXPECT_GT(n.Unix(), 1600000000);
  // This is about the year 3270, while int64 nanosecond ticks end in 2262.
  EXPECT_EQ(Timestamp::FromUnix(4102444800LL * 10, 0).ToSystemClock(), std::nullopt);
}

TEST(PkgTimestamp, Arithmetic) {
  auto a = Timestamp::FromUnix(100, 900000000);
  auto b = a.Add(200ms);
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanos(), 100000000);
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  EXPECT_EQ(a.Add(-1s).Unix(), 99);
  // The gap is about 6.2e19 ns, beyond the roughly 9.2e18 a nanosecond duration holds, so each
  // direction clamps to its own limit.
  EXPECT_EQ(Timestamp::FromUnix(0, 0).Sub(Timestamp()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Timestamp().Sub(Timestamp::FromUnix(0, 0)), std::chrono::nanoseconds::min());
  EXPECT_EQ(a.Truncate(1s), Timestamp::FromUnix(100, 0));
  // Half a second before the epoch rounds down to -1 s; rounding toward zero would give 0.
  EXPECT_EQ(Timestamp::FromUnix(-1, 500000000).Truncate(1s), Timestamp::FromUnix(-1, 0));
  EXPECT_EQ(a.Truncate(0s), a);
  EXPECT_TRUE(a < b && b > a && a != b && a.Equal(Timestamp::FromUnix(100, 900000000)));
  EXPECT_EQ(Timestamp::FromUnix(0, 0).UnixNano(), 0);
  EXPECT_EQ(Timestamp().UnixNano(), std::numeric_limits<int64_t>::min());
}

TEST(PkgTimestamp, Text) {
  auto t = Timestamp::FromUnix(1136239445, 120);
  EXPECT_EQ(t.String(), "2006-01-02T22:04:05.00000012Z");
  EXPECT_EQ(t.StringFixed9(), "2006-01-02T22:04:05.000000120Z");
  auto p = Timestamp::Parse("2006-01-02T15:04:05.00000012-07:00");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, t);
  EXPECT_FALSE(Timestamp::Parse("yesterday").has_value());
}

TEST(PkgTimestamp, JSON) {
  auto t = Timestamp::FromUnix(1700000000, 5);
  EXPECT_EQ(t.MarshalJSON().value(), "\"2023-11-14T22:13:20.000000005Z\"");
  EXPECT_EQ(Timestamp::UnmarshalJSON("\"2023-11-14T22:13:20.000000005Z\"").value(), t);
  EXPECT_TRUE(Timestamp::UnmarshalJSON("null").value().IsZero());
  EXPECT_FALSE(Timestamp::UnmarshalJSON("12").has_value());
  EXPECT_EQ(Timestamp().MarshalJSON().value(), "\"0001-01-01T00:00:00Z\"");
  auto far = Timestamp::FromUnix(253402300800, 0);  // year 10000
  ASSERT_FALSE(far.MarshalJSON().has_value());
  EXPECT_EQ(far.MarshalJSON().error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(PkgTimestamp, BinaryForm) {
  EXPECT_EQ(Hex(Timestamp().MarshalBinary()), "01000000000000000000000000ffff");
  // 0x0e7791f700 is 62135596800, the seconds from the zero time to the epoch; the final ffff is -1
  // in two's complement.
  EXPECT_EQ(Hex(Timestamp::FromUnix(0, 0).MarshalBinary()), "010000000e7791f70000000000ffff");
  EXPECT_EQ(Hex(Timestamp::FromUnix(1, 1).MarshalBinary()), "010000000e7791f70100000001ffff");
  for (auto t : {Timestamp(), Timestamp::FromUnix(0, 0), Timestamp::FromUnix(1700000000, 123456789),
                 Timestamp::FromUnix(-5, 1)}) {
    auto back = Timestamp::UnmarshalBinary(t.MarshalBinary());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  // A time written in a zone east of UTC (+01:00 = 60 minutes): the instant
  // is absolute, the zone is dropped.
  auto east = Timestamp::UnmarshalBinary(Unhex("010000000e7791f70000000000003c"));
  ASSERT_TRUE(east.has_value());
  EXPECT_EQ(*east, Timestamp::FromUnix(0, 0));
  // Version 2 carries the offset's seconds in a sixteenth byte.
  auto v2 = Timestamp::UnmarshalBinary(Unhex("020000000e7791f70100000000003c1e"));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(*v2, Timestamp::FromUnix(1, 0));

  // The "03" row is also too short, so it pins the version test ahead of the length test.
  struct Bad {
    std::string hex;
    const char* text;
  } bad[] = {
      {"", "Time.UnmarshalBinary: no data"},
      {"03", "Time.UnmarshalBinary: unsupported version"},
      {"01000000", "Time.UnmarshalBinary: invalid length"},
      {"020000000e7791f70000000000ffff", "Time.UnmarshalBinary: invalid length"},
  };
  for (const auto& c : bad) {
    auto r = Timestamp::UnmarshalBinary(Unhex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

// Seconds from a peer (a protobuf Timestamp, a database record) can be any
// int64; arithmetic at the ends of that range must neither overflow nor wrap
// to the opposite end.
TEST(PkgTimestamp, EdgesOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  auto last = Timestamp::FromUnix(kMax, 999999999);
  auto first = Timestamp::FromUnix(kMin, 0);
  EXPECT_EQ(Timestamp::FromUnix(kMax, 2000000000), last);
  EXPECT_EQ(Timestamp::FromUnix(kMin, -1), first);
  // Minus 1e9 ns is exactly one borrowed second, which leads back into the range, so nothing
  // clamps.
  EXPECT_EQ(Timestamp::FromUnix(kMax, -1000000000).Unix(), kMax - 1);
  EXPECT_EQ(last.Add(std::chrono::nanoseconds::max()), last);
  EXPECT_EQ(last.Add(1ns), last);
  EXPECT_EQ(first.Add(std::chrono::nanoseconds::min()), first);
  EXPECT_EQ(first.Add(-1ns), first);
  EXPECT_EQ(last.Add(-1ns), Timestamp::FromUnix(kMax, 999999998));
  // This instant lies 1792 s past an hour boundary counted from the zero time, and that boundary
  // is below the int64 minimum, so the result clamps back to the start.
  EXPECT_EQ(first.Truncate(1h), first);
  EXPECT_EQ(last.Truncate(1s), Timestamp::FromUnix(kMax, 0));
  EXPECT_FALSE(last.MarshalJSON().has_value());
  EXPECT_FALSE(first.MarshalJSON().has_value());
  EXPECT_FALSE(last.String().empty());
  EXPECT_FALSE(first.StringFixed9().empty());
  // The third value is 2^63 seconds after the zero time, the first whose stored field has its top
  // bit set.
  for (auto t : {last, first, Timestamp::FromUnix(kMax - 62135596800 + 1, 0)}) {
    auto back = Timestamp::UnmarshalBinary(t.MarshalBinary());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  // Every 8-byte seconds field decodes without overflow.
  for (const char* hex : {"01ffffffffffffffff00000000ffff", "017fffffffffffffff3b9ac9ffffff",
                          "01800000000000000000000000ffff"}) {
    auto r = Timestamp::UnmarshalBinary(Unhex(hex));
    ASSERT_TRUE(r.has_value()) << hex;
    // Writing the decoded value back must give the same bytes, which shows that no field was
    // clamped; 3b9ac9ff is 999999999, the largest nanosecond count accepted.
    EXPECT_EQ(Hex(r->MarshalBinary()), hex);
  }
}

}  // namespace
}  // namespace hullbay::timestamp
