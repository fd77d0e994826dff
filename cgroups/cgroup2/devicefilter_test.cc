/*
 * Checks the device filter at three levels. The DeviceFilterTest cases mostly compare generated
 * instructions, jump offsets and error texts without the kernel. Others run setDevices with a
 * replaced loader or a fake bpf call, to reach refusals and program counts that are hard to set up
 * for real. One test works on a real cgroup v2 group and skips itself where there is none or where
 * device programs cannot be attached.
 */
#include "cgroups/cgroup2/devicefilter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/bpf.h>

#include <cstring>
#include <map>
#include <set>

#include "cgroups/cgroup2/internal.h"
#include "cgroups/testing/host.h"
#include "pkg/sys/fd.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup2 {
namespace {

using I = Instruction;

// A number may be given as -1 or left as nullopt; the filter treats both as any.
oci::LinuxDeviceCgroup Rule(bool allow, std::string type, std::optional<int64_t> major, std::optional<int64_t> minor,
                            std::string access) {
  return oci::LinuxDeviceCgroup{allow, std::move(type), major, minor, std::move(access)};
}

// The opcodes are spelled out as numbers, not taken from the code under test, so a wrong constant
// there shows up as a mismatch.
std::vector<I> Header() {
  return {I{0x69, 2, 1, 0, 0, "", ""}, I{0x61, 3, 1, 0, 0, "", ""}, I{0x74, 3, 0, 0, 16, "", ""},
          I{0x61, 4, 1, 4, 0, "", ""}, I{0x61, 5, 1, 8, 0, "", ""}};
}

std::vector<I> Concat(std::vector<std::vector<I>> parts) {
  std::vector<I> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Five header instructions and the two of the wildcard's own block; no closing block follows,
// since nothing could reach it.
TEST(DeviceFilterTest, DenyAllIsSevenInstructions) {
  auto p = DeviceFilter({Rule(false, "a", -1, -1, "rwm")});
  HB_ASSERT_OK(p);
  EXPECT_EQ(p->license, "Apache");
  EXPECT_EQ(p->insns, Concat({Header(), {I{0xb4, 0, 0, 0, 0, "block-0", ""}, I{0x95, 0, 0, 0, 0, "", ""}}}));
}

TEST(DeviceFilterTest, DenyAllThenAllowOneDevice) {
  // The last rule is tried first; the deny-all wildcard ends the program.
  auto p = DeviceFilter({Rule(false, "a", -1, -1, "rwm"), Rule(true, "c", 1, 3, "rwm")});
  HB_ASSERT_OK(p);
  std::vector<I> want = Concat({Header(),
                                {I{0x55, 2, 0, 0, 2, "block-0", "block-1"}, I{0x55, 4, 0, 0, 1, "", "block-1"},
                                 I{0x55, 5, 0, 0, 3, "", "block-1"}, I{0xb4, 0, 0, 0, 1, "", ""},
                                 I{0x95, 0, 0, 0, 0, "", ""}},
                                {I{0xb4, 0, 0, 0, 0, "block-1", ""}, I{0x95, 0, 0, 0, 0, "", ""}}});
  EXPECT_EQ(p->insns, want);
  // Twelve: the header, five and two (the count of thirteen one might read
  // for this case does not add up).
  EXPECT_EQ(p->insns.size(), 12u);
  auto resolved = Assemble(p->insns);
  HB_ASSERT_OK(resolved);
  EXPECT_EQ((*resolved)[5].off, 4);  // to block-1 at index 10
  // The minor test sits at index 7, so its offset to block-1 is 10 - 7 - 1 = 2.
  EXPECT_EQ((*resolved)[7].off, 2);
}

// A partial mask adds three instructions, a copy, an and with 6 (read 2 plus write 4) and a jump
// on zero. As no wildcard ends the program, finalize adds the denial as block-1.
TEST(DeviceFilterTest, AccessMaskAndClosingBlock) {
  auto p = DeviceFilter({Rule(true, "c", 1, 3, "rw")});
  HB_ASSERT_OK(p);
  std::vector<I> want = Concat({Header(),
                                {I{0x55, 2, 0, 0, 2, "block-0", "block-1"}, I{0xbc, 1, 3, 0, 0, "", ""},
                                 I{0x54, 1, 0, 0, 6, "", ""}, I{0x15, 1, 0, 0, 0, "", "block-1"},
                                 I{0x55, 4, 0, 0, 1, "", "block-1"}, I{0x55, 5, 0, 0, 3, "", "block-1"},
                                 I{0xb4, 0, 0, 0, 1, "", ""}, I{0x95, 0, 0, 0, 0, "", ""}},
                                {I{0xb4, 0, 0, 0, 0, "block-1", ""}, I{0x95, 0, 0, 0, 0, "", ""}}});
  EXPECT_EQ(p->insns, want);
  EXPECT_EQ(p->insns.size(), 15u);
  auto resolved = Assemble(p->insns);
  HB_ASSERT_OK(resolved);
  // The rule's block fills indexes 5 to 12 and block-1 starts at 13: 13 - 5 - 1 = 7 for the type
  // test, and 13 - 8 - 1 = 4 for the access test.
  EXPECT_EQ((*resolved)[5].off, 7);
  EXPECT_EQ((*resolved)[8].off, 4);
}

TEST(DeviceFilterTest, RulesBeforeAWildcardAddNothingAndEmptyAccessNeverMatches) {
  // The wildcard is last in the list, hence compiled first, and the rule before it adds nothing: 5
  // + 2 = 7 instructions. The nullopt numbers and the letter order "mrw" still make it a wildcard.
  auto shadowed = DeviceFilter({Rule(true, "c", 1, 3, "rwm"), Rule(true, "a", std::nullopt, std::nullopt, "mrw")});
  HB_ASSERT_OK(shadowed);
  EXPECT_EQ(shadowed->insns.size(), 7u);
  // Index 5 is the first instruction after the header; its 1 shows that the allowing wildcard was
  // kept.
  EXPECT_EQ(shadowed->insns[5].imm, 1);
  auto none = DeviceFilter({Rule(true, "b", -1, -1, "")});
  HB_ASSERT_OK(none);
  EXPECT_EQ(none->insns[7].imm, 0);  // mask 0: the access test always jumps
}

// Each number case is 2^32, one above the largest accepted value. The access cases show that the
// letter is reported as a code point: 120 for x, and 233 for a two-byte character read as one,
// after the valid r before it.
TEST(DeviceFilterTest, BadRules) {
  struct Case {
    oci::LinuxDeviceCgroup rule;
    std::string error;
  } cases[] = {
      {Rule(true, "", -1, -1, "rwm"), R"(invalid DeviceType "")"},
      {Rule(true, "x", -1, -1, "rwm"), R"(invalid DeviceType "x")"},
      {Rule(true, "c", 4294967296, 1, "rwm"), "invalid major 4294967296"},
      {Rule(true, "c", 1, 4294967296, "rwm"), "invalid minor 4294967296"},
      {Rule(true, "c", 1, 3, "rwx"), "unknown device access 120"},
      {Rule(true, "c", 1, 3, "r\xc3\xa9"), "unknown device access 233"},
  };
  for (const Case& c : cases) {
    auto p = DeviceFilter({c.rule});
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().Text(), c.error);
  }
}

TEST(DeviceFilterTest, RefusedLoadFailsUnlessInAUserNamespaceWithDenyAllRules) {
  testutil::TempDir dir;
  // Stands in for a kernel that refuses the program. The temporary directory is no cgroup, so the
  // query before it fails as well, but the loader's error is the one reported.
  DeviceLoader refuse = [](const std::vector<Instruction>&, const std::string&, int) -> Result<DetachFunc> {
    return Fail(Error::New("failed to call BPF_PROG_ATTACH (BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI): operation not permitted"));
  };
  // Both rules deny all three accesses, the second with its letters in another order, so the list
  // qualifies for the exception; the allow rule in mixed rules it out.
  std::vector<oci::LinuxDeviceCgroup> deny = {Rule(false, "a", -1, -1, "rwm"), Rule(false, "c", 1, 5, "mrw")};
  std::vector<oci::LinuxDeviceCgroup> mixed = {Rule(false, "a", -1, -1, "rwm"), Rule(true, "c", 1, 3, "rwm")};
  {
    ScopedDeviceLoader outside(refuse, false);
    Result<void> r = setDevices(dir.path(), deny);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "failed to call BPF_PROG_ATTACH (BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI): operation not permitted");
  }
  {
    ScopedDeviceLoader inside(refuse, true);
    HB_EXPECT_OK(setDevices(dir.path(), deny));
    EXPECT_FALSE(setDevices(dir.path(), mixed));
    // Denies everything, but only for "rw": without the m the refusal is not excused.
    EXPECT_FALSE(setDevices(dir.path(), {Rule(false, "a", -1, -1, "rw")}));
  }
  // No rules: nothing is loaded at all.
  HB_EXPECT_OK(setDevices(dir.File("missing"), {}));
  // With rules given, the directory must open before any loader is asked, so a missing one fails
  // on its own error.
  Result<void> nodir = setDevices(dir.File("missing"), deny);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().Text(), "cannot get dir FD for " + dir.File("missing"));
}

