/*
 * Exercises cgroup2 managers in two settings: plain files in a temporary directory that stand in
 * for interface files, and real groups under a mounted cgroup2 hierarchy. The fixture tests build
 * a Manager straight from two paths, so reading the files back shows which text landed at which
 * level. The tests on the host's hierarchy find the mount first, create a group of their own in
 * SetUp and are skipped where there is no such mount. They put live shell processes into groups,
 * so a group has to be empty again before it can be deleted.
 */
#include "cgroups/cgroup2/manager.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cgroups/cgroup2/internal.h"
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

// Makes missing parent directories first, so one call can lay out a deep group. Writing "" over an
// existing file resets it between steps, because this write truncates.
void Put(const std::string& path, const std::string& text) {
  HB_ASSERT_OK(MkdirAll(pathutil::Dir(path)));
  HB_ASSERT_OK(WriteFile(path, text, 0644));
}

TEST(VerifyGroupPathTest, Table) {
  // "/sys/fs" passes because only text that starts with the whole of "/sys/fs/cgroup" is refused.
  // The same plain prefix test refuses "/sys/fs/cgroupx", although that is a sibling and not a
  // path below the mount.
  for (const char* ok : {"/a/b", "/", "/sys/fs", "/a:b"}) EXPECT_TRUE(VerifyGroupPath(ok)) << ok;
  for (const char* bad : {"a/b", "/a//b", "/a/./b", "/a/../b", "/a/", "", "/sys/fs/cgroup/a", "/sys/fs/cgroupx",
                          "/sys/fs/cgroup"}) {
    Result<void> r = VerifyGroupPath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidGroupPath()));
    EXPECT_EQ(r.error().Text(), "cgroups: invalid group path");
  }
}

TEST(ManagerFixtureTest, LoadTouchesNothing) {
  auto m = Load("/does/not/exist");
  HB_ASSERT_OK(m);
  EXPECT_EQ(m->Path(), "/sys/fs/cgroup/does/not/exist");
  EXPECT_EQ(m->Mountpoint(), "/sys/fs/cgroup");
  auto other = Load("/a", {WithMountpoint("/mnt/x")});
  HB_ASSERT_OK(other);
  EXPECT_EQ(other->Path(), "/mnt/x/a");
  EXPECT_FALSE(Load("a"));
  // An option that fails ends Load, and its error comes back with the text unchanged.
  EXPECT_EQ(Load("/a", {[](InitConfig*) -> Result<void> { return Fail(Error::New("no")); }}).error().Text(), "no");
}

TEST(ManagerFixtureTest, PidGroupPath) {
  auto self = PidGroupPath(::getpid());
  HB_ASSERT_OK(self);
  // Only on a hybrid host is the answer known beforehand. Elsewhere the path depends on where the
  // test was started, so success is enough.
  if (Mode() == CgroupMode::kHybrid) {
    EXPECT_EQ(*self, "/");
  }
  // The number lies above the largest pid Linux can hand out (4194304), so /proc has no such entry
  // and the open gives ENOENT.
  auto gone = PidGroupPath(999999999);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(faultset::IsErrno(gone.error(), ENOENT));
}

