// Groups: over fixture hierarchies for the bookkeeping, and on this host's
// real v1 hierarchies (blkio, cpu, cpuacct, cpuset, devices, freezer,
// memory, pids and name=systemd are mounted here) for what the kernel does.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "anykind/anykind.h"
#include "cgroups/cgroup1/cgroup1.h"
#include "cgroups/cgroup1/internal.h"
#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "cgroups/cgroups.h"
#include "cgroups/fileutil.h"
#include "cgroups/testing/host.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup1 {
namespace {

using testing::Eventually;
using testing::HostGroup;
using testing::Shell;

// ---- fixture hierarchies -------------------------------------------------

InitOpts WithHierarchy(SubsystemList list) {
  // The list is captured by value in both lambdas, since the option and the hierarchy function it
  // installs can outlive this call. Replacing the hierarchy keeps Load from reading the host's
  // mounts.
  return [list](InitConfig* c) -> Result<void> {
    c->hierarchy = [list]() -> Result<SubsystemList> { return list; };
    return Ok();
  };
}

std::vector<std::string> Names(const SubsystemList& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s->Name());
  return out;
}

void Put(const std::string& path, const std::string& text) {
  HB_ASSERT_OK(MkdirAll(pathutil::Dir(path)));
  HB_ASSERT_OK(WriteFile(path, text, 0644));
}

// Only pids and memory get a "g" directory, so Load has to drop the freezer from the three
// controllers while keeping the order of the rest. The later cases reuse the list with other path
// functions and options, each ending in a different branch of Load.
TEST(FixtureGroupTest, LoadKeepsControllersWhereThePathExists) {
  testutil::TempDir root;
  SubsystemList list = {NewFreezer(root.path()), NewPids(root.path()), NewMemory(root.path())};
  HB_ASSERT_OK(MkdirAll(root.path() + "/pids/g"));
  HB_ASSERT_OK(MkdirAll(root.path() + "/memory/g"));
  auto cg = Load(StaticPath("/g"), {WithHierarchy(list)});
  HB_ASSERT_OK(cg);
  EXPECT_EQ(Names((*cg)->Subsystems()), (std::vector<std::string>{"pids", "memory"}));
  // No freezer here: freezing is not supported and the state is thawed.
  Result<void> f = (*cg)->Freeze();
  ASSERT_FALSE(f);
  EXPECT_TRUE(faultset::Is(f.error(), ErrFreezerNotSupported()));
  EXPECT_EQ((*cg)->State(), "thawed");

  // The path function answers for all three controllers, but none has such a directory, so the
  // active list stays empty and Load reports a deleted group.
  auto none = Load(StaticPath("/nowhere"), {WithHierarchy(list)});
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::Is(none.error(), ErrCgroupDeleted()));

  // A path function that knows only some controllers: the others go to the
  // init check.
  Path partial = [](const Name& n) -> Result<std::string> {
    if (n == "memory") return std::string("/g");
    return Fail(ErrControllerNotActive());
  };
  // Freezer and pids go to the default check, which answers ErrIgnoreSubsystem() for both, so they
  // are left out without an error.
  auto p = Load(partial, {WithHierarchy(list)});
  HB_ASSERT_OK(p);
  EXPECT_EQ(Names((*p)->Subsystems()), (std::vector<std::string>{"memory"}));
  SubsystemList with_devices = list;
  with_devices.push_back(NewDevices(root.path()));
  // The same partial path function now fails, because the default check does not let "devices" be
  // left out.
  auto required = Load(partial, {WithHierarchy(with_devices)});
  ASSERT_FALSE(required);
  EXPECT_TRUE(faultset::Is(required.error(), ErrDevicesRequired()));
  // The options apply in order: the first sets the hierarchy, the second clears the check. With no
  // check even "devices" is dropped quietly and Load succeeds with memory alone.
  auto lenient = Load(partial, {WithHierarchy(with_devices), [](InitConfig* c) -> Result<void> {
                                  c->init_check = nullptr;
                                  return Ok();
                                }});
  HB_ASSERT_OK(lenient);
  // A missing file behind the path function: the group is gone.
  auto gone = Load(errorPath(Error::PathError("open", "/proc/99999999/cgroup", ENOENT)), {WithHierarchy(list)});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(faultset::Is(gone.error(), ErrCgroupDeleted()));
  // A failing option is the error.
  auto bad = Load(StaticPath("/g"), {[](InitConfig*) -> Result<void> { return Fail(Error::New("bad option")); }});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad option");
}

