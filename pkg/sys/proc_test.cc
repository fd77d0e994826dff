/*
 * Checks the /proc readers on this process, on a child with a misleading name and on a pid that
 * cannot exist.
 */
#include "pkg/sys/proc.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/context/context.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::sys {
namespace {

TEST(ProcTest, ReadProcFileReadsAWholeFileAndNothingOfAMissingOne) {
  std::string cmdline = ReadProcFile("/proc/self/cmdline");
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(ReadProcFile("/proc/self/no-such-file"), "");
}

TEST(ProcTest, ParentPidOfThisProcessAndOfAChildWhoseNameLooksLikeFields) {
  EXPECT_EQ(ParentPid(::getpid()), ::getppid());
  // A name holding ") " and numbers: the parent is read after the last ")".
  testutil::TempDir dir("proc");
  // Parsing from the first ")" would take S as the state and 1 as the parent. The name's 14
  // characters fit the 15 that the kernel keeps in comm.
  const std::string name = "a) S 1 (b) R 7";
  std::filesystem::create_symlink("/bin/sleep", dir.File(name));
  process::Cmd cmd;
  cmd.args = {dir.File(name), "100"};
  auto child = process::Process::Start(cmd);
  ASSERT_TRUE(child) << child.error().Text();
  const std::string comm = "/proc/" + std::to_string((*child)->Pid()) + "/comm";
  auto deadline = std::chrono::steady_clock::now() + testutil::Scaled(std::chrono::seconds(10));
  // The child takes this name only when it executes the link, so the test polls until comm shows
  // it or the deadline passes.
  while (ReadProcFile(comm) != name + "\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadProcFile(comm), name + "\n");
  EXPECT_EQ(ParentPid((*child)->Pid()), ::getpid());
  (void)(*child)->Signal(SIGKILL);
  (void)(*child)->WaitStatus(Context());
}

// There is no /proc/-5/stat, so the text is empty and holds no ")".
TEST(ProcTest, ParentPidOfNoProcessIsMinusOne) { EXPECT_EQ(ParentPid(-5), -1); }

}  // namespace
}  // namespace hullbay::sys
