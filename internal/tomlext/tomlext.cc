/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Both directions work on
 * an unsigned magnitude and treat the sign separately, so that the most negative value, which has
 * no positive counterpart, survives a round trip.
 */
#include "internal/tomlext/tomlext.h"

#include <cstring>
#include <limits>

namespace hullbay::tomlext {

namespace {

Error InvalidDuration(std::string_view orig) {
  return faultset::Errorf("time: invalid duration \"{}\"", orig);
}

struct Unit {
  const char* name;
  uint64_t nanos;
};
// The two non-ASCII entries are different characters that look alike, and both mean microseconds.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},          {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
    {"ms", 1000000},     {"s", 1000000000ull},  {"m", 60000000000ull}, {"h", 3600000000000ull},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" need no unit either.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t total = 0;
  // One more than the largest int64_t, because a negative duration may have this magnitude.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    // Leading integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (kMax - 9) / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + uint64_t(s[i] - '0');
      ++i;
      pre = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth are read but ignored, which keeps frac and scale within 64
        // bits.
        if (scale < uint64_t(1e18)) {
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
        post = true;
      }
    }
    // One side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so "1h30m" is split into "1h" and "30m".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Fail(faultset::Errorf("time: missing unit in duration \"{}\"", orig));
    std::string_view unit = s.substr(0, u);
    uint64_t mult = 0;
    for (const auto& k : kUnits) {
      if (unit == k.name) mult = k.nanos;
    }
    if (mult == 0) return Fail(faultset::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));
    s.remove_prefix(u);
    // Divides instead of multiplying first, since the product could wrap. For hours the largest v
    // accepted is 2562047.
    if (v > kMax / mult) return Fail(InvalidDuration(orig));
    v *= mult;
    if (frac > 0) {
      // For "1.5h", 5 * 3600000000000 / 10 adds 30 minutes to the hour already in v. Anything
      // below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
      if (v > kMax) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMax) return Fail(InvalidDuration(orig));
  }
  // The most negative duration has no positive counterpart to negate.
  if (neg) return Duration(static_cast<int64_t>(uint64_t(0) - total));
  // The loop lets a magnitude of 2^63 through for the negative case; without the sign it does not
  // fit.
  if (total > uint64_t(std::numeric_limits<int64_t>::max())) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string Frac(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  uint64_t whole = v / p, fr = v % p;
  std::string out = std::to_string(whole);
  if (fr) {
    std::string f = std::to_string(fr);
    // Restores the zeros that to_string lost: 1050000 with prec 6 has the remainder 50000, padded
    // to "050000" and trimmed to give "1.05".
    f.insert(0, prec - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned is defined for the most negative value too.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Frac(u, 3) + "\xC2\xB5s";
    } else {
      out = Frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs_ns = u % 60000000000ull;
    uint64_t mins = u / 60000000000ull;
    // Seconds are written even when zero, and minutes whenever there are hours: 90 minutes become
    // "1h30m0s".
    out = Frac(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60, m = mins % 60;
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace hullbay::tomlext
