/*
 * Tests the mount table parsers, the path functions, huge page size naming and the default
 * controller list. Most cases feed fixed text or temporary directories through the internal entry
 * points, so they do not depend on the host. A few end by asking the real host: the root search
 * expects a v1 layout under /sys/fs/cgroup, while the process path and hierarchy tests skip where
 * the layout does not suit them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "cgroups/cgroup1/internal.h"
#include "cgroups/cgroup1/paths.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup1 {
namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // ASSERT_TRUE returns from this helper only, so the calling test carries on after a failed write
  // and the failure shows up there as well.
  ASSERT_TRUE(f.good()) << path;
}

// Each line covers one parsing case: a tmpfs and a cgroup2 mount that must be passed over, a
// cgroup entry with the optional field "shared:7", one whose root is "/docker" rather than "/",
// and a named hierarchy. The order matters, since the root search takes the first "cgroup" entry.
constexpr const char* kHybridMountInfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:7 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 /docker /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n";

TEST(MountInfoTest, HierarchyRoot) {
  struct Case {
    std::string table;
    std::string want;
    std::string error;
  } cases[] = {
      {kHybridMountInfo, "/sys/fs/cgroup", ""},
      {"42 32 0:39 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n", "",
       "cgroups: cgroup mountpoint does not exist"},
      {"1 2 3 4 5\n" + std::string(kHybridMountInfo), "", R"(mountinfo: bad entry "1 2 3 4 5")"},
      {"", "", "cgroups: cgroup mountpoint does not exist"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.table);
    Result<std::string> root = v1MountPointFrom(in);
    if (c.error.empty()) {
      HB_ASSERT_OK(root);
      EXPECT_EQ(*root, c.want);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().Text(), c.error);
    }
  }
  std::istringstream none("");
  // The table above compares texts; this checks identity, which is what callers test for.
  EXPECT_TRUE(faultset::Is(v1MountPointFrom(none).error(), ErrMountPointNotExist()));
  // The host's own table.
  Result<std::string> host = v1MountPoint();
  HB_ASSERT_OK(host);
  // Holds only on a host whose first v1 mount lies directly under /sys/fs/cgroup.
  EXPECT_EQ(*host, "/sys/fs/cgroup");
}

TEST(MountInfoTest, MountDestination) {
  struct Case {
    std::string key;
    // "cpu" and "cpuacct" share one mount entry, so both must match inside the same option list.
    // "xattr" is no controller, but it matches because the search accepts whichever super option
    // equals the key.
    std::string want;
  } cases[] = {{"cpu", "/"}, {"cpuacct", "/"}, {"memory", "/docker"}, {"name=systemd", "/"}, {"xattr", "/"}};
  for (const Case& c : cases) {
    // A short line is skipped here (the root search fails on it).
    std::istringstream in("1 2 3\n" + std::string(kHybridMountInfo));
    Result<std::string> d = getCgroupDestinationFrom(in, c.key);
    HB_ASSERT_OK(d) << c.key;
    EXPECT_EQ(*d, c.want) << c.key;
  }
  std::istringstream in(kHybridMountInfo);
  Result<std::string> d = getCgroupDestinationFrom(in, "pids");
  ASSERT_FALSE(d);
  EXPECT_TRUE(faultset::Is(d.error(), ErrNoCgroupMountDestination()));
  EXPECT_EQ(d.error().Text(), "cgroups: cannot find cgroup mount destination");
}

TEST(PathFunctionsTest, StaticSubAndError) {
  Path p = StaticPath("/a/b");
  EXPECT_EQ(*p("memory"), "/a/b");
  EXPECT_EQ(*p("anything"), "/a/b");
  EXPECT_EQ(*subPath(p, "c")("cpu"), "/a/b/c");
  Error boom = Error::New("boom");
  // The base fails before the child is joined, so subPath must hand back the very same error, not
  // a wrapped copy.
  Result<std::string> r = subPath(errorPath(boom), "c")("cpu");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));
}

TEST(PathFunctionsTest, ExistingPath) {
  // Only the memory hierarchy has a root other than "/", so it is the one that shows how a path is
  // made relative to its mount root.
  std::map<std::string, std::string> roots = {{"cpu", "/"}, {"memory", "/docker"}, {"name=systemd", "/"}};
  auto lookup = [&](const std::string& key) -> Result<std::string> {
    auto it = roots.find(key);
    if (it == roots.end()) return Fail(ErrNoCgroupMountDestination());
    return it->second;
  };
  Path p = existingPath({{"cpu", "/user/a"}, {"memory", "/docker"}, {"name=systemd", "/s"}}, "", lookup);
  EXPECT_EQ(*p("cpu"), "/user/a");
  // The entry equals the mount root: the root itself, not "/".
  EXPECT_EQ(*p("memory"), "/docker");
  // Named hierarchies are found under "name=".
  EXPECT_EQ(*p("systemd"), "/s");
  // "pids" is in neither form in the map, plain or with "name=", so the lookup falls through to
  // the inactive controller error.
  Result<std::string> missing = p("pids");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::Is(missing.error(), ErrControllerNotActive()));

  Path with_suffix = existingPath({{"cpu", "/user/a"}}, "child", lookup);
  EXPECT_EQ(*with_suffix("cpu"), "/user/a/child");

  // One key that is not mounted fails every lookup.
  Path unmounted = existingPath({{"cpu", "/a"}, {"pids", "/a"}}, "", lookup);
  // "cpu" itself is mounted, yet it fails too: "pids" could not be resolved while the path
  // function was being built.
  Result<std::string> r = unmounted("cpu");
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), ErrNoCgroupMountDestination()));
}

TEST(PathFunctionsTest, PidPathFromFiles) {
  testutil::TempDir dir;
  // Each mount root is "/", so the paths in the file come back unchanged.
  auto lookup = [](const std::string&) -> Result<std::string> { return std::string("/"); };
  // The "0::/" line is the unified hierarchy's entry; it names no controller and must not disturb
  // the other two.
  WriteText(dir.File("cgroup"), "4:memory:/m\n1:name=systemd:/s\n0::/\n");
  Path p = PidPathFrom(dir.File("cgroup"), lookup);
  EXPECT_EQ(*p("memory"), "/m");
  EXPECT_EQ(*p("systemd"), "/s");

  WriteText(dir.File("bad"), "garbage\n");
  // Building the Path reports nothing; the parse failure appears once a controller is looked up.
  Result<std::string> bad = PidPathFrom(dir.File("bad"), lookup)("memory");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse cgroup file " + dir.File("bad") + R"(: invalid cgroup entry: "garbage")");

  Result<std::string> gone = PidPathFrom(dir.File("gone"), lookup)("memory");
  ASSERT_FALSE(gone);
  // The wrapping keeps the cause, so a caller can still tell a vanished process from a malformed
  // file.
  EXPECT_TRUE(faultset::IsErrno(gone.error(), ENOENT));
}

TEST(PathFunctionsTest, PidPathWithAMountTableReadBefore) {
  std::ifstream cg("/proc/self/cgroup");
  std::vector<std::string> names;
  for (std::string line; std::getline(cg, line);) {
    // A line such as "4:cpu,cpuacct:/x" yields the keys "cpu,cpuacct", of which the first, "cpu",
    // is kept. The unified line "0::/" has no keys and adds nothing.
    auto a = line.find(':'), b = line.find(':', a + 1);
    std::string keys = line.substr(a + 1, b - a - 1);
    if (!keys.empty()) names.push_back(keys.substr(0, keys.find(',')));
  }
  if (names.empty()) GTEST_SKIP() << "no v1 hierarchy on this host";
  for (auto& n : names) {
    // Dropping the five characters of "name=" makes the lookups below go through the fallback for
    // named hierarchies.
    if (n.starts_with("name=")) n = n.substr(5);
  }
  std::ifstream mi("/proc/self/mountinfo");
  std::string table((std::istreambuf_iterator<char>(mi)), {});
  struct Case {
    const char* name;
    Result<std::string> mountinfo;
    // Empty: as PidPath; else the error every lookup gives.
    std::function<bool(const Error&)> fails;
  };
  Error read_failed = Error::PathError("open", "/proc/self/mountinfo", EMFILE);
  std::vector<Case> cases;
  cases.push_back({"the table as read", table, nullptr});
  // The error must be the one passed in, which shows that the function does not read the host's
  // table after a failed read.
  cases.push_back({"a failed read", Fail(read_failed), [&](const Error& e) { return faultset::Is(e, read_failed); }});
  // The given text is what is read, not the host's table.
  cases.push_back({"a table without cgroup mounts", std::string("32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"),
                   [](const Error& e) { return faultset::Is(e, ErrNoCgroupMountDestination()); }});
  // The reference answer: the same process resolved through a table that PidPath reads for itself.
  Path plain = PidPath(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Path given = PidPathWithMountInfo(::getpid(), c.mountinfo);
    for (const auto& n : names) {
      Result<std::string> got = given(n);
      if (!c.fails) {
        Result<std::string> want = plain(n);
        // The plain lookup must succeed first; otherwise two failures could not be compared by
        // value.
        HB_ASSERT_OK(want);
        HB_ASSERT_OK(got);
        EXPECT_EQ(*got, *want) << n;
      } else {
        ASSERT_FALSE(got) << n;
        EXPECT_TRUE(c.fails(got.error())) << got.error().Text();
      }
    }
  }
}

TEST(HugePagesTest, SizesFromTheDirectory) {
  testutil::TempDir dir;
  // Two names test the edges: "stray" lacks the prefix and is ignored, and "hugepages-1536KiB" has
  // another unit spelling and a size that is no whole number of megabytes.
  for (const char* name : {"hugepages-2048kB", "hugepages-1048576kB", "hugepages-64kB", "stray", "hugepages-1536KiB"}) {
    ASSERT_EQ(::mkdir(dir.File(name).c_str(), 0755), 0);
  }
  Result<std::vector<std::string>> sizes = hugePageSizes(dir.path());
  HB_ASSERT_OK(sizes);
  // The order is that of the directory names compared as text: 1048576, 1536, 2048, 64. In units
  // of 1024, 1048576 kB is 1GB and 1536 kB is 1.5MB.
  EXPECT_EQ(*sizes, (std::vector<std::string>{"1GB", "1.5MB", "2MB", "64KB"}));

  ASSERT_EQ(::mkdir(dir.File("hugepages-lots").c_str(), 0755), 0);
  // A name with the prefix but no readable size fails the whole call instead of being skipped like
  // "stray".
  EXPECT_FALSE(hugePageSizes(dir.path()));
  Result<std::vector<std::string>> missing = hugePageSizes(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));

  EXPECT_EQ(hugePageSizeText(512), "512B");
  EXPECT_EQ(hugePageSizeText(uint64_t{16} << 30), "16GB");
  // 2^62 bytes is 4096 times 2^50. PB is the largest unit, so the number grows past 1024 instead
  // of moving to a further one.
  EXPECT_EQ(hugePageSizeText(uint64_t{1} << 62), "4096PB");
}

TEST(HierarchyTest, DefaultOrderAndExistingDirectories) {
  testutil::TempDir root;
  testutil::TempDir pages;
  // Created in a different order from the default list, so the results below show that the order
  // comes from the list and not from the directory.
  for (const char* name : {"memory", "cpu", "systemd", "devices", "hugetlb", "freezer"}) {
    ASSERT_EQ(::mkdir(root.File(name).c_str(), 0755), 0);
  }
  ASSERT_EQ(::mkdir((pages.path() + "/hugepages-2048kB").c_str(), 0755), 0);
  auto names = [](const SubsystemList& l) {
    std::vector<std::string> out;
    for (const auto& s : l) out.push_back(s->Name());
    return out;
  };
  Result<SubsystemList> all = defaults(root.path(), pages.path());
  HB_ASSERT_OK(all);
  // The unfiltered list names controllers without a directory too. "devices" is present only when
  // the test runs outside a user namespace.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"systemd", "freezer", "pids", "net_cls", "net_prio", "perf_event",
                                                   "cpuset", "cpu", "cpuacct", "memory", "blkio", "rdma", "devices",
                                                   "hugetlb"}));
  Result<SubsystemList> mounted = DefaultAt(root.path(), pages.path());
  HB_ASSERT_OK(mounted);
  // Of the fourteen controllers, the six with a directory under the root remain, in their default
  // order.
  EXPECT_EQ(names(*mounted), (std::vector<std::string>{"systemd", "freezer", "cpu", "memory", "devices", "hugetlb"}));
  // No huge page directory: hugetlb is left out, nothing fails.
  mounted = DefaultAt(root.path(), pages.File("none"));
  HB_ASSERT_OK(mounted);
  EXPECT_EQ(names(*mounted), (std::vector<std::string>{"systemd", "freezer", "cpu", "memory", "devices"}));
  // A size that does not parse fails the hierarchy.
  ASSERT_EQ(::mkdir((pages.path() + "/hugepages-x").c_str(), 0755), 0);
  EXPECT_FALSE(DefaultAt(root.path(), pages.path()));

  // This host: the nine mounted hierarchies (hugetlb, net_cls, net_prio,
  // perf_event and rdma are not mounted here).
  if (::access("/sys/fs/cgroup/memory/memory.stat", F_OK) != 0 || ::access("/sys/fs/cgroup/rdma", F_OK) == 0) {
    GTEST_SKIP() << "not the hybrid layout these tests were written on";
  }
  Result<SubsystemList> host = Default();
  HB_ASSERT_OK(host);
  EXPECT_EQ(names(*host), (std::vector<std::string>{"systemd", "freezer", "pids", "cpuset", "cpu", "cpuacct",
                                                    "memory", "blkio", "devices"}));
  // Path belongs to the Pather interface, not to the Subsystem pointer held in the list, hence the
  // cast. Entry 0 is systemd, as the list above has checked.
  auto* p = dynamic_cast<const Pather*>((*host)[0].get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Path("/a"), "/sys/fs/cgroup/systemd/a");
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup1
