// The daemon's own process-wide metric settings: the time-out that bounds
// each task statistics query of a metrics scrape, and the build information
// counter hullbay_build_info_total (1 for this daemon's version and source
// revision).
//
//   metrics::RegisterDaemonMetrics();   // once at start, repeat is harmless
//   auto [c, cancel] = timeout::WithContext(ctx, metrics::kShimStatsTimeout);
//
// Thread-safety: RegisterDaemonMetrics may be called from any thread.
#pragma once

namespace hullbay::metrics {

// Bounds each task's Stats call while the metrics endpoint is scraped; 2 s
// unless the configuration says otherwise.
inline constexpr char kShimStatsTimeout[] = "io.hullbay.timeout.metrics.shimstats";

// Registers the time-out default and the build information counter in the
// process-wide registry; only the first call does anything.
void RegisterDaemonMetrics();

}  // namespace hullbay::metrics
