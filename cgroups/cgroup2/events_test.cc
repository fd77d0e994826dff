// Freezing, killing, device programs and memory events on this host's
// unified hierarchy, and the event watcher over fixture directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cgroups/cgroup2/devicefilter.h"
#include "cgroups/cgroup2/internal.h"
#include "cgroups/cgroup2/stats/metrics.pb.h"
#include "cgroups/cgroups.h"
#include "cgroups/fileutil.h"
#include "cgroups/testing/host.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup2 {
namespace {

using testing::Eventually;
using testing::HostGroup;
using testing::Shell;

void PutEvent(const std::string& path, const std::string& text) {
  HB_ASSERT_OK(MkdirAll(pathutil::Dir(path)));
  HB_ASSERT_OK(WriteFile(path, text, 0644));
}

// Rewrites a file in place with one write of the same length, so that the
// watcher sees exactly one modification (no truncation first).
void Overwrite(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The count takes in "." and ".." and the descriptor opendir itself holds, so only the difference
// between two calls means something.
int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

// The hybrid layout's mount is tried first, because there /sys/fs/cgroup is not a cgroup2 mount
// itself. The file system magic tells them apart; an empty result makes the fixture skip.
std::string EventsUnifiedMount() {
  for (const char* p : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    struct statfs st {};
    if (::statfs(p, &st) == 0 && static_cast<long>(st.f_type) == kCgroup2SuperMagic) return p;
  }
  return "";
}

// Gives each test a real group of its own. Load only works out the path, so SetUp makes the
// directory, and the Manager sits in an optional because it exists only after that. G() may be
// used only once SetUp has got through.
class HostUnified : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mount_.empty()) GTEST_SKIP() << "no cgroup2 mount";
    auto m = Load(group_.name(), {WithMountpoint(mount_)});
    ASSERT_TRUE(m);
    HB_ASSERT_OK(MkdirAll(m->Path()));
    m_ = *m;
  }
  const Manager& G() { return *m_; }

  std::string mount_ = EventsUnifiedMount();
  HostGroup group_;
  std::optional<Manager> m_;
};

