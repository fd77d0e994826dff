// The reaper collects every child of this test binary: the binary blocks
// SIGCHLD and uses raw fork() so that only the reaper waits.
#include "pkg/sys/reaper/reaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pkg/sys/reaper/reaping_loop_testing.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::reaper {
namespace {

struct Block {
  Block() { testing::BlockChildSignals(); }
} g_block;

// A child that ends as `how` says, once `release` is written.
pid_t Child(int how) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (how < 0) ::raise(-how);
    ::_exit(how);
  }
  return pid;
}

bool IsZombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto pos = line.rfind(')');
  return pos != std::string::npos && line.size() > pos + 2 && line[pos + 2] == 'Z';
}

void WaitZombies(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) {
    while (!IsZombie(p)) ::usleep(1000);
  }
}

TEST(ReaperTest, OneReapCollectsAllWithOneTimestamp) {
  ExitQueue q = Default().Subscribe();
  std::vector<pid_t> pids = {Child(3), Child(-SIGKILL), Child(0)};
  WaitZombies(pids);
  HB_ASSERT_OK(Reap());
  std::map<int, Exit> got;
  for (int i = 0; i < 3; ++i) {
    auto e = q->TryPop();
    ASSERT_TRUE(e.has_value()) << i;
    got[e->pid] = *e;
  }
  EXPECT_FALSE(q->TryPop().has_value());
  EXPECT_EQ(got[pids[0]].status, 3);
  EXPECT_EQ(got[pids[1]].status, 137);
  EXPECT_EQ(got[pids[2]].status, 0);
  EXPECT_EQ(got[pids[0]].timestamp, got[pids[1]].timestamp);
  EXPECT_EQ(got[pids[1]].timestamp, got[pids[2]].timestamp);
  EXPECT_FALSE(got[pids[0]].timestamp.IsZero());
  Default().Unsubscribe(q);
}

TEST(ReaperTest, NoChildrenIsNoError) { HB_EXPECT_OK(Reap()); }

TEST(ReaperTest, UnsubscribeTwiceOrUnknownDoesNothing) {
  ExitQueue q = Default().Subscribe();
  Default().Unsubscribe(q);
  Default().Unsubscribe(q);
  EXPECT_TRUE(q->Closed());
  Default().Unsubscribe(std::make_shared<sync::Queue<Exit>>(1));
  Default().Unsubscribe(nullptr);
}

TEST(ReaperTest, ASubscriberThatNeverReadsDelaysOnlyItself) {
  ExitQueue slow = Default().Subscribe();
  ExitQueue fast = Default().Subscribe();
  constexpr int kChildren = 34;  // two more than the slow queue holds
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) pids.push_back(Child(i % 100));
  WaitZombies(pids);
  HB_ASSERT_OK(Reap());
  // The fast subscriber has every exit, in the order they were collected.
  std::vector<int> fast_order;
  for (int i = 0; i < kChildren; ++i) {
    auto e = fast->PopFor(std::chrono::seconds(10));
    HB_ASSERT_OK(e);
    fast_order.push_back(e->pid);
  }
  EXPECT_EQ(slow->Size(), 32u);
  // Once it reads, the slow one gets the rest, in the same order.
  std::vector<int> slow_order;
  for (int i = 0; i < kChildren; ++i) {
    auto e = slow->PopFor(std::chrono::seconds(10));
    HB_ASSERT_OK(e);
    slow_order.push_back(e->pid);
  }
  EXPECT_EQ(slow_order, fast_order);
  std::vector<int> sorted_pids(pids.begin(), pids.end());
  std::vector<int> seen = fast_order;
  std::sort(sorted_pids.begin(), sorted_pids.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, sorted_pids);
  Default().Unsubscribe(slow);
  Default().Unsubscribe(fast);
}

