// Duration text as configuration files write it: "300ms", "1m30s", "1.5h".
//
// ParseDuration accepts an optionally signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m",
// "h"); "0" alone is zero. FormatDuration writes the canonical form: hours,
// minutes and seconds largest unit first ("1h0m0s", "1m30s", "1.5s"), values
// under one second in "ms", "µs" or "ns", and "0s" for zero.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::tomlext {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view s);
std::string FormatDuration(Duration d);

}  // namespace hullbay::tomlext
