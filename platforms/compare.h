// Matchers: may a candidate platform run where a platform is wanted, and
// which of two candidates is better.
//
//   auto m = platforms::Only(want);        // what a `want` host can run
//   if (m->Match(candidate)) ...
//   std::ranges::sort(cands, [&](auto& a, auto& b) { return m->Less(a, b); });
//
// Only() walks the compatibility vector: an arm64 host also runs arm v8 down
// to v5, an amd64/v3 host runs v2, v1 and 386. OnlyStrict() accepts the
// normalised platform alone; OnlyOS() any architecture of the same OS.
// Candidates may carry OS features only when the wanted platform has them
// too ("win32k" is ignored for Windows); Windows OS versions must be
// compatible with the wanted one (same major and minor; builds from the last
// long-term-servicing release up to the wanted build).
//
// Thread-safety: matchers are immutable after construction and hold their
// own copies of the platforms they were built from; share them freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/platforms.h"

namespace hullbay::platforms {

class Matcher {
 public:
  virtual ~Matcher() = default;
  // True when the candidate is accepted.
  virtual bool Match(const Platform& candidate) const = 0;
  // A text for messages: the wanted platform of an exact matcher, empty
  // for the others.
  virtual std::string String() const { return {}; }
};

class MatchComparer : public Matcher {
 public:
  // True when p1 is preferred over p2 (sorts first).
  virtual bool Less(const Platform& p1, const Platform& p2) const = 0;
};

using MatcherPtr = std::shared_ptr<const Matcher>;
using MatchComparerPtr = std::shared_ptr<const MatchComparer>;

// Exact matching against the normalised platform.
MatcherPtr NewMatcher(const Platform& p);
// Everything a host of platform `p` can run, best first.
MatchComparerPtr Only(const Platform& p);
// The normalised platform alone.
MatchComparerPtr OnlyStrict(const Platform& p);
// Any architecture of p's OS; p's own architecture and variant first.
MatchComparerPtr OnlyOS(const Platform& p);
// Any of the platforms, preferred in list order.
MatchComparerPtr Ordered(std::vector<Platform> platforms);
// Any of the platforms, with no order among them.
MatchComparerPtr Any(std::vector<Platform> platforms);
// Accepts every platform and prefers none.
const MatchComparerPtr& AllPlatforms();
// Only(DefaultSpec()) and OnlyStrict(DefaultSpec()).
MatchComparerPtr Default();
MatchComparerPtr DefaultStrict();

namespace detail {

// The platforms a host of the normalised platform `p` can run, best first.
std::vector<Platform> PlatformVector(const Platform& p);

struct WindowsOSVersion {
  uint32_t Version = 0;  // never filled here
  uint8_t MajorVersion = 0;
  uint8_t MinorVersion = 0;
  uint16_t Build = 0;
  bool IsEmpty() const { return MajorVersion == 0 && MinorVersion == 0 && Build == 0; }
};

// "major.minor.build[.more]"; empty when the text does not parse.
WindowsOSVersion GetWindowsOSVersion(std::string_view text);
// Whether a container of version `container` may run on `host`.
bool CheckWindowsHostAndContainerCompat(const WindowsOSVersion& host, const WindowsOSVersion& container);

}  // namespace detail

}  // namespace hullbay::platforms