// On a real group: the programs attached before, up to the kernel's limit
// of 64 with ours, are all replaced by the new one.
TEST(SetDevicesTest, ReplacesEveryProgramOfARealGroup) {
  std::string mount;
  // On a host that runs both versions side by side, the v2 tree is mounted at the first path, so
  // that one is tried first. The file system type decides, not the path.
  for (const char* p : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    struct statfs st {};
    if (::statfs(p, &st) == 0 && st.f_type == 0x63677270 /* CGROUP2_SUPER_MAGIC */) {
      mount = p;
      break;
    }
  }
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 mount";
  cgroups::testing::HostGroup group;
  std::string dir = mount + group.name();
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
  sys::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirfd);
  auto allow_all = DeviceFilter({Rule(true, "a", -1, -1, "rwm")});
  HB_ASSERT_OK(allow_all);
  // Serves as a trial of whether the host permits device programs and also as the first of the 63.
  // The returned detach function is dropped, which leaves the program attached.
  auto probe = LoadAttachCgroupDeviceFilter(allow_all->insns, allow_all->license, dirfd.Get());
  if (!probe) GTEST_SKIP() << "device programs not available: " << probe.error().Text();
  // 62 more make 63 in all. One place must stay free below the limit of 64, because setDevices
  // attaches the new program before it detaches the old ones.
  for (int i = 1; i < 63; i++) {
    HB_ASSERT_OK(LoadAttachCgroupDeviceFilter(allow_all->insns, allow_all->license, dirfd.Get()));
  }
  auto before = QueryDevicePrograms(dirfd.Get());
  HB_ASSERT_OK(before);
  EXPECT_EQ(before->size(), 63u);

  HB_ASSERT_OK(setDevices(dir, {Rule(false, "a", -1, -1, "rwm"), Rule(true, "c", 1, 3, "rwm")}));
  auto after = QueryDevicePrograms(dirfd.Get());
  HB_ASSERT_OK(after);
  ASSERT_EQ(after->size(), 1u);
  // A count of one alone could also be an old program left behind; the id shows that the survivor
  // is new.
  for (uint32_t id : *before) EXPECT_NE(id, (*after)[0]);
}

