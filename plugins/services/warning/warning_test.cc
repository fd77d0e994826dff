/*
 * Drives Local through its public calls, first with a clock the test steps by hand, then with the
 * default one. Log output goes to a string sink, so the rejected ID can be checked by its log line
 * as well as by its absence from the list.
 */
#include "plugins/services/warning/warning.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace hullbay::warning {
namespace {

TEST(Warning, EmitAndList) {
  auto sink = std::make_shared<log::StringSink>();
  log::StandardLogger().SetOutput(sink);
  // A clock that moves one second per reading: each occurrence must replace
  // the time of the one before.
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  int readings = 0;
  // The counter is raised before use, so the first Emit records t0 + 1 s and the second t0 + 2 s.
  Local svc([&] { return t0 + std::chrono::seconds(++readings); });
  EXPECT_TRUE(svc.Warnings().empty());
  svc.Emit(Context(), deprecation::kCgroupV1);
  EXPECT_EQ(svc.Warnings().at(0).last_occurrence, t0 + std::chrono::seconds(1));
  svc.Emit(Context(), deprecation::kCgroupV1);
  auto w = svc.Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].last_occurrence, t0 + std::chrono::seconds(2));
  EXPECT_EQ(w[0].message.rfind("The support for cgroup v1 is deprecated", 0), 0u);
  svc.Emit(Context(), "io.hullbay.deprecation/nope");
  EXPECT_EQ(svc.Warnings().size(), 1u);
  EXPECT_NE(sink->Contents().find("msg=\"invalid deprecation warning\" warningID=io.hullbay.deprecation/nope"),
            std::string::npos)
      << sink->Contents();
  svc.Emit(Context(), deprecation::kPlexaPluginInterface);
  EXPECT_EQ(svc.Warnings().size(), 2u);
}

TEST(Warning, DefaultClockIsTheWallClock) {
  Local svc;
  auto before = std::chrono::system_clock::now();
  // Readings taken on both sides of Emit bracket the recorded time, so no exact value is needed.
  svc.Emit(Context(), deprecation::kCgroupV1);
  auto after = std::chrono::system_clock::now();
  auto t = svc.Warnings().at(0).last_occurrence;
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

}  // namespace
}  // namespace hullbay::warning
