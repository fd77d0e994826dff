#include "cgroups/cgroup2/devicefilter.h"

#include <gtest/gtest.h>

#include "cgroups/cgroup2/internal.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup2 {
namespace {

using I = Instruction;

oci::LinuxDeviceCgroup Rule(bool allow, std::string type, std::optional<int64_t> major, std::optional<int64_t> minor,
                            std::string access) {
  return oci::LinuxDeviceCgroup{allow, std::move(type), major, minor, std::move(access)};
}

std::vector<I> Header() {
  return {I{0x69, 2, 1, 0, 0, "", ""}, I{0x61, 3, 1, 0, 0, "", ""}, I{0x74, 3, 0, 0, 16, "", ""},
          I{0x61, 4, 1, 4, 0, "", ""}, I{0x61, 5, 1, 8, 0, "", ""}};
}

std::vector<I> Concat(std::vector<std::vector<I>> parts) {
  std::vector<I> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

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
  EXPECT_EQ((*resolved)[7].off, 2);
}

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
  EXPECT_EQ((*resolved)[5].off, 7);
  EXPECT_EQ((*resolved)[8].off, 4);
}

TEST(DeviceFilterTest, RulesBeforeAWildcardAddNothingAndEmptyAccessNeverMatches) {
  auto shadowed = DeviceFilter({Rule(true, "c", 1, 3, "rwm"), Rule(true, "a", std::nullopt, std::nullopt, "mrw")});
  HB_ASSERT_OK(shadowed);
  EXPECT_EQ(shadowed->insns.size(), 7u);
  EXPECT_EQ(shadowed->insns[5].imm, 1);
  auto none = DeviceFilter({Rule(true, "b", -1, -1, "")});
  HB_ASSERT_OK(none);
  EXPECT_EQ(none->insns[7].imm, 0);  // mask 0: the access test always jumps
}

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
  DeviceLoader refuse = [](const std::vector<Instruction>&, const std::string&, int) -> Result<DetachFunc> {
    return Fail(Error::New("failed to call BPF_PROG_ATTACH (BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI): operation not permitted"));
  };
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
    EXPECT_FALSE(setDevices(dir.path(), {Rule(false, "a", -1, -1, "rw")}));
  }
  // No rules: nothing is loaded at all.
  HB_EXPECT_OK(setDevices(dir.File("missing"), {}));
  Result<void> nodir = setDevices(dir.File("missing"), deny);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().Text(), "cannot get dir FD for " + dir.File("missing"));
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup2
