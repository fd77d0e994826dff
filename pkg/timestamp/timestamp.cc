/*
 * Converts an instant to and from clocks, text, JSON and a binary record, and does arithmetic on
 * it. Results that could leave the int64 range are worked out in __int128, then clamped or
 * refused. Clock reads, arithmetic and parsing end in FromUnix, which keeps the nanoseconds in [0,
 * 1e9); UnmarshalBinary checks that range itself and uses the private constructor. JSON wraps the
 * text form, while the binary form counts its seconds from the zero time.
 */
#include "pkg/timestamp/timestamp.h"

#include <time.h>

#include <bit>
#include <cstring>
#include <limits>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::timestamp {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

Error Invalid(std::string text) {
  return Error::New(std::move(text), faultset::Kind::kInvalidArgument);
}

// An int64 of seconds times 1e9 can reach about 9.2e27, far past int64, so the product is formed
// in 128 bits.
__int128 TotalNanos(const Timestamp& t) {
  return static_cast<__int128>(t.Unix()) * kNanosPerSecond + t.Nanos();
}

// Clamps rather than wraps: the zero time is about -6.2e19 ns, below the int64 minimum of about
// -9.2e18, so it becomes that minimum.
int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Years 0 through 9999 are the ones RFC 3339 can spell.
constexpr int64_t kMinTextUnix = -62167219200;   // 0000-01-01T00:00:00Z
constexpr int64_t kMaxTextUnix = 253402300799;   // 9999-12-31T23:59:59Z

}  // namespace

Timestamp Timestamp::FromSystemClock(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Timestamp Timestamp::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

int64_t Timestamp::UnixNano() const { return Saturate(TotalNanos(*this)); }

std::optional<std::chrono::system_clock::time_point> Timestamp::ToSystemClock() const {
  __int128 ns = TotalNanos(*this);
  using D = std::chrono::system_clock::duration;
  // system_clock ticks may be coarser than nanoseconds; check the range in
  // its own unit.
  constexpr int64_t kTickNs =
      static_cast<int64_t>(kNanosPerSecond * D::period::num / D::period::den);
  // A tick finer than a nanosecond would make kTickNs zero and the division below invalid;
  // microsecond ticks give 1000.
  static_assert(kTickNs >= 1);
  __int128 ticks = ns / kTickNs;
  if (ticks > std::numeric_limits<D::rep>::max() || ticks < std::numeric_limits<D::rep>::min()) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(D(static_cast<D::rep>(ticks)));
}

Timestamp Timestamp::Add(std::chrono::nanoseconds d) const {
  __int128 sec = static_cast<__int128>(seconds_) + d.count() / kNanosPerSecond;
  // Division and remainder both truncate toward zero, so this sum stays between -1e9 and 2e9 and
  // one carry is enough. For 100.9 s plus 200 ms it is 1100000000, which becomes 101 s and
  // 100000000 ns.
  int64_t ns = nanos_ + d.count() % kNanosPerSecond;
  // Carry the nanoseconds first so that saturation sees the whole sum.
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++sec;
  } else if (ns < 0) {
    ns += kNanosPerSecond;
    --sec;
  }
  if (sec > std::numeric_limits<int64_t>::max()) return FromUnix(std::numeric_limits<int64_t>::max(), 999999999);
  if (sec < std::numeric_limits<int64_t>::min()) return FromUnix(std::numeric_limits<int64_t>::min(), 0);
  return FromUnix(static_cast<int64_t>(sec), ns);
}

std::chrono::nanoseconds Timestamp::Sub(const Timestamp& earlier) const {
  return std::chrono::nanoseconds(Saturate(TotalNanos(*this) - TotalNanos(earlier)));
}

Timestamp Timestamp::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Multiples are counted from year 1, not from 1970, which matters when d does not divide the
  // gap: the epoch truncated to 7 days goes back 3 days, to 1969-12-29.
  __int128 since_zero =
      (static_cast<__int128>(seconds_) - kZeroUnixSeconds) * kNanosPerSecond + nanos_;
  __int128 rem = since_zero % d.count();
  // The remainder takes the sign of the dividend, so instants before the zero time need this shift
  // to round down instead of up.
  if (rem < 0) rem += d.count();
  __int128 total = TotalNanos(*this) - rem;
  __int128 sec = total / kNanosPerSecond;
  int64_t ns = static_cast<int64_t>(total % kNanosPerSecond);
  if (ns < 0) {
    ns += kNanosPerSecond;
    --sec;
  }
  // Truncation only moves earlier, so the upper end needs no check.
  if (sec < std::numeric_limits<int64_t>::min()) return FromUnix(std::numeric_limits<int64_t>::min(), 0);
  return FromUnix(static_cast<int64_t>(sec), ns);
}

