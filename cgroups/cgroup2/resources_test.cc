/*
 * Checks how limits become file names and texts, and how a single write behaves, with a temporary
 * directory in place of a group. Most cases go through Written, which performs the writes and
 * returns what the files then held, so the expected rows cover both the order and the exact text.
 * The last test covers the kinds of value and the stop at the first failure.
 */
#include "cgroups/cgroup2/resources.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cgroups/fileutil.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup2 {
namespace {

// Each file is read back right after its own write. Two "io.max" values share one plain file and
// the second replaces the first, so reading at the end would lose a row. New files get mode 0, so
// reading them takes a user whom permission bits do not stop, such as root.
std::vector<std::pair<std::string, std::string>> Written(const std::vector<Value>& values) {
  testutil::TempDir dir;
  std::vector<std::pair<std::string, std::string>> out;
  for (const Value& v : values) {
    EXPECT_TRUE(v.Write(dir.path()).has_value()) << v.filename;
    out.emplace_back(v.filename, *ReadFile(dir.File(v.filename)));
  }
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(ResourcesTest, ValuesInTableOrder) {
  Resources r;
  r.cpu = CPU{.weight = 100, .max = "50000 100000", .cpus = "0-3", .mems = "0"};
  // A swap limit of 0 and a false oom_group are set values, not absent ones, so both must show up
  // as "0".
  r.memory = Memory{.swap = 0, .min = 1, .max = 1073741824, .low = 2, .high = 3, .oom_group = false};
  r.pids = Pids{.max = 64};
  r.io = IO{.bfq = {.weight = 10}, .max = {{"rbps", 8, 0, 1048576}, {"wiops", 8, 16, 100}}};
  r.rdma = RDMA{.limit = {{"mlx4_0", 2, 2000}}};
  r.huge_tlb = std::vector<HugeTlbEntry>{{"2MB", 4194304}};
  EXPECT_EQ(Written(r.Values()), (Rows{{"cpu.weight", "100"},
                                       {"cpu.max", "50000 100000"},
                                       {"cpuset.cpus", "0-3"},
                                       {"cpuset.mems", "0"},
                                       {"memory.swap.max", "0"},
                                       {"memory.min", "1"},
                                       {"memory.max", "1073741824"},
                                       {"memory.low", "2"},
                                       {"memory.high", "3"},
                                       {"memory.oom.group", "0"},
                                       {"pids.max", "64"},
                                       {"io.bfq.weight", "10"},
                                       {"io.max", "8:0 rbps=1048576"},
                                       {"io.max", "8:16 wiops=100"},
                                       {"rdma.max", "mlx4_0 hca_handle=2 hca_object=2000"},
                                       {"hugetlb.2MB.max", "4194304"}}));
  EXPECT_EQ(r.EnabledControllers(),
            (std::vector<std::string>{"cpu", "cpuset", "memory", "pids", "io", "rdma", "hugetlb"}));
}

TEST(ResourcesTest, SmallCases) {
  Resources unlimited;
  unlimited.pids = Pids{.max = -1};
  EXPECT_EQ(Written(unlimited.Values()), (Rows{{"pids.max", "max"}}));
  Resources unset;
  unset.pids = Pids{.max = 0};
  EXPECT_TRUE(unset.Values().empty());
  Resources cpus;
  // Naming CPUs alone asks for two controllers, "cpu" for the part and "cpuset" for the list,
  // while the unset weight and max write nothing.
  cpus.cpu = CPU{.cpus = "0-3"};
  EXPECT_EQ(Written(cpus.Values()), (Rows{{"cpuset.cpus", "0-3"}}));
  EXPECT_EQ(cpus.EnabledControllers(), (std::vector<std::string>{"cpu", "cpuset"}));
  EXPECT_TRUE(Resources{}.EnabledControllers().empty());
  Resources oom;
  oom.memory = Memory{.oom_group = true};
  EXPECT_EQ(Written(oom.Values()), (Rows{{"memory.oom.group", "1"}}));
}

TEST(ResourcesTest, WriteKindsAndFailures) {
  testutil::TempDir dir;
  Result<void> none = Value{"x", {}}.Write(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "cgroups: parsing file with invalid format failed");
  EXPECT_NE(::access(dir.File("x").c_str(), F_OK), 0);
  HB_ASSERT_OK((Value{"raw", std::vector<uint8_t>{'a', 0, 'b'}}.Write(dir.path())));
  // The explicit length 3 keeps the zero byte in the expected string, which would otherwise end
  // after "a".
  EXPECT_EQ(*ReadFile(dir.File("raw")), std::string("a\0b", 3));
  HB_ASSERT_OK((Value{"neg", int64_t{-1}}.Write(dir.path())));
  EXPECT_EQ(*ReadFile(dir.File("neg")), "-1");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("neg").c_str(), &st), 0);
  // The default mode of 0 reaches the new file as it is; a umask could only clear bits.
  EXPECT_EQ(st.st_mode & 0777, 0u);

  // A failing memory.max stops before pids.max and before the device rules
  // (which would fail on this plain directory).
  Resources r;
  r.memory = Memory{.max = 5};
  r.pids = Pids{.max = 3};
  r.devices = {oci::LinuxDeviceCgroup{false, "a", -1, -1, "rwm"}};
  // A directory in place of the file makes the open for writing fail with EISDIR.
  ASSERT_EQ(::mkdir(dir.File("memory.max").c_str(), 0755), 0);
  Result<void> failed = setResources(dir.path(), &r);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(faultset::IsErrno(failed.error(), EISDIR));
  EXPECT_NE(::access(dir.File("pids.max").c_str(), F_OK), 0);
  // Succeeds although memory.max is still blocked, because null resources lead to no write at all.
  HB_EXPECT_OK(setResources(dir.path(), nullptr));
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup2
