#include "pkg/sys/proc.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace hullbay::sys {
namespace {

TEST(ProcTest, ReadProcFileReadsAWholeFileAndNothingOfAMissingOne) {
  std::string cmdline = ReadProcFile("/proc/self/cmdline");
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(ReadProcFile("/proc/self/no-such-file"), "");
}

TEST(ProcTest, ParentPidOfThisProcessAndOfAChildWhoseNameLooksLikeFields) {
  EXPECT_EQ(ParentPid(::getpid()), ::getppid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A name holding ") " and numbers: the parent is read after the last ")".
    ::prctl(PR_SET_NAME, "a) S 1 (b) R 7");
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ParentPid(child), ::getpid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcTest, ParentPidOfNoProcessIsMinusOne) { EXPECT_EQ(ParentPid(-5), -1); }

}  // namespace
}  // namespace hullbay::sys
