/*
 * Pins the exact bytes that the quoting, UTF-8 repair, JSON string, duration, RFC 3339, list, map,
 * float and shortening helpers produce. The larger tests walk a table of inputs and wanted texts,
 * and the reversible pairs (Quote with Unquote, time formatting with time parsing) are also run
 * there and back. The tests share no state, so they can run in any order. A change that fails one
 * of them changes text that peers and tools read.
 */
#include "pkg/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hullbay::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(GofmtQuote, KnownOutputs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x80", R"("\u0080")"},          // C1 control
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},          // soft hyphen (format)
      {"\xe2\x80\xa8", R"("\u2028")"},      // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},      // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"\xe2\x98\xba", "\"\xe2\x98\xba\""},  // smiley kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xffz", R"("a\xffz")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x98", R"("\xe2\x98")"},          // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(GofmtQuote, ToASCII) {
  EXPECT_EQ(QuoteToASCII("\xe2\x98\xba\n"), R"("\u263a\n")");
  EXPECT_EQ(QuoteToASCII("\xf0\x9f\x98\x80"), R"("\U0001f600")");
  EXPECT_EQ(QuoteToASCII("plain"), R"("plain")");
}

TEST(GofmtUnquote, RoundTripsQuote) {
  // The last sample is not valid UTF-8. It comes back unchanged because \xNN stands for one raw
  // byte when unquoted, not for the rune with that number.
  const std::string samples[] = {"", "plain", "a\"b\\c\n\t", std::string("\x00\x01\x7f", 3),
                                 "\xe2\x98\xba \xc2\xa0", "\xf3\xa0\x80\x81", "\xff\xfe"};
  for (const auto& s : samples) {
    auto r = Unquote(Quote(s));
    // ASSERT rather than EXPECT: the next line dereferences the result, which holds no value after
    // a failure.
    ASSERT_TRUE(r.has_value()) << Quote(s);
    EXPECT_EQ(*r, s) << Quote(s);
  }
}

TEST(GofmtUnquote, Forms) {
  // Back quotes keep the backslash and the n as two characters, but the carriage return between n
  // and b is dropped.
  EXPECT_EQ(Unquote("`a\\n\rb`").value(), "a\\nb");
  EXPECT_EQ(Unquote("'x'").value(), "x");
  EXPECT_EQ(Unquote(R"('\'')").value(), "'");
  EXPECT_EQ(Unquote(R"("\101\u263a")").value(), "A\xe2\x98\xba");
  const char* bad[] = {"", "\"", "abc", "\"abc", "'ab'", "''", R"("\'")", R"("\q")",
                       R"("\x4")", R"("\ud800")", R"("\400")", "\"a\nb\"", "`a`b`", "\"a\"b\""};
  for (const char* b : bad) {
    auto r = Unquote(b);
    ASSERT_FALSE(r.has_value()) << b;
    // The error text does not repeat the input, so the same two words are expected for each bad
    // form.
    EXPECT_EQ(r.error().Text(), "invalid syntax");
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
  }
}

TEST(GofmtJSON, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x1b\x7f", 3), "\"\\u0000\\u001b\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x98\xba", "\"\xe2\x98\xba\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in), c.want) << c.want;
}

TEST(GofmtUTF8, ValidAndReplaced) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},                                 // truncated
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},               // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    const std::string& want = c.want;
    EXPECT_EQ(ToValidUTF8(c.in), want) << Quote(c.in);
    // The wanted text doubles as the validity answer: a sample is valid exactly when the repair
    // leaves it unchanged. This works because each invalid sample differs from its repaired form.
    EXPECT_EQ(ValidUTF8(c.in), want == c.in) << Quote(c.in);
  }
}