// Leaves out one file that the pids statistics need, so the same group fails or succeeds depending
// only on the handler.
TEST(FixtureGroupTest, StatHandlers) {
  testutil::TempDir root;
  SubsystemList list = {NewPids(root.path()), NewCpu(root.path())};
  Put(root.path() + "/pids/g/pids.current", "2\n");
  Put(root.path() + "/cpu/g/cpu.stat", "nr_periods 3\n");
  auto cg = Load(StaticPath("/g"), {WithHierarchy(list)});
  HB_ASSERT_OK(cg);
  // pids.max is missing: reported by default, dropped by IgnoreNotExist.
  auto plain = (*cg)->Stat();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(faultset::IsErrno(plain.error(), ENOENT));
  auto ignored = (*cg)->Stat({IgnoreNotExist});
  HB_ASSERT_OK(ignored);
  EXPECT_EQ((*ignored)->cpu().throttling().periods(), 3u);
  // The failing controller leaves no pids message behind, while the cpu result of the same call is
  // kept.
  EXPECT_FALSE((*ignored)->has_pids());
  // No cpuacct controller is in the list. The usage half is present all the same, because Stat
  // creates both halves of the cpu message before it starts the tasks.
  EXPECT_TRUE((*ignored)->cpu().has_usage());

  // IgnoreNotExist passes a missing-file error wrapped inside a message.
  Error wrapped = faultset::Wrap(Error::PathError("open", "/x", ENOENT), "reading");
  // The message adds a level: the direct cause is now the "open" error and ENOENT sits one step
  // below it, deeper than IgnoreNotExist looks.
  EXPECT_TRUE(IgnoreNotExist(wrapped).SameAs(wrapped));
  EXPECT_FALSE(IgnoreNotExist(Error::Errno(ENOENT)));
  Error other = Error::PathError("open", "/x", EACCES);
  EXPECT_TRUE(IgnoreNotExist(other).SameAs(other));
}

// Follows one group through a listing, a refused Delete, a full Delete and the calls after it. The
// symlink makes cpu and cpuacct two controllers over one directory, which is what Delete has to
// cope with.
TEST(FixtureGroupTest, ProcessesDeleteAndSharedDirectories) {
  testutil::TempDir root;
  // cpuacct shares cpu's directory, as when both are mounted together.
  HB_ASSERT_OK(MkdirAll(root.path() + "/cpu"));
  ASSERT_EQ(::symlink("cpu", (root.path() + "/cpuacct").c_str()), 0);
  SubsystemList list = {NewCpu(root.path()), NewCpuacct(root.path()), NewPids(root.path())};
  // The blank line between the two pids has to be skipped; as a number it would fail the listing.
  Put(root.path() + "/cpu/g/cgroup.procs", "10\n\n11\n");
  Put(root.path() + "/cpu/g/a/cgroup.procs", "12\n");
  Put(root.path() + "/cpu/g/a/tasks", "12\n13\n");
  Put(root.path() + "/pids/g/cgroup.procs", "");
  auto cg = Load(StaticPath("/g"), {WithHierarchy(list)});
  HB_ASSERT_OK(cg);

  auto flat = (*cg)->Processes("cpu", false);
  HB_ASSERT_OK(flat);
  std::string dir = root.path() + "/cpu/g/";
  EXPECT_EQ(*flat, (std::vector<Process>{{"cpu", 10, dir}, {"cpu", 11, dir}}));
  // Recursive: the child "a" comes before the group's own "cgroup.procs".
  auto deep = (*cg)->Processes("cpu", true);
  HB_ASSERT_OK(deep);
  EXPECT_EQ(*deep, (std::vector<Process>{{"cpu", 12, dir + "a/"}, {"cpu", 10, dir}, {"cpu", 11, dir}}));
  auto tasks = (*cg)->Tasks("cpu", true);
  HB_ASSERT_OK(tasks);
  // The group itself has no "tasks" file, which is not an error; both entries, 12 and 13, come
  // from the child "a".
  EXPECT_EQ(tasks->size(), 2u);
  auto missing = (*cg)->Processes("memory", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cgroups: /g doesn't exist in memory subsystem");

  Result<void> busy = (*cg)->Delete();
  // cpu holds 10, 11 and the child's 12, and cpuacct sees the same files through the link, so both
  // are named. The pids group is empty and is removed although the call as a whole fails.
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(),
            "cgroups: unable to remove paths cpu (contains running processes), cpuacct (contains running processes)");
  EXPECT_NE(::access((root.path() + "/pids/g").c_str(), F_OK), 0);  // pids went
  // The group stays usable.
  HB_ASSERT_OK((*cg)->Processes("cpu", false));

  Put(root.path() + "/cpu/g/cgroup.procs", "");
  Put(root.path() + "/cpu/g/a/cgroup.procs", "");
  // Takes the missing-directory branch twice: pids went with the first Delete, and removing cpu's
  // directory also took away what cpuacct pointed to. Neither may count as a failure.
  HB_ASSERT_OK((*cg)->Delete());
  EXPECT_NE(::access((root.path() + "/cpu/g").c_str(), F_OK), 0);
  Result<void> again = (*cg)->Delete();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "cgroups: cgroup deleted");
  EXPECT_TRUE(faultset::Is((*cg)->AddProc(1).error(), ErrCgroupDeleted()));
  EXPECT_EQ((*cg)->State(), "deleted");
}

