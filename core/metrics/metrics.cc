/*
 * Sets the daemon's statistics time-out and registers its build counter, both inside one
 * call_once, so concurrent callers return only after both are done.
 */
#include "core/metrics/metrics.h"

#include <chrono>
#include <mutex>

#include "pkg/metrics/metrics.h"
#include "pkg/timeout/timeout.h"
#include "version/version.h"

namespace hullbay::metrics {

void RegisterDaemonMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    timeout::Set(kShimStatsTimeout, std::chrono::seconds(2));
    auto* info = Default().MustRegister(
        NewCounterVec("hullbay_build_info_total", "hullbay build information", {"version", "revision"}));
    // The labels carry the information; one increment makes the value 1.
    info->WithLabelValues({version::kVersion, version::kRevision}).Inc();
  });
}

}  // namespace hullbay::metrics
