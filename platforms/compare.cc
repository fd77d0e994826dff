/*
 * Decides whether a candidate platform is accepted for a wanted one and which of two candidates
 * sorts first. PlatformVector widens a wanted platform into a best-first list, MatchersOf turns a
 * list into one matcher per entry, and the comparers walk those matchers; in the ordered comparer
 * a matcher's position is its preference. Windows platforms take an extra path, where version text
 * becomes numbers that are checked against a range of builds.
 */
#include "platforms/compare.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace hullbay::platforms {
namespace detail {
namespace {

// One run of levels, which PlatformVector expands from max_minor down to 0: {9, 2} yields v9.2,
// v9.1 and v9.
struct ArmStep {
  int major;
  int max_minor;
};

struct Arm64Row {
  std::string_view variant;
  std::vector<ArmStep> steps;
};

// What each arm64 variant runs: arm64 v9.x implies the matching v8.(x+5).
const std::vector<Arm64Row>& Arm64Table() {
  // Steps stand best first, since PlatformVector keeps their order. From v9.5 on the v8 step stays
  // at 8.9, so v9.7 expands to v9.7 down to v9, then v8.9 down to v8.
  static const std::vector<Arm64Row> table = {
      {"v8", {{8, 0}}},          {"v8.0", {{8, 0}}},        {"v8.1", {{8, 1}}},        {"v8.2", {{8, 2}}},
      {"v8.3", {{8, 3}}},        {"v8.4", {{8, 4}}},        {"v8.5", {{8, 5}}},        {"v8.6", {{8, 6}}},
      {"v8.7", {{8, 7}}},        {"v8.8", {{8, 8}}},        {"v8.9", {{8, 9}}},        {"v9", {{9, 0}, {8, 5}}},
      {"v9.0", {{9, 0}, {8, 5}}}, {"v9.1", {{9, 1}, {8, 6}}}, {"v9.2", {{9, 2}, {8, 7}}}, {"v9.3", {{9, 3}, {8, 8}}},
      {"v9.4", {{9, 4}, {8, 9}}}, {"v9.5", {{9, 5}, {8, 9}}}, {"v9.6", {{9, 6}, {8, 9}}}, {"v9.7", {{9, 7}, {8, 9}}},
  };
  return table;
}

// The highest lower variant level a platform's list names. No architecture
// has levels near it; a variant number from outside (a client's platform,
// "amd64/v2000000000") must not make a list of that many entries.
constexpr int kMaxLowerVariant = 64;

// The variant's number without its "v", when it is a plain decimal number.
bool VariantNumber(std::string_view variant, int* n) {
  if (variant.starts_with('v')) variant.remove_prefix(1);
  if (variant.empty()) return false;
  auto [ptr, ec] = std::from_chars(variant.data(), variant.data() + variant.size(), *n);
  // The whole text must be consumed: "8.1" stops at the dot and fails although *n already holds 8,
  // so callers test the result before using *n. Numbers too large for int fail too.
  return ec == std::errc() && ptr == variant.data() + variant.size();
}

// Reads into a wider type and checks T's maximum before the cast, so "256" for a uint8_t fails
// instead of wrapping to 0. *out is written only on success.
template <typename T>
bool ParseUint(std::string_view s, T* out) {
  unsigned long v = 0;
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(v);
  return true;
}

// Long-term-servicing builds of Windows, ascending.
constexpr std::array<uint16_t, 2> kLTSCBuilds = {20348, 26100};
// Below the first LTSC build only the exact build is compatible.
constexpr uint16_t kMinBuildForCompat = kLTSCBuilds[0];

}  // namespace

std::vector<Platform> PlatformVector(const Platform& p) {
  std::vector<Platform> out;
  int n = 0;
  if (p.Architecture == "amd64") {
    out.push_back(p);
    // An empty, non-numeric or v1 variant adds no lower levels. For v3, n - 1 is 2 and the loop
    // adds v2, then v1.
    if (VariantNumber(p.Variant, &n) && n > 1) {
      for (int v = std::min(n - 1, kMaxLowerVariant); v >= 1; --v) {
        Platform q = p;
        q.Variant = fmt::format("v{}", v);
        out.push_back(std::move(q));
      }
    }
    Platform q = p;
    q.Architecture = "386";
    q.Variant.clear();
    out.push_back(std::move(q));
  } else if (p.Architecture == "arm") {
    out.push_back(p);
    if (VariantNumber(p.Variant, &n) && n > 5) {
      for (int v = std::min(n - 1, kMaxLowerVariant); v >= 5; --v) {
        Platform q = p;
        q.Variant = fmt::format("v{}", v);
        out.push_back(std::move(q));
      }
    }
  } else if (p.Architecture == "arm64") {
    std::string_view variant = p.Variant.empty() ? std::string_view("v8") : std::string_view(p.Variant);
    const auto& table = Arm64Table();
    auto row = std::ranges::find_if(table, [&](const Arm64Row& r) { return r.variant == variant; });
    // A variant without a row gives an empty list, without even p itself, so the comparer that
    // Only() builds from it has no matchers and accepts nothing.
    if (row == table.end()) return out;
    for (const ArmStep& s : row->steps) {
      for (int minor = s.max_minor; minor >= 0; --minor) {
        Platform q = p;
        q.Variant = minor == 0 ? fmt::format("v{}", s.major) : fmt::format("v{}.{}", s.major, minor);
        out.push_back(std::move(q));
      }
    }
    Platform arm = p;
    arm.Architecture = "arm";
    arm.Variant = "v8";
    // Goes one level deep, since the arm branch does not recurse: it adds arm v8, v7, v6 and v5
    // behind the arm64 entries.
    auto rest = PlatformVector(arm);
    out.insert(out.end(), rest.begin(), rest.end());
  } else {
    out.push_back(p);
  }
  return out;
}

WindowsOSVersion GetWindowsOSVersion(std::string_view text) {
  WindowsOSVersion v;
  // Two dots guarantee three parts, which keeps parts[0] to parts[2] below in range.
  if (std::ranges::count(text, '.') < 2) return v;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Kept apart from v because a late failure leaves it half written: "10.0.65536" sets major 10
  // before the build fails, and v is still empty to return.
  WindowsOSVersion out;
  if (!ParseUint(parts[0], &out.MajorVersion) || !ParseUint(parts[1], &out.MinorVersion) ||
      !ParseUint(parts[2], &out.Build)) {
    return v;
  }
  return out;
}

bool CheckWindowsHostAndContainerCompat(const WindowsOSVersion& host, const WindowsOSVersion& container) {
  if (host.MajorVersion != container.MajorVersion || host.MinorVersion != container.MinorVersion) return false;
  if (host.Build < kMinBuildForCompat) return host.Build == container.Build;
  uint16_t lower = kMinBuildForCompat;
  // Finds the newest listed build not above the host, then goes back one entry for the lower
  // bound, or stays if it is the first. Host 26100 stops at i = 1 and host 22000 at i = 0; both
  // get 20348. This relies on the array being ascending.
  for (size_t i = kLTSCBuilds.size(); i-- > 0;) {
    if (kLTSCBuilds[i] <= host.Build) {
      lower = i > 0 ? kLTSCBuilds[i - 1] : kLTSCBuilds[i];
      break;
    }
  }
  return container.Build >= lower && container.Build <= host.Build;
}

}  // namespace detail

