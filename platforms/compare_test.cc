/*
 * Checks the compatibility lists, the matchers and the comparers, mostly by pairing what is
 * accepted with what is refused and by calling Less in both directions. P() goes through the
 * parser, while Raw() fills the fields directly, so that unusual variants, feature lists and
 * version texts reach the matchers. Texts() turns platforms back into strings, which lets whole
 * lists be compared in order. HostDefault depends on the machine it runs on.
 */
#include "platforms/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace hullbay::platforms {
namespace {

// EXPECT_TRUE does not stop the test, so a spec that fails to parse is reported with its text and
// an empty Platform is used, instead of dereferencing an empty optional.
Platform P(std::string_view spec) {
  auto p = Parse(spec);
  EXPECT_TRUE(p.has_value()) << spec;
  return p ? *p : Platform{};
}

// Takes the OS first, as in "linux/amd64", while the aggregate below starts with the architecture;
// swapping two of these strings would still compile.
Platform Raw(std::string os, std::string arch, std::string variant = "", std::string version = "",
             std::vector<std::string> features = {}) {
  return Platform{std::move(arch), std::move(os), std::move(version), std::move(features), std::move(variant)};
}

std::vector<std::string> Texts(const std::vector<Platform>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(Format(p));
  return out;
}

TEST(PlatformVector, Vectors) {
  using detail::PlatformVector;
  EXPECT_EQ(Texts(PlatformVector(Normalize(Raw("linux", "amd64", "v3")))),
            (std::vector<std::string>{"linux/amd64/v3", "linux/amd64/v2", "linux/amd64/v1", "linux/386"}));
  EXPECT_EQ(Texts(PlatformVector(Normalize(Raw("linux", "amd64")))),
            (std::vector<std::string>{"linux/amd64", "linux/386"}));
  EXPECT_EQ(Texts(PlatformVector(Normalize(Raw("linux", "arm", "v7")))),
            (std::vector<std::string>{"linux/arm/v7", "linux/arm/v6", "linux/arm/v5"}));
  EXPECT_EQ(Texts(PlatformVector(Normalize(Raw("linux", "arm", "v5")))), (std::vector<std::string>{"linux/arm/v5"}));
  EXPECT_EQ(Texts(PlatformVector(Normalize(Raw("linux", "arm64")))),
            (std::vector<std::string>{"linux/arm64/v8", "linux/arm/v8", "linux/arm/v7", "linux/arm/v6", "linux/arm/v5"}));
  // The v9.2 row holds {9, 2} and {8, 7}: three entries, then eight, then four from the arm list,
  // 15 in all.
  EXPECT_EQ(Texts(PlatformVector(Normalize(Raw("linux", "arm64", "v9.2")))),
            (std::vector<std::string>{"linux/arm64/v9.2", "linux/arm64/v9.1", "linux/arm64/v9", "linux/arm64/v8.7",
                                      "linux/arm64/v8.6", "linux/arm64/v8.5", "linux/arm64/v8.4", "linux/arm64/v8.3",
                                      "linux/arm64/v8.2", "linux/arm64/v8.1", "linux/arm64/v8", "linux/arm/v8",
                                      "linux/arm/v7", "linux/arm/v6", "linux/arm/v5"}));
  // v8.10 has no row in the table, and the arm entries are not added either.
  EXPECT_TRUE(PlatformVector(Normalize(Raw("linux", "arm64", "v8.10"))).empty());
  // A variant number from outside names itself and at most 64 lower levels.
  for (const char* arch : {"amd64", "arm"}) {
    auto huge = Texts(PlatformVector(Normalize(Raw("linux", arch, "v2000000000"))));
    // amd64 reaches 66: the variant itself, v64 down to v1, and 386. arm stops at v5 and gives 61.
    // The number still fits an int, so it parses and the cap is what limits the list.
    ASSERT_LE(huge.size(), 66u) << arch;
    EXPECT_EQ(huge.front(), fmt::format("linux/{}/v2000000000", arch));
    EXPECT_EQ(huge[1], fmt::format("linux/{}/v64", arch));
  }
  // Other architectures run only themselves; OS, version and features ride along.
  auto s390 = PlatformVector(Raw("linux", "s390x", "", "1.2", {"f"}));
  // ASSERT ends the test on a wrong size, before s390[0] is read.
  ASSERT_EQ(s390.size(), 1u);
  EXPECT_EQ(s390[0].OSFeatures, std::vector<std::string>{"f"});
}

TEST(Matchers, OnlyArm64) {
  auto m = Only(P("linux/arm64"));
  for (auto* spec : {"linux/arm64", "linux/arm64/v8", "linux/arm/v8", "linux/arm/v7", "linux/arm", "linux/arm/7",
                     "linux/arm/v6", "linux/arm/v5", "aarch64"}) {
    EXPECT_TRUE(m->Match(P(spec))) << spec;
  }
  EXPECT_TRUE(m->Match(Raw("linux", "arm64", "v8.0")));
  EXPECT_TRUE(m->Match(Raw("linux", "arm64", "")));
  // v8.1 and v9 lie above the host and arm v4 below the v5 floor; the others differ in
  // architecture or OS.
  for (auto* spec : {"linux/arm64/v8.1", "linux/amd64", "linux/arm/v4", "windows/arm64", "linux/arm64/v9"}) {
    EXPECT_FALSE(m->Match(P(spec))) << spec;
  }
  // The list for v8.10 is empty, so this host does not match even its own spec.
  auto none = Only(P("linux/arm64/v8.10"));
  for (auto* spec : {"linux/arm64", "linux/arm64/v8.10", "linux/arm/v7"}) EXPECT_FALSE(none->Match(P(spec))) << spec;

  // Higher variants run lower ones, not the other way round.
  auto v92 = Only(P("linux/arm64/v9.2"));
  // v9.2 reaches v8.7 (2 + 5), so v8.7 and v8.8 are the two sides of the limit.
  EXPECT_TRUE(v92->Match(P("linux/arm64/v8.7")));
  EXPECT_FALSE(v92->Match(P("linux/arm64/v8.8")));
  EXPECT_TRUE(v92->Match(P("linux/arm64/v9")));
}

TEST(Matchers, OnlyAmd64PrefersInOrder) {
  auto m = Only(P("linux/amd64/v2"));
  std::vector<Platform> cands = {P("linux/386"), P("linux/amd64"), P("linux/arm64"), P("linux/amd64/v2"),
                                 P("linux/amd64/v3")};
  EXPECT_TRUE(m->Match(P("linux/amd64")));
  EXPECT_TRUE(m->Match(Raw("linux", "amd64", "v1")));
  EXPECT_TRUE(m->Match(P("linux/386")));
  EXPECT_FALSE(m->Match(P("linux/amd64/v3")));
  EXPECT_FALSE(m->Match(P("linux/arm64")));
  std::vector<Platform> accepted;
  // Less also ranks refused platforms, so they are filtered out before sorting.
  std::ranges::copy_if(cands, std::back_inserter(accepted), [&](const Platform& p) { return m->Match(p); });
  std::ranges::stable_sort(accepted, [&](const Platform& a, const Platform& b) { return m->Less(a, b); });
  // The list for v2 is v2, v1, 386. linux/amd64 has no variant and takes the place of v1, since
  // both normalise to the same platform.
  EXPECT_EQ(Texts(accepted), (std::vector<std::string>{"linux/amd64/v2", "linux/amd64", "linux/386"}));
}

TEST(Matchers, OnlyArmVariants) {
  auto v7 = Only(P("linux/arm/v7"));
  EXPECT_TRUE(v7->Match(P("linux/arm/v6")));
  EXPECT_TRUE(v7->Match(P("linux/arm/v5")));
  // The step from arm64 to arm goes one way: an arm host accepts neither a higher arm variant nor
  // arm64.
  EXPECT_FALSE(v7->Match(P("linux/arm/v8")));
  EXPECT_FALSE(v7->Match(P("linux/arm64")));
  EXPECT_TRUE(v7->Less(P("linux/arm/v7"), P("linux/arm/v6")));
  EXPECT_TRUE(v7->Less(P("linux/arm/v6"), P("linux/arm/v5")));
  EXPECT_FALSE(v7->Less(P("linux/arm/v5"), P("linux/arm/v6")));

  auto v6 = Only(P("linux/arm/v6"));
  EXPECT_FALSE(v6->Match(P("linux/arm/v7")));
  EXPECT_TRUE(v6->Match(P("linux/arm/v5")));

  auto strict = OnlyStrict(P("linux/arm/v7"));
  // A missing arm variant counts as v7 after normalising, so even the strict matcher accepts it.
  EXPECT_TRUE(strict->Match(P("linux/arm")));
  EXPECT_FALSE(strict->Match(P("linux/arm/v6")));
}

TEST(Matchers, HostDefault) {
#if defined(__x86_64__)
  // These expectations hold for a Linux host whose default platform names no higher amd64 variant,
  // which is why v2 is refused.
  auto m = Default();
  EXPECT_TRUE(m->Match(P("linux/amd64")));
  EXPECT_TRUE(m->Match(P("linux/386")));
  EXPECT_FALSE(m->Match(P("linux/amd64/v2")));
  EXPECT_FALSE(m->Match(P("linux/arm64")));
  EXPECT_FALSE(m->Match(P("windows/amd64")));
  auto strict = DefaultStrict();
  EXPECT_TRUE(strict->Match(P("linux/amd64")));
  EXPECT_FALSE(strict->Match(P("linux/386")));
#else
  GTEST_SKIP() << "host default checked on x86-64 only";
#endif
}

TEST(Matchers, UnknownArm64VariantMatchesNothing) {
  // What a host whose CPU variant came out "unknown" ends up with.
  auto m = Only(Raw("linux", "arm64", "unknown"));
  EXPECT_FALSE(m->Match(P("linux/arm64")));
  EXPECT_FALSE(m->Match(P("linux/arm/v7")));
}

TEST(Matchers, Features) {
  auto plain = NewMatcher(P("linux/amd64"));
  EXPECT_FALSE(plain->Match(Raw("linux", "amd64", "", "", {"f"})));
  // Given as b, a. FeaturesSubset needs sorted lists, so the results below and the text "+a+b"
  // depend on Normalize sorting them.
  auto with = NewMatcher(Raw("linux", "amd64", "", "", {"b", "a"}));
  EXPECT_TRUE(with->Match(P("linux/amd64")));
  EXPECT_TRUE(with->Match(Raw("linux", "amd64", "", "", {"a"})));
  // Three entries against two wanted would fail the size test, so the repeated b has to be gone
  // before FeaturesSubset runs.
  EXPECT_TRUE(with->Match(Raw("linux", "amd64", "", "", {"b", "a", "b"})));
  EXPECT_FALSE(with->Match(Raw("linux", "amd64", "", "", {"a", "c"})));
  EXPECT_EQ(with->String(), "linux(+a+b)/amd64");

  // win32k is dropped from candidates only for a matcher built for windows.
  auto win = NewMatcher(P("windows/amd64"));
  EXPECT_TRUE(win->Match(Raw("windows", "amd64", "", "", {"win32k"})));
  // Only win32k is removed; "other" remains and is not wanted.
  EXPECT_FALSE(win->Match(Raw("windows", "amd64", "", "", {"win32k", "other"})));
  EXPECT_FALSE(plain->Match(Raw("linux", "amd64", "", "", {"win32k"})));
  EXPECT_EQ(win->String(), "windows/amd64");
}

TEST(Matchers, WindowsVersions) {
  // 17763 lies below the first listed build, 20348, so only the exact build passes and 17764 is
  // already refused.
  auto old_host = NewMatcher(Raw("windows", "amd64", "", "10.0.17763"));
  EXPECT_TRUE(old_host->Match(Raw("windows", "amd64", "", "10.0.17763")));
  EXPECT_TRUE(old_host->Match(Raw("windows", "amd64", "", "10.0.17763.1234")));
  EXPECT_TRUE(old_host->Match(Raw("windows", "amd64")));  // no version asked
  EXPECT_FALSE(old_host->Match(Raw("windows", "amd64", "", "10.0.17764")));
  // Without dots this becomes 0.0.0, and major 0 differs from 10. Having no version text at all is
  // accepted.
  EXPECT_FALSE(old_host->Match(Raw("windows", "amd64", "", "garbage")));

  // The range for 26100 goes back one listed build, to 20348, and includes both ends.
  auto host = NewMatcher(Raw("windows", "amd64", "", "10.0.26100"));
  for (auto* v : {"10.0.20348", "10.0.22000", "10.0.26100"}) {
    EXPECT_TRUE(host->Match(Raw("windows", "amd64", "", v))) << v;
  }
  // In order: below the range, above the host, another minor, another major.
  for (auto* v : {"10.0.17763", "10.0.26200", "10.1.26100", "6.3.9600"}) {
    EXPECT_FALSE(host->Match(Raw("windows", "amd64", "", v))) << v;
  }

  // "ten" gives an empty host version, which switches the check off, even for candidate text that
  // does not parse.
  auto unparsed = NewMatcher(Raw("windows", "amd64", "", "ten"));
  EXPECT_TRUE(unparsed->Match(Raw("windows", "amd64", "", "10.0.17763")));
  EXPECT_TRUE(unparsed->Match(Raw("windows", "amd64", "", "whatever")));

  using detail::GetWindowsOSVersion;
  // Too few parts, then the first value past uint8_t, then the first past uint16_t.
  EXPECT_TRUE(GetWindowsOSVersion("10.0").IsEmpty());
  EXPECT_TRUE(GetWindowsOSVersion("256.0.1").IsEmpty());
  EXPECT_TRUE(GetWindowsOSVersion("10.0.65536").IsEmpty());
  auto v = GetWindowsOSVersion("10.0.65535.7");
  EXPECT_EQ(v.MajorVersion, 10);
  EXPECT_EQ(v.Build, 65535);
}

TEST(Matchers, OnlyOS) {
  auto m = OnlyOS(P("linux/amd64"));
  EXPECT_TRUE(m->Match(P("linux/arm64")));
  EXPECT_TRUE(m->Match(P("linux/s390x")));
  EXPECT_FALSE(m->Match(P("windows/amd64")));
  EXPECT_FALSE(m->Match(Raw("linux", "amd64", "", "", {"f"})));
  // The wanted architecture first, then the rest; refused ones last.
  EXPECT_TRUE(m->Less(P("linux/amd64"), P("linux/arm64")));
  EXPECT_FALSE(m->Less(P("linux/arm64"), P("linux/amd64")));
  // Neither is the wanted architecture, so Match alone decides: Less returns before it asks the
  // ordered comparer.
  EXPECT_TRUE(m->Less(P("linux/arm64"), P("windows/amd64")));
  EXPECT_FALSE(m->Less(P("windows/amd64"), P("linux/arm64")));

  auto win = OnlyOS(Raw("windows", "amd64", "", "10.0.17763"));
  EXPECT_TRUE(win->Match(Raw("windows", "arm64", "", "10.0.17763")));
  EXPECT_FALSE(win->Match(Raw("windows", "arm64", "", "10.0.20348")));
}

TEST(Comparers, OrderedAndAny) {
  auto ordered = Ordered({P("linux/arm64"), P("linux/amd64")});
  EXPECT_TRUE(ordered->Match(P("linux/amd64")));
  EXPECT_FALSE(ordered->Match(P("linux/386")));
  EXPECT_TRUE(ordered->Less(P("linux/arm64"), P("linux/amd64")));
  EXPECT_FALSE(ordered->Less(P("linux/amd64"), P("linux/arm64")));
  EXPECT_TRUE(ordered->Less(P("linux/amd64"), P("linux/386")));
  // Neither is listed and neither has features, so they tie.
  EXPECT_FALSE(ordered->Less(P("linux/386"), P("linux/s390x")));
  // More features first among candidates that the same matcher accepts.
  auto featured = Ordered({Raw("linux", "amd64", "", "", {"a", "b"})});
  // Both feature sets fit within {a, b}, so one matcher accepts both and the count, 1 against 0,
  // decides.
  EXPECT_TRUE(featured->Less(Raw("linux", "amd64", "", "", {"a"}), P("linux/amd64")));
  // Neither accepted: ranked again without features.
  auto plain = Ordered({P("linux/arm64"), P("linux/amd64")});
  // x and y are not wanted, so the first pass accepts neither. Once stripped, arm64 meets the
  // first matcher and wins.
  EXPECT_TRUE(plain->Less(Raw("linux", "arm64", "", "", {"x"}), Raw("linux", "amd64", "", "", {"y"})));

  auto any = Any({P("linux/arm64"), P("linux/amd64")});
  EXPECT_TRUE(any->Match(P("linux/amd64")));
  // The pair that Ordered ranked above is false both ways here, a tie.
  EXPECT_FALSE(any->Less(P("linux/arm64"), P("linux/amd64")));
  EXPECT_FALSE(any->Less(P("linux/amd64"), P("linux/arm64")));
  EXPECT_TRUE(any->Less(P("linux/amd64"), P("linux/386")));
  EXPECT_FALSE(any->Less(P("linux/386"), P("linux/amd64")));
  auto any_featured = Any({Raw("linux", "amd64", "", "", {"a", "b"})});
  EXPECT_TRUE(any_featured->Less(Raw("linux", "amd64", "", "", {"a"}), P("linux/amd64")));
  // Both are refused at first; without x and y, amd64 is listed and 386 is not.
  EXPECT_TRUE(any->Less(Raw("linux", "amd64", "", "", {"x"}), Raw("linux", "386", "", "", {"y"})));

  EXPECT_TRUE(AllPlatforms()->Match(P("plan9/386")));
  EXPECT_FALSE(AllPlatforms()->Less(P("linux/amd64"), P("linux/arm64")));
  // Compares addresses: both calls must return the same instance.
  EXPECT_EQ(AllPlatforms().get(), AllPlatforms().get());
}

TEST(Comparers, MatchersKeepTheirOwnCopies) {
  Platform p = P("linux/arm64");
  auto m = OnlyStrict(p);
  // Changed after the matcher was built; one that kept a reference to p would now accept amd64 and
  // refuse arm64.
  p.Architecture = "amd64";
  EXPECT_TRUE(m->Match(P("linux/arm64")));
  EXPECT_FALSE(m->Match(P("linux/amd64")));
}

}  // namespace
}  // namespace hullbay::platforms
