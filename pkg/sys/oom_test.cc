/*
 * Runs the score setter against real processes and checks the pidfd probe on the running kernel.
 * One test changes a sleeping child's score and reads the result back from /proc without using the
 * getter. Another forks, gives up its identity and reports through its exit code whether a refused
 * write was forgiven.
 */
#include "pkg/sys/oom.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/process/process.h"
#include "pkg/sys/pidfd.h"

namespace hullbay::sys {
namespace {

std::string ReadScore(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/oom_score_adj");
  std::string s;
  f >> s;
  return s;
}

bool HasCapSysResource() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // CapEff is a hexadecimal mask and CAP_SYS_RESOURCE is bit 24, so 0000000001000000 yields 1
    // after the shift.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
  }
  return false;
}

TEST(OOMScoreTest, SetsTheScoreOfARealChild) {
  process::Cmd cmd;
  cmd.args = {"/bin/sleep", "100"};
  auto child = process::Process::Start(cmd);
  ASSERT_TRUE(child) << child.error().Text();
  pid_t pid = (*child)->Pid();
  // Lowering a score below its floor needs CAP_SYS_RESOURCE, which a
  // confined root may lack; then the kernel's refusal is an error for root.
  std::string denied = "write /proc/" + std::to_string(pid) + "/oom_score_adj: permission denied";
  bool can_lower = HasCapSysResource();
  // The order matters, as the cases share one child: the rejected 1001 and -1001 leave the 1000
  // written before them, and a denied -1000 leaves 500.
  struct Case {
    int score;
    std::string want;  // value in the file afterwards
    std::string err;
  } cases[] = {
      {1000, "1000", ""},
      {1001, "1000", "value out of range (1001): OOM score must be between -1000 and 1000"},
      {-1001, "1000", "value out of range (-1001): OOM score must be between -1000 and 1000"},
      {500, "500", ""},
      {-1000, can_lower ? "-1000" : "500", can_lower ? "" : denied},
      {0, "0", ""},
  };
  for (const auto& c : cases) {
    auto r = SetOOMScore(pid, c.score);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.score;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
    EXPECT_EQ(ReadScore(pid), c.want) << c.score;
  }
  ASSERT_TRUE((*child)->Signal(SIGKILL));
  (void)(*child)->Wait(Context());
  // Once the process is gone the file is too.
  auto gone = SetOOMScore(pid, 0);
  // Wait has reaped the child, so its /proc directory no longer exists and open is the step that
  // fails.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "open /proc/" + std::to_string(pid) + "/oom_score_adj: no such file or directory");
}

TEST(OOMScoreTest, UnprivilegedRefusalIsNotAnError) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // separates a failed switch from a reported error, which is 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Keep our /proc files ours after the identity change.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    auto r = SetOOMScore(::getpid(), -1000);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PidFDTest, ProbeAnswersTrue) {
  EXPECT_TRUE(CheckPidFD());
  EXPECT_TRUE(SupportsPidFD());
  // The second call takes the remembered answer.
  EXPECT_TRUE(SupportsPidFD());
}

}  // namespace
}  // namespace hullbay::sys
