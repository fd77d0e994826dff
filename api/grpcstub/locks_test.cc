#include "api/grpcstub/locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <absl/synchronization/mutex.h>

namespace hullbay::grpcstub {
namespace {

// Takes two mutexes in one order, then in the other: a potential deadlock
// to a checking build of abseil.
void BothOrders() {
  absl::Mutex a, b;
  a.Lock();
  b.Lock();
  b.Unlock();
  a.Unlock();
  b.Lock();
  a.Lock();
  a.Unlock();
  b.Unlock();
}

// Runs BothOrders in a child; its wait status.
int InChild(bool release) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The checking build's report of the cycle is expected: not for the log.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    if (release) UseReleaseLocking();
    BothOrders();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Locks, ReleaseLockingSkipsTheDeadlockCheck) {
  // The premise: the installed abseil checks lock order (and dies at the
  // second order) unless told otherwise.
  int checked = InChild(false);
  if (WIFEXITED(checked) && WEXITSTATUS(checked) == 0) {
    GTEST_SKIP() << "this build of abseil does not check lock order";
  }
  EXPECT_TRUE(WIFSIGNALED(checked) && WTERMSIG(checked) == SIGABRT) << checked;
  int released = InChild(true);
  EXPECT_TRUE(WIFEXITED(released) && WEXITSTATUS(released) == 0) << released;
}

}  // namespace
}  // namespace hullbay::grpcstub