TEST(ManagerFixtureTest, ToggleControllersWritesEveryAncestor) {
  testutil::TempDir root;
  Put(root.File("cgroup.subtree_control"), "");
  Put(root.File("a/cgroup.subtree_control"), "");
  Put(root.File("a/b/cgroup.subtree_control"), "");
  // The ancestors of a/b are the mount point and a. The file of a/b itself must stay empty, since
  // a group gets its controllers from the levels above it.
  Manager m(root.path(), root.File("a/b"));
  HB_ASSERT_OK(m.ToggleControllers({"cpu", "memory"}, ControllerToggle::kEnable));
  EXPECT_EQ(*ReadFile(root.File("cgroup.subtree_control")), "+cpu +memory");
  EXPECT_EQ(*ReadFile(root.File("a/cgroup.subtree_control")), "+cpu +memory");
  EXPECT_EQ(*ReadFile(root.File("a/b/cgroup.subtree_control")), "");
  // The file is written without truncation, as the kernel's takes it.
  Put(root.File("a/cgroup.subtree_control"), "");
  Put(root.File("cgroup.subtree_control"), "");
  HB_ASSERT_OK(m.ToggleControllers({"cpu", "memory"}, ControllerToggle::kDisable));
  EXPECT_EQ(*ReadFile(root.File("a/cgroup.subtree_control")), "-cpu -memory");

  // One level higher the walk covers the mount point alone, and a's own file is left empty.
  Manager below(root.path(), root.File("a"));
  Put(root.File("cgroup.subtree_control"), "");
  Put(root.File("a/cgroup.subtree_control"), "");
  HB_ASSERT_OK(below.ToggleControllers({"pids"}, ControllerToggle::kEnable));
  EXPECT_EQ(*ReadFile(root.File("cgroup.subtree_control")), "+pids");
  EXPECT_EQ(*ReadFile(root.File("a/cgroup.subtree_control")), "");
  // A manager on the mount point has no ancestor to write to, so the call succeeds without a write
  // and "+pids" from the step before is still there.
  Manager top(root.path(), root.path());
  HB_ASSERT_OK(top.ToggleControllers({"io"}, ControllerToggle::kEnable));
  EXPECT_EQ(*ReadFile(root.File("cgroup.subtree_control")), "+pids");

  // Only the lowest level decides: a refusal at the top is forgotten...
  ASSERT_EQ(::unlink(root.File("cgroup.subtree_control").c_str()), 0);
  HB_EXPECT_OK(m.ToggleControllers({"cpu"}, ControllerToggle::kEnable));
  // ... and one at the bottom is the error.
  Put(root.File("cgroup.subtree_control"), "");
  // Writing does not create the file, so removing it is enough to make this level fail with "no
  // such file or directory".
  ASSERT_EQ(::unlink(root.File("a/cgroup.subtree_control").c_str()), 0);
  Result<void> r = m.ToggleControllers({"cpu", "io"}, ControllerToggle::kEnable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to write subtree controllers [cpu io] to \"" +
                                  root.File("a/cgroup.subtree_control") + "\": open " +
                                  root.File("a/cgroup.subtree_control") + ": no such file or directory");
}

TEST(ManagerFixtureTest, NewChild) {
  testutil::TempDir root;
  Put(root.File("cgroup.subtree_control"), "");
  Put(root.File("p/cgroup.subtree_control"), "");
  Manager parent(root.path(), root.File("p"));
  Result<Manager> bad = parent.NewChild("/x", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "name must be relative");
  auto plain = parent.NewChild("c", nullptr);
  HB_ASSERT_OK(plain);
  EXPECT_EQ(plain->Path(), root.File("p/c"));
  // Without resources no controller is needed, so nothing is delegated.
  EXPECT_EQ(*ReadFile(root.File("p/cgroup.subtree_control")), "");
  Resources r;
  r.memory = Memory{.max = 1 << 20};
  auto limited = parent.NewChild("m", &r);
  HB_ASSERT_OK(limited);
  // 1 << 20 is 1048576. Only the memory part is present, so "+memory" goes to the mount point and
  // to p, and the limit itself goes to the child.
  EXPECT_EQ(*ReadFile(root.File("cgroup.subtree_control")), "+memory");
  EXPECT_EQ(*ReadFile(root.File("p/cgroup.subtree_control")), "+memory");
  EXPECT_EQ(*ReadFile(root.File("p/m/memory.max")), "1048576");
  // A failed write takes the new directory away again.
  r.memory->max.reset();
  // The memory part is still present but holds no value: it still asks for its controller, yet
  // yields no write. That leaves pids.max as the one file to be written.
  r.pids = Pids{.max = 1};
  Put(root.File("p/f/pids.max/x"), "");  // pids.max is a directory: the write fails
  ASSERT_FALSE(parent.NewChild("f", &r));
  EXPECT_EQ(::access(root.File("p/f").c_str(), F_OK), 0);  // not empty, so it stays
  auto gone = parent.NewChild("g", &r);
  HB_ASSERT_OK(gone);
}

