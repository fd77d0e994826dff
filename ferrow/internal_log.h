// Error-level logging of the ferrow engine through the context logger.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"

namespace hullbay::ferrow::internal {

void LogError(const Context& ctx, std::string_view msg,
              std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace hullbay::ferrow::internal
