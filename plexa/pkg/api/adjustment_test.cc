/*
 * Each table case runs some builders on an empty adjustment and compares the text form of the
 * whole record, so a stray field fails a case just as a missing one does. A second test keeps the
 * pointers that builders return, and the lists it passed in, and changes them afterwards to tell
 * stored records from copies. The last test runs several of the same resource setters on a
 * ContainerUpdate.
 */
#include "plexa/pkg/api/adjustment.h"

#include <gtest/gtest.h>

#include "plexa/pkg/api/update.h"

namespace hullbay::plexa::api {
namespace {

// Joins entries in list order and drops none, so a name set twice would show twice.
std::vector<std::string> Keys(const v1alpha1::ContainerAdjustment& a) {
  std::vector<std::string> out;
  for (const auto& kv : a.env()) out.push_back(kv.key() + "=" + kv.value());
  return out;
}

// The text form prints fields by field number, not by call order. In the "Linux settings" case the
// sysctl is set before the I/O priority but printed after it, so a new case must list its fields
// in schema order.
TEST(PlexaBuilderTest, AdjustmentTable) {
  struct Case {
    std::string name;
    // The cases are generic lambdas; storing them here fixes their auto* parameter to Adjustment*.
    std::function<void(Adjustment*)> build;
    std::string want;  // text form of the adjustment
  };
  std::vector<Case> cases = {
      {"memory limit then swap share one memory record",
       [](auto* a) {
         SetLinuxMemoryLimit(a, 100);
         // Had this call replaced the memory record instead of reusing it, the limit of 100 would
         // be gone from the text.
         SetLinuxMemorySwap(a, 200);
       },
       "linux { resources { memory { limit { value: 100 } swap { value: 200 } } } }"},
      {"remove after add keeps both keys",
       [](auto* a) {
         AddAnnotation(a, "k", "v");
         // The map now holds "k" and "-k". The marked key prints first because '-' sorts before
         // letters, although it was put second.
         RemoveAnnotation(a, "k");
       },
       "annotations { key: \"-k\" value: \"\" } annotations { key: \"k\" value: \"v\" }"},
      {"env twice, in call order; removal appends a marked entry",
       [](auto* a) {
         AddEnv(a, "A", "1");
         AddEnv(a, "A", "2");
         // The name already starts with "-" and still gets the mark, giving "--B". Its empty value
         // is not printed, since env entries are plain messages, while map entries print key and
         // value even when empty.
         RemoveEnv(a, "-B");
       },
       "env { key: \"A\" value: \"1\" } env { key: \"A\" value: \"2\" } env { key: \"--B\" }"},
      {"UpdateArgs with nothing is one empty argument", [](auto* a) { UpdateArgs(a, {}); }, "args: \"\""},
      {"UpdateArgs puts the empty argument first", [](auto* a) { UpdateArgs(a, {"sh", "-c"}); },
       "args: \"\" args: \"sh\" args: \"-c\""},
      {"SetArgs with nothing is no arguments", [](auto* a) { SetArgs(a, {}); }, ""},
      {"SetArgs replaces",
       [](auto* a) {
         SetArgs(a, {"a", "b"});
         // An appending SetArgs would leave a, b, c here.
         SetArgs(a, {"c"});
       },
       "args: \"c\""},
      {"oom score cleared, Linux part stays",
       [](auto* a) {
         SetLinuxOomScoreAdj(a, 5);
         // Only the score's wrapper goes away. The Linux record made by the first call remains, so
         // the text is "linux { }" and not empty.
         SetLinuxOomScoreAdj(a, std::nullopt);
       },
       "linux { }"},
      {"oom score 0 is present", [](auto* a) { SetLinuxOomScoreAdj(a, 0); }, "linux { oom_score_adj { } }"},
      {"RDT removal keeps the class",
       [](auto* a) {
         SetLinuxRDTClosID(a, "gold");
         // The removal is a flag beside clos_id, so a reader of the record sees both and has to
         // look at the flag.
         RemoveLinuxRDT(a);
       },
       "linux { rdt { clos_id { value: \"gold\" } remove: true } }"},
      {"CPU period -1 stored as 2^64-1", [](auto* a) { SetLinuxCPUPeriod(a, -1); },
       "linux { resources { cpu { period { value: 18446744073709551615 } } } }"},
      {"empty schemata is a present wrapper", [](auto* a) { SetLinuxRDTSchemata(a, {}); },
       "linux { rdt { schemata { } } }"},
      {"net device: absent does nothing, removal puts an empty value",
       [](auto* a) {
         EXPECT_EQ(AddLinuxNetDevice(a, "eth0", nullptr), nullptr);
         // This check has to come before the removal below, which creates the Linux part itself.
         EXPECT_FALSE(a->has_linux());
         RemoveLinuxNetDevice(a, "eth1");
       },
       "linux { net_devices { key: \"-eth1\" value { } } }"},
      {"hooks with nothing leave an empty hooks record",
       [](auto* a) { AddHooks(a, std::make_unique<v1alpha1::Hooks>()); }, "hooks { }"},
      {"memory policy without flags, then overwritten in place",
       [](auto* a) {
         SetLinuxMemoryPolicy(a, v1alpha1::MPOL_BIND, "0-1", {v1alpha1::MPOL_F_STATIC_NODES});
         // The default empty flag list must clear the static-nodes flag of the first call;
         // appending flags would leave it in the text.
         SetLinuxMemoryPolicy(a, v1alpha1::MPOL_INTERLEAVE, "2");
       },
       "linux { memory_policy { mode: MPOL_INTERLEAVE nodes: \"2\" } }"},
      {"namespaces: both entries of one type, removal marks the type",
       [](auto* a) {
         auto ns = std::make_unique<v1alpha1::LinuxNamespace>();
         ns->set_type("network");
         ns->set_path("/a");
         AddOrReplaceNamespace(a, std::move(ns));
         // The pointer is null after the move above, so the second entry needs a new record.
         ns = std::make_unique<v1alpha1::LinuxNamespace>();
         ns->set_type("network");
         AddOrReplaceNamespace(a, std::move(ns));
         v1alpha1::LinuxNamespace rm;
         rm.set_type("ipc");
         // The path is set only to show that RemoveNamespace carries the type over and drops the
         // rest.
         rm.set_path("/ignored");
         RemoveNamespace(a, rm);
       },
       "linux { namespaces { type: \"network\" path: \"/a\" } namespaces { type: \"network\" } namespaces { type: "
       "\"-ipc\" } }"},
      {"mounts, devices, rlimits, CDI devices",
       [](auto* a) {
         RemoveMount(a, "/data");
         RemoveDevice(a, "/dev/fuse");
         // Rlimits sit at the top level of the adjustment, while devices sit under its Linux part.
         AddRlimit(a, "RLIMIT_NOFILE", 10, 5);
         auto cdi = std::make_unique<v1alpha1::CDIDevice>();
         cdi->set_name("vendor.com/gpu=0");
         AddCDIDevice(a, std::move(cdi));
       },
       "mounts { destination: \"-/data\" } linux { devices { path: \"-/dev/fuse\" } } rlimits { type: "
       "\"RLIMIT_NOFILE\" hard: 10 soft: 5 } CDI_devices { name: \"vendor.com/gpu=0\" }"},
      {"the other resource setters",
       [](auto* a) {
         // Each numeric setter in this case gets its own value, so a value that lands in a
         // neighbouring field shows up in the text.
         SetLinuxMemoryReservation(a, 1);
         SetLinuxMemoryKernel(a, 2);
         SetLinuxMemoryKernelTCP(a, 3);
         SetLinuxMemorySwappiness(a, 4);
         SetLinuxMemoryDisableOomKiller(a);
         SetLinuxMemoryUseHierarchy(a);
         SetLinuxCPUShares(a, 5);
         SetLinuxCPUQuota(a, 6);
         SetLinuxCPURealtimeRuntime(a, 7);
         SetLinuxCPURealtimePeriod(a, 8);
         SetLinuxCPUSetCPUs(a, "0");
         SetLinuxCPUSetMems(a, "1");
         // The pid limit is signed and stays -1, unlike the CPU period, where -1 wraps to the
         // largest unsigned value.
         SetLinuxPidLimits(a, -1);
         AddLinuxHugepageLimit(a, "2MB", 9);
         // An empty class name still makes a present wrapper, printed as "blockio_class { }".
         SetLinuxBlockIOClass(a, "");
         SetLinuxRDTClass(a, "r");
         AddLinuxUnified(a, "k", "v");
         // The second put under "k" overwrites the first, so "w" is the one value left.
         AddLinuxUnified(a, "k", "w");
       },
       "linux { resources { memory { reservation { value: 1 } kernel { value: 2 } kernel_tcp { value: 3 } "
       "swappiness { value: 4 } disable_oom_killer { value: true } use_hierarchy { value: true } } cpu { shares { "
       "value: 5 } quota { value: 6 } realtime_runtime { value: 7 } realtime_period { value: 8 } cpus: \"0\" mems: "
       "\"1\" } hugepage_limits { page_size: \"2MB\" limit: 9 } blockio_class { } rdt_class { value: \"r\" } "
       "unified { key: \"k\" value: \"w\" } pids { limit: -1 } } }"},
      {"Linux settings",
       [](auto* a) {
         SetLinuxCgroupsPath(a, "/x");
         SetLinuxSysctl(a, "net.a", "1");
         // False is stored in a present wrapper, which keeps "set to false" apart from "not set".
         SetLinuxRDTEnableMonitoring(a, false);
         auto io = std::make_unique<v1alpha1::LinuxIOPriority>();
         io->set_priority(4);
         SetLinuxIOPriority(a, std::move(io));
         // A null policy leaves the field absent, hence no seccomp entry in the text.
         SetLinuxSeccompPolicy(a, nullptr);
         auto s = std::make_unique<v1alpha1::LinuxScheduler>();
         s->set_nice(1);
         SetLinuxScheduler(a, std::move(s));
       },
       "linux { cgroups_path: \"/x\" io_priority { priority: 4 } sysctl { key: \"net.a\" value: \"1\" } scheduler "
       "{ nice: 1 } rdt { enable_monitoring { } } }"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps earlier settings out of the comparison.
    v1alpha1::ContainerAdjustment a;
    c.build(&a);
    // The text form lists map entries in key order, so it is stable.
    std::string got = a.ShortDebugString();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Changes made through a returned pointer must show in the adjustment, which would fail if a
// builder stored a copy.
TEST(PlexaBuilderTest, RecordsAreStoredAsGiven) {
  v1alpha1::ContainerAdjustment a;
  auto* m = AddMount(&a, std::make_unique<v1alpha1::Mount>());
  m->set_destination("/later");
  EXPECT_EQ(a.mounts(0).destination(), "/later");
  auto* d = AddDevice(&a, std::make_unique<v1alpha1::LinuxDevice>());
  d->set_path("/dev/later");
  EXPECT_EQ(a.linux().devices(0).path(), "/dev/later");
  auto nd = std::make_unique<v1alpha1::LinuxNetDevice>();
  nd->set_name("in0");
  auto* stored = AddLinuxNetDevice(&a, "eth0", std::move(nd));
  stored->set_name("in1");
  EXPECT_EQ(a.linux().net_devices().at("eth0").name(), "in1");
  auto* io = SetLinuxIOPriority(&a, std::make_unique<v1alpha1::LinuxIOPriority>());
  io->set_priority(7);
  EXPECT_EQ(a.linux().io_priority().priority(), 7);
  EXPECT_EQ(SetLinuxIOPriority(&a, nullptr), nullptr);
  // The field was present just above, so this shows that null removes a stored record.
  EXPECT_FALSE(a.linux().has_io_priority());

  // The hooks themselves move over, after those already there.
  auto first = std::make_unique<v1alpha1::Hooks>();
  first->add_prestart()->set_path("C");
  AddHooks(&a, std::move(first));
  auto more = std::make_unique<v1alpha1::Hooks>();
  auto* hook_a = more->add_prestart();
  // hook_a keeps the address of this hook so that it can be looked for after the move.
  hook_a->set_path("A");
  more->add_prestart()->set_path("B");
  more->add_poststop()->set_path("Z");
  auto* hooks = AddHooks(&a, std::move(more));
  // The result is the adjustment's own hooks record, not the one passed in.
  ASSERT_EQ(hooks, &a.hooks());
  ASSERT_EQ(a.hooks().prestart_size(), 3);
  // Equal addresses prove that the hook object itself moved; a copy with path "A" would sit
  // elsewhere.
  EXPECT_EQ(&a.hooks().prestart(1), hook_a);
  EXPECT_EQ(a.hooks().prestart(0).path() + a.hooks().prestart(1).path() + a.hooks().prestart(2).path(), "CAB");
  EXPECT_EQ(a.hooks().poststop(0).path(), "Z");

  // Lists are copied.
  std::vector<std::string> args = {"x"};
  SetArgs(&a, args);
  // The source list changes after the call, and the stored argument must still be "x".
  args[0] = "y";
  EXPECT_EQ(a.args(0), "x");
  EXPECT_EQ(Keys(a).size(), 0u);
}

TEST(PlexaBuilderTest, UpdateTable) {
  v1alpha1::ContainerUpdate u;
  SetContainerId(&u, "c1");
  SetIgnoreFailure(&u);
  SetLinuxMemoryLimit(&u, 1);
  // The period field is unsigned, so -1 becomes 2^64-1, or 18446744073709551615, just as on an
  // adjustment.
  SetLinuxCPUPeriod(&u, -1);
  SetLinuxPidLimits(&u, 5);
  AddLinuxUnified(&u, "a", "b");
  EXPECT_EQ(u.ShortDebugString(),
            "container_id: \"c1\" linux { resources { memory { limit { value: 1 } } cpu { period { value: "
            "18446744073709551615 } } unified { key: \"a\" value: \"b\" } pids { limit: 5 } } } ignore_failure: true");
}

}  // namespace
}  // namespace hullbay::plexa::api