TEST(ManagerFixtureTest, TasksAndDelete) {
  testutil::TempDir root;
  // The blank line between the ids is skipped when the file is parsed.
  Put(root.File("g/cgroup.procs"), "5\n\n6\n");
  Put(root.File("g/a/cgroup.procs"), "7\n");
  Put(root.File("g/b/cgroup.procs"), "");
  Manager m(root.path(), root.File("g"));
  EXPECT_EQ(*m.Procs(false), (std::vector<uint64_t>{5, 6}));
  // The walk goes by name, and "a" sorts before "cgroup.procs", so the 7 of the child comes ahead
  // of the group's own 5 and 6.
  EXPECT_EQ(*m.Procs(true), (std::vector<uint64_t>{7, 5, 6}));
  EXPECT_TRUE(parseCgroupTasksFile(root.File("g/b/cgroup.procs"))->empty());
  // One line that is not a number, in one group below, fails the whole recursive listing.
  Put(root.File("g/b/cgroup.procs"), "x\n");
  EXPECT_FALSE(m.Procs(true));
  Put(root.File("g/b/cgroup.procs"), "");

  Result<void> busy = m.Delete();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "cgroups: unable to remove path \"" + root.File("g") + "\": still contains running tasks");

  // A threaded group counts threads.
  Put(root.File("t/cgroup.type"), "threaded\n");
  // With no process listed, the thread id 9 is the sole reason for the refusal that follows.
  Put(root.File("t/cgroup.procs"), "");
  Put(root.File("t/cgroup.threads"), "9\n");
  Manager t(root.path(), root.File("t"));
  EXPECT_EQ(*t.GetType(), "threaded");
  EXPECT_FALSE(t.Delete());
  Put(root.File("t/cgroup.threads"), "");
  HB_ASSERT_OK(t.Delete());
  EXPECT_NE(::access(root.File("t").c_str(), F_OK), 0);

  Manager missing(root.path(), root.File("nope"));
  Result<void> r = missing.Delete();
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENOENT));

  std::map<std::string, uint64_t> kv;
  Put(root.File("kv"), "a 1\nb -2\nc\n");
  // Line "c" has a key but no value, which ends the parse with an error that quotes the line.
  Result<void> bad = readKVStatsFile(root.path(), "kv", &kv);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error while parsing " + root.File("kv") +
                                    " (line=\"c\"): cgroups: parsing file with invalid format failed");
  // The -2 must not wrap round to 18446744073709551614; b reads as 0.
  EXPECT_EQ(kv["b"], 0u);
}

// ---- the unified hierarchy of this host ----------------------------------

// Where cgroup2 is mounted here: /sys/fs/cgroup/unified on this hybrid host.
std::string UnifiedMount() {
  // The hybrid location is tried first, because there /sys/fs/cgroup is not itself a cgroup2
  // mount. The file system magic decides, as the directory may exist with something else mounted
  // on it. An empty result makes SetUp skip the test.
  for (const char* p : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    struct statfs st {};
    if (::statfs(p, &st) == 0 && static_cast<long>(st.f_type) == kCgroup2SuperMagic) return p;
  }
  return "";
}

// Gives a test its own group under the cgroup2 mount. The mount and the group name are member
// initialisers, so both are ready when SetUp runs. The manager sits in an optional because it has
// no default constructor and can be made only once a mount is known.
class UnifiedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so G() is not reached with an empty
    // optional.
    if (mount_.empty()) GTEST_SKIP() << "no cgroup2 mount";
    auto m = Load(group_.name(), {WithMountpoint(mount_)});
    ASSERT_TRUE(m);
    // Load touches no file, so the directory has to be made here.
    HB_ASSERT_OK(MkdirAll(m->Path()));
    group_manager_ = *m;
  }
  Manager& G() { return *group_manager_; }

  std::string mount_ = UnifiedMount();
  HostGroup group_;
  std::optional<Manager> group_manager_;
};