namespace {

using detail::WindowsOSVersion;

class WindowsVersionMatcher {
 public:
  explicit WindowsVersionMatcher(WindowsOSVersion host) : host_(host) {}
  bool Match(std::string_view candidate) const {
    // A host version that is absent or did not parse sets no limit, and a candidate without
    // version text passes. Candidate text that does not parse becomes 0.0.0, which a 10.0 host
    // refuses on the major number.
    if (host_.IsEmpty() || candidate.empty()) return true;
    return detail::CheckWindowsHostAndContainerCompat(host_, detail::GetWindowsOSVersion(candidate));
  }

 private:
  WindowsOSVersion host_;
};

// Whether every feature of `candidate` is among `wanted` (both sorted).
bool FeaturesSubset(const std::vector<std::string>& wanted, const std::vector<std::string>& candidate) {
  if (candidate.empty()) return true;
  // This shortcut and the single pass below need lists without duplicates, because each wanted
  // feature is used up by one match.
  if (wanted.size() < candidate.size()) return false;
  size_t j = 0;
  for (const auto& f : candidate) {
    while (j < wanted.size() && wanted[j] < f) ++j;
    if (j == wanted.size() || wanted[j] != f) return false;
    ++j;
  }
  return true;
}

class ExactMatcher : public Matcher {
 public:
  // The candidate is normalised in Match as well, so an arm64 platform without a variant equals
  // one with v8. An empty osv skips the version check.
  ExactMatcher(Platform p, std::optional<WindowsVersionMatcher> osv) : p_(Normalize(std::move(p))), osv_(osv) {}