// A group that holds more programs than one query asks for (the kernel
// answers ENOSPC with the count it has): every one of them is found and
// detached, so a widening update takes effect.
TEST(SetDevicesTest, ListsAndDetachesMoreProgramsThanOneQueryHolds) {
  testutil::TempDir dir;
  // Must be larger than the 64 ids the first query has room for, or the second query would never
  // happen.
  constexpr uint32_t kAttached = 70;
  std::map<int, uint32_t> opened;  // descriptor given out -> program id
  std::set<uint32_t> detached;
  int queries = 0;
  // Plays the kernel for the three commands setDevices issues itself. Loading and attaching go to
  // the replaced loader, so any other command fails with EINVAL.
  ScopedBpfCall bpf([&](int cmd, bpf_attr* attr) -> long {
    switch (cmd) {
      case BPF_PROG_QUERY: {
        queries++;
        uint32_t room = attr->query.prog_cnt;
        auto* ids = reinterpret_cast<uint32_t*>(attr->query.prog_ids);
        // Fills only as many ids as fit but reports the full count, as the kernel does together
        // with ENOSPC.
        for (uint32_t i = 0; i < std::min(room, kAttached); i++) ids[i] = 1000 + i;
        attr->query.prog_cnt = kAttached;
        if (room < kAttached) {
          errno = ENOSPC;
          return -1;
        }
        return 0;
      }
      case BPF_PROG_GET_FD_BY_ID: {
        // It has to be a real descriptor, since setDevices closes it after each detach. The number
        // may then be given out again, so the map entry is overwritten with the latest id.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        opened[fd] = attr->prog_id;
        return fd;
      }
      case BPF_PROG_DETACH:
        detached.insert(opened.at(static_cast<int>(attr->attach_bpf_fd)));
        return 0;
      default:
        errno = EINVAL;
        return -1;
    }
  });
  ScopedDeviceLoader loader(
      [](const std::vector<Instruction>&, const std::string&, int) -> Result<DetachFunc> {
        return DetachFunc([] { return Ok(); });
      },
      false);
  HB_ASSERT_OK(setDevices(dir.path(), {Rule(true, "c", 1, 3, "rwm")}));
  // The first query has room for 64 ids and learns of 70; the second asks with 86 and succeeds.
  EXPECT_EQ(queries, 2);
  ASSERT_EQ(detached.size(), kAttached);
  // The set holds 70 distinct ids; with 1000 as the lowest and 1069 as the highest, none is left
  // out.
  EXPECT_EQ(*detached.begin(), 1000u);
  EXPECT_EQ(*detached.rbegin(), 1000u + kAttached - 1);
}

// A group whose earlier programs cannot be listed is not reported updated.
TEST(SetDevicesTest, FailedQueryAfterAttachFails) {
  testutil::TempDir dir;  // not a group: the kernel refuses the query
  // Shows that the failure comes after the attach: the loader had run, and setDevices still
  // reports an error rather than success.
  bool attached = false;
  ScopedDeviceLoader loader(
      [&](const std::vector<Instruction>&, const std::string&, int) -> Result<DetachFunc> {
        attached = true;
        return DetachFunc([] { return Ok(); });
      },
      false);
  Result<void> r = setDevices(dir.path(), {Rule(true, "c", 1, 3, "rwm")});
  EXPECT_TRUE(attached);
  ASSERT_FALSE(r);
  // Only the fixed part of the message is compared, as the errno text after it depends on why the
  // kernel refused.
  EXPECT_NE(r.error().Text().find("failed to call BPF_PROG_QUERY (BPF_CGROUP_DEVICE)"), std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup2
