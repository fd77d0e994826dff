// The runc driver against the real runc, under the default process monitor.
#include <gtest/gtest.h>

#include "tests/runc/scenarios.h"

namespace hullbay::testbundle {
namespace {

TEST(RuncDriverTest, Lifecycle) { LifecycleScenario(); }
TEST(RuncDriverTest, LifecycleWithParentDeathSignal) { LifecycleScenarioWithPdeathSignal(); }
TEST(RuncDriverTest, Run) { RunScenario(); }
TEST(RuncDriverTest, Terminal) { TerminalScenario(); }

}  // namespace
}  // namespace hullbay::testbundle