// With nothing else on its way, an exit is in every queue when Notify
// returns; once one waits for a full subscriber, later exits queue behind
// it for that subscriber and still reach the others, in order.
TEST(ReaperTest, AnExitIsGivenAtOnceUnlessAnEarlierOneWaits) {
  auto exit = [](int pid) { return Exit{timestamp::Timestamp::Now(), pid, 0}; };
  ExitQueue q = Default().Subscribe();
  ExitQueue tiny = Default().Subscribe();  // never read until the end
  std::vector<int> sent;
  for (int pid = 1000; pid < 1032; ++pid) {  // fills `tiny`
    auto done = Default().Notify(exit(pid), 0);
    EXPECT_TRUE(done->IsSet()) << pid;
    auto e = q->TryPop();
    ASSERT_TRUE(e.has_value()) << pid;
    EXPECT_EQ(e->pid, pid);
    sent.push_back(pid);
  }
  auto blocked = Default().Notify(exit(2000), 0);
  EXPECT_FALSE(blocked->IsSet());
  auto e = q->TryPop();  // given at once to the one with room
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->pid, 2000);
  auto after = Default().Notify(exit(2001), 0);
  auto later = q->PopFor(std::chrono::seconds(10));  // through the delivery thread
  HB_ASSERT_OK(later);
  EXPECT_EQ(later->pid, 2001);
  EXPECT_FALSE(after->IsSet());
  sent.push_back(2000);
  sent.push_back(2001);
  std::vector<int> got;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto x = tiny->PopFor(std::chrono::seconds(10));
    HB_ASSERT_OK(x);
    got.push_back(x->pid);
  }
  EXPECT_EQ(got, sent);
  HB_EXPECT_OK(blocked->WaitFor(std::chrono::seconds(10)));
  HB_EXPECT_OK(after->WaitFor(std::chrono::seconds(10)));
  // Nothing on its way any more: given at once again.
  EXPECT_TRUE(Default().Notify(exit(3000), 0)->IsSet());
  Default().Unsubscribe(q);
  Default().Unsubscribe(tiny);
}

TEST(ReaperTest, MonitorWaitsThroughTheHook) {
  Default().InstallProcessHook();
  Default().InstallProcessHook();  // once only
  testing::ReapingLoop loop;
  struct Case {
    const char* script;
    int status;
  };
  for (const Case& c : {Case{"echo out; echo err >&2; exit 0", 0}, Case{"exit 5", 5}, Case{"kill -9 $$", 137}}) {
    SCOPED_TRACE(c.script);
    std::string out;
    process::Cmd cmd;
    cmd.args = {"/bin/sh", "-c", c.script};
    cmd.stdout_ = process::Stdio::CaptureTo(&out);
    cmd.stderr_ = process::Stdio::SameAsStdout();
    runcdriver::Command command(Context(), cmd);
    auto q = Default().Start(command);
    HB_ASSERT_OK(q);
    runcdriver::WaitResult w = Default().Wait(command, *q);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(out, "out\nerr\n");
    }
    EXPECT_TRUE((*q)->Closed());  // unsubscribed
  }
  // A plain process::Run takes its exit from the reaper as well.
  auto r = process::Run(Context(), process::Cmd{.args = {"/bin/sh", "-c", "exit 4"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exit status 4");

  // The context ends: the child is killed and its exit still awaited.
  process::Cmd sleep;
  sleep.args = {"/bin/sh", "-c", "exec sleep 100"};
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(50));
  runcdriver::Command command(ctx, sleep);
  auto q = Default().StartLocked(command);
  HB_ASSERT_OK(q);
  runcdriver::WaitResult w = Default().Wait(command, *q);
  cancel();
  EXPECT_EQ(w.status, 137);

  // WaitTimeout kills and names the command.
  runcdriver::Command slow(Context(), sleep);
  auto sq = Default().Start(slow);
  HB_ASSERT_OK(sq);
  runcdriver::WaitResult tw = Default().WaitTimeout(slow, *sq, std::chrono::milliseconds(20));
  ASSERT_TRUE(tw.err);
  EXPECT_EQ(tw.err.Text(), "timeout 20ms for cmd(pid=" + std::to_string(slow.proc->Pid()) +
                               "): /bin/sh, [/bin/sh -c exec sleep 100]");
  EXPECT_TRUE(slow.proc->WaitStatus(Context()).has_value());
}

}  // namespace
}  // namespace hullbay::reaper
