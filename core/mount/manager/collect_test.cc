#include "core/mount/manager/collect.h"

#include <sys/mount.h>

#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "core/leases/leases.h"
#include "core/mount/manager/manager_testing.h"

namespace hullbay::mount::manager {
namespace {

using testing::BindHandler;
using testing::Exists;
using testing::IsMountPoint;
using testing::NS;
using testing::OpenManager;
using testing::ScratchDir;

mount::Mount CollectTmpfs() { return mount::Mount{"tmpfs", "tmpfs", "", {}}; }

// What the metadata collector does with a collector, over a world in
// which `live` are the reachable records of other kinds and `live_leases`
// the leases that are not expired.
Result<void> Collect(MountManager* m, const std::set<Node>& live, const std::set<std::string>& live_leases,
                     const std::vector<std::string>& namespaces = {"test"}) {
  auto cc = HB_TRY(m->StartCollection(NS()));
  std::set<Node> reached;
  for (const auto& ns : namespaces) {
    for (const auto& l : live_leases) cc->Leased(ns, l, [&](const Node& n) { reached.insert(n); });
    cc->Active(ns, [&](const Node& n) { reached.insert(n); });
    cc->ActiveWithBackRefs(
        ns, [&](const Node& n) { reached.insert(n); },
        [&](const Node& a, const Node& b) {
          if (live.contains(a)) reached.insert(b);
        });
  }
  std::vector<Node> all;
  cc->All([&](const Node& n) { all.push_back(n); });
  for (const auto& n : all) {
    if (!reached.contains(n)) cc->Remove(n);
  }
  return cc->Finish();
}

TEST(Collect, UnleasedUnlabelledGoes) {
  ScratchDir d;
  std::filesystem::create_directory(d.File("src"));
  auto h = std::make_shared<BindHandler>();
  auto m = OpenManager(d.path(), {WithMountHandler("testbind", h)});
  auto info = m->Activate(NS(), "a", {{"testbind", d.File("src"), "", {}}, CollectTmpfs()}, {WithTemporary()});
  HB_ASSERT_OK(info);
  std::string mp0 = info->Active[0].MountPoint, mp1 = info->Active[1].MountPoint;
  ASSERT_TRUE(IsMountPoint(mp1));
  HB_ASSERT_OK(Collect(m.get(), {}, {}));
  EXPECT_TRUE(faultset::IsNotFound(m->Info(NS(), "a").error()));
  EXPECT_EQ(h->unmounted, std::vector<std::string>{mp0});  // with the handler its type file names
  EXPECT_FALSE(Exists(mp1));
  EXPECT_TRUE(std::filesystem::is_empty(d.File("t")));
}

TEST(Collect, LeaseKeepsItsActivations) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  HB_ASSERT_OK(m->Activate(leases::WithLease(NS(), "l1"), "a", {CollectTmpfs()}, {WithTemporary()}));
  HB_ASSERT_OK(m->Activate(leases::WithLease(NS(), "l1"), "b", {CollectTmpfs()}, {WithTemporary()}));
  HB_ASSERT_OK(Collect(m.get(), {}, {"l1"}));
  EXPECT_EQ(m->List(NS())->size(), 2u);
  HB_ASSERT_OK(Collect(m.get(), {}, {}));
  EXPECT_TRUE(m->List(NS())->empty());
  EXPECT_TRUE(std::filesystem::is_empty(d.File("t")));
  // The lease's bucket went with its last activation.
  auto cc = m->StartCollection(NS());
  HB_ASSERT_OK(cc);
  int n = 0;
  (*cc)->Leased("test", "l1", [&](const Node&) { ++n; });
  HB_ASSERT_OK((*cc)->Cancel());
  EXPECT_EQ(n, 0);
}

TEST(Collect, BackReferenceLabels) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  struct Case {
    std::string name, key, value;
    Node referrer;  // the node whose liveness keeps it; Type 0: none
  };
  std::vector<Case> cases = {
      {"c", "hullbay.io/gc.bref.container", "c1", {3, "test", "c1"}},
      {"c-dot", "hullbay.io/gc.bref.container.x", "c1", {3, "test", "c1"}},
      {"c-slash", "hullbay.io/gc.bref.container/x", "c1", {3, "test", "c1"}},
      {"cx", "hullbay.io/gc.bref.containerx", "c1", {}},
      {"blob", "hullbay.io/gc.bref.content", "sha256:1", {1, "test", "sha256:1"}},
      {"img", "hullbay.io/gc.bref.image", "img", {5, "test", "img"}},
      {"snap", "hullbay.io/gc.bref.snapshot.overlayfs/anything", "k", {2, "test", "overlayfs/k"}},
      {"snap-bare", "hullbay.io/gc.bref.snapshot.native", "k", {2, "test", "native/k"}},
  };
  std::set<Node> live;
  for (const auto& c : cases) {
    HB_ASSERT_OK(m->Activate(NS(), c.name, {CollectTmpfs()}, {WithTemporary(), WithLabels({{c.key, c.value}})}));
    if (c.referrer.Type != 0) live.insert(c.referrer);
  }
  HB_ASSERT_OK(Collect(m.get(), live, {}));
  for (const auto& c : cases) {
    EXPECT_EQ(m->Info(NS(), c.name).has_value(), c.referrer.Type != 0) << c.name;
  }
  // The container is deleted: its activations go in the next collection.
  live.erase(Node{3, "test", "c1"});
  HB_ASSERT_OK(Collect(m.get(), live, {}));
  for (const auto& c : cases) {
    bool keep = c.referrer.Type != 0 && c.referrer.Type != 3;
    EXPECT_EQ(m->Info(NS(), c.name).has_value(), keep) << c.name;
  }
}