TEST_F(UnifiedTest, HugetlbDelegationProcessesMoveAndDelete) {
  if (::access("/sys/kernel/mm/hugepages/hugepages-2048kB", F_OK) != 0) GTEST_SKIP() << "no 2MB pages";
  Resources r;
  r.huge_tlb = std::vector<HugeTlbEntry>{{"2MB", 4194304}};
  auto c = G().NewChild("c", &r);
  HB_ASSERT_OK(c);
  // Looks for the word anywhere in the file, since other controllers may be delegated at the mount
  // point already.
  auto has = [](const std::string& file, const std::string& word) {
    return ReadFile(file)->find(word) != std::string::npos;
  };
  EXPECT_TRUE(has(mount_ + "/cgroup.subtree_control", "hugetlb"));
  EXPECT_TRUE(has(G().Path() + "/cgroup.subtree_control", "hugetlb"));
  // The limit equals two 2 MB pages (2 * 2097152), so the kernel has nothing to round down. The
  // newline is added by the kernel on reading.
  EXPECT_EQ(*ReadFile(c->Path() + "/hugetlb.2MB.max"), "4194304\n");
  auto ctl = c->Controllers();
  HB_ASSERT_OK(ctl);
  // A group sees just the controllers its parent delegates, and hugetlb is all that G passes on.
  EXPECT_EQ(*ctl, (std::vector<std::string>{"hugetlb"}));
  auto root_ctl = c->RootControllers();
  HB_ASSERT_OK(root_ctl);
  EXPECT_NE(std::find(root_ctl->begin(), root_ctl->end(), "hugetlb"), root_ctl->end());

  // Processes in two leaves, listed in walk order.
  auto a = c->NewChild("a", nullptr);
  auto b = c->NewChild("b", nullptr);
  HB_ASSERT_OK(a);
  HB_ASSERT_OK(b);
  auto s1 = Shell::Start();
  auto s2 = Shell::Start();
  ASSERT_TRUE(s1 && s2);
  // The first shell goes into b and the second into a, so the expected list (a before b) differs
  // from the order in which they were started.
  HB_ASSERT_OK(b->AddProc(static_cast<uint64_t>(s1->pid())));
  HB_ASSERT_OK(a->AddProc(static_cast<uint64_t>(s2->pid())));
  EXPECT_EQ(*c->Procs(true), (std::vector<uint64_t>{static_cast<uint64_t>(s2->pid()), static_cast<uint64_t>(s1->pid())}));
  EXPECT_TRUE(c->Procs(false)->empty());
  auto path = PidGroupPath(s1->pid());
  HB_ASSERT_OK(path);
  EXPECT_EQ(*path, group_.name() + "/c/b");

  // Everything into a.
  HB_ASSERT_OK(c->MoveTo(*a));
  EXPECT_EQ(a->Procs(false)->size(), 2u);
  // c holds no process itself; the two in a below it are enough to refuse the removal.
  Result<void> busy = c->Delete();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Text().find("still contains running tasks"), std::string::npos);
  s1.reset();
  s2.reset();
  // The kernel does not remove a group that still has live processes, so wait for the list to run
  // empty before Delete.
  ASSERT_TRUE(Eventually([&] { return a->Procs(true)->empty(); }));
  HB_ASSERT_OK(c->Delete());
  EXPECT_NE(::access(c->Path().c_str(), F_OK), 0);
}

TEST_F(UnifiedTest, TypeOfAGroup) {
  auto c = G().NewChild("t", nullptr);
  HB_ASSERT_OK(c);
  EXPECT_EQ(*c->GetType(), "domain");
  // The kernel offers no way back from "threaded" to "domain", so the change is made on a child
  // that is deleted afterwards.
  HB_ASSERT_OK(c->SetType("threaded"));
  EXPECT_EQ(*c->GetType(), "threaded");
  // A threaded child turns its parent into the root of a threaded subtree, which the kernel
  // reports as "domain threaded".
  EXPECT_EQ(*G().GetType(), "domain threaded");
  HB_ASSERT_OK(c->Delete());
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup2
