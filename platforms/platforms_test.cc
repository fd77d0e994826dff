/*
 * Pins down the text forms of a platform: which specifiers parse and to what record, the exact
 * wording and kind of each tested error, and how records are written back. Most tests walk a table
 * and print the input on a mismatch, so a new case is usually one new row. Expected records are
 * brace-initialised in field order, architecture before OS, the reverse of the specifier text. The
 * host's own values are checked in full on x86-64 and merely reused elsewhere.
 */
#include "platforms/platforms.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hullbay::platforms {
namespace {

// These hold the patterns as the error messages quote them, with the outer quotes and doubled
// backslashes as part of the string. They must change together with OSAndVersionRe and
// ComponentRe.
const std::string kOSPattern = R"("^([A-Za-z0-9_-]+)(?:\\(([A-Za-z0-9_.%-]*)((?:\\+[A-Za-z0-9_.%-]+)*)\\))?$")";
const std::string kComponentPattern = R"("^[A-Za-z0-9_.-]+$")";

TEST(Platforms, HostIsWhatWeWereBuiltFor) {
#if defined(__x86_64__)
  EXPECT_EQ(HostArchitecture(), "amd64");
  auto sink = std::make_shared<log::StringSink>();
  // The logger is shared by the whole process, so the output is put back right after the call and
  // before any check can fail.
  log::StandardLogger().SetOutput(sink);
  Platform p = DefaultSpec();
  log::StandardLogger().SetOutput(log::FdSink(2));
  // No CPU-variant probe, and so no complaint, on x86-64.
  EXPECT_EQ(sink->Contents(), "");
  EXPECT_EQ(p, (Platform{"amd64", "linux", "", {}, ""}));
  EXPECT_EQ(DefaultString(), "linux/amd64");
#else
  GTEST_SKIP() << "host default checked on x86-64 only";
#endif
}

TEST(Platforms, Parse) {
  // A lone OS takes the compiled-in architecture, so those rows use this value and hold on any
  // build.
  const std::string host(HostArchitecture());
  struct Case {
    std::string in;
    Platform want;
  };
  // Several rows show where Parse departs from Normalize: "linux/arm64/8" keeps "v8", "armhf" and
  // "linux/arm" have no variant, and "windows(+b+a+b)/amd64" keeps its features unsorted with the
  // duplicate. "linux()" is accepted because both option groups may be empty, and "foo/bar"
  // because names aren't looked up in the two-part form.
  const std::vector<Case> cases = {
      {"linux", {host, "linux", "", {}, ""}},
      {"arm64", {"arm64", "linux", "", {}, ""}},
      {"armhf", {"arm", "linux", "", {}, ""}},
      {"armel", {"arm", "linux", "", {}, "v6"}},
      {"x86_64", {"amd64", "linux", "", {}, ""}},
      {"i386", {"386", "linux", "", {}, ""}},
      {"macos/arm64", {"arm64", "darwin", "", {}, ""}},
      {"Linux/AMD64", {"amd64", "linux", "", {}, ""}},
      {"linux/arm64/8", {"arm64", "linux", "", {}, "v8"}},
      {"linux/arm64/v8", {"arm64", "linux", "", {}, "v8"}},
      {"linux/arm64", {"arm64", "linux", "", {}, ""}},
      {"linux/aarch64/9.0", {"arm64", "linux", "", {}, "v9"}},
      {"linux/amd64/v1", {"amd64", "linux", "", {}, ""}},
      {"linux/amd64/v3", {"amd64", "linux", "", {}, "v3"}},
      {"linux/arm/7", {"arm", "linux", "", {}, "v7"}},
      {"linux/arm", {"arm", "linux", "", {}, ""}},
      {"linux/arm/5", {"arm", "linux", "", {}, "v5"}},
      {"windows(10.0.17763+win32k+a%2Bb)/amd64", {"amd64", "windows", "10.0.17763", {"win32k", "a+b"}, ""}},
      {"windows(+b+a+b)/amd64", {"amd64", "windows", "", {"b", "a", "b"}, ""}},
      {"linux()", {host, "linux", "", {}, ""}},
      {"foo/bar", {"bar", "foo", "", {}, ""}},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Text();
    EXPECT_EQ(*p, c.want) << c.in << " gave " << FormatAll(*p);
  }
}

TEST(Platforms, ParseErrors) {
  struct Case {
    std::string in;
    std::string text;
    // False for the percent-escape rows: their root error is a plain one without a kind, and
    // wrapping adds only text.
    bool invalid_argument;
  };
  // The two overlong rows fail in different places. "linux/arm64/v8/x" has four well-formed parts
  // and reaches the count check, while "linux/a/b/c/d" leaves "c/d" as its fourth part, whose
  // slash the component pattern refuses.
  const std::vector<Case> cases = {
      {"linux/*", "\"linux/*\": wildcards not yet supported: invalid argument", true},
      {"", "\"\" is an invalid OS component of \"\": OSAndVersion specifier component must match " + kOSPattern +
               ": invalid argument",
       true},
      {"linux(1.0", "\"linux(1.0\" is an invalid OS component of \"linux(1.0\": OSAndVersion specifier component "
                    "must match " + kOSPattern + ": invalid argument",
       true},
      {"linux(1.0%zz)/arm64", "\"linux(1.0%zz)/arm64\" has an invalid OS version \"1.0%zz\": invalid URL escape \"%zz\"",
       false},
      {"linux(+a%2)/arm64",
       "\"linux(+a%2)/arm64\" has invalid OS features: invalid os feature \"a%2\": invalid URL escape \"%2\"", false},
      // The OS component is decoded before later components are checked.
      {"linux(1%)/arm 64", "\"linux(1%)/arm 64\" has an invalid OS version \"1%\": invalid URL escape \"%\"", false},
      {"linux/arm 64", "\"arm 64\" is an invalid component of \"linux/arm 64\": platform specifier component must "
                       "match " + kComponentPattern + ": invalid argument",
       true},
      {"linux/a/b/c/d", "\"c/d\" is an invalid component of \"linux/a/b/c/d\": platform specifier component must "
                        "match " + kComponentPattern + ": invalid argument",
       true},
      {"foo", "\"foo\": unknown operating system or architecture: invalid argument", true},
      {"amd64(1.0)", "\"amd64(1.0)\": unknown operating system or architecture: invalid argument", true},
      {"linux/arm64/v8/x", "\"linux/arm64/v8/x\": cannot parse platform specifier: invalid argument", true},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Text(), c.text);
    EXPECT_EQ(faultset::IsInvalidArgument(p.error()), c.invalid_argument) << c.in;
  }
}

