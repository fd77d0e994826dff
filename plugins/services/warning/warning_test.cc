#include "plugins/services/warning/warning.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace hullbay::warning {
namespace {

TEST(Warning, EmitAndList) {
  auto sink = std::make_shared<log::StringSink>();
  log::StandardLogger().SetOutput(sink);
  Local svc;
  EXPECT_TRUE(svc.Warnings().empty());
  svc.Emit(Context(), deprecation::kCgroupV1);
  auto first = svc.Warnings().at(0).last_occurrence;
  svc.Emit(Context(), deprecation::kCgroupV1);
  auto w = svc.Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_GE(w[0].last_occurrence, first);
  EXPECT_EQ(w[0].message.rfind("The support for cgroup v1 is deprecated", 0), 0u);
  svc.Emit(Context(), "io.hullbay.deprecation/nope");
  EXPECT_EQ(svc.Warnings().size(), 1u);
  EXPECT_NE(sink->Contents().find("msg=\"invalid deprecation warning\" warningID=io.hullbay.deprecation/nope"),
            std::string::npos)
      << sink->Contents();
  svc.Emit(Context(), deprecation::kPlexaPluginInterface);
  EXPECT_EQ(svc.Warnings().size(), 2u);
}

}  // namespace
}  // namespace hullbay::warning