  bool Match(const Platform& candidate) const override {
    Platform c = Normalize(candidate);
    return p_.OS == c.OS && p_.Architecture == c.Architecture && p_.Variant == c.Variant &&
           (!osv_ || osv_->Match(c.OSVersion)) && FeaturesSubset(p_.OSFeatures, c.OSFeatures);
  }

  std::string String() const override { return FormatAll(p_); }

 private:
  Platform p_;
  std::optional<WindowsVersionMatcher> osv_;
};

// Windows hosts accept images that ask for win32k whether or not the wanted
// platform names it.
class WindowsStripFeaturesMatcher : public Matcher {
 public:
  explicit WindowsStripFeaturesMatcher(MatcherPtr inner) : inner_(std::move(inner)) {}

  bool Match(const Platform& candidate) const override {
    Platform c = candidate;
    auto it = std::ranges::find(c.OSFeatures, "win32k");
    if (it != c.OSFeatures.end()) c.OSFeatures.erase(it);
    return inner_->Match(c);
  }

  std::string String() const override { return inner_->String(); }

 private:
  MatcherPtr inner_;
};

std::vector<MatcherPtr> MatchersOf(const std::vector<Platform>& platforms) {
  std::vector<MatcherPtr> ms;
  ms.reserve(platforms.size());
  for (const auto& p : platforms) ms.push_back(NewMatcher(p));
  return ms;
}

Platform WithoutFeatures(Platform p) {
  p.OSFeatures.clear();
  return p;
}

class OrderedPlatformComparer : public MatchComparer {
 public:
  explicit OrderedPlatformComparer(std::vector<MatcherPtr> ms) : matchers_(std::move(ms)) {}

  bool Match(const Platform& p) const override {
    return std::ranges::any_of(matchers_, [&](const MatcherPtr& m) { return m->Match(p); });
  }

  // The first matcher that accepts either platform decides. With matchers for amd64 v2, v1 and
  // 386, comparing 386 with v1 passes the v2 matcher and ends at v1's, which accepts only one of
  // them. When one matcher takes both, more features sort first; equal counts give false both
  // ways, which sorting reads as a tie.
  bool Less(const Platform& p1, const Platform& p2) const override {
    for (const auto& m : matchers_) {
      bool m1 = m->Match(p1);
      bool m2 = m->Match(p2);
      if (m1 && m2) return p1.OSFeatures.size() > p2.OSFeatures.size();
      if (m1) return true;
      if (m2) return false;
    }
    // Neither is accepted as it stands: rank them as if they asked for no
    // features, so that sorting still puts the better architecture first.
    if (p1.OSFeatures.empty() && p2.OSFeatures.empty()) return false;
    // The copies have no features, so the test above ends the recursion.
    return Less(WithoutFeatures(p1), WithoutFeatures(p2));
  }

 private:
  std::vector<MatcherPtr> matchers_;
};

class AnyPlatformComparer : public MatchComparer {
 public:
  explicit AnyPlatformComparer(std::vector<MatcherPtr> ms) : matchers_(std::move(ms)) {}

  bool Match(const Platform& p) const override {
    return std::ranges::any_of(matchers_, [&](const MatcherPtr& m) { return m->Match(p); });
  }