// Among spaces just the ASCII one counts as printable, so U+3000 is refused. 0x110000 is one past
// the last code point and must give false, not be looked up as a rune.
TEST(GofmtIsPrint, Samples) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x7f));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrint(0x263a));
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(GofmtFormatDuration, KnownOutputs) {
  using std::chrono::nanoseconds;
  // Worked row: 4530918273645 ns is 4530.918273645 s; taking off 3600 s and 900 s leaves
  // 30.918273645 s, hence 1h15m30.918273645s. Once a larger unit is printed, the smaller ones
  // follow even when zero, as in 1h0m0s. The minimum int64 is there because its magnitude does not
  // fit in an int64, so plain negation would overflow; its last digit is 8 where the maximum ends
  // in 7. The bytes c2 b5 are the micro sign in UTF-8.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1100, "1.1\xc2\xb5s"},
      {2200000, "2.2ms"},
      {100000000, "100ms"},
      {1500000000, "1.5s"},
      {3300000000, "3.3s"},
      {245000000000, "4m5s"},
      {245001000000, "4m5.001s"},
      {18367001000000, "5h6m7.001s"},
      {480000000001, "8m0.000000001s"},
      {3600000000000, "1h0m0s"},
      {4530918273645, "1h15m30.918273645s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
  // Coarser chrono units convert to nanoseconds implicitly, so callers need no cast.
  EXPECT_EQ(FormatDuration(10s), "10s");
  EXPECT_EQ(FormatDuration(2min), "2m0s");
}

TEST(GofmtRFC3339, Format) {
  EXPECT_EQ(FormatRFC3339Nano({}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano({-62135596800, 0, 0}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano({253402300799, 999999999, 0}), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339Nano({1136239445, 500000000, 0}), "2006-01-02T22:04:05.5Z");
  // The offset shifts the printed clock, not the instant: 22:04:05 UTC less seven hours is
  // 15:04:05. 120 ns is .000000120, trimmed to .00000012.
  EXPECT_EQ(FormatRFC3339Nano({1136239445, 120, -7 * 3600}),
            "2006-01-02T15:04:05.00000012-07:00");
  // Here the shift passes midnight, so the date must move as well: 22:04:05 plus 5:30 is 03:34:05
  // on the next day.
  EXPECT_EQ(FormatRFC3339Nano({1136239445, 0, 5 * 3600 + 1800}), "2006-01-03T03:34:05+05:30");
  EXPECT_EQ(FormatRFC3339Fixed9({1136239445, 0, 0}), "2006-01-02T22:04:05.000000000Z");
  EXPECT_EQ(FormatRFC3339Fixed9({1136239445, 120, 3600}), "2006-01-02T23:04:05.000000120+01:00");
  EXPECT_EQ(FormatRFC3339({1136239445, 123, 0}), "2006-01-02T22:04:05Z");
  // A negative second belongs to the day before. Integer division in C++ truncates towards zero,
  // so the day count has to be floored to get 1969-12-31 here.
  EXPECT_EQ(FormatRFC3339Nano({-1, 0, 0}), "1969-12-31T23:59:59Z");
  // 2000 is a leap year although it is a century year, because 400 divides it.
  EXPECT_EQ(FormatRFC3339Nano({951782400, 0, 0}), "2000-02-29T00:00:00Z");
}

TEST(GofmtRFC3339, Parse) {
  auto t = ParseRFC3339Nano("2006-01-02T15:04:05.999999999-07:00");
  ASSERT_TRUE(t.has_value());
  // 15:04:05 at -07:00 is 22:04:05 UTC. The seconds hold the UTC instant and the offset is kept
  // beside them, so the text can be printed again in its own zone.
  EXPECT_EQ(t->unix_seconds, 1136239445);
  EXPECT_EQ(t->nanos, 999999999);
  EXPECT_EQ(t->utc_offset_seconds, -7 * 3600);

  t = ParseRFC3339Nano("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_seconds, -62135596800);
  EXPECT_EQ(t->nanos, 0);

  t = ParseRFC3339Nano("2024-02-29T10:00:00.5Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nanos, 500000000);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-02-29T10:00:00.5Z");

  // Thirteen fraction digits: the first nine become the nanoseconds and the rest are dropped.
  t = ParseRFC3339Nano("2024-02-29T10:00:00.1234567891234Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nanos, 123456789);

  // Each text breaks one rule: 29 February outside a leap year, month 13, hour 24, minute 60,
  // second 60 (leap seconds are refused), a space for the T, no zone, a dot without digits, an
  // offset without its colon, trailing text, a two-digit year, and no text at all.
  for (const char* s : {"2023-02-29T10:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                        "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z",
                        "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100",
                        "2024-01-01T00:00:00Zjunk", "24-01-01T00:00:00Z", ""}) {
    auto r = ParseRFC3339Nano(s);
    EXPECT_FALSE(r.has_value()) << s;
    if (!r) {
      EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
    }
  }
}

TEST(GofmtRFC3339, RoundTrip) {
  for (int64_t sec : {int64_t{-62135596800}, int64_t{-1}, int64_t{0}, int64_t{1700000000},
                      int64_t{253402300799}}) {
    // 10 ns prints as .00000001 after trimming, so the parser must scale by the number of digits
    // it read to get 10 back and not 1.
    for (int32_t ns : {0, 1, 10, 999999999}) {
      // -34200 is -09:30, which checks that the sign applies to the minutes as well as the hours.
      // With the earliest second it moves the local date into year 0000, still four digits, so
      // just the upper end needs the exception below.
      for (int32_t off : {0, 3600, -34200}) {
        // Local time must stay within four-digit years.
        if (sec == 253402300799 && off > 0) continue;
        Time in{sec, ns, off};
        auto out = ParseRFC3339Nano(FormatRFC3339Nano(in));
        ASSERT_TRUE(out.has_value()) << FormatRFC3339Nano(in);
        EXPECT_EQ(out->unix_seconds, sec);
        EXPECT_EQ(out->nanos, ns);
        EXPECT_EQ(out->utc_offset_seconds, off);
      }
    }
  }
}

TEST(GofmtValues, ListsAndMaps) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  // The plain list form cannot be split back: "b c" looks like two elements and the empty one
  // leaves a bare separator. QuoteList keeps such elements apart.
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(FormatList(std::vector<std::string_view>{"x"}), "[x]");
  EXPECT_EQ(QuoteList({"a", "b\"c"}), R"(["a" "b\"c"])");
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatMap({}), "map[]");
}

TEST(GofmtValues, Floats) {
  // One value, two thresholds. 1e6 has decimal exponent 6 and switches to exponent form in want,
  // but stays plain in json until 1e21. 0.00001 has exponent -5, below -4, yet is not below 1e-6,
  // so just want uses an exponent. The exponent has at least two digits in want (1.5e-07) and no
  // padding in json (1.5e-7). Negative zero keeps its sign in both.
  struct Case {
    double v;
    const char* want;
    const char* json;
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {123456789, "1.23456789e+08", "123456789"},
      {0.1, "0.1", "0.1"},
      {3.14, "3.14", "3.14"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {-2.5, "-2.5", "-2.5"},
      {1e100, "1e+100", "1e+100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.json;
  }
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

// Long quoted runs are cut inside their quotes, short ones and the rest of
// the text kept; escapes and runes are never split; a text still too long
// keeps its head and tail.
TEST(GofmtShortenText, CutsLongQuotedInput) {
  EXPECT_EQ(ShortenText("image \"redis\": not found"), "image \"redis\": not found");
  std::string name(1 << 20, 'a');
  std::string text = ShortenText("image " + Quote(name) + ": not found");
  // The run is 1048576 bytes long and 256 are kept, so the note counts 1048320 more bytes.
  EXPECT_EQ(text, "image \"" + std::string(kKeptQuoted, 'a') + "...(" + std::to_string((1 << 20) - kKeptQuoted) +
                      " more bytes)\": not found");
  // An escape or a rune that straddles the cut is left out whole.
  std::string escaped = Quote(std::string(kKeptQuoted - 1, 'b') + "\n" + std::string(400, 'b'));
  // Quote turned the newline into a backslash at offset 255 and an n at 256 of the quoted run. A
  // cut after 256 bytes would leave a lone backslash, so it moves back to 255.
  EXPECT_TRUE(ShortenText(escaped).starts_with("\"" + std::string(kKeptQuoted - 1, 'b') + "...(")) << ShortenText(escaped);
  std::string runes = "\"" + std::string(kKeptQuoted - 1, 'c') + "\xC3\xA9" + std::string(400, 'c') + "\"";
  std::string cut = ShortenText(runes);
  EXPECT_TRUE(ValidUTF8(cut));
  EXPECT_TRUE(cut.starts_with("\"" + std::string(kKeptQuoted - 1, 'c') + "...(")) << cut;
  // Unquoted input, and an unterminated quote, fall to the total bound.
  for (std::string raw : {"[" + std::string(100000, 'x') + "]: bad", "bad \"" + std::string(100000, 'y')}) {
    std::string s = ShortenText(raw);
    // The extra 40 bytes leave room for the note about the cut between head and tail.
    EXPECT_LE(s.size(), kMaxShortText + 40);
    EXPECT_EQ(s.substr(0, 10), raw.substr(0, 10));
    EXPECT_TRUE(s.ends_with(raw.substr(raw.size() - 5)));
  }
}

}  // namespace
}  // namespace hullbay::gofmt
