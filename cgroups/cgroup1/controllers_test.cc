// The controllers over fixture directories: each file form they write and
// read, without a real hierarchy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cgroups/cgroup1/internal.h"
#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "cgroups/fileutil.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup1 {
namespace {

// A hierarchy root of fixture directories.
class Fixture : public ::testing::Test {
 protected:
  // The file of controller `c`'s group "/g".
  std::string File(const std::string& c, const std::string& name) { return root_.path() + "/" + c + "/g/" + name; }
  // Makes the group directory first, so a test can seed a controller that no Create has touched.
  // The stream truncates, so a second Put on the same file replaces its whole content. It returns
  // void because the fatal gtest macros need that.
  void Put(const std::string& c, const std::string& name, const std::string& text) {
    HB_ASSERT_OK(MkdirAll(root_.path() + "/" + c + "/g"));
    std::ofstream f(File(c, name));
    f << text;
    ASSERT_TRUE(f.good());
  }
  // A failed read becomes the text "<missing>", so a comparison against expected content reports
  // an absent file as an ordinary mismatch instead of dereferencing an error.
  std::string Get(const std::string& c, const std::string& name) {
    Result<std::string> r = ReadFile(File(c, name));
    return r ? *r : "<missing>";
  }
  bool Has(const std::string& c, const std::string& name) { return ::access(File(c, name).c_str(), F_OK) == 0; }

