/*
 * Removes the caller's cancellation first, then adds the timeout, so the new limit stays.
 */
#include "internal/cleanup/cleanup.h"

namespace hullbay::cleanup {

std::pair<hullbay::Context, context::CancelFunc> DetachedContext(const hullbay::Context& ctx) {
  return ctx.WithoutCancel().WithTimeout(kCleanupTimeout);
}

}  // namespace hullbay::cleanup