  bool Less(const Platform& p1, const Platform& p2) const override {
    // A flag stays set once some matcher accepts the platform, whichever one, so list position has
    // no influence.
    bool p1m = false, p2m = false;
    for (const auto& m : matchers_) {
      if (!p1m && m->Match(p1)) p1m = true;
      if (!p2m && m->Match(p2)) p2m = true;
      if (p1m && p2m) {
        if (p1.OSFeatures.size() != p2.OSFeatures.size()) return p1.OSFeatures.size() > p2.OSFeatures.size();
        break;
      }
    }
    if (!p1m && !p2m && (!p1.OSFeatures.empty() || !p2.OSFeatures.empty())) {
      return Less(WithoutFeatures(p1), WithoutFeatures(p2));
    }
    return p1m && !p2m;
  }

 private:
  std::vector<MatcherPtr> matchers_;
};

class AllPlatformComparer : public MatchComparer {
 public:
  bool Match(const Platform&) const override { return true; }
  bool Less(const Platform&, const Platform&) const override { return false; }
};

class OnlyOSComparer : public MatchComparer {
 public:
  explicit OnlyOSComparer(const Platform& p)
      : p_(Normalize(p)), ordered_(std::vector<MatcherPtr>{NewMatcher(p_)}) {
    if (p_.OS == "windows") osv_.emplace(detail::GetWindowsOSVersion(p_.OSVersion));
  }

  bool Match(const Platform& candidate) const override {
    Platform c = Normalize(candidate);
    return c.OS == p_.OS && (!osv_ || osv_->Match(c.OSVersion)) && FeaturesSubset(p_.OSFeatures, c.OSFeatures);
  }

  bool Less(const Platform& p1, const Platform& p2) const override {
    // Refused candidates are settled before ordered_ is asked, so they sort behind accepted ones,
    // and two refused ones tie.
    if (!Match(p1)) return false;
    if (!Match(p2)) return true;
    return ordered_.Less(p1, p2);
  }

 private:
  // Must stay declared before ordered_, whose initialiser reads it: members are constructed in
  // declaration order.
  Platform p_;
  std::optional<WindowsVersionMatcher> osv_;
  OrderedPlatformComparer ordered_;
};

}  // namespace

MatcherPtr NewMatcher(const Platform& p) {
  if (p.OS == "windows") {
    // The version matcher is made even when p has no version; it then accepts any candidate
    // version.
    auto inner = std::make_shared<ExactMatcher>(p, WindowsVersionMatcher(detail::GetWindowsOSVersion(p.OSVersion)));
    return std::make_shared<WindowsStripFeaturesMatcher>(std::move(inner));
  }
  return std::make_shared<ExactMatcher>(p, std::nullopt);
}

MatchComparerPtr Only(const Platform& p) {
  return std::make_shared<OrderedPlatformComparer>(MatchersOf(detail::PlatformVector(Normalize(p))));
}

MatchComparerPtr OnlyStrict(const Platform& p) {
  return std::make_shared<OrderedPlatformComparer>(MatchersOf({Normalize(p)}));
}

MatchComparerPtr OnlyOS(const Platform& p) { return std::make_shared<OnlyOSComparer>(p); }

// Takes the list as given, without PlatformVector: a linux/amd64 entry does not accept linux/386.
MatchComparerPtr Ordered(std::vector<Platform> platforms) {
  return std::make_shared<OrderedPlatformComparer>(MatchersOf(platforms));
}

MatchComparerPtr Any(std::vector<Platform> platforms) {
  return std::make_shared<AnyPlatformComparer>(MatchersOf(platforms));
}

const MatchComparerPtr& AllPlatforms() {
  // Built on the first call, with initialisation that the language makes thread-safe, then shared
  // by later callers through the reference.
  static const MatchComparerPtr all = std::make_shared<AllPlatformComparer>();
  return all;
}

MatchComparerPtr Default() { return Only(DefaultSpec()); }
MatchComparerPtr DefaultStrict() { return OnlyStrict(DefaultSpec()); }

}  // namespace hullbay::platforms