TEST(FixtureGroupTest, AddWritesThePidIntoTheChosenControllers) {
  testutil::TempDir root;
  SubsystemList list = {NewPids(root.path()), NewMemory(root.path())};
  HB_ASSERT_OK(MkdirAll(root.path() + "/pids/g"));
  HB_ASSERT_OK(MkdirAll(root.path() + "/memory/g"));
  auto cg = Load(StaticPath("/g"), {WithHierarchy(list)});
  HB_ASSERT_OK(cg);
  // Zero is refused directly. As signed numbers 2^63 becomes the lowest 64-bit value and ~0
  // becomes -1, so the same "not above 0" test refuses all three.
  for (uint64_t bad : {uint64_t{0}, uint64_t{1} << 63, ~uint64_t{0}}) {
    Result<void> r = (*cg)->AddProc(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidPid()));
    EXPECT_EQ(r.error().Text(), "cgroups: pid must be greater than 0");
  }
  // Naming one controller must leave the other alone, so pids does not even get a process file.
  // The pid is written as bare digits without a newline.
  HB_ASSERT_OK((*cg)->AddProc(42, {"memory"}));
  EXPECT_EQ(*ReadFile(root.path() + "/memory/g/cgroup.procs"), "42");
  EXPECT_NE(::access((root.path() + "/pids/g/cgroup.procs").c_str(), F_OK), 0);
  // With no controllers named, the pid goes to each one. The subsystem and path of the Process
  // play no part; only its pid is used.
  HB_ASSERT_OK((*cg)->AddTask(Process{"", 43, ""}));
  EXPECT_EQ(*ReadFile(root.path() + "/pids/g/tasks"), "43");
  // The process file is created without permissions when it is missing.
  struct stat st {};
  ASSERT_EQ(::stat((root.path() + "/pids/g/tasks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);

  // A child group gets a directory in every controller.
  auto child = (*cg)->New("c", oci::LinuxResources{});
  HB_ASSERT_OK(child);
  EXPECT_EQ(::access((root.path() + "/pids/g/c").c_str(), F_OK), 0);
  EXPECT_EQ(::access((root.path() + "/memory/g/c").c_str(), F_OK), 0);
  // The check for the same object comes before the lock is taken. Without it, Add would wait for a
  // mutex that this same thread already holds.
  Result<void> self = (*cg)->MoveTo(**cg);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "cgroups: cannot move a cgroup into itself");
}

// ---- the host's v1 hierarchies -------------------------------------------

class HostTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests below can take the v1
  // memory files for granted.
  void SetUp() override {
    if (Mode() == CgroupMode::kUnified || ::access("/sys/fs/cgroup/memory/memory.stat", F_OK) != 0) {
      GTEST_SKIP() << "no v1 memory hierarchy on this host";
    }
  }

  static std::string Read(const std::string& path) {
    Result<std::string> r = ReadFile(path);
    // A failed read becomes text in angle brackets, so a comparison fails and prints the reason,
    // where dereferencing the empty result would not.
    return r ? *r : "<" + r.error().Text() + ">";
  }

  HostGroup group_;
};

