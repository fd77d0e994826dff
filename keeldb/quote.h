// Double-quoted, escaped text of bytes for log lines and handle names
// (printable ASCII as is; quotes, backslashes and control bytes escaped).
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace hullbay::keeldb::detail {

inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// The tag in front of platform-tagged log lines.
inline constexpr std::string_view kPlatformTag =
#if defined(__aarch64__)
    "[linux arm64]";
#else
    "[linux amd64]";
#endif

}  // namespace hullbay::keeldb::detail
