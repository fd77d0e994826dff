/*
 * Sets abseil's process-wide mutex deadlock mode.
 */
#include "api/grpcstub/locks.h"

#include <absl/synchronization/mutex.h>

namespace hullbay::grpcstub {

// kReport would still track lock order on every lock.
void UseReleaseLocking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace hullbay::grpcstub
