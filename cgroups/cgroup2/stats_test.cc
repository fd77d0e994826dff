/*
 * Checks the cgroup v2 stat readers at three levels. The reader tests feed small hand-written
 * files to one function at a time, the fixture test runs Stat and StatFiltered over a made-up
 * cgroup directory, and the last test uses a real cgroup and is skipped without a cgroup2 mount.
 * That last test also has Python decode the serialized message, so the wire format is checked by
 * code other than the C++ that wrote it.
 */
#include <google/protobuf/any.pb.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "anykind/anykind.h"
#include "cgroups/cgroup2/internal.h"
#include "cgroups/cgroup2/stats/metrics.pb.h"
#include "cgroups/cgroups.h"
#include "cgroups/fileutil.h"
#include "cgroups/testing/host.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup2 {
namespace {

// Creates the parent directory first, so a test can write into a group that does not exist yet. An
// existing file is replaced, which the tests use to change a value between calls.
void PutStat(const std::string& path, const std::string& text) {
  HB_ASSERT_OK(MkdirAll(pathutil::Dir(path)));
  HB_ASSERT_OK(WriteFile(path, text, 0644));
}

constexpr uint64_t kMax = 18446744073709551615ull;

// Covers the values that fall back to 0: negative, empty, non-numeric and missing. A key is also
// looked up past the first line, and one is present with a bad value.
TEST(StatReadersTest, SingleValuesAndKeys) {
  testutil::TempDir d;
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {{"42\n", 42}, {"max\n", kMax}, {"-3\n", 0}, {"", 0}, {"x\n", 0}};
  for (const Case& c : cases) {
    PutStat(d.File("v"), c.text);
    EXPECT_EQ(getStatFileContentUint64(d.File("v")), c.want) << c.text;
  }
  EXPECT_EQ(getStatFileContentUint64(d.File("missing")), 0u);
  PutStat(d.File("kv"), "a 1\nmax 7\nbad x\n");
  EXPECT_EQ(getKVStatsFileContentUint64(d.File("kv"), "max"), 7u);
  EXPECT_EQ(getKVStatsFileContentUint64(d.File("kv"), "bad"), 0u);
  EXPECT_EQ(getKVStatsFileContentUint64(d.File("kv"), "none"), 0u);
  EXPECT_EQ(getKVStatsFileContentUint64(d.File("missing"), "a"), 0u);
}

TEST(StatReadersTest, Pressure) {
  testutil::TempDir d;
  // The numbers 1.50 and 0.25 are exact in binary, and the two totals differ so that mixing up
  // "some" and "full" would show.
  PutStat(d.File("p"), "some avg10=1.50 avg60=0.00 avg300=0.25 total=42\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=7\n");
  stats::PSIStats psi;
  ASSERT_TRUE(getStatPSIFromFile(d.File("p"), &psi));
  EXPECT_DOUBLE_EQ(psi.some().avg10(), 1.5);
  EXPECT_DOUBLE_EQ(psi.some().avg300(), 0.25);
  EXPECT_EQ(psi.some().total(), 42u);
  EXPECT_EQ(psi.full().total(), 7u);
  // The first field lacks its '=', which rejects the whole file even though the second field is
  // fine.
  PutStat(d.File("bad"), "some avg10 avg60=0.00\n");
  stats::PSIStats untouched;
  EXPECT_FALSE(getStatPSIFromFile(d.File("bad"), &untouched));
  // Blank and unknown lines are no error: the read succeeds and leaves both parts unset.
  PutStat(d.File("other"), "\nnothing here=1\n");
  stats::PSIStats empty;
  ASSERT_TRUE(getStatPSIFromFile(d.File("other"), &empty));
  EXPECT_FALSE(empty.has_some());
  EXPECT_FALSE(getStatPSIFromFile(d.File("missing"), &empty));
}

TEST(StatReadersTest, IoRdmaAndHugePageNames) {
  testutil::TempDir d;
  // The second line has a part without '=' and a bad number, which cost only those parts. The
  // third line has the bad major "x", which ends the list, so the valid 8:1 line after it is not
  // read and two entries remain.
  PutStat(d.File("io.stat"),
      "8:0 rbytes=1024 wbytes=2048 rios=4 wios=8 dbytes=0 dios=0\n254:16 rbytes=1 junk wios=x\nx:0 rbytes=1\n8:1 rios=9\n");
  std::vector<stats::IOEntry> io;
  readIoStats(d.path(), &io);
  ASSERT_EQ(io.size(), 2u);
  EXPECT_EQ(io[0].major(), 8u);
  EXPECT_EQ(io[0].rbytes(), 1024u);
  EXPECT_EQ(io[0].wbytes(), 2048u);
  EXPECT_EQ(io[0].rios(), 4u);
  EXPECT_EQ(io[0].wios(), 8u);
  EXPECT_EQ(io[1].minor(), 16u);
  // The value "x" was skipped, leaving the default of 0.
  EXPECT_EQ(io[1].wios(), 0u);

  // A bad handle count keeps its device with 0 handles and 3 objects, while "short line" has two
  // fields and adds no entry.
  PutStat(d.File("rdma"), "mlx4_0 hca_handle=2 hca_object=max\nmlx4_1 hca_handle=x hca_object=3\nshort line\n");
  std::vector<stats::RdmaEntry> rdma;
  rdmaStats(d.File("rdma"), &rdma);
  ASSERT_EQ(rdma.size(), 2u);
  EXPECT_EQ(rdma[0].device(), "mlx4_0");
  EXPECT_EQ(rdma[0].hca_handles(), 2u);
  EXPECT_EQ(rdma[0].hca_objects(), 4294967295u);
  EXPECT_EQ(rdma[1].hca_handles(), 0u);
  EXPECT_EQ(rdma[1].hca_objects(), 3u);

  // Three names are good, "other" is ignored, and two are malformed. The error must be about the
  // MB suffix because it comes before "hugepages-xkB" and the first error is kept.
  auto [names, err] = getHugePageSizeFromFilenames(
      {"hugepages-2048kB", "hugepages-1048576kB", "hugepages-64kB", "other", "hugepages-2048MB", "hugepages-xkB"});
  EXPECT_EQ(names, (std::vector<std::string>{"2MB", "1GB", "64KB"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(hugepages-2048MB: invalid suffix (expected "kB"))");
}

// The fixture leaves some files out on purpose, so that the results for absent files are checked
// along with the values that were written.
TEST(StatFilteredTest, FixtureGroup) {
  testutil::TempDir root;
  std::string g = root.File("g");
  PutStat(g + "/pids.current", "3\n");
  PutStat(g + "/pids.max", "max\n");
  PutStat(g + "/cpu.stat", "usage_usec 100\nuser_usec 60\nsystem_usec 40\nnr_periods 5\nnr_throttled 1\n"
                       "throttled_usec 9\nnr_bursts 2\nburst_usec 3\n");
  PutStat(g + "/cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=5\n");
  PutStat(g + "/memory.stat", "anon 1\nfile 2\nkernel_stack 3\nthp_collapse_alloc 31\npgfault 18\n");
  PutStat(g + "/memory.current", "4096\n");
  PutStat(g + "/memory.max", "max\n");
  PutStat(g + "/memory.peak", "8192\n");
  PutStat(g + "/memory.events", "low 1\nhigh 2\nmax 3\noom 4\noom_kill 5\noom_group_kill 6\n");
  PutStat(g + "/rdma.current", "mlx4_0 hca_handle=2 hca_object=5\n");
  PutStat(g + "/rdma.max", "mlx4_0 hca_handle=max hca_object=max\n");
  Manager m(root.path(), g);

  auto none = m.StatFiltered(0);
  HB_ASSERT_OK(none);
  // With no mask bit set no part is touched, so the message serializes to zero bytes.
  EXPECT_EQ((*none)->ByteSizeLong(), 0u);

  auto all = m.Stat();
  HB_ASSERT_OK(all);
  const stats::Metrics& s = **all;
  EXPECT_EQ(s.pids().current(), 3u);
  EXPECT_EQ(s.pids().limit(), kMax);
  EXPECT_EQ(s.cpu().usage_usec(), 100u);
  EXPECT_EQ(s.cpu().burst_usec(), 3u);
  EXPECT_EQ(s.cpu().psi().some().total(), 5u);
  EXPECT_EQ(s.memory().anon(), 1u);
  EXPECT_EQ(s.memory().thp_collapse_alloc(), 31u);
  EXPECT_EQ(s.memory().pgfault(), 18u);
  EXPECT_EQ(s.memory().usage(), 4096u);
  EXPECT_EQ(s.memory().usage_limit(), kMax);
  EXPECT_EQ(s.memory().max_usage(), 8192u);
  // No swap or memory.pressure file was written: the plain number reads as 0, while the pressure
  // part is absent.
  EXPECT_EQ(s.memory().swap_limit(), 0u);
  EXPECT_FALSE(s.memory().has_psi());
  EXPECT_EQ(s.memory_events().oom_group_kill(), 6u);
  EXPECT_EQ(s.rdma().limit(0).hca_handles(), 4294967295u);
  // There is no io.stat either, yet the part is present, because StatFiltered creates it before it
  // has any entries.
  EXPECT_TRUE(s.has_io());
  EXPECT_EQ(s.network_size(), 0);

  // Missing controller files: empty cpu and memory, absent memory events.
  testutil::TempDir bare;
  Manager b(bare.path(), bare.path());
  auto empty = b.StatFiltered(kStatCPU | kStatMemory | kStatMemoryEvents);
  HB_ASSERT_OK(empty);
  EXPECT_TRUE((*empty)->has_cpu());
  EXPECT_EQ((*empty)->cpu().usage_usec(), 0u);
  EXPECT_TRUE((*empty)->has_memory());
  EXPECT_FALSE((*empty)->has_memory_events());

  // Rewrites the file under the same manager, which reads the directory afresh on each call. Three
  // fields on a line are a format error, and unlike a missing file this fails the call with the
  // path and the line in the text.
  PutStat(g + "/cpu.stat", "usage_usec 1 2\n");
  auto bad = m.StatFiltered(kStatCPU);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error while parsing " + g +
                                    "/cpu.stat (line=\"usage_usec 1 2\"): cgroups: parsing file with invalid format failed");
}

// Tries the unified subdirectory first, because in a hybrid layout /sys/fs/cgroup itself is not a
// cgroup2 mount. The filesystem magic decides, not the mere existence of the path, and an empty
// result means neither matched.
std::string StatsUnifiedMount() {
  for (const char* p : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    struct statfs st {};
    if (::statfs(p, &st) == 0 && static_cast<long>(st.f_type) == kCgroup2SuperMagic) return p;
  }
  return "";
}

TEST(StatFilteredTest, RealGroupDecodedByAnIndependentPeer) {
  std::string mount = StatsUnifiedMount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 mount";
  testing::HostGroup group;
  auto g = Load(group.name(), {WithMountpoint(mount)});
  HB_ASSERT_OK(g);
  HB_ASSERT_OK(MkdirAll(g->Path()));
  Resources r;
  // The huge page checks need both a page size on the host and the controller listed at the root.
  // The access test comes before ReadFile, whose result is dereferenced without a check.
  bool hugetlb = !hugePageSizes().empty() && ::access((mount + "/cgroup.controllers").c_str(), F_OK) == 0 &&
                 ReadFile(mount + "/cgroup.controllers")->find("hugetlb") != std::string::npos;
  // Limits the first page size to 0, which is what the max of the first hugetlb entry is compared
  // with below.
  if (hugetlb) r.huge_tlb = std::vector<HugeTlbEntry>{{hugePageSizes()[0], 0}};
  auto c = g->NewChild("c", &r);
  HB_ASSERT_OK(c);
  auto shell = testing::Shell::Start();
  ASSERT_NE(shell, nullptr);
  HB_ASSERT_OK(c->AddProc(static_cast<uint64_t>(shell->pid())));
  // A busy loop run after the shell has joined the group, so that its CPU time is charged there
  // and usage_usec rises above 0.
  shell->Run("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done");
  auto m = c->StatFiltered(kStatCPU | kStatHugetlb);
  HB_ASSERT_OK(m);
  EXPECT_GT((*m)->cpu().usage_usec(), 0u);
  if (hugetlb) {
    // StatFiltered adds its entries in the order of hugePageSizes, so index 0 is the size that was
    // limited above.
    ASSERT_EQ(static_cast<size_t>((*m)->hugetlb_size()), hugePageSizes().size());
    EXPECT_EQ((*m)->hugetlb(0).pagesize(), hugePageSizes()[0]);
    EXPECT_EQ((*m)->hugetlb(0).max(), 0u);
    EXPECT_EQ((*m)->hugetlb(0).current(), 0u);
  }

  auto any = anykind::MarshalAny(**m);
  HB_ASSERT_OK(any);
  EXPECT_EQ(any->type_url, "io.hullbay.cgroups.v2.Metrics");
  google::protobuf::Any wire;
  anykind::MarshalProto(*any, &wire);
  testutil::TempDir tmp;
  {
    // The inner scope closes the stream, so the bytes are on disk before Python opens the file.
    std::ofstream f(tmp.File("any.bin"), std::ios::binary);
    f << wire.SerializeAsString();
  }
  process::Cmd protoc;
  // Generates the Python module below the temporary directory, following the path of the proto
  // file. The script puts that directory first in sys.path, so cgroups.cgroup2.stats can be
  // imported from there.
  protoc.args = {HB_PROTOC, "-I" HB_SOURCE_DIR, "--python_out=" + tmp.path(),
                 HB_SOURCE_DIR "/cgroups/cgroup2/stats/metrics.proto"};
  HB_ASSERT_OK(process::Run(Context(), protoc));
  process::Cmd py;
  // With -c, sys.argv[1] is the temporary directory and sys.argv[2] the serialized Any. The usage
  // value is pasted into the script as a number, so Python does the comparison and prints True.
  py.args = {"/usr/bin/python3", "-c",
             "import sys\n"
             "sys.path.insert(0, sys.argv[1])\n"
             "from google.protobuf import any_pb2\n"
             "from cgroups.cgroup2.stats import metrics_pb2\n"
             "a = any_pb2.Any()\n"
             "a.ParseFromString(open(sys.argv[2], 'rb').read())\n"
             "m = metrics_pb2.Metrics()\n"
             "m.ParseFromString(a.value)\n"
             "print(a.type_url, m.cpu.usage_usec == " + std::to_string((*m)->cpu().usage_usec()) +
                 ", len(m.hugetlb))\n",
             tmp.path(), tmp.File("any.bin")};
  auto decoded = process::Run(Context(), py);
  HB_ASSERT_OK(decoded);
  EXPECT_EQ(decoded->stdout_data,
            "io.hullbay.cgroups.v2.Metrics True " + std::to_string((*m)->hugetlb_size()) + "\n");
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup2
