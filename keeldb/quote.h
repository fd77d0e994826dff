// The platform-tagged form of a log line: "[linux amd64] " and the text
// quoted by the one quoting helper (gofmt::Quote).
#pragma once

#include <string>
#include <string_view>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::keeldb::detail {

// The tag in front of platform-tagged log lines.
inline constexpr std::string_view kPlatformTag =
#if defined(__aarch64__)
    "[linux arm64]";
#else
    "[linux amd64]";
#endif

inline std::string PlatformTagged(std::string_view text) {
  return std::string(kPlatformTag) + " " + gofmt::Quote(text);
}

}  // namespace hullbay::keeldb::detail
