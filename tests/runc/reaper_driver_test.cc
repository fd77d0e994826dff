// The runc driver against the real runc, with the shim's arrangement: this
// process is a child subreaper, SIGCHLD goes to a reaping loop that calls
// reaper::Reap, the reaper's monitor is the driver's process monitor and
// pkg/process takes every exit from it. Every command must still get its
// status and output, and no zombie may be left behind.
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pkg/sys/reaper/reaper.h"
#include "pkg/sys/reaper/reaping_loop_testing.h"
#include "runcdriver/monitor.h"
#include "tests/runc/scenarios.h"

namespace hullbay::testbundle {
namespace {

struct Block {
  Block() { reaper::testing::BlockChildSignals(); }
} g_block;

// Children of this process that are zombies.
std::vector<int> Zombies() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto pos = line.rfind(')');
    if (pos == std::string::npos || line.size() < pos + 4) continue;
    char state = line[pos + 2];
    std::string rest = line.substr(pos + 4);
    std::string ppid = rest.substr(0, rest.find(' '));
    if (ppid == self && state == 'Z') out.push_back(std::stoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

class ReaperDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    reaper::Default().InstallProcessHook();
    loop_ = std::make_unique<reaper::testing::ReapingLoop>();
  }
  void TearDown() override {
    loop_.reset();  // reaps once more on the way out
    EXPECT_EQ(Zombies(), std::vector<int>{});
  }
  runcdriver::ScopedMonitor monitor_{&reaper::Default()};
  std::unique_ptr<reaper::testing::ReapingLoop> loop_;
};

TEST_F(ReaperDriverTest, Lifecycle) { LifecycleScenario(); }
TEST_F(ReaperDriverTest, Run) { RunScenario(); }
TEST_F(ReaperDriverTest, Terminal) { TerminalScenario(); }

TEST_F(ReaperDriverTest, LockedStartsWithParentDeathSignal) {
  // The shim's settings: runc gets SIGKILL as its parent-death signal, so
  // it starts from the driver's long-lived thread.
  LifecycleScenarioWithPdeathSignal();
}

}  // namespace
}  // namespace hullbay::testbundle
