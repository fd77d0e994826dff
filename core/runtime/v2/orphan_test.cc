#include "core/runtime/v2/orphan.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::runtime::v2 {
namespace {

using namespace std::chrono_literals;

// Runs `sh -c script` in dir as a child of ours.
pid_t SpawnIn(const std::string& dir, const std::string& script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The pid written to path, once it is there (0 after the bound).
pid_t PidFrom(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

bool Running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A dead-shim clean-up can run its delete action in a bundle while the
// orphans of that bundle are stopped (a shim whose load timed out is
// cleaned up both by its connection's close and by the load). What our
// actions run there, children or further down, as the delete action runs
// runc, is left alone; a process that does not descend from us is stopped.
TEST(StopOrphanShims, LeavesWhatOurActionsRunAndStopsTheRest) {
  testutil::TempDir dir("orphans");
  const std::string bundle = dir.path();
  pid_t action = SpawnIn(bundle, "sleep 60 & echo $! > run.pid; wait");
  ASSERT_GT(action, 0);
  pid_t run = PidFrom(bundle + "/run.pid");
  // An orphan: its parent exits at once, and it runs on in the bundle.
  pid_t parent = SpawnIn(bundle, "sleep 60 & echo $! > orphan.pid");
  ASSERT_GT(parent, 0);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  pid_t orphan = PidFrom(bundle + "/orphan.pid");
  ASSERT_GT(run, 0);
  ASSERT_GT(orphan, 0);

  ShimDialer dialer = [](std::string_view, std::chrono::nanoseconds) -> Result<sys::UniqueFd> {
    return Fail(faultset::ErrUnavailable());
  };
  EXPECT_EQ(StopOrphanShims(Context(), "t", bundle, dialer, "in a test"), 1);
  EXPECT_TRUE(Running(action));
  EXPECT_TRUE(Running(run)) << "what an action of ours runs was stopped";
  EXPECT_FALSE(Running(orphan)) << "the orphan runs on";

  ::kill(run, SIGKILL);
  ::kill(orphan, SIGKILL);
  ::kill(action, SIGKILL);
  ::waitpid(action, nullptr, 0);
}

}  // namespace
}  // namespace hullbay::runtime::v2