TEST(Platforms, ParseAll) {
  std::vector<std::string> ok = {"linux/arm64", "windows/amd64"};
  auto all = ParseAll(ok);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].OS, "windows");

  // Parsing stops at "foo", so "bar", which is just as unknown, doesn't appear in the message.
  std::vector<std::string> bad = {"linux", "foo", "bar"};
  auto r = ParseAll(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid platform foo: \"foo\": unknown operating system or architecture: invalid argument");
  // The kind survives the wrapping by both Parse and ParseAll.
  EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
}

TEST(Platforms, Format) {
  EXPECT_EQ(Format(Platform{}), "unknown");
  EXPECT_EQ(FormatAll(Platform{}), "unknown");
  EXPECT_EQ(Format(Platform{"arm64", "linux", "", {}, "v8"}), "linux/arm64/v8");
  EXPECT_EQ(Format(Platform{"", "linux", "", {}, ""}), "linux");
  // Format leaves out the version and the features even when both are set; the next line shows
  // FormatAll writing them.
  EXPECT_EQ(Format(Platform{"amd64", "windows", "10.0", {"win32k"}, ""}), "windows/amd64");
  EXPECT_EQ(FormatAll(Platform{"amd64", "windows", "10.0.17763", {"win32k"}, ""}), "windows(10.0.17763+win32k)/amd64");
  // Without a version the "+" follows the parenthesis directly, a form that Parse reads back as an
  // empty version.
  EXPECT_EQ(FormatAll(Platform{"amd64", "windows", "", {"win32k"}, ""}), "windows(+win32k)/amd64");
  EXPECT_EQ(FormatAll(Platform{"arm64", "linux", "1+2", {}, ""}), "linux(1%2B2)/arm64");
  // Covers sorting, duplicates and the empty feature in one list.
  EXPECT_EQ(FormatAll(Platform{"amd64", "linux", "", {"b", "a", "b", ""}, ""}), "linux(+a+b)/amd64");
  // Only empty features: nothing to put in parentheses.
  EXPECT_EQ(FormatAll(Platform{"amd64", "linux", "", {""}, ""}), "linux/amd64");
  // Neither formatter normalises.
  EXPECT_EQ(Format(Platform{"x86_64", "Linux", "", {}, ""}), "Linux/x86_64");
}