std::string Timestamp::String() const {
  return gofmt::FormatRFC3339Nano({seconds_, nanos_, 0});
}

std::string Timestamp::StringFixed9() const {
  return gofmt::FormatRFC3339Fixed9({seconds_, nanos_, 0});
}

Result<Timestamp> Timestamp::Parse(std::string_view rfc3339) {
  gofmt::Time t = HB_TRY(gofmt::ParseRFC3339Nano(rfc3339));
  return FromUnix(t.unix_seconds, t.nanos);
}

Result<std::string> Timestamp::MarshalJSON() const {
  if (seconds_ < kMinTextUnix || seconds_ > kMaxTextUnix) {
    return Fail(Invalid("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  std::string out;
  // Fits the longest text, 30 characters with nine fractional digits, plus two quotes.
  out.reserve(32);
  out.push_back('"');
  out += String();
  out.push_back('"');
  return out;
}

Result<Timestamp> Timestamp::UnmarshalJSON(std::string_view json) {
  if (json == "null") return Timestamp();
  // The length test keeps a lone quote, which is both front and back, from reaching size() - 2 and
  // wrapping.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return Fail(Invalid("Time.UnmarshalJSON: input is not a JSON string"));
  }
  return Parse(json.substr(1, json.size() - 2));
}

std::string Timestamp::MarshalBinary() const {
  std::string b(15, '\0');
  b[0] = 1;
  // Unsigned arithmetic: the last instants of the range wrap here (and back
  // in UnmarshalBinary) instead of overflowing.
  uint64_t sec = static_cast<uint64_t>(seconds_) - static_cast<uint64_t>(kZeroUnixSeconds);
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(sec >> (56 - 8 * i));
  uint32_t ns = static_cast<uint32_t>(nanos_);
  for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<char>(ns >> (24 - 8 * i));
  // -1 minutes: the UTC zone.
  b[13] = static_cast<char>(0xFF);
  b[14] = static_cast<char>(0xFF);
  return b;
}

Result<Timestamp> Timestamp::UnmarshalBinary(std::string_view b) {
  if (b.empty()) return Fail(Invalid("Time.UnmarshalBinary: no data"));
  auto version = static_cast<unsigned char>(b[0]);
  // Checked before the length, so a lone byte 3 reports its version, not its size.
  if (version != 1 && version != 2) {
    return Fail(Invalid("Time.UnmarshalBinary: unsupported version"));
  }
  size_t want = version == 1 ? 15 : 16;
  if (b.size() != want) return Fail(Invalid("Time.UnmarshalBinary: invalid length"));
  // Big-endian seconds and nanoseconds (records are read often).
  uint64_t sec;
  uint32_t ns;
  // Offsets 1 and 9 are unaligned, so the fields are copied out rather than read through a cast
  // pointer.
  std::memcpy(&sec, b.data() + 1, 8);
  std::memcpy(&ns, b.data() + 9, 4);
  if constexpr (std::endian::native == std::endian::little) {
    sec = __builtin_bswap64(sec);
    ns = __builtin_bswap32(ns);
  }
  if (ns >= kNanosPerSecond) return Fail(Invalid("Time.UnmarshalBinary: invalid nanoseconds"));
  // The zone (bytes 13.., minutes and, in version 2, seconds) only says how
  // the instant was displayed; the instant itself is absolute. Nanoseconds
  // in range need none of FromUnix's carrying.
  return Timestamp(static_cast<int64_t>(sec + static_cast<uint64_t>(kZeroUnixSeconds)), static_cast<int32_t>(ns));
}

// Both ends are wall-clock times, so the result is negative when t lies in the future or the clock
// was set back past it.
std::chrono::nanoseconds Since(const Timestamp& t) { return Timestamp::Now().Sub(t); }

}  // namespace hullbay::timestamp
