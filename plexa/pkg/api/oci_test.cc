/*
 * Checks the conversions, comparisons, hook helpers and deep copies on records built in memory.
 * Where a whole OCI record is compared with ==, a field set by mistake fails the test just as a
 * missing one does. Wrapper fields matter in three states: absent, present with zero, and present
 * with another value. Null arguments are cast to a pointer type because the functions are
 * overloaded and a bare nullptr would not select one. The tests share no state, so they can run in
 * any order.
 */
#include "plexa/pkg/api/oci.h"

#include <gtest/gtest.h>

namespace hullbay::plexa::api {
namespace {

TEST(PlexaOCITest, Resources) {
  EXPECT_EQ(ToOCI(static_cast<const v1alpha1::LinuxResources*>(nullptr)), std::nullopt);
  // Nothing set: an empty memory and an empty cpu record, nothing else.
  v1alpha1::LinuxResources empty;
  // emplace() makes memory and cpu present but empty. Under == that differs from nullopt, so the
  // expected record needs both calls even though neither sets a field.
  oci::LinuxResources want;
  want.memory.emplace();
  want.cpu.emplace();
  EXPECT_EQ(ToOCI(&empty), want);

  // Pairs an input with the record it should give. fill edits an empty v1alpha1 record, expect
  // edits the baseline built in the loop below, so a case states only its difference from that
  // baseline.
  struct Case {
    std::string name;
    std::function<void(v1alpha1::LinuxResources*)> fill;
    std::function<void(oci::LinuxResources*)> expect;
  };
  // The first three cases trace the sign rule for pids. A limit of -1 gives a pids record whose
  // limit stays 0, a limit of 0 gives that same record, and 10 gives 10. Calling mutable_pids()
  // alone is enough to make the sub-message present with a limit of 0.
  std::vector<Case> cases = {
      {"pids -1 has no limit",
       [](auto* r) { r->mutable_pids()->set_limit(-1); },
       [](auto* o) { o->pids.emplace(); }},
      {"pids 0 is a limit of 0",
       [](auto* r) { r->mutable_pids(); },
       [](auto* o) { o->pids = oci::LinuxPids{0}; }},
      {"pids 10",
       [](auto* r) { r->mutable_pids()->set_limit(10); },
       [](auto* o) { o->pids = oci::LinuxPids{10}; }},
      {"memory limit -1 stays -1",
       [](auto* r) { r->mutable_memory()->mutable_limit()->set_value(-1); },
       [](auto* o) { o->memory->limit = -1; }},
      {"swappiness 0 is set, absent wrappers are not",
       [](auto* r) { r->mutable_memory()->mutable_swappiness(); },
       [](auto* o) { o->memory->swappiness = 0; }},
      {"every memory field",
       [](auto* r) {
         // The numbers 1 to 6 all differ, and so do the two booleans, so a conversion that swapped
         // two fields would be caught. use_hierarchy is present and false, and must come out as
         // false rather than unset.
         auto* m = r->mutable_memory();
         m->mutable_limit()->set_value(1);
         m->mutable_reservation()->set_value(2);
         m->mutable_swap()->set_value(3);
         m->mutable_kernel()->set_value(4);
         m->mutable_kernel_tcp()->set_value(5);
         m->mutable_swappiness()->set_value(6);
         m->mutable_disable_oom_killer()->set_value(true);
         m->mutable_use_hierarchy()->set_value(false);
       },
       [](auto* o) {
         *o->memory = oci::LinuxMemory{1, 2, 3, 4, 5, 6, true, false, std::nullopt};
       }},
      {"every cpu field",
       [](auto* r) {
         // quota is signed and its -1 passes through unchanged, unlike a negative pids limit,
         // which is left out.
         auto* c = r->mutable_cpu();
         c->mutable_shares()->set_value(1024);
         c->mutable_quota()->set_value(-1);
         c->mutable_period()->set_value(100000);
         c->mutable_realtime_runtime()->set_value(7);
         c->mutable_realtime_period()->set_value(8);
         c->set_cpus("0-1");
         c->set_mems("0");
       },
       [](auto* o) {
         o->cpu->shares = 1024;
         o->cpu->quota = -1;
         o->cpu->period = 100000;
         o->cpu->realtime_runtime = 7;
         o->cpu->realtime_period = 8;
         o->cpu->cpus = "0-1";
         o->cpu->mems = "0";
       }},
      {"lists, unified and device rules in order; classes not converted",
       [](auto* r) {
         // The second entry has a page size and no limit. It must still be converted, with a limit
         // of 0, and keep its place after the first.
         auto* h = r->add_hugepage_limits();
         h->set_page_size("2MB");
         h->set_limit(100);
         r->add_hugepage_limits()->set_page_size("1GB");
         (*r->mutable_unified())["memory.high"] = "1G";
         // The first rule has a major number and no minor, the second a minor of 0 and no major.
         // The expected pairs are therefore (1, nullopt) and (nullopt, 0), which shows that absent
         // and zero stay apart in both positions.
         auto* d = r->add_devices();
         d->set_allow(true);
         d->set_type("c");
         d->mutable_major()->set_value(1);
         d->set_access("rwm");
         r->add_devices()->mutable_minor();
         // Both classes are set here with no counterpart in the expected record, so the comparison
         // fails if either one reaches an OCI field.
         r->mutable_blockio_class()->set_value("gold");
         r->mutable_rdt_class()->set_value("silver");
       },
       [](auto* o) {
         o->hugepage_limits = {{"2MB", 100}, {"1GB", 0}};
         o->unified = {{"memory.high", "1G"}};
         o->devices = {{true, "c", 1, std::nullopt, "rwm"}, {false, "", std::nullopt, 0, ""}};
       }},
  };
  // Input and expected record are built anew for each case, so nothing leaks from one to the next.
  // memory and cpu must be emplaced before expect runs, because several cases write through
  // o->memory or o->cpu.
  for (const auto& c : cases) {
    v1alpha1::LinuxResources r;
    c.fill(&r);
    oci::LinuxResources w;
    w.memory.emplace();
    w.cpu.emplace();
    c.expect(&w);
    EXPECT_EQ(ToOCI(&r), w) << c.name;
  }
}

TEST(PlexaOCITest, DevicesHooksMountsAndEnv) {
  v1alpha1::LinuxDevice d;
  d.set_path("/dev/x");
  d.set_type("c");
  d.set_major(1);
  d.set_minor(3);
  EXPECT_EQ(ToOCI(&d), (oci::LinuxDevice{"/dev/x", "c", 1, 3, std::nullopt, std::nullopt, std::nullopt}));
  // All 32 bits are set to show that the mode is not masked to permission bits. gid is present
  // with 0 and comes out as 0, while the untouched uid stays nullopt.
  d.mutable_file_mode()->set_value(0xffffffffu);
  d.mutable_gid()->set_value(0);
  EXPECT_EQ(ToOCI(&d), (oci::LinuxDevice{"/dev/x", "c", 1, 3, 0xffffffffu, std::nullopt, 0u}));
  EXPECT_EQ(ToOCI(static_cast<const v1alpha1::LinuxDevice*>(nullptr)), oci::LinuxDevice{});

  // "bb" rules out a match on the first letter only, and the empty type shows that the shorter
  // access is the default.
  for (auto [type, access] : {std::pair{"c", "rw"}, {"b", "rwm"}, {"bb", "rw"}, {"", "rw"}}) {
    v1alpha1::LinuxDevice x;
    x.set_type(type);
    EXPECT_EQ(AccessString(x), access) << type;
  }

  // With no value set the "=" is still written. The second value holds an "=" and a space of its
  // own, both of which must pass as they are.
  v1alpha1::KeyValue kv;
  kv.set_key("-FOO");
  EXPECT_EQ(ToOCI(kv), "-FOO=");
  kv.set_value("a=b c");
  EXPECT_EQ(ToOCI(kv), "-FOO=a=b c");

  v1alpha1::Hook h;
  h.set_path("/bin/true");
  h.add_args("true");
  h.add_env("A=1");
  EXPECT_EQ(ToOCI(h), (oci::Hook{"/bin/true", {"true"}, {"A=1"}, std::nullopt}));
  // A present wrapper holding zero is a timeout of 0, not a missing timeout.
  h.mutable_timeout()->set_value(0);
  EXPECT_EQ(ToOCI(h).timeout, 0);

  v1alpha1::Mount m;
  m.set_destination("/d");
  m.set_type("bind");
  m.set_source("/s");
  for (const char* o : {"rbind", "rshared", "ro", "rslave"}) m.add_options(o);
  // The starting text "keep" tells an untouched string from one that was cleared. Walking the four
  // options, "rshared" is written first and then replaced by "rslave", while "rbind" and "ro"
  // write nothing.
  std::string prop = "keep";
  auto om = ToOCI(m, &prop);
  EXPECT_EQ(prop, "rslave");
  // Options reported through the pointer also remain in the converted list.
  EXPECT_EQ(om.options, (std::vector<std::string>{"rbind", "rshared", "ro", "rslave"}));
  EXPECT_EQ(om.destination, "/d");
  EXPECT_EQ(om.source, "/s");
  EXPECT_EQ(om.type, "bind");
  m.clear_options();
  m.add_options("rbind");
  // "private" lacks the leading "r" and is not one of the three matched texts, so the string must
  // still read "keep".
  m.add_options("private");
  prop = "keep";
  ToOCI(m, &prop);
  EXPECT_EQ(prop, "keep");
  EXPECT_EQ(ToOCI(m).options.size(), 2u);

  v1alpha1::LinuxNetDevice nd;
  nd.set_name("eth1");
  EXPECT_EQ(ToOCI(&nd).name, "eth1");
  EXPECT_EQ(ToOCI(static_cast<const v1alpha1::LinuxNetDevice*>(nullptr)).name, "");
}

TEST(PlexaOCITest, EnumsSchedulerIOPriorityAndMemoryPolicy) {
  EXPECT_EQ(ToOCI(v1alpha1::IOPRIO_CLASS_NONE), "");
  EXPECT_EQ(ToOCI(v1alpha1::IOPRIO_CLASS_IDLE), "IOPRIO_CLASS_IDLE");
  EXPECT_EQ(ToOCI(static_cast<v1alpha1::IOPrioClass>(9)), "");
  EXPECT_EQ(ToOCI(v1alpha1::SCHED_NONE), "");
  EXPECT_EQ(ToOCI(v1alpha1::SCHED_DEADLINE), "SCHED_DEADLINE");
  EXPECT_EQ(ToOCI(v1alpha1::SCHED_FLAG_RESET_ON_FORK), "SCHED_FLAG_RESET_ON_FORK");
  EXPECT_EQ(ToOCI(v1alpha1::MPOL_DEFAULT), "MPOL_DEFAULT");
  EXPECT_EQ(ToOCI(v1alpha1::MPOL_F_STATIC_NODES), "MPOL_F_STATIC_NODES");

  // The class is left at its zero value, which converts to the empty text, yet the record is
  // present and carries the priority. The scheduler below behaves differently.
  v1alpha1::LinuxIOPriority io;
  io.set_priority(4);
  auto oio = ToOCI(&io);
  ASSERT_TRUE(oio.has_value());
  EXPECT_EQ(*oio, (oci::LinuxIOPriority{"", 4}));
  EXPECT_EQ(ToOCI(static_cast<const v1alpha1::LinuxIOPriority*>(nullptr)), std::nullopt);

  // A nice value alone does not make a scheduler: while the policy is SCHED_NONE the result is
  // nullopt, whatever else is set.
  v1alpha1::LinuxScheduler s;
  s.set_nice(5);
  EXPECT_EQ(ToOCI(&s), std::nullopt);
  s.set_policy(v1alpha1::SCHED_FIFO);
  auto os = ToOCI(&s);
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(os->policy, "SCHED_FIFO");
  EXPECT_EQ(os->nice, 5);
  EXPECT_TRUE(os->flags.empty());
  // Policy 9 has no name but is not SCHED_NONE, so the record is kept with an empty policy. Flag
  // 12 likewise becomes an empty entry instead of being dropped, which keeps the flag list at two.
  s.set_policy(static_cast<v1alpha1::LinuxSchedulerPolicy>(9));
  s.add_flags(v1alpha1::SCHED_FLAG_RECLAIM);
  s.add_flags(static_cast<v1alpha1::LinuxSchedulerFlag>(12));
  s.set_runtime(1);
  s.set_deadline(2);
  // The largest 64-bit value shows that period is neither narrowed nor made signed on the way.
  s.set_period(~uint64_t{0});
  os = ToOCI(&s);
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(*os, (oci::Scheduler{"", 5, 0, {"SCHED_FLAG_RECLAIM", ""}, 1, 2, ~uint64_t{0}}));

  // Mode 0 has a name here, so an untouched but present policy gives a full record, in contrast to
  // the scheduler.
  v1alpha1::LinuxMemoryPolicy mp;
  EXPECT_EQ(ToOCI(&mp), (OCIMemoryPolicy{"MPOL_DEFAULT", "", {}}));
  mp.set_mode(static_cast<v1alpha1::MpolMode>(9));
  mp.set_nodes("0-3");
  mp.add_flags(v1alpha1::MPOL_F_NUMA_BALANCING);
  EXPECT_EQ(ToOCI(&mp), (OCIMemoryPolicy{"", "0-3", {"MPOL_F_NUMA_BALANCING"}}));
  EXPECT_EQ(ToOCI(static_cast<const v1alpha1::LinuxMemoryPolicy*>(nullptr)), std::nullopt);
}

TEST(PlexaOCITest, Comparisons) {
  // Destination, type and source are fixed, so the options alone decide the result in the table
  // below.
  auto mount = [](std::vector<std::string> opts) {
    v1alpha1::Mount m;
    m.set_destination("/d");
    m.set_type("bind");
    m.set_source("/s");
    for (auto& o : opts) m.add_options(o);
    return m;
  };
  // The third row has equal lengths and the same distinct options, but sorts to ro, ro, rw against
  // ro, rw, rw. It fails only if repeats are counted, which a comparison of sets would miss.
  struct Case {
    std::vector<std::string> a, b;
    bool equal;
  } cases[] = {
      {{"ro", "rbind"}, {"rbind", "ro"}, true},
      {{"ro", "ro", "rw"}, {"rw", "ro", "ro"}, true},
      {{"ro", "ro", "rw"}, {"rw", "rw", "ro"}, false},
      {{"ro"}, {"ro", "ro"}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    auto a = mount(c.a), b = mount(c.b);
    EXPECT_EQ(Cmp(a, &b), c.equal);
    // The comparison sorts copies, never the mounts.
    EXPECT_EQ(std::vector<std::string>(a.options().begin(), a.options().end()), c.a);
  }
  // Everything matches except the source, which alone must make the mounts differ.
  auto a = mount({}), b = mount({});
  b.set_source("/other");
  EXPECT_FALSE(Cmp(a, &b));
  EXPECT_FALSE(Cmp(a, static_cast<const v1alpha1::Mount*>(nullptr)));

  // Path and type differ on purpose while both devices are 1:2, so they compare equal. Changing
  // the minor to 3 is then enough to separate them.
  v1alpha1::LinuxDevice x, y;
  x.set_path("/dev/a");
  x.set_major(1);
  x.set_minor(2);
  y.set_path("/dev/b");
  y.set_type("b");
  y.set_major(1);
  y.set_minor(2);
  EXPECT_TRUE(Cmp(x, &y));
  y.set_minor(3);
  EXPECT_FALSE(Cmp(x, &y));
  EXPECT_FALSE(Cmp(x, static_cast<const v1alpha1::LinuxDevice*>(nullptr)));
}

TEST(PlexaOCITest, HooksAppendAndPresence) {
  auto hook = [](const char* p) {
    v1alpha1::Hook h;
    h.set_path(p);
    return h;
  };
  // The receiver starts with one prestart hook, C, and the other record brings A and B, so the
  // expected order is C, A, B. Z sits in a list the other record leaves empty and must survive
  // alone.
  v1alpha1::Hooks recv, other;
  *recv.add_prestart() = hook("C");
  *recv.add_poststop() = hook("Z");
  *other.add_prestart() = hook("A");
  *other.add_prestart() = hook("B");
  EXPECT_EQ(Append(&recv, &other), &recv);
  ASSERT_EQ(recv.prestart_size(), 3);
  EXPECT_EQ(recv.prestart(0).path(), "C");
  EXPECT_EQ(recv.prestart(1).path(), "A");
  EXPECT_EQ(recv.prestart(2).path(), "B");
  EXPECT_EQ(recv.poststop_size(), 1);
  // A sum of zero proves that no hook landed in one of the four remaining lists.
  EXPECT_EQ(recv.create_runtime_size() + recv.create_container_size() + recv.start_container_size() +
                recv.poststart_size(),
            0);
  EXPECT_EQ(Append(&recv, nullptr), &recv);
  EXPECT_EQ(recv.prestart_size(), 3);

  // One hook in one list is enough. The comparison is by address, since Hooks returns the given
  // record itself and not a copy.
  v1alpha1::Hooks only_poststop;
  *only_poststop.add_poststop() = hook("x");
  EXPECT_EQ(Hooks(&only_poststop), &only_poststop);
  v1alpha1::Hooks none;
  EXPECT_EQ(Hooks(&none), nullptr);
  EXPECT_EQ(Hooks(static_cast<const v1alpha1::Hooks*>(nullptr)), nullptr);
}

TEST(PlexaOCITest, DeepCopies) {
  EXPECT_EQ(Copy(static_cast<const v1alpha1::LinuxResources*>(nullptr)), nullptr);
  EXPECT_EQ(Copy(static_cast<const v1alpha1::LinuxRdt*>(nullptr)), nullptr);

  v1alpha1::LinuxResources r;
  r.mutable_memory()->mutable_limit()->set_value(5);
  r.mutable_memory()->mutable_use_hierarchy();
  r.mutable_cpu()->mutable_quota()->set_value(-1);
  r.mutable_cpu()->set_cpus("1");
  r.add_hugepage_limits()->set_page_size("2MB");
  // This touches the map without adding a key, so it stays empty and contributes nothing to the
  // serialized bytes compared below.
  r.mutable_unified();
  r.mutable_pids()->set_limit(3);
  // The wrapper holds an empty string but is present, and the copy must keep that presence.
  r.mutable_rdt_class()->set_value("");
  auto* d = r.add_devices();
  d->set_allow(true);
  d->mutable_major()->set_value(7);
  // Unknown fields are planted at two depths, in the record itself and in the nested limit
  // wrapper, so a copy that cloned a sub-message whole would be noticed.
  r.GetReflection()->MutableUnknownFields(&r)->AddVarint(99, 1);
  auto* limit = r.mutable_memory()->mutable_limit();
  limit->GetReflection()->MutableUnknownFields(limit)->AddVarint(98, 1);
  auto c = Copy(&r);
  ASSERT_NE(c, nullptr);
  // DiscardUnknownFields works through nested messages too, so this is the input without either
  // planted field. Comparing bytes then covers all known fields at once.
  v1alpha1::LinuxResources known = r;
  known.DiscardUnknownFields();
  EXPECT_EQ(c->SerializeAsString(), known.SerializeAsString());
  EXPECT_TRUE(c->has_rdt_class());
  EXPECT_FALSE(c->has_blockio_class());
  EXPECT_TRUE(c->memory().has_use_hierarchy());
  EXPECT_FALSE(c->memory().has_swap());
  // Nothing is shared.
  c->mutable_memory()->mutable_limit()->set_value(9);
  c->mutable_devices(0)->mutable_major()->set_value(8);
  EXPECT_EQ(r.memory().limit().value(), 5);
  EXPECT_EQ(r.devices(0).major().value(), 7);

  // With only remove set, the copy must hold nothing at all, hence a size of 0 bytes.
  v1alpha1::LinuxRdt rdt;
  rdt.set_remove(true);
  auto rc = Copy(&rdt);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->ByteSizeLong(), 0u);
  rdt.mutable_clos_id()->set_value("c");
  // The schemata wrapper is present without entries. The copy must keep it present and empty, not
  // turn it into an absent one.
  rdt.mutable_schemata();
  rdt.mutable_enable_monitoring()->set_value(true);
  rc = Copy(&rdt);
  EXPECT_FALSE(rc->remove());
  EXPECT_EQ(rc->clos_id().value(), "c");
  EXPECT_TRUE(rc->has_schemata());
  EXPECT_EQ(rc->schemata().value_size(), 0);
  EXPECT_TRUE(rc->enable_monitoring().value());
}

}  // namespace
}  // namespace hullbay::plexa::api