// The slash has to be escaped because Parse splits at slashes before it looks at parentheses; a
// bare one would cut the version in two. The fields are compared one by one since the features
// come back sorted, so the whole record wouldn't equal the original.
TEST(Platforms, EscapedOptionsRoundTrip) {
  Platform p{"amd64", "windows", "1+(2)/3%", {"x/y", "a+b"}, ""};
  std::string text = FormatAll(p);
  EXPECT_EQ(text, "windows(1%2B%282%29%2F3%25+a%2Bb+x%2Fy)/amd64");
  auto back = Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->OSVersion, p.OSVersion);
  EXPECT_EQ(back->OSFeatures, (std::vector<std::string>{"a+b", "x/y"}));
}

TEST(Platforms, Normalize) {
  struct Case {
    std::string arch, variant, want_arch, want_variant;
  };
  // Rows worth noting: "i386" and "armel" discard the given variant, the v8 spellings of arm64
  // collapse to none, and plain "arm" gains v7. "riscv64" has no rule of its own, so its variant
  // is just lowered.
  const std::vector<Case> cases = {
      {"i386", "whatever", "386", ""},      {"X86_64", "v1", "amd64", ""},     {"x86-64", "v2", "amd64", "v2"},
      {"aarch64", "8", "arm64", ""},        {"arm64", "v8.0", "arm64", ""},    {"arm64", "9", "arm64", "v9"},
      {"arm64", "V9.0", "arm64", "v9"},     {"arm64", "v8.2", "arm64", "v8.2"}, {"armhf", "", "arm", "v7"},
      {"armel", "v7", "arm", "v6"},         {"arm", "", "arm", "v7"},          {"arm", "7", "arm", "v7"},
      {"arm", "5", "arm", "v5"},            {"arm", "8", "arm", "v8"},         {"arm", "v6", "arm", "v6"},
      {"ARM", "4", "arm", "4"},             {"riscv64", "X", "riscv64", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeArch(c.arch, c.variant), std::make_pair(c.want_arch, c.want_variant)) << c.arch << "/" << c.variant;
  }
  EXPECT_EQ(NormalizeOS(""), "linux");
  EXPECT_EQ(NormalizeOS("MacOS"), "darwin");
  EXPECT_EQ(NormalizeOS("Windows"), "windows");

  // Kept in a named vector so that the input record can be compared with it after the call.
  std::vector<std::string> features = {"b", "a", "b"};
  Platform p{"AARCH64", "", "10.0", features, "8"};
  Platform n = Normalize(p);
  // One record covers every field: the empty OS becomes "linux", the alias is folded, the "8" is
  // cleared as the arm64 baseline, the features are sorted without the duplicate, and the version
  // is untouched.
  EXPECT_EQ(n, (Platform{"arm64", "linux", "10.0", {"a", "b"}, ""}));
  EXPECT_EQ(p.OSFeatures, features);  // the caller's record is a copy
}

}  // namespace
}  // namespace hullbay::platforms
