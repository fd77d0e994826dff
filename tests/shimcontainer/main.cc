// main() of the shim container tests: a private mount namespace (the
// container layer mounts rootfs components), the child-subreaper attribute
// (container processes are reparented to the test binary, which reports
// their exits) and SIGPIPE ignored, all before any thread starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "private mount namespace: %s\n", std::strerror(errno));
    return 1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