// The shell is moved into the group first, so the commands it starts inherit the group and meet
// its device program.
TEST_F(HostUnified, DeviceProgramOnARealGroup) {
  auto shell = Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK(G().AddProc(static_cast<uint64_t>(shell->pid())));
  Resources r;
  // The first rule refuses every device, with -1 standing for any number, and the second lets 1:3
  // through, which is /dev/null. /dev/zero is 1:5 and stays refused until the rule is added below.
  r.devices = {{false, "a", -1, -1, "rwm"}, {true, "c", 1, 3, "rwm"}};
  HB_ASSERT_OK(G().Update(r));
  // Reading 0 bytes is enough, because the device program decides when the file is opened.
  EXPECT_EQ(shell->Run("busybox head -c 0 /dev/null && echo null-ok"), "null-ok\n");
  std::string zero = shell->Run("busybox head -c 1 /dev/zero >/dev/null || echo zero-refused");
  EXPECT_NE(zero.find("Operation not permitted"), std::string::npos) << zero;
  EXPECT_NE(zero.find("zero-refused"), std::string::npos) << zero;

  // Widening the rules takes effect: the earlier program is gone.
  r.devices.push_back({true, "c", 1, 5, "rwm"});
  HB_ASSERT_OK(G().Update(r));
  EXPECT_EQ(shell->Run("busybox head -c 1 /dev/zero | busybox wc -c"), "1\n");
  sys::UniqueFd dir(::open(G().Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto ids = QueryDevicePrograms(dir.Get());
  HB_ASSERT_OK(ids);
  // Attached programs must all agree to an access, so a stale one left beside the new one would
  // still refuse; exactly one may remain.
  EXPECT_EQ(ids->size(), 1u);
}

// A busy loop serves as the probe: its user time grows while it runs and stands still while it is
// frozen.
TEST_F(HostUnified, FreezeWaitsForTheKernel) {
  auto shell = Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK(G().AddProc(static_cast<uint64_t>(shell->pid())));
  int loop = std::atoi(shell->Run("busybox sh -c 'while :; do :; done' & echo $!").c_str());
  ASSERT_GT(loop, 0);
  // The loop must have used some processor time first, or a standstill later would prove nothing.
  ASSERT_TRUE(Eventually([&] { return testing::UserTicks(loop) > 0; }));

  HB_ASSERT_OK(G().Freeze());
  // Read once without polling, since Freeze may return only after the kernel has reported the
  // state.
  EXPECT_NE(ReadFile(G().Path() + "/cgroup.events")->find("frozen 1"), std::string::npos);
  EXPECT_EQ(*fetchState(G().Path()), "frozen");
  long at = testing::UserTicks(loop);
  ::usleep(300000);
  // At the usual 100 ticks a second, a running loop would have gained about 30 in these 300 ms.
  EXPECT_EQ(testing::UserTicks(loop), at);
  HB_ASSERT_OK(G().Thaw());
  EXPECT_NE(ReadFile(G().Path() + "/cgroup.events")->find("frozen 0"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return testing::UserTicks(loop) > at; }));

  // cpu.stat is a core file of every group: statistics read it.
  auto m = G().StatFiltered(kStatCPU | kStatPids);
  // Only the asked-for parts are filled in: the loop has left processor time to count, and memory
  // was not requested.
  HB_ASSERT_OK(m);
  EXPECT_GT((*m)->cpu().usage_usec(), 0u);
  EXPECT_FALSE((*m)->has_memory());
}

TEST_F(HostUnified, KillEmptiesTheGroup) {
  auto shell = Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK(G().AddProc(static_cast<uint64_t>(shell->pid())));
  shell->Run("busybox sleep 1000 </dev/null >/dev/null 2>&1 & busybox sleep 1000 </dev/null >/dev/null 2>&1 &");
  // The shell and its two sleeps, all in the group itself, so no recursion is needed.
  EXPECT_EQ(G().Procs(false)->size(), 3u);
  EXPECT_FALSE(isCgroupEmpty(G()));
  HB_ASSERT_OK(G().Kill());
  // Kill does not wait for the processes to end, so emptiness is polled for.
  EXPECT_TRUE(Eventually([&] { return G().Procs(true)->empty(); }));
  EXPECT_TRUE(Eventually([&] { return isCgroupEmpty(G()); }));
}

// The processes live in the child while the kill is aimed at the parent, so only a recursive
// listing can reach them.
TEST_F(HostUnified, FallbackKillTakesTheWholeTree) {
  auto c = G().NewChild("c", nullptr);
  HB_ASSERT_OK(c);
  auto shell = Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK(c->AddProc(static_cast<uint64_t>(shell->pid())));
  // A grandchild in a session of its own, and one that is not.
  shell->Run("busybox setsid busybox sleep 1000 </dev/null >/dev/null 2>&1 & "
             "busybox sleep 1000 </dev/null >/dev/null 2>&1 &");
  // The background commands start in their own time; the three are the shell and two sleeps.
  ASSERT_TRUE(Eventually([&] { return G().Procs(true)->size() == 3; }));
  HB_ASSERT_OK(fallbackKill(G()));
  EXPECT_TRUE(Eventually([&] { return G().Procs(true)->empty(); }));
  // The freezer was thawed again.
  EXPECT_EQ(*fetchState(G().Path()), "thawed");
}

TEST_F(HostUnified, MemoryEventsWithoutAMemoryController) {
  if (::access((G().Path() + "/memory.events").c_str(), F_OK) == 0) GTEST_SKIP() << "memory is delegated here";
  // Taken before the failing calls, to show that the inotify descriptor is closed again when
  // adding a watch fails.
  int before = OpenFds();
  auto fd = G().MemoryEventFD();
  ASSERT_FALSE(fd);
  // "memory.events" is the first file watched, so it is the one named in the error.
  EXPECT_EQ(fd.error().Text(), "failed to add inotify watch for \"" + G().Path() +
                                   "/memory.events\": no such file or directory");
  EXPECT_EQ(OpenFds(), before);
  // The watcher reports the same and starts nothing.
  EventChannels ch = G().EventChan();
  // The error is queued before EventChan returns, so this does not depend on a watcher thread.
  auto err = ch.errors->PopFor(std::chrono::seconds(5));
  HB_ASSERT_OK(err);
  EXPECT_NE(err->Text().find("memory.events"), std::string::npos);
  EXPECT_EQ(OpenFds(), before);
}

TEST(FixtureEvents, EventChanSendsOneEventPerModificationAndEndsWhenEmpty) {
  testutil::TempDir root;
  PutEvent(root.File("g/memory.events"), "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\noom_group_kill 0\n");
  PutEvent(root.File("g/cgroup.events"), "populated 1\nfrozen 0\n");
  // Plain files will do here: the watcher needs only inotify and readable text, not a cgroup
  // mount.
  Manager m(root.path(), root.File("g"));
  // A second descriptor watches the same files and must not take modifications away from the
  // channel's own.
  auto [fd, wd] = *m.MemoryEventFD();
  EXPECT_TRUE(fd);
  EventChannels ch = m.EventChan();
  Overwrite(root.File("g/memory.events"), "low 0\nhigh 0\nmax 2\noom 1\noom_kill 1\noom_group_kill 0\n");
  // The event is awaited before the next overwrite, because two modifications in quick succession
  // could be merged into one event.
  auto ev = ch.events->PopFor(std::chrono::seconds(10));
  HB_ASSERT_OK(ev);
  EXPECT_EQ(ev->max, 2u);
  EXPECT_EQ(ev->oom, 1u);
  EXPECT_EQ(ev->oom_kill, 1u);
  Overwrite(root.File("g/memory.events"), "low 0\nhigh 0\nmax 0\noom 2\noom_kill 2\noom_group_kill 0\n");
  ev = ch.events->PopFor(std::chrono::seconds(10));
  HB_ASSERT_OK(ev);
  EXPECT_EQ(ev->oom, 2u);
  // Counters are passed on as the file gives them, so max falls from 2 back to 0 with nothing
  // carried over.
  EXPECT_EQ(ev->max, 0u);
  // The group empties: one last event, then the error queue closes.
  Overwrite(root.File("g/cgroup.events"), "populated 0\nfrozen 0\n");
  ev = ch.events->PopFor(std::chrono::seconds(10));
  HB_ASSERT_OK(ev);
  auto end = ch.errors->PopFor(std::chrono::seconds(10));
  ASSERT_FALSE(end);
  // A closed queue and a wait that ran out both fail the pop, so the kind of error has to be
  // checked.
  EXPECT_TRUE(faultset::Is(end.error(), sync::ErrQueueClosed()));
}

TEST(FixtureEvents, EventChanEndsQuietlyWhenTheGroupGoesAndOnCancel) {
  testutil::TempDir root;
  PutEvent(root.File("g/memory.events"), "oom 0\n");
  PutEvent(root.File("g/cgroup.events"), "populated 1\n");
  Manager m(root.path(), root.File("g"));
  EventChannels ch = m.EventChan();
  // A modification that finds memory.events gone: the watcher ends without
  // an error.
  ASSERT_EQ(::rename(root.File("g/memory.events").c_str(), root.File("moved").c_str()), 0);
  // The rename does not count as a modification, so it is this write that wakes the watcher. The
  // first look ends the watch, however many modifications the write makes.
  PutEvent(root.File("g/cgroup.events"), "populated 1\n");
  auto end = ch.errors->PopFor(std::chrono::seconds(10));
  ASSERT_FALSE(end);
  EXPECT_TRUE(faultset::Is(end.error(), sync::ErrQueueClosed()));

  // Put back because EventChan cannot set up its watches without the file.
  PutEvent(root.File("g/memory.events"), "oom 0\n");
  auto [ctx, cancel] = Context().WithCancel();
  EventChannels ch2 = m.EventChan(ctx);
  // No file is touched after this, so only the context's descriptor can end the poll.
  cancel();
  auto end2 = ch2.errors->PopFor(std::chrono::seconds(10));
  ASSERT_FALSE(end2);
  EXPECT_TRUE(faultset::Is(end2.error(), sync::ErrQueueClosed()));
}

TEST(FixtureEvents, FreezeStatesAndTimeOut) {
  testutil::TempDir root;
  PutEvent(root.File("g/cgroup.events"), "populated 1\nfrozen 0\n");
  PutEvent(root.File("g/cgroup.freeze"), "0\n");
  Manager m(root.path(), root.File("g"));
  EXPECT_EQ(*fetchState(m.Path()), "thawed");
  // Covers a value without a newline, one with it, and one that is neither state, which reads as
  // the empty unknown state.
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{{"1", "frozen"}, {"0\n", "thawed"}, {"2", ""}}) {
    PutEvent(root.File("g/cgroup.freeze"), text);
    EXPECT_EQ(*fetchState(m.Path()), want) << text;
  }
  // Without this the failing freeze below would take the full default limit.
  ScopedFreezeTimeout quick(std::chrono::milliseconds(50));
  // The kernel never says frozen here.
  Result<void> r = m.Freeze();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cgroups: timed out waiting for cgroup to be frozen");
  // The request was written even though the wait for it failed.
  EXPECT_EQ(*ReadFile(root.File("g/cgroup.freeze")), "1");
  // The events file has said "frozen 0" all along, so the thaw succeeds at its first look.
  HB_EXPECT_OK(m.Thaw());
  // A directory that does not exist counts as an empty group.
  EXPECT_TRUE(isCgroupEmpty(Manager(root.path(), root.File("none"))));

  // Kill of a group that does not exist: cgroup.kill, then the fallback's
  // freeze fail (logged), and the listing's error is the result.
  Manager gone(root.path(), root.File("none"));
  Result<void> k = gone.Kill();
  ASSERT_FALSE(k);
  // The wording comes from the lstat getTasks does before it walks the directory.
  EXPECT_EQ(k.error().Text(), "lstat " + root.File("none") + ": no such file or directory");
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup2
