// Timestamp: an instant with nanosecond precision that can hold the zero
// time.
//
// Records (containers, images, leases, events) carry creation and update
// times whose "unset" value is the zero time, 0001-01-01T00:00:00Z. That is
// far outside what std::chrono::system_clock can represent in nanoseconds,
// so every stored or exchanged time is a Timestamp: seconds since the Unix
// epoch plus nanoseconds in [0, 1e9). A default-constructed Timestamp is the
// zero time; IsZero() tests for it.
//
// Text form is RFC 3339 with trimmed nanoseconds, always in UTC. The binary
// form is the 15-byte record stored in metadata databases (version 1: UTC;
// version 2 with a sub-minute offset is read too). The API layer converts to
// and from protobuf Timestamp; nothing here depends on protobuf.
//
// Thread-safety: a plain value type.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::timestamp {

class Timestamp {
 public:
  // Seconds from the Unix epoch back to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero time.
  constexpr Timestamp() = default;

  // From Unix seconds and nanoseconds; nanoseconds outside [0, 1e9) are
  // carried into the seconds. Values from peers may be anything, so a carry
  // past the int64 seconds range saturates at its first or last instant
  // instead of wrapping.
  static constexpr Timestamp FromUnix(int64_t seconds, int64_t nanos) {
    __int128 sec = static_cast<__int128>(seconds) + nanos / 1000000000;
    nanos %= 1000000000;
    if (nanos < 0) {
      nanos += 1000000000;
      --sec;
    }
    if (sec > INT64_MAX) return Timestamp(INT64_MAX, 999999999);
    if (sec < INT64_MIN) return Timestamp(INT64_MIN, 0);
    return Timestamp(static_cast<int64_t>(sec), static_cast<int32_t>(nanos));
  }
  static constexpr Timestamp FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
  static Timestamp FromSystemClock(std::chrono::system_clock::time_point tp);
  // The current wall-clock time.
  static Timestamp Now();

  constexpr bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  constexpr int64_t Unix() const { return seconds_; }
  constexpr int32_t Nanos() const { return nanos_; }
  // Nanoseconds since the Unix epoch, saturated to the int64 range
  // (about years 1678 to 2262).
  int64_t UnixNano() const;
  // The same instant on system_clock, or nullopt when it is outside its
  // range (the zero time is).
  std::optional<std::chrono::system_clock::time_point> ToSystemClock() const;

  // Arithmetic. Sub saturates at the duration's limits, Add at the first
  // and last representable instants.
  Timestamp Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Timestamp& earlier) const;
  // Rounds down to a multiple of d since the zero time (d <= 0: unchanged).
  Timestamp Truncate(std::chrono::nanoseconds d) const;

  constexpr bool Before(const Timestamp& o) const { return *this < o; }
  constexpr bool After(const Timestamp& o) const { return *this > o; }
  constexpr bool Equal(const Timestamp& o) const { return *this == o; }
  constexpr auto operator<=>(const Timestamp&) const = default;

  // RFC 3339 in UTC with trimmed nanoseconds: "2024-05-01T10:00:00.5Z".
  std::string String() const;
  // RFC 3339 in UTC with all nine fractional digits (log lines).
  std::string StringFixed9() const;
  // Accepts any offset; the instant is kept, the offset dropped.
  static Result<Timestamp> Parse(std::string_view rfc3339);

  // The text form for JSON documents: the RFC 3339 text in double quotes.
  // Years outside [0, 9999] cannot be written (invalid argument).
  Result<std::string> MarshalJSON() const;
  // Reads MarshalJSON's form; "null" gives the zero time.
  static Result<Timestamp> UnmarshalJSON(std::string_view json);

  // The binary record: version 1, big-endian seconds since the zero time
  // (8 bytes), nanoseconds (4 bytes), zone offset in minutes (2 bytes, -1
  // meaning UTC). Always written in UTC, 15 bytes. The seconds field is
  // two's complement modulo 2^64, so every Timestamp round-trips.
  std::string MarshalBinary() const;
  // Reads version 1 (15 bytes) and version 2 (16 bytes, extra offset
  // seconds); the zone is dropped. Malformed input is an invalid-argument
  // error.
  static Result<Timestamp> UnmarshalBinary(std::string_view b);

 private:
  constexpr Timestamp(int64_t s, int32_t n) : seconds_(s), nanos_(n) {}
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
};

// Now().Sub(t).
std::chrono::nanoseconds Since(const Timestamp& t);

}  // namespace hullbay::timestamp

namespace hullbay {
using timestamp::Timestamp;
}  // namespace hullbay
