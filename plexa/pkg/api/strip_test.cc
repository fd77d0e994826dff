/*
 * Builds records with chosen empty and filled parts, strips them and compares what is left with
 * protobuf's text form. A table of builder functions covers ContainerAdjustment and, through it,
 * the nested records; direct calls then cover null, pointers held by the caller, and
 * ContainerUpdate. Each row of the table starts from a fresh record.
 */
#include "plexa/pkg/api/strip.h"

#include <gtest/gtest.h>

#include "plexa/pkg/api/adjustment.h"

namespace hullbay::plexa::api {
namespace {

TEST(PlexaStripTest, AdjustmentsAndUpdates) {
  struct Case {
    std::string name;
    // Fills the record before it is stripped. The generic lambdas below take their parameter type
    // from this signature.
    std::function<void(v1alpha1::ContainerAdjustment*)> build;
    std::string left;  // text form after Strip; "<none>" when nothing is left
  };
  std::vector<Case> cases = {
      {"empty", [](auto*) {}, "<none>"},
      {"hooks with six empty lists", [](auto* a) { a->mutable_hooks(); }, "<none>"},
      {"Linux part with an empty resources record",
       [](auto* a) { a->mutable_linux()->mutable_resources(); }, "<none>"},
      {"empty memory, cpu, pids, io priority, scheduler, seccomp, rdt, memory policy",
       [](auto* a) {
         // Each mutable call makes a record present without setting anything in it. The eight
         // empty leaves must go first, then resources, then the Linux part that held them.
         auto* l = a->mutable_linux();
         l->mutable_resources()->mutable_memory();
         l->mutable_resources()->mutable_cpu();
         l->mutable_resources()->mutable_pids();
         l->mutable_io_priority();
         l->mutable_scheduler();
         l->mutable_seccomp_policy();
         l->mutable_rdt();
         l->mutable_memory_policy();
       },
       "<none>"},
      {"pids limit 0 never survives", [](auto* a) { SetLinuxPidLimits(a, 0); }, "<none>"},
      {"memory limit 0 stays", [](auto* a) { SetLinuxMemoryLimit(a, 0); },
       "linux { resources { memory { limit { } } } }"},
      {"io priority class NONE and priority 4 stays",
       [](auto* a) { a->mutable_linux()->mutable_io_priority()->set_priority(4); },
       "linux { io_priority { priority: 4 } }"},
      {"blockio class with an empty name stays", [](auto* a) { SetLinuxBlockIOClass(a, ""); },
       "linux { resources { blockio_class { } } }"},
      {"rdt with only remove stays", [](auto* a) { RemoveLinuxRDT(a); }, "linux { rdt { remove: true } }"},
      {"memory policy default and nodes stays",
       [](auto* a) { SetLinuxMemoryPolicy(a, v1alpha1::MPOL_DEFAULT, "0"); },
       "linux { memory_policy { nodes: \"0\" } }"},
      {"memory policy all default goes",
       [](auto* a) {
         // Default mode and no nodes leave the policy empty, so the Linux part goes with it. The
         // annotation stays despite its empty value, because a map entry counts as content.
         SetLinuxMemoryPolicy(a, v1alpha1::MPOL_DEFAULT, "");
         AddAnnotation(a, "k", "");
       },
       "annotations { key: \"k\" value: \"\" }"},
      {"an empty mount entry stays: entries are not looked into",
       [](auto* a) { a->add_mounts(); }, "mounts { }"},
      {"an empty hook entry stays", [](auto* a) { a->mutable_hooks()->add_poststart(); },
       "hooks { poststart { } }"},
      {"empty nested parts go, the rest stays",
       [](auto* a) {
         // The swap value keeps memory, memory keeps resources, and resources keeps the Linux
         // part. The empty cpu, scheduler and hooks beside them must still go.
         a->mutable_linux()->mutable_resources()->mutable_cpu();
         a->mutable_linux()->mutable_resources()->mutable_memory()->mutable_swap()->set_value(1);
         a->mutable_linux()->mutable_scheduler();
         a->mutable_hooks();
         a->add_args("x");
       },
       "linux { resources { memory { swap { value: 1 } } } } args: \"x\""},
      {"scheduler with flags only stays",
       [](auto* a) { a->mutable_linux()->mutable_scheduler()->add_flags(v1alpha1::SCHED_FLAG_RESET_ON_FORK); },
       "linux { scheduler { flags: SCHED_FLAG_RESET_ON_FORK } }"},
      {"seccomp with default errno 0 stays",
       [](auto* a) { a->mutable_linux()->mutable_seccomp_policy()->mutable_default_errno(); },
       "linux { seccomp_policy { default_errno { } } }"},
      {"only unknown fields strips to none",
       [](auto* a) { a->GetReflection()->MutableUnknownFields(a)->AddVarint(1, 1); }, "<none>"},
  };
  for (const auto& c : cases) {
    v1alpha1::ContainerAdjustment a;
    c.build(&a);
    auto* r = Strip(&a);
    if (c.left == "<none>") {
      EXPECT_EQ(r, nullptr) << c.name << ": " << a.ShortDebugString();
    } else {
      // The same address shows that the record was stripped in place and not copied.
      EXPECT_EQ(r, &a) << c.name;
      // A present but empty record prints as "limit { }" and an absent one not at all, so the text
      // tells the two apart.
      EXPECT_EQ(a.ShortDebugString(), c.left) << c.name;
    }
  }
  // The cast selects the overload; a bare nullptr would fit all of them and not compile.
  EXPECT_EQ(Strip(static_cast<v1alpha1::ContainerAdjustment*>(nullptr)), nullptr);
  EXPECT_EQ(Strip(static_cast<v1alpha1::LinuxRdt*>(nullptr)), nullptr);

  // A released part is gone through the caller's own handle too.
  v1alpha1::ContainerAdjustment a;
  auto* linux_part = a.mutable_linux();
  linux_part->mutable_resources();
  linux_part->set_cgroups_path("/p");
  ASSERT_EQ(Strip(&a), &a);
  // The cgroups path keeps the Linux part, so linux_part still points to a live record, in which
  // only resources has been cleared.
  EXPECT_FALSE(linux_part->has_resources());

  v1alpha1::ContainerUpdate u;
  EXPECT_EQ(Strip(&u), nullptr);
  // pids, resources and the Linux part are cleared in turn, and the update itself has nothing
  // left. It can still be used: with an id added below, its text shows no trace of the Linux part.
  u.mutable_linux()->mutable_resources()->mutable_pids();
  EXPECT_EQ(Strip(&u), nullptr);
  u.set_container_id("c1");
  EXPECT_EQ(Strip(&u), &u);
  EXPECT_EQ(u.ShortDebugString(), "container_id: \"c1\"");
  v1alpha1::ContainerUpdate v;
  // The flag alone is content, even without an id.
  v.set_ignore_failure(true);
  EXPECT_EQ(Strip(&v), &v);
}

}  // namespace
}  // namespace hullbay::plexa::api
