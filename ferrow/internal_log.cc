#include "ferrow/internal_log.h"

#include <cstdio>

#include <fmt/core.h>

namespace hullbay::ferrow::internal {

void LogError(const Context& ctx, std::string_view msg, std::vector<std::pair<std::string, std::string>> fields) {
  std::string line = fmt::format("level=error msg=\"{}\"", msg);
  for (auto& [k, v] : fields) line += fmt::format(" {}=\"{}\"", k, v);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

}  // namespace hullbay::ferrow::internal