oci::LinuxResources LimitedResources() {
  oci::LinuxResources r;
  r.memory = oci::LinuxMemory{};
  r.memory->limit = 16 << 20;
  r.pids = oci::LinuxPids{8};
  // The order matters: the first rule denies every device, the second allows character device 1:3,
  // which is /dev/null. Applied the other way round, the denial would take the exception back.
  r.devices = {{false, "a", std::nullopt, std::nullopt, "rwm"}, {true, "c", 1, 3, "rwm"}};
  return r;
}

// The steps share one shell inside the group and build on each other: the limits are read back,
// then devices, the pid limit and the memory limit are each run into. The shell has to live to the
// end.
TEST_F(HostTest, LimitsDevicesAndOOMEvents) {
  const std::string inner = group_.name() + "/inner";
  auto cg = New(StaticPath(inner), LimitedResources());
  HB_ASSERT_OK(cg);
  EXPECT_EQ(Names((*cg)->Subsystems()), (std::vector<std::string>{"systemd", "freezer", "pids", "cpuset", "cpu",
                                                                   "cpuacct", "memory", "blkio", "devices"}));
  // Every new cpuset level has its parent's CPUs and memory nodes.
  std::string cpus = Read("/sys/fs/cgroup/cpuset/cpuset.cpus");
  // The level between the root and the new group is checked as well. A v1 cpuset starts with no
  // CPUs or memory nodes and takes no process until both are set, so each level has to be filled
  // from its parent.
  EXPECT_EQ(Read("/sys/fs/cgroup/cpuset" + group_.name() + "/cpuset.cpus"), cpus);
  EXPECT_EQ(Read("/sys/fs/cgroup/cpuset" + inner + "/cpuset.cpus"), cpus);
  EXPECT_EQ(Read("/sys/fs/cgroup/cpuset" + inner + "/cpuset.mems"), Read("/sys/fs/cgroup/cpuset/cpuset.mems"));
  EXPECT_EQ(Read("/sys/fs/cgroup/pids" + inner + "/pids.max"), "8\n");
  EXPECT_EQ(Read("/sys/fs/cgroup/memory" + inner + "/memory.limit_in_bytes"), "16777216\n");
  // A single entry shows that the default "all devices" rule is gone and only the exception is
  // left.
  EXPECT_EQ(Read("/sys/fs/cgroup/devices" + inner + "/devices.list"), "c 1:3 rwm\n");

  auto shell = Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK((*cg)->AddProc(static_cast<uint64_t>(shell->pid())));
  // The leading colon and the closing newline pin down the whole line of /proc/<pid>/cgroup, so a
  // longer group path that merely starts the same does not match.
  EXPECT_NE(Read("/proc/" + std::to_string(shell->pid()) + "/cgroup").find(":memory:" + inner + "\n"),
            std::string::npos);

  EXPECT_EQ(shell->Run("busybox cat /dev/null && echo null-ok"), "null-ok\n");
  std::string zero = shell->Run("busybox head -c 1 /dev/zero >/dev/null || echo zero-refused");
  EXPECT_NE(zero.find("zero-refused"), std::string::npos) << zero;
  EXPECT_NE(zero.find("Operation not permitted"), std::string::npos) << zero;

  // pids.max 8: a second shell forks until the limit refuses (and then
  // exits, as a shell does when it cannot fork).
  std::string forks = shell->Run(
      "busybox sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do busybox sleep 100 </dev/null >/dev/null 2>&1 & done'");
  // The group's shell and the second shell take two of the eight places, so six sleeps fit and the
  // seventh fork is refused. The second shell then exits, which leaves seven processes.
  EXPECT_NE(forks.find("can't fork"), std::string::npos) << forks;
  auto sleepers = (*cg)->Processes("pids", false);
  HB_ASSERT_OK(sleepers);
  EXPECT_EQ(sleepers->size(), 7u);  // the shell and six sleeps
  for (const Process& p : *sleepers) {
    // The sleeps would hold their places for 100 s. They are killed so that the shell can fork
    // again for the memory step.
    if (p.pid != shell->pid()) ::kill(p.pid, SIGKILL);
  }
  // A killed process leaves the group a little after kill returns, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return (*cg)->Processes("pids", false)->size() == 1; }));

  // 32 MiB read into a 32 MiB buffer in a 16 MiB group.
  Result<sys::UniqueFd> efd = (*cg)->OOMEventFD();
  HB_ASSERT_OK(efd);
  testutil::TempDir tmp;
  {
    std::ofstream big(tmp.File("big"), std::ios::binary);
    std::string mib(1 << 20, 'x');
    // One MiB more than dd asks for, so its single 32 MiB read can fill the whole buffer. Touching
    // that many pages is what goes past the 16 MiB limit.
    for (int i = 0; i < 33; i++) big << mib;
  }
  shell->Run("busybox dd if=" + tmp.File("big") + " of=/dev/null bs=32M count=1");
  pollfd p{efd->Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no OOM event";
  uint64_t events = 0;
  // Reading an eventfd gives an 8-byte counter, in which several events may already be added up,
  // hence "at least 1" below.
  ASSERT_EQ(::read(efd->Get(), &events, sizeof events), 8);
  EXPECT_GE(events, 1u);
  // The shell survived the OOM kill of dd.
  EXPECT_EQ(shell->Run("echo alive"), "alive\n");
}

TEST_F(HostTest, FreezeThawStateAndStatistics) {
  auto cg = New(StaticPath(group_.name()), oci::LinuxResources{});
  HB_ASSERT_OK(cg);
  auto shell = Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK((*cg)->AddProc(static_cast<uint64_t>(shell->pid())));
  std::string out = shell->Run("busybox sh -c 'while :; do :; done' & echo $!");
  int loop = std::atoi(out.c_str());
  ASSERT_GT(loop, 0) << out;
  // The loop must be seen using CPU time first. Otherwise the equal tick counts after the freeze
  // could also come from a loop that had not started yet.
  ASSERT_TRUE(Eventually([&] { return testing::UserTicks(loop) > 0; }));

  HB_ASSERT_OK((*cg)->Freeze());
  EXPECT_EQ((*cg)->State(), "frozen");
  long frozen_at = testing::UserTicks(loop);
  ::usleep(300000);
  // A loop that was still running would have used more CPU time during the 300 ms pause, so equal
  // counts mean that it really stands still.
  EXPECT_EQ(testing::UserTicks(loop), frozen_at);

  HB_ASSERT_OK((*cg)->Thaw());
  EXPECT_EQ((*cg)->State(), "thawed");
  EXPECT_TRUE(Eventually([&] { return testing::UserTicks(loop) > frozen_at; }));

  auto metrics = (*cg)->Stat({IgnoreNotExist});
  HB_ASSERT_OK(metrics);
  EXPECT_GT((*metrics)->cpu().usage().total(), 0u);
  EXPECT_GT((*metrics)->memory().usage().usage(), 0u);
  // The shell and the busy loop.
  EXPECT_EQ((*metrics)->pids().current(), 2u);

  // Packed in an Any and read by an independent decoder from the same schema.
  Result<anykind::Any> any = anykind::MarshalAny(**metrics);
  HB_ASSERT_OK(any);
  EXPECT_EQ(any->type_url, "io.hullbay.cgroups.v1.Metrics");
  google::protobuf::Any wire;
  anykind::MarshalProto(*any, &wire);
  testutil::TempDir tmp;
  {
    std::ofstream f(tmp.File("any.bin"), std::ios::binary);
    f << wire.SerializeAsString();
  }
  process::Cmd protoc;
  // The include root is the source directory, so the generated module lands under the temporary
  // directory at cgroups/cgroup1/stats, the package path that the Python script imports.
  protoc.args = {HB_PROTOC, "-I" HB_SOURCE_DIR, "--python_out=" + tmp.path(),
                 HB_SOURCE_DIR "/cgroups/cgroup1/stats/metrics.proto"};
  HB_ASSERT_OK(process::Run(Context(), protoc));
  process::Cmd py;
  // The C++ total is pasted into the script as a number, so the last value printed tells whether
  // both sides decoded exactly the same usage, not merely one above zero.
  py.args = {"/usr/bin/python3", "-c",
             "import sys\n"
             "sys.path.insert(0, sys.argv[1])\n"
             "from google.protobuf import any_pb2\n"
             "from cgroups.cgroup1.stats import metrics_pb2\n"
             "a = any_pb2.Any()\n"
             "a.ParseFromString(open(sys.argv[2], 'rb').read())\n"
             "m = metrics_pb2.Metrics()\n"
             "m.ParseFromString(a.value)\n"
             "print(a.type_url, m.cpu.usage.total > 0, m.memory.usage.usage > 0, m.pids.current,\n"
             "      len(m.cpu.usage.per_cpu) > 0, m.cpu.usage.total == " +
                 std::to_string((*metrics)->cpu().usage().total()) + ")\n",
             tmp.path(), tmp.File("any.bin")};
  auto decoded = process::Run(Context(), py);
  HB_ASSERT_OK(decoded);
  EXPECT_EQ(decoded->stdout_data, "io.hullbay.cgroups.v1.Metrics True True 2 True True\n");
}

// One shell process ties the steps together: it makes group a busy, lets Load find a by pid, then
// moves to b so that a can be deleted. Group b is then used for a directory removed behind the
// object's back.
TEST_F(HostTest, DeleteMoveToAndLoadByPid) {
  const std::string a_path = group_.name() + "/a";
  auto a = New(StaticPath(a_path), oci::LinuxResources{});
  HB_ASSERT_OK(a);
  auto b = New(StaticPath(group_.name() + "/b"), oci::LinuxResources{});
  HB_ASSERT_OK(b);
  auto shell = Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK((*a)->AddProc(static_cast<uint64_t>(shell->pid())));

  // Found again through the process's own cgroup file.
  auto loaded = Load(PidPath(shell->pid()));
  HB_ASSERT_OK(loaded);
  // Load starts from the process's own cgroup entries and New from a fixed path, yet both have to
  // end with the same controllers in the same order.
  EXPECT_EQ(Names((*loaded)->Subsystems()), Names((*a)->Subsystems()));
  auto procs = (*loaded)->Processes("memory", false);
  HB_ASSERT_OK(procs);
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].pid, shell->pid());
  EXPECT_EQ((*procs)[0].path, "/sys/fs/cgroup/memory" + a_path + "/");

  Result<void> busy = (*a)->Delete();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Text().find("memory (contains running processes)"), std::string::npos) << busy.error().Text();
  // The process was in every controller of the group, so the refused Delete removed no directory,
  // and the state is still read from the freezer.
  EXPECT_EQ((*a)->State(), "thawed");

  HB_ASSERT_OK((*a)->MoveTo(**b));
  auto in_b = (*b)->Processes("pids", true);
  HB_ASSERT_OK(in_b);
  ASSERT_EQ(in_b->size(), 1u);
  EXPECT_EQ((*in_b)[0].pid, shell->pid());
  // The move has to empty a completely, child groups included, or the Delete that follows would be
  // refused again.
  EXPECT_TRUE((*a)->Processes("pids", true)->empty());

  HB_ASSERT_OK((*a)->Delete());
  EXPECT_NE(::access(("/sys/fs/cgroup/memory" + a_path).c_str(), F_OK), 0);
  Result<void> again = (*a)->Delete();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "cgroups: cgroup deleted");
  EXPECT_EQ((*a)->State(), "deleted");

  // A directory removed from outside: the state says deleted from then on.
  shell.reset();
  // The kernel refuses rmdir on a group that still has processes, so the shell is ended first.
  // Removing the pids directory alone is enough, since one missing directory marks the whole group
  // deleted.
  ASSERT_EQ(::rmdir(("/sys/fs/cgroup/pids" + group_.name() + "/b").c_str()), 0);
  EXPECT_EQ((*b)->State(), "deleted");
  // State has recorded the deletion, so this call fails at once, although b's other directories
  // still exist.
  EXPECT_TRUE(faultset::Is((*b)->AddProc(1).error(), ErrCgroupDeleted()));

  // A process that has exited.
  process::Cmd t;
  t.args = {"/bin/busybox", "true"};
  auto done = process::Process::Start(t);
  HB_ASSERT_OK(done);
  int pid = (*done)->Pid();
  // Wait has collected the exit, so not even a zombie keeps /proc/<pid> alive. The path function
  // then reports a missing file, which Load turns into the "deleted" error.
  HB_ASSERT_OK((*done)->Wait(Context()));
  auto exited = Load(PidPath(pid));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().Text(), "cgroups: cgroup deleted");
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup1
