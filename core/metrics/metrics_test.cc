/*
 * Checks the daemon's metric settings through the process-wide time-out table and registry.
 */
#include "core/metrics/metrics.h"

#include <gtest/gtest.h>

#include "pkg/metrics/metrics.h"
#include "pkg/timeout/timeout.h"
#include "version/version.h"

namespace hullbay::metrics {
namespace {

TEST(DaemonMetrics, BuildInfoReadsOneAndTimeoutIsTwoSeconds) {
  RegisterDaemonMetrics();
  RegisterDaemonMetrics();  // a second call must not register twice
  EXPECT_EQ(timeout::Get(kShimStatsTimeout), std::chrono::seconds(2));
  std::string text = Default().Gather();
  // Includes the closing value and newline, so a counter incremented by both calls, reading 2,
  // would fail the match. Version and revision come from the build's constants.
  std::string want = std::string("hullbay_build_info_total{version=\"") + version::kVersion + "\",revision=\"" +
                     version::kRevision + "\"} 1\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP hullbay_build_info_total hullbay build information\n"), std::string::npos);
}

}  // namespace
}  // namespace hullbay::metrics
