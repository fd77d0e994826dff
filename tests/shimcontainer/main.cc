// main() of the shim container tests, set up the way the long-running shim
// is: a private mount namespace (the container layer mounts rootfs
// components), SIGCHLD blocked and taken by one reaping loop, the child
// subreaper attribute (container processes are reparented to this binary),
// the reaper's monitor as the runc driver's process monitor and as
// pkg/process's reaper, and SIGPIPE ignored; all before any thread starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include "pkg/sys/reaper/reaper.h"
#include "pkg/sys/reaper/reaping_loop_testing.h"
#include "runcdriver/monitor.h"

int main(int argc, char** argv) {
  hullbay::reaper::testing::BlockChildSignals();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "private mount namespace: %s\n", std::strerror(errno));
    return 1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  hullbay::runcdriver::SetMonitor(&hullbay::reaper::Default());
  hullbay::reaper::Default().InstallProcessHook();
  int rc;
  {
    hullbay::reaper::testing::ReapingLoop loop;
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