  testutil::TempDir root_;
};

// Returns a reference into the object that the shared_ptr owns and does not prolong its life.
// As<Creator>(NewNetCls(...)).Create(...) works because the temporary lasts to the end of the full
// expression; to use the controller again, keep the shared_ptr in a variable, as the Pids test
// does.
template <typename T>
const T& As(const std::shared_ptr<Subsystem>& s) {
  const T* t = dynamic_cast<const T*>(s.get());
  EXPECT_NE(t, nullptr) << s->Name();
  return *t;
}

// What a controller can do is found by casting to an interface, so gaining or losing a base class
// changes behaviour for callers that probe this way. The table pins both directions: net_prio must
// be a Creator and must not be an Updater, and cpuacct must offer Stat alone.
TEST_F(Fixture, Capabilities) {
  struct Case {
    std::shared_ptr<Subsystem> s;
    bool create, update, stat;
  } cases[] = {
      {NewNamed(root_.path(), "systemd"), false, false, false},
      {NewFreezer(root_.path()), false, false, false},
      {NewPids(root_.path()), true, true, true},
      {NewNetCls(root_.path()), true, true, false},
      {NewNetPrio(root_.path()), true, false, false},
      {NewPerfEvent(root_.path()), false, false, false},
      {NewCpuset(root_.path()), true, true, false},
      {NewCpu(root_.path()), true, true, true},
      {NewCpuacct(root_.path()), false, false, true},
      {NewMemory(root_.path()), true, true, true},
      {NewBlkio(root_.path()), true, true, true},
      {NewRdma(root_.path()), true, true, true},
      {NewDevices(root_.path()), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s->Name());
    // The whole table must support Path, unlike the three optional interfaces below. The check is
    // fatal because p is dereferenced on the next line.
    auto* p = dynamic_cast<const Pather*>(c.s.get());
    ASSERT_NE(p, nullptr);
    // The controller's name goes between root and group, so pids maps "/x" to <root>/pids/x.
    // File() builds its paths on the same layout.
    EXPECT_EQ(p->Path("/x"), root_.path() + "/" + c.s->Name() + "/x");
    EXPECT_EQ(dynamic_cast<const Creator*>(c.s.get()) != nullptr, c.create);
    EXPECT_EQ(dynamic_cast<const Updater*>(c.s.get()) != nullptr, c.update);
    EXPECT_EQ(dynamic_cast<const Stater*>(c.s.get()) != nullptr, c.stat);
  }
  // The controller dies at the end of this statement, which is fine because the cast pointer is
  // only compared with null.
  EXPECT_NE(dynamic_cast<const FreezerController*>(NewFreezer(root_.path()).get()), nullptr);
  EXPECT_NE(dynamic_cast<const MemoryEventController*>(NewMemory(root_.path()).get()), nullptr);
}

TEST_F(Fixture, Pids) {
  auto pids = NewPids(root_.path());
  // An unset limit, 0 and -1 all count as no limit to write: Create succeeds and leaves pids.max
  // absent. The three rounds share one directory, so a write in any of them would fail the check.
  for (std::optional<int64_t> limit : {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(-1)}) {
    oci::LinuxResources r;
    if (limit) r.pids = oci::LinuxPids{*limit};
    HB_ASSERT_OK(As<Creator>(pids).Create("/g", r));
    EXPECT_FALSE(Has("pids", "pids.max"));
  }
  oci::LinuxResources r;
  r.pids = oci::LinuxPids{8};
  HB_ASSERT_OK(As<Updater>(pids).Update("/g", r));
  // The number is written in decimal with no trailing newline, while the lines the tests seed for
  // reading end in one.
  EXPECT_EQ(Get("pids", "pids.max"), "8");

  Put("pids", "pids.current", "3\n");
  // The word "max" is not a parse error; it is reported as a limit of 0.
  Put("pids", "pids.max", "max\n");
  stats::Metrics m;
  HB_ASSERT_OK(As<Stater>(pids).Stat("/g", &m));
  EXPECT_EQ(m.pids().current(), 3u);
  EXPECT_EQ(m.pids().limit(), 0u);

  // With pids.max gone, Stat fails although pids.current can still be read, and the message stays
  // without a pids block rather than holding half of one.
  ASSERT_EQ(::unlink(File("pids", "pids.max").c_str()), 0);
  stats::Metrics m2;
  EXPECT_FALSE(As<Stater>(pids).Stat("/g", &m2));
  EXPECT_FALSE(m2.has_pids());
}

TEST_F(Fixture, NetClsAndNetPrio) {
  oci::LinuxResources r;
  // A class id of 0 is treated like an unset one, so Create succeeds without making the file.
  r.network = oci::LinuxNetwork{0, {}};
  HB_ASSERT_OK(As<Creator>(NewNetCls(root_.path())).Create("/g", r));
  EXPECT_FALSE(Has("net_cls", "net_cls.classid"));
  // The id is written in decimal: 0x100001 is 1048576 + 1, hence the text "1048577".
  r.network = oci::LinuxNetwork{0x100001, {{"eth0", 5}, {"lo", 2}}};
  HB_ASSERT_OK(As<Updater>(NewNetCls(root_.path())).Update("/g", r));
  EXPECT_EQ(Get("net_cls", "net_cls.classid"), "1048577");
  HB_ASSERT_OK(As<Creator>(NewNetPrio(root_.path())).Create("/g", r));
  // One write per interface; the kernel keeps each, a plain file the last.
  EXPECT_EQ(Get("net_prio", "net_prio.ifpriomap"), "lo 2");
}

TEST_F(Fixture, CpusetFillsEveryLevelFromItsParent) {
  // The "../" climbs from the group "g" to the controller's root directory. Put creates "g" first,
  // which is what lets the path resolve.
  Put("cpuset", "../cpuset.cpus", "0-3\n");
  Put("cpuset", "../cpuset.mems", "0\n");
  // Removes the "g" that Put made as a side effect, leaving only the two files at the cpuset root
  // before Create builds its own levels.
  ASSERT_EQ(::rmdir((root_.path() + "/cpuset/g").c_str()), 0);
  oci::LinuxResources r;
  r.cpu = oci::LinuxCPU{};
  r.cpu->cpus = "1";
  // Neither level exists yet. "a" takes both values from the root, then "b" takes its mems from
  // "a" and gets the requested cpus. Inherited text is copied byte for byte, so "0-3\n" keeps its
  // newline while the requested "1" has none.
  HB_ASSERT_OK(As<Creator>(NewCpuset(root_.path())).Create("/a/b", r));
  std::string a = root_.path() + "/cpuset/a/";
  EXPECT_EQ(*ReadFile(a + "cpuset.cpus"), "0-3\n");
  EXPECT_EQ(*ReadFile(a + "cpuset.mems"), "0\n");
  EXPECT_EQ(*ReadFile(a + "b/cpuset.cpus"), "1");
  EXPECT_EQ(*ReadFile(a + "b/cpuset.mems"), "0\n");
  // A level that has its own values keeps them.
  HB_ASSERT_OK(WriteFile(a + "cpuset.mems", "1\n"));
  // Update creates and fills missing levels too, even with no cpu settings at all. "c" ends up
  // with mems "1\n", which is the value of its direct parent "a" and not the root's "0\n".
  HB_ASSERT_OK(As<Updater>(NewCpuset(root_.path())).Update("/a/c", oci::LinuxResources{}));
  EXPECT_EQ(*ReadFile(a + "cpuset.mems"), "1\n");
  EXPECT_EQ(*ReadFile(a + "c/cpuset.cpus"), "0-3\n");
  EXPECT_EQ(*ReadFile(a + "c/cpuset.mems"), "1\n");
  // Only newlines count as empty.
  HB_ASSERT_OK(WriteFile(a + "c/cpuset.mems", "\n\n"));
  // The file exists but holds only newlines, so it is filled again from "a", as a new level would
  // be.
  HB_ASSERT_OK(As<Updater>(NewCpuset(root_.path())).Update("/a/c", oci::LinuxResources{}));
  EXPECT_EQ(*ReadFile(a + "c/cpuset.mems"), "1\n");
}

TEST_F(Fixture, Cpu) {
  oci::LinuxResources r;
  r.cpu = oci::LinuxCPU{};
  r.cpu->shares = 512;
  // A negative quota is written as it stands, unlike the pids limit, where -1 suppresses the
  // write.
  r.cpu->quota = -1;
  r.cpu->period = 100000;
  r.cpu->realtime_runtime = 950;
  r.cpu->realtime_period = 1000;
  auto cpu = NewCpu(root_.path());
  HB_ASSERT_OK(As<Creator>(cpu).Create("/g", r));
  EXPECT_EQ(Get("cpu", "cpu.shares"), "512");
  EXPECT_EQ(Get("cpu", "cpu.cfs_quota_us"), "-1");
  EXPECT_EQ(Get("cpu", "cpu.cfs_period_us"), "100000");
  EXPECT_EQ(Get("cpu", "cpu.rt_runtime_us"), "950");
  EXPECT_EQ(Get("cpu", "cpu.rt_period_us"), "1000");

  // The nr_bursts key has no counterpart among the checked fields and must not make Stat fail.
  Put("cpu", "cpu.stat", "nr_periods 10\nnr_throttled 2\nthrottled_time 300\nnr_bursts 0\n");
  stats::Metrics m;
  HB_ASSERT_OK(As<Stater>(cpu).Stat("/g", &m));
  EXPECT_EQ(m.cpu().throttling().periods(), 10u);
  EXPECT_EQ(m.cpu().throttling().throttled_periods(), 2u);
  EXPECT_EQ(m.cpu().throttling().throttled_time(), 300u);
  // A line must be one key and one value; the third field here fails the whole Stat call.
  Put("cpu", "cpu.stat", "nr_periods 10 11\n");
  Result<void> bad = As<Stater>(cpu).Stat("/g", &m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cgroups: parsing file with invalid format failed");
}

TEST_F(Fixture, Cpuacct) {
  // The expected values correspond to 100 ticks per second, or 10^7 ns per tick: 150 ticks give
  // 1500000000 ns. In the second row, 20000000000 × 10^9 is 2×10^19, above the 64-bit maximum of
  // about 1.845×10^19, although the result 2×10^17 fits. The system value 18446744073 sits just
  // below that wrapping point.
  struct Case {
    std::string stat;
    uint64_t user, kernel;
    // Empty means that Stat must succeed; otherwise this is the exact error text, including the
    // quoted path of the file.
    std::string error;
  } cases[] = {
      {"user 150\nsystem 50\n", 1'500'000'000, 500'000'000, ""},
      // Past the point where ticks × 10^9 wraps in 64 bits.
      {"user 20000000000\nsystem 18446744073\n", 200'000'000'000'000'000, 184'467'440'730'000'000, ""},
      {"user 150\n", 0, 0, "expected field \"system\" but not found in \"" + File("cpuacct", "cpuacct.stat") + "\""},
  };
  auto cpuacct = NewCpuacct(root_.path());
  Put("cpuacct", "cpuacct.usage", "123456789\n");
  // The trailing space before the newline must not produce a fourth entry.
  Put("cpuacct", "cpuacct.usage_percpu", "1 2 3 \n");
  for (const Case& c : cases) {
    Put("cpuacct", "cpuacct.stat", c.stat);
    stats::Metrics m;
    Result<void> r = As<Stater>(cpuacct).Stat("/g", &m);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // The usage and per-CPU files are readable in this case as well, yet nothing of them is
      // reported once cpuacct.stat lacks a field.
      EXPECT_FALSE(m.cpu().has_usage());
      continue;
    }
    HB_ASSERT_OK(r);
    EXPECT_EQ(m.cpu().usage().user(), c.user);
    EXPECT_EQ(m.cpu().usage().kernel(), c.kernel);
    EXPECT_EQ(m.cpu().usage().total(), 123456789u);
    EXPECT_EQ(std::vector<uint64_t>(m.cpu().usage().per_cpu().begin(), m.cpu().usage().per_cpu().end()),
              (std::vector<uint64_t>{1, 2, 3}));
  }
}

TEST_F(Fixture, MemorySettings) {
  auto memory = NewMemory(root_.path());
  oci::LinuxResources r;
  r.memory = oci::LinuxMemory{};
  r.memory->limit = 16 << 20;
  r.memory->kernel = 1 << 20;
  r.memory->kernel_tcp = 1 << 19;
  r.memory->swappiness = 10;
  // An explicit false is still written, as "0"; it is not treated like an unset option.
  r.memory->disable_oom_killer = false;
  HB_ASSERT_OK(As<Creator>(memory).Create("/g", r));
  EXPECT_EQ(Get("memory", "memory.limit_in_bytes"), "16777216");
  EXPECT_EQ(Get("memory", "memory.kmem.limit_in_bytes"), "1048576");
  EXPECT_EQ(Get("memory", "memory.kmem.tcp.limit_in_bytes"), "524288");
  EXPECT_EQ(Get("memory", "memory.swappiness"), "10");
  EXPECT_EQ(Get("memory", "memory.oom_control"), "0");
  // Settings left unset produce no write, so their files never appear.
  EXPECT_FALSE(Has("memory", "memory.soft_limit_in_bytes"));
  EXPECT_FALSE(Has("memory", "memory.memsw.limit_in_bytes"));

  // Update writes nothing without a memory block, and makes no directory.
  HB_ASSERT_OK(As<Updater>(memory).Update("/none", oci::LinuxResources{}));
  EXPECT_NE(::access((root_.path() + "/memory/none").c_str(), F_OK), 0);
}

// The order of the memory writes, seen through where they stop: a file that
// cannot be written ends the update, and whatever was written before it
// keeps its new value.
TEST_F(Fixture, MemoryUpdateOrdersLimitAndSwap) {
  auto memory = NewMemory(root_.path());
  oci::LinuxResources r;
  r.memory = oci::LinuxMemory{};
  // The shifts are done in 64 bits because 2 << 30 does not fit a 32-bit int.
  r.memory->limit = int64_t{1} << 30;
  r.memory->reservation = int64_t{1} << 29;
  r.memory->swap = int64_t{2} << 30;
  // A directory under the file's name makes opening it for writing fail. Unlike permission bits,
  // this also stops a test run as root, and being empty the directory can be removed again with
  // rmdir.
  auto block = [&](const std::string& name) {
    ASSERT_EQ(::mkdir(File("memory", name).c_str(), 0755), 0);
  };
  auto unblock = [&](const std::string& name) { ASSERT_EQ(::rmdir(File("memory", name).c_str()), 0); };

  // Current limit 512 MiB, below the new swap: the soft limit goes first.
  Put("memory", "memory.limit_in_bytes", "536870912\n");
  block("memory.soft_limit_in_bytes");
  EXPECT_FALSE(As<Updater>(memory).Update("/g", r));
  // The trailing newline shows that this is still the seeded text; the controller writes numbers
  // without one.
  EXPECT_EQ(Get("memory", "memory.limit_in_bytes"), "536870912\n");
  unblock("memory.soft_limit_in_bytes");
  // ... and the swap limit after both.
  block("memory.memsw.limit_in_bytes");
  EXPECT_FALSE(As<Updater>(memory).Update("/g", r));
  // The reservation of 2^29 bytes happens to equal the old hard limit, but it is read from a
  // different file. The hard limit below has moved to 2^30, so both writes came before the blocked
  // swap limit.
  EXPECT_EQ(Get("memory", "memory.soft_limit_in_bytes"), "536870912");
  EXPECT_EQ(Get("memory", "memory.limit_in_bytes"), "1073741824");
  unblock("memory.memsw.limit_in_bytes");

  // Current limit 4 GiB: the limit goes first.
  Put("memory", "memory.limit_in_bytes", "4294967296\n");
  // The previous update left a regular file here, and block could not create its directory over
  // it.
  ASSERT_EQ(::unlink(File("memory", "memory.soft_limit_in_bytes").c_str()), 0);
  block("memory.soft_limit_in_bytes");
  EXPECT_FALSE(As<Updater>(memory).Update("/g", r));
  // The seeded 4 GiB is above the new swap of 2 GiB, which reverses the order of the first case:
  // the hard limit already holds its new value when the soft limit stops the update.
  EXPECT_EQ(Get("memory", "memory.limit_in_bytes"), "1073741824");
  unblock("memory.soft_limit_in_bytes");
  // With nothing blocked, the same settings now run through to the swap limit, 2^31 bytes.
  HB_ASSERT_OK(As<Updater>(memory).Update("/g", r));
  EXPECT_EQ(Get("memory", "memory.memsw.limit_in_bytes"), "2147483648");

  // The current limit must be readable when both are set.
  ASSERT_EQ(::unlink(File("memory", "memory.limit_in_bytes").c_str()), 0);
  // Writing creates missing files in these fixtures, so ENOENT can only come from reading the
  // current limit, the value on which the choice of order depends.
  EXPECT_TRUE(faultset::IsErrno(As<Updater>(memory).Update("/g", r).error(), ENOENT));
}

TEST_F(Fixture, MemoryStat) {
  auto memory = NewMemory(root_.path());
  // The values are all different, so a key stored in the wrong field shows up as a wrong number.
  // The last key, shmem, has no checked field and must simply be tolerated.
  Put("memory", "memory.stat",
      "cache 1\nrss 2\nrss_huge 3\nmapped_file 4\ndirty 5\nwriteback 6\npgpgin 7\npgpgout 8\npgfault 9\n"
      "pgmajfault 10\ninactive_anon 11\nactive_anon 12\ninactive_file 13\nactive_file 14\nunevictable 15\n"
      "hierarchical_memory_limit 16\nhierarchical_memsw_limit 17\ntotal_cache 18\ntotal_rss 19\n"
      "total_rss_huge 20\ntotal_mapped_file 21\ntotal_dirty 22\ntotal_writeback 23\ntotal_pgpgin 24\n"
      "total_pgpgout 25\ntotal_pgfault 26\ntotal_pgmajfault 27\ntotal_inactive_anon 28\ntotal_active_anon 29\n"
      "total_inactive_file 30\ntotal_active_file 31\ntotal_unevictable 32\nshmem 99\n");
  Put("memory", "memory.oom_control", "oom_kill_disable 1\nunder_oom 0\noom_kill 4\n");
  // Numbers the files in loop order, four per module. The kmem limit is therefore 100 + 2×4 + 3 =
  // 111, and the kmem.tcp maximum is 100 + 3×4 + 1 = 113.
  uint64_t n = 100;
  for (const char* module : {"", "memsw.", "kmem.", "kmem.tcp."}) {
    for (const char* counter : {"usage_in_bytes", "max_usage_in_bytes", "failcnt", "limit_in_bytes"}) {
      Put("memory", std::string("memory.") + module + counter, std::to_string(n++) + "\n");
    }
  }
  stats::Metrics m;
  HB_ASSERT_OK(As<Stater>(memory).Stat("/g", &m));
  const stats::MemoryStat& s = m.memory();
  EXPECT_EQ(s.cache(), 1u);
  EXPECT_EQ(s.pg_pg_in(), 7u);
  EXPECT_EQ(s.pg_maj_fault(), 10u);
  EXPECT_EQ(s.unevictable(), 15u);
  EXPECT_EQ(s.hierarchical_memory_limit(), 16u);
  EXPECT_EQ(s.hierarchical_swap_limit(), 17u);
  EXPECT_EQ(s.total_cache(), 18u);
  EXPECT_EQ(s.total_pg_pg_in(), 24u);
  EXPECT_EQ(s.total_unevictable(), 32u);
  EXPECT_EQ(m.memory_oom_control().oom_kill_disable(), 1u);
  EXPECT_EQ(m.memory_oom_control().oom_kill(), 4u);
  EXPECT_EQ(s.usage().usage(), 100u);
  EXPECT_EQ(s.usage().max(), 101u);
  EXPECT_EQ(s.usage().failcnt(), 102u);
  EXPECT_EQ(s.usage().limit(), 103u);
  EXPECT_EQ(s.swap().usage(), 104u);
  EXPECT_EQ(s.kernel().limit(), 111u);
  EXPECT_EQ(s.kernel_tcp().max(), 113u);

  // Without the memsw files the entries stop at the first missing one, a
  // missing-file error that IgnoreNotExist drops.
  ASSERT_EQ(::unlink(File("memory", "memory.memsw.usage_in_bytes").c_str()), 0);
  stats::Metrics m2;
  Result<void> r = As<Stater>(memory).Stat("/g", &m2);
  ASSERT_FALSE(r);
  EXPECT_FALSE(IgnoreNotExist(r.error()));
  // Entries read before the missing file stay in the message even though Stat returns an error, so
  // a caller that ignores the missing-file error still has the plain memory usage.
  EXPECT_EQ(m2.memory().usage().limit(), 103u);
  // This block is present even after the failed call, so its presence alone does not prove that
  // Stat completed.
  EXPECT_TRUE(m2.memory().has_kernel_tcp());

  // The faulty line is the fourth, and the error names it "3" because lines are counted from zero.
  Put("memory", "memory.stat", "cache 1\nrss 2\nrss_huge 3\nmapped_file 4 5\n");
  r = As<Stater>(memory).Stat("/g", &m2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "3: cgroups: parsing file with invalid format failed");
}

TEST_F(Fixture, MemoryEventControlLine) {
  Put("memory", "memory.oom_control", "oom_kill_disable 0\n");
  // The returned UniqueFd owns the eventfd and stays in scope, so the number in the control line
  // can be compared with it below.
  Result<sys::UniqueFd> fd = As<MemoryEventController>(NewMemory(root_.path())).RegisterMemoryEvent("/g", OOMEvent());
  HB_ASSERT_OK(fd);
  std::string line = Get("memory", "cgroup.event_control");
  // "<eventfd> <fd of memory.oom_control> " with the empty argument.
  EXPECT_EQ(line.rfind(std::to_string(fd->Get()) + " ", 0), 0u) << line;
  EXPECT_EQ(line.back(), ' ');
  std::istringstream in(line);
  int efd = -1, file_fd = -1;
  in >> efd >> file_fd;
  EXPECT_EQ(efd, fd->Get());
  // A number above 2 rules out the standard streams as well as a value that was never parsed.
  EXPECT_GT(file_fd, 2);
  // The event file was closed after registering.
  EXPECT_EQ(::fcntl(file_fd, F_GETFD), -1);
  struct stat st {};
  ASSERT_EQ(::stat(File("memory", "cgroup.event_control").c_str(), &st), 0);
  // The control file did not exist before the call, so registering created it, with permissions
  // for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result<sys::UniqueFd> missing =
      As<MemoryEventController>(NewMemory(root_.path())).RegisterMemoryEvent("/none", OOMEvent());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
}

TEST_F(Fixture, BlkioSettings) {
  oci::LinuxResources r;
  r.block_io = oci::LinuxBlockIO{};
  r.block_io->weight = 500;
  r.block_io->leaf_weight = 300;
  // Each device sets just one of its two weights. A write replaces the plain file's content, so
  // finding "8:0 200" in weight_device shows that the second device, which has no weight, wrote
  // nothing there.
  r.block_io->weight_device = {{8, 0, 200, std::nullopt}, {8, 16, std::nullopt, 100}};
  r.block_io->throttle_read_bps_device = {{8, 0, 1048576}};
  r.block_io->throttle_write_iops_device = {{8, 0, 10}, {8, 16, 20}};
  HB_ASSERT_OK(As<Creator>(NewBlkio(root_.path())).Create("/g", r));
  EXPECT_EQ(Get("blkio", "blkio.weight"), "500");
  EXPECT_EQ(Get("blkio", "blkio.leaf_weight"), "300");
  EXPECT_EQ(Get("blkio", "blkio.weight_device"), "8:0 200");
  EXPECT_EQ(Get("blkio", "blkio.leaf_weight_device"), "8:16 100");
  EXPECT_EQ(Get("blkio", "blkio.throttle.read_bps_device"), "8:0 1048576");
  // Both devices were written in list order, one write each, so the plain file keeps the second.
  EXPECT_EQ(Get("blkio", "blkio.throttle.write_iops_device"), "8:16 20");
  EXPECT_FALSE(Has("blkio", "blkio.throttle.read_iops_device"));
}

TEST_F(Fixture, BlkioStat) {
  testutil::TempDir proc;
  {
    std::ofstream f(proc.File("partitions"));
    // The header and the blank line must be skipped. Device 8:0 is listed twice and the first name
    // wins: the checks expect /dev/sda, not /dev/other.
    f << "major minor  #blocks  name\n\n   8        0  1000 sda\n   8        1  500 sda1\n 254 0 1\n"
         "   8        0  1000 other\n";
  }
  // The second argument is the directory searched for the partitions file, which keeps the result
  // independent of the machine's own disks.
  auto blkio = NewBlkio(root_.path(), proc.path());
  // Four lines give three entries, because the "Total" line is dropped.
  Put("blkio", "blkio.io_serviced_recursive", "8:0 Read 4\n8:0 Write 5\n8:1 Read 1\nTotal 10\n");
  // With only a device and a value on the line, the entry is kept and its op is left empty.
  Put("blkio", "blkio.sectors_recursive", "8:0 77\n");
  for (const char* f : {"io_service_bytes_recursive", "io_queued_recursive", "io_service_time_recursive",
                        "io_wait_time_recursive", "io_merged_recursive", "time_recursive"}) {
    Put("blkio", std::string("blkio.") + f, "");
  }
  // The throttle files already hold data during the first Stat, yet the three recursive entries
  // are reported alone. The throttle values count only when the recursive files give nothing.
  Put("blkio", "blkio.throttle.io_serviced", "254:0 Read 1\n");
  Put("blkio", "blkio.throttle.io_service_bytes", "254:0 Read 512\n");
  stats::Metrics m;
  HB_ASSERT_OK(As<Stater>(blkio).Stat("/g", &m));
  const auto& serviced = m.blkio().io_serviced_recursive();
  ASSERT_EQ(serviced.size(), 3);
  EXPECT_EQ(serviced[0].op(), "Read");
  EXPECT_EQ(serviced[0].device(), "/dev/sda");
  EXPECT_EQ(serviced[0].major(), 8u);
  EXPECT_EQ(serviced[0].value(), 4u);
  EXPECT_EQ(serviced[2].device(), "/dev/sda1");
  ASSERT_EQ(m.blkio().sectors_recursive().size(), 1);
  EXPECT_EQ(m.blkio().sectors_recursive()[0].op(), "");
  EXPECT_EQ(m.blkio().sectors_recursive()[0].value(), 77u);

  // The recursive files exist but are all empty: the throttle files count.
  Put("blkio", "blkio.io_serviced_recursive", "Total 0\n");
  Put("blkio", "blkio.sectors_recursive", "");
  stats::Metrics fallback;
  HB_ASSERT_OK(As<Stater>(blkio).Stat("/g", &fallback));
  ASSERT_EQ(fallback.blkio().io_serviced_recursive().size(), 1);
  // "254 0 1" is too short to name a device.
  EXPECT_EQ(fallback.blkio().io_serviced_recursive()[0].device(), "");
  // The fallback values arrive in the same recursive fields, so a reader of the message cannot
  // tell which files they came from.
  ASSERT_EQ(fallback.blkio().io_service_bytes_recursive().size(), 1);
  EXPECT_EQ(fallback.blkio().io_service_bytes_recursive()[0].value(), 512u);

  // Two fields are acceptable in "8:0 77", but here the device is missing, which is an error. The
  // message names the group and the line, not the file.
  Put("blkio", "blkio.throttle.io_serviced", "Read 5\n");
  stats::Metrics m3;
  Result<void> bad = As<Stater>(blkio).Stat("/g", &m3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid line found while parsing /g: Read 5");
}

TEST_F(Fixture, Rdma) {
  oci::LinuxResources r;
  // The entry without a device name and the one with neither limit are both skipped without an
  // error. Either would otherwise have replaced the mlx4_0 line in the plain file.
  r.rdma = {{"mlx4_0", {2, 2000}}, {"", {1, 1}}, {"mlx5_1", {std::nullopt, std::nullopt}}};
  HB_ASSERT_OK(As<Creator>(NewRdma(root_.path())).Create("/g", r));
  EXPECT_EQ(Get("rdma", "rdma.max"), "mlx4_0 hca_handle=2 hca_object=2000");
  // Only the limit that is set goes into the line; the unset one is left out instead of being
  // written as "max".
  r.rdma = {{"mlx4_0", {std::nullopt, 7}}};
  HB_ASSERT_OK(As<Updater>(NewRdma(root_.path())).Update("/g", r));
  EXPECT_EQ(Get("rdma", "rdma.max"), "mlx4_0 hca_object=7");

  auto rdma = NewRdma(root_.path());
  Put("rdma", "rdma.current", "mlx4_0 hca_handle=2 hca_object=5\nmlx4_1 hca_handle=x hca_object=1\n");
  // An object count of "max" becomes 4294967295, the largest 32-bit value, unlike pids, where it
  // becomes 0. Fields that lack "=" or a number leave a 0, and the device is still listed.
  Put("rdma", "rdma.max", "mlx4_0 hca_handle=2 hca_object=max\nmlx4_1 junk hca_object\n");
  stats::Metrics m;
  HB_ASSERT_OK(As<Stater>(rdma).Stat("/g", &m));
  ASSERT_EQ(m.rdma().limit().size(), 2);
  EXPECT_EQ(m.rdma().limit()[0].device(), "mlx4_0");
  EXPECT_EQ(m.rdma().limit()[0].hca_handles(), 2u);
  EXPECT_EQ(m.rdma().limit()[0].hca_objects(), 4294967295u);
  EXPECT_EQ(m.rdma().limit()[1].hca_objects(), 0u);
  EXPECT_EQ(m.rdma().current()[1].hca_handles(), 0u);
  EXPECT_EQ(m.rdma().current()[1].hca_objects(), 1u);

  // Now there is one limit line against two current lines. Stat still succeeds but reports no rdma
  // block at all.
  Put("rdma", "rdma.max", "mlx4_0 hca_handle=2 hca_object=max\n");
  stats::Metrics uneven;
  HB_ASSERT_OK(As<Stater>(rdma).Stat("/g", &uneven));
  EXPECT_FALSE(uneven.has_rdma());
}

TEST_F(Fixture, DeviceLines) {
  // An empty type becomes "a", and a major or minor that is unset or -1 becomes "*". The allow
  // flag decides only which file receives the line.
  struct Case {
    oci::LinuxDeviceCgroup rule;
    std::string file, line;
  } cases[] = {
      {{true, "", std::nullopt, std::nullopt, "rwm"}, "devices.allow", "a *:* rwm"},
      {{false, "a", std::nullopt, std::nullopt, "rwm"}, "devices.deny", "a *:* rwm"},
      {{true, "c", 1, 3, "rwm"}, "devices.allow", "c 1:3 rwm"},
      {{true, "b", 8, -1, "r"}, "devices.allow", "b 8:* r"},
      {{false, "c", -1, 5, "w"}, "devices.deny", "c *:5 w"},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps a line written by an earlier case from satisfying a later
    // one.
    testutil::TempDir root;
    oci::LinuxResources r;
    r.devices = {c.rule};
    HB_ASSERT_OK(As<Creator>(NewDevices(root.path())).Create("/g", r));
    EXPECT_EQ(*ReadFile(root.path() + "/devices/g/" + c.file), c.line);
  }
}

TEST_F(Fixture, Hugetlb) {
  testutil::TempDir pages;
  // The page sizes come from these directory names, converted to the largest fitting unit: 2048kB
  // becomes "2MB" and 1048576kB becomes "1GB".
  for (const char* d : {"hugepages-2048kB", "hugepages-1048576kB"}) {
    ASSERT_EQ(::mkdir(pages.File(d).c_str(), 0755), 0);
  }
  // Unlike the other constructors used here, this one returns a Result, so it must be checked
  // before the controller is used.
  Result<std::shared_ptr<Subsystem>> h = NewHugetlb(root_.path(), pages.path());
  HB_ASSERT_OK(h);
  oci::LinuxResources r;
  r.hugepage_limits = {{"2MB", 4194304}};
  HB_ASSERT_OK(As<Creator>(*h).Create("/g", r));
  EXPECT_EQ(Get("hugetlb", "hugetlb.2MB.limit_in_bytes"), "4194304");
  Put("hugetlb", "hugetlb.2MB.usage_in_bytes", "2097152\n");
  Put("hugetlb", "hugetlb.2MB.max_usage_in_bytes", "4194304\n");
  Put("hugetlb", "hugetlb.2MB.failcnt", "1\n");
  // Stat reports every page size found at construction, including 1GB, which never had a limit
  // set, so its files are seeded as well.
  Put("hugetlb", "hugetlb.1GB.usage_in_bytes", "0\n");
  Put("hugetlb", "hugetlb.1GB.max_usage_in_bytes", "0\n");
  Put("hugetlb", "hugetlb.1GB.failcnt", "0\n");
  stats::Metrics m;
  HB_ASSERT_OK(As<Stater>(*h).Stat("/g", &m));
  ASSERT_EQ(m.hugetlb().size(), 2);
  // The 1GB entry comes first although its directory was made second, so the order does not follow
  // creation.
  EXPECT_EQ(m.hugetlb()[0].pagesize(), "1GB");
  EXPECT_EQ(m.hugetlb()[1].pagesize(), "2MB");
  EXPECT_EQ(m.hugetlb()[1].usage(), 2097152u);
  EXPECT_EQ(m.hugetlb()[1].max(), 4194304u);
  EXPECT_EQ(m.hugetlb()[1].failcnt(), 1u);
}

TEST_F(Fixture, ReadUint) {
  // "max" and negative numbers read as 0 without an error. Empty or non-numeric text fails, and so
  // does 99999999999999999999, which is above the 64-bit maximum of 18446744073709551615 and is
  // not clamped to it.
  struct Case {
    std::string text;
    uint64_t want;
    bool ok;
  } cases[] = {{"42\n", 42, true}, {"max\n", 0, true}, {"-1\n", 0, true}, {"", 0, false}, {"x\n", 0, false},
               {"99999999999999999999\n", 0, false}};
  for (const Case& c : cases) {
    Put("pids", "n", c.text);
    Result<uint64_t> v = readUint(File("pids", "n"));
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(*v, c.want);
    }
  }
  Put("pids", "n", "");
  // An empty file has its own error text, distinct from a number that cannot be parsed.
  EXPECT_EQ(readUint(File("pids", "n")).error().Text(), "EOF");
}

TEST_F(Fixture, FreezerStateOnAFixture) {
  auto f = NewFreezer(root_.path());
  Put("freezer", "freezer.state", "THAWED\n");
  // A plain file returns what was last written, so the state that Freeze asks for is there as soon
  // as it looks.
  HB_ASSERT_OK(As<FreezerController>(f).Freeze("/g"));
  EXPECT_EQ(Get("freezer", "freezer.state"), "FROZEN");
  // The file holds the state in capitals, and State reports it in lower case.
  EXPECT_EQ(*As<FreezerController>(f).State("/g"), "frozen");
  HB_ASSERT_OK(As<FreezerController>(f).Thaw("/g"));
  EXPECT_EQ(*As<FreezerController>(f).State("/g"), "thawed");
}

TEST_F(Fixture, FreezerThatNeverGetsThereTimesOut) {
  // Writes vanish and reads come back empty: the state is never reached.
  HB_ASSERT_OK(MkdirAll(root_.path() + "/freezer/g"));
  ASSERT_EQ(::symlink("/dev/null", File("freezer", "freezer.state").c_str()), 0);
  // The wait for the state has to be bounded, or this call would never return.
  Result<void> r = As<FreezerController>(NewFreezer(root_.path())).Freeze("/g");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(cgroups: freezer did not reach state "frozen")");
}

TEST(WriteProcsTest, RetriesInvalidArgumentThenReportsIt) {
  // oom_adj takes -17..15 and answers EINVAL to anything else.
  Result<void> r = writeCgroupProcs("/proc/self/oom_adj", 123, std::chrono::milliseconds(1));
  ASSERT_FALSE(r);
  // The final failure is handed to the caller with the path and the errno text, not hidden by the
  // retries.
  EXPECT_EQ(r.error().Text(), "write /proc/self/oom_adj: invalid argument");
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup1