TEST(Collect, StrayDirectories) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  HB_ASSERT_OK(m->Activate(leases::WithLease(NS(), "kl"), "keep", {CollectTmpfs()}, {WithTemporary()}));
  for (auto s : {"t/999", "t/999/1", "t/notanumber"}) std::filesystem::create_directory(d.File(s));
  ASSERT_EQ(::mount("tmpfs", d.File("t/999/1").c_str(), "tmpfs", 0, nullptr), 0);
  HB_ASSERT_OK(Collect(m.get(), {}, {"kl"}));
  EXPECT_FALSE(Exists(d.File("t/999")));
  EXPECT_TRUE(Exists(d.File("t/notanumber")));
  EXPECT_TRUE(m->Info(NS(), "keep").has_value());  // not given to Remove
  HB_ASSERT_OK(m->Deactivate(NS(), "keep"));
}

// A run that removes nothing leaves the database file as it was, and still
// removes stray directories.
TEST(Collect, NothingRemovedWritesNothing) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  HB_ASSERT_OK(m->Activate(leases::WithLease(NS(), "kl"), "keep", {CollectTmpfs()}, {WithTemporary()}));
  std::filesystem::create_directory(d.File("t/998"));
  auto bytes = [&] {
    std::ifstream f(d.File("mounts.db"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  std::string before = bytes();
  HB_ASSERT_OK(Collect(m.get(), {}, {"kl"}));
  EXPECT_TRUE(bytes() == before);
  EXPECT_FALSE(Exists(d.File("t/998")));
  EXPECT_TRUE(m->Info(NS(), "keep").has_value());
  // The lock is released: the next activation and collection go on.
  HB_ASSERT_OK(m->Activate(NS(), "gone", {CollectTmpfs()}, {WithTemporary()}));
  HB_ASSERT_OK(Collect(m.get(), {}, {"kl"}));
  EXPECT_TRUE(faultset::IsNotFound(m->Info(NS(), "gone").error()));
  EXPECT_TRUE(bytes() != before);
  HB_ASSERT_OK(m->Deactivate(NS(), "keep"));
}

TEST(Collect, CancelRemovesNothingAndReleases) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  HB_ASSERT_OK(m->Activate(NS(), "a", {CollectTmpfs()}, {WithTemporary()}));
  auto cc = m->StartCollection(NS());
  HB_ASSERT_OK(cc);
  (*cc)->All([&](const Node& n) { (*cc)->Remove(n); });
  // An activation waits for the collection ...
  auto pending = std::async(std::launch::async, [&] { return m->Activate(NS(), "b", {CollectTmpfs()}, {WithTemporary()}); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // ... and proceeds once it is cancelled, from another thread.
  auto cancelled = std::async(std::launch::async, [&] { return (*cc)->Cancel(); });
  HB_ASSERT_OK(cancelled.get());
  HB_ASSERT_OK(pending.get());
  EXPECT_TRUE(m->Info(NS(), "a").has_value());
  EXPECT_TRUE(m->Info(NS(), "b").has_value());
  HB_ASSERT_OK(m->Deactivate(NS(), "a"));
  HB_ASSERT_OK(m->Deactivate(NS(), "b"));
}

// Stray activation directories holding mounts that one unmount per point
// does not take off: a bind stacked twice, and mounts below a plain
// directory or inside another mount. The collector takes every one off,
// removes the directories, and the host files those mounts showed stay.
TEST(Collect, NestedAndStackedMountsKeepHostFiles) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  std::filesystem::create_directories(d.File("host/sub"));
  std::ofstream(d.File("host/sub/precious")) << "keep";
  for (auto s : {"t/997", "t/997/1", "t/997/2", "t/997/2/x", "t/996", "t/996/1"}) {
    std::filesystem::create_directory(d.File(s));
  }
  std::ofstream(d.File("t/997/1-type")) << "bind";
  auto bind = [&](const std::string& dst) {
    return ::mount(d.File("host").c_str(), d.File(dst).c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  ASSERT_TRUE(bind("t/997/1"));
  ASSERT_TRUE(bind("t/997/1"));  // stacked, as an ID-mapped bind is
  ASSERT_TRUE(bind("t/997/2/x"));  // below a directory that is no mount
  ASSERT_EQ(::mount("tmpfs", d.File("t/996/1").c_str(), "tmpfs", 0, nullptr), 0);
  std::filesystem::create_directory(d.File("t/996/1/in"));
  ASSERT_TRUE(bind("t/996/1/in"));  // inside another mount
  HB_EXPECT_OK(Collect(m.get(), {}, {}));
  EXPECT_TRUE(Exists(d.File("host/sub/precious")));
  EXPECT_FALSE(Exists(d.File("t/997")));
  EXPECT_FALSE(Exists(d.File("t/996")));
}

}  // namespace
}  // namespace hullbay::mount::manager
