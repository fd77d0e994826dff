/*
 * Folds the fields into one entry from the context's logger, then emits it once at error level.
 */
#include "ferrow/internal_log.h"

#include "log/log.h"

namespace hullbay::ferrow::internal {

void LogError(const Context& ctx, std::string_view msg, std::vector<std::pair<std::string, std::string>> fields) {
  log::Entry e = log::G(ctx);
  for (auto& [k, v] : fields) e = e.WithField(std::move(k), std::move(v));
  e.Error(msg);
}

}  // namespace hullbay::ferrow::internal
