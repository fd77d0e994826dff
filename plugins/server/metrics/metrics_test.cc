#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "plugin/registry.h"

namespace hullbay::metricsserver {
namespace {

// Without an address the plug-in skips itself and says why, so start-up's
// "skip loading plugin" line tells an operator how to turn /v1/metrics on.
TEST(MetricsServer, SkipWithoutAddressGivesTheReason) {
  plugin::Registry reg;
  plugin::RegisterCatalog(reg, {"io.hullbay.server.v1.metrics"});
  bool found = false;
  for (const auto& r : reg.Graph(nullptr)) {
    if (r.URI() != "io.hullbay.server.v1.metrics") continue;
    found = true;
    plugin::InitContext ic(Context(), nullptr);
    ic.config = r.config;
    auto got = r.init_fn(ic);
    ASSERT_FALSE(got);
    EXPECT_TRUE(plugin::IsSkipPlugin(got.error()));
    EXPECT_EQ(got.error().Text(), "skip plugin: no metrics address configured, /v1/metrics is not served");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace hullbay::metricsserver
