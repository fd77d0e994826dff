// logs: containers' log files printed as podman prints them. A log holds a
// line per line of output with its time and stream (pkg/logfmt); a log an
// older hullbayctl wrote holds the output as it came, its times unknown.
//
// Thread-safety: ParseLogTime is a pure function; the command runs on the
// main thread (with a thread per container it follows).
#pragma once

#include <cstdint>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"

namespace hullbay::hullbayctl {

// A --since or --until value in podman's forms, as Unix nanoseconds:
// Unix seconds ("1798593590", "1798593590.5"), a duration before `now`
// ("10m", "1h30m"), RFC 3339 with or without a fraction, and in the local
// zone "2006-01-02T15:04:05[.999999999]" and "2006-01-02", or a date with
// a zone ("2006-01-02Z", "2006-01-02+01:00"). Anything else is an
// invalid-argument error: "unable to interpret time value".
Result<int64_t> ParseLogTime(std::string_view s, int64_t now_unix_nanos);

void AddLogsCommand(CLI::App& app, Env& env);

}  // namespace hullbay::hullbayctl
