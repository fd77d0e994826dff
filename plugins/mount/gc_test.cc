// Activations in real collections of the metadata database: the manager is
// registered as the collector of type 10, and leases, containers and their
// labels decide what lives.
#include <gtest/gtest.h>

#include "core/leases/leases.h"
#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "core/metadata/gc.h"
#include "core/metadata/leases.h"
#include "core/mount/manager/manager_testing.h"
#include "keeldb/keeldb.h"
#include "plugins/mount/mount.h"

namespace hullbay::mountplugin {
namespace {

using mount::manager::testing::BindHandler;
using mount::manager::testing::Exists;
using mount::manager::testing::IsMountPoint;
using mount::manager::testing::NS;
using mount::manager::testing::ScratchDir;

// Fixture with a metadata database and a mount manager side by side in one scratch directory.
// Tests set up leases, containers and activations, run Collect, and ask Has what survived.
class GC : public ::testing::Test {
 protected:
  void SetUp() override {
    keeldb::Options o;
    o.NoSync = true;
    auto f = keeldb::Open(d_.File("meta.db"), 0644, &o);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    db_ = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), nullptr, {}, {});
    HB_ASSERT_OK(db_->Init(Context()));
    std::filesystem::create_directory(d_.File("src"));
    std::filesystem::create_directory(d_.File("mm"));
    mgr_ = mount::manager::testing::OpenManager(d_.File("mm"), {manager::WithMountHandler("testbind", h_)});
    ASSERT_NE(mgr_, nullptr);
    // This links the two: collections reach activations only through the registered collector, so
    // it has to come after both exist.
    RegisterCollector(*db_, mgr_);
  }
  void TearDown() override {
    // TearDown also runs when an assertion ends SetUp early, so either pointer may be null. The
    // database goes first because its collector uses the manager.
    if (db_) (void)db_->Close();
    if (mgr_) (void)mgr_->Close();
  }
  void Collect() { HB_ASSERT_OK(db_->GarbageCollect(NS())); }
  // Any error from Info counts as absent, not just a missing name.
  bool Has(const std::string& name) { return mgr_->Info(NS(), name).has_value(); }
  Result<mount::ActivationInfo> Activate(const Context& ctx, const std::string& name,
                                         std::map<std::string, std::string> labels = {}) {
    // The order matters to the tests: Active[0] is the testbind mount made by h_, and Active[1] is
    // the tmpfs.
    return mgr_->Activate(ctx, name, {{"testbind", d_.File("src"), "", {}}, {"tmpfs", "tmpfs", "", {}}},
                          {mount::WithTemporary(), mount::WithLabels(std::move(labels))});
  }
  Result<void> CreateContainer(const std::string& id, std::map<std::string, std::string> labels = {}) {
    containers::Container c;
    c.ID = id;
    c.Runtime.Name = "io.hullbay.runc.v2";
    c.Spec = anykind::Any{"hullbay.test.Spec", "s"};
    c.Labels = std::move(labels);
    // A failed Create returns from here as this function's error.
    HB_CHECK(metadata::NewContainerStore(db_)->Create(NS(), c));
    return Ok();
  }

  ScratchDir d_;
  std::shared_ptr<metadata::DB> db_;
  std::shared_ptr<BindHandler> h_ = std::make_shared<BindHandler>();
  std::shared_ptr<manager::MountManager> mgr_;
};

TEST_F(GC, LeaseHoldsItsActivation) {
  auto lm = metadata::NewLeaseManager(db_);
  auto lease = lm->Create(NS(), {leases::WithID("l1")});
  HB_ASSERT_OK(lease);
  // The lease travels in the context; the activation carries no label for it.
  auto info = Activate(leases::WithLease(NS(), "l1"), "leased");
  HB_ASSERT_OK(info);
  Collect();
  EXPECT_TRUE(Has("leased"));
  EXPECT_TRUE(IsMountPoint(info->Active[1].MountPoint));
  HB_ASSERT_OK(lm->Delete(NS(), *lease));
  // Deleting the lease is followed by a second collection, and it is after this one that the
  // activation must be gone.
  Collect();
  EXPECT_FALSE(Has("leased"));
  EXPECT_EQ(h_->unmounted, std::vector<std::string>{info->Active[0].MountPoint});  // its type file's handler
  EXPECT_FALSE(Exists(info->Active[1].MountPoint));
  // Not only the mounts but also the directories made for them must be removed.
  EXPECT_TRUE(std::filesystem::is_empty(d_.File("mm/t")));
}

TEST_F(GC, ContainerBackReferenceAndReferenceLabel) {
  HB_ASSERT_OK(CreateContainer("c1"));
  // The two labels point in opposite directions: bref sits on the activation and names the
  // container that keeps it, while ref sits on container c2 and names the activation.
  HB_ASSERT_OK(Activate(NS(), "rootfs", {{"hullbay.io/gc.bref.container", "c1"}}));
  // This key merely begins like the real one. Matching by bare prefix would wrongly keep the
  // activation alive.
  HB_ASSERT_OK(Activate(NS(), "not-a-bref", {{"hullbay.io/gc.bref.containerx", "c1"}}));
  HB_ASSERT_OK(Activate(NS(), "plain"));
  HB_ASSERT_OK(Activate(NS(), "referenced"));
  HB_ASSERT_OK(CreateContainer("c2", {{"hullbay.io/gc.ref.mount", "referenced"}}));
  Collect();
  EXPECT_TRUE(Has("rootfs"));
  EXPECT_FALSE(Has("not-a-bref"));
  EXPECT_FALSE(Has("plain"));
  EXPECT_TRUE(Has("referenced"));
  // With c1 gone the back reference names nothing, so "rootfs" loses its only holder, while c2
  // still holds "referenced".
  HB_ASSERT_OK(metadata::NewContainerStore(db_)->Delete(NS(), "c1"));
  Collect();
  EXPECT_FALSE(Has("rootfs"));
  EXPECT_TRUE(Has("referenced"));
  // Only "referenced" keeps a directory.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d_.File("mm/t"))) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(GC, StrayDirectories) {
  // create_directory makes one level at a time, so the parent is listed before its child. The
  // numeric name is treated as the manager's own and removed; "keep-me" is not and must stay.
  for (auto s : {"mm/t/777", "mm/t/777/1", "mm/t/keep-me"}) std::filesystem::create_directory(d_.File(s));
  // A live mount below the stray directory means that it has to be unmounted before the directory
  // can be removed.
  ASSERT_EQ(::mount("tmpfs", d_.File("mm/t/777/1").c_str(), "tmpfs", 0, nullptr), 0);
  Collect();
  EXPECT_FALSE(Exists(d_.File("mm/t/777")));
  EXPECT_TRUE(Exists(d_.File("mm/t/keep-me")));
}

// A run that fails cancels the collector's run: nothing is removed and the
// manager's lock is free again.
TEST_F(GC, FailedRunRemovesNothing) {
  // Nothing refers to "plain", so a run that succeeded would remove it. Its survival shows that
  // the failed run had no effect.
  HB_ASSERT_OK(Activate(NS(), "plain"));
  HB_ASSERT_OK(CreateContainer("root"));  // a root to hand over, which sees the context end
  auto [ctx, cancel] = NS().WithCancel();
  cancel();
  EXPECT_FALSE(db_->GarbageCollect(ctx).has_value());
  EXPECT_TRUE(Has("plain"));
  // This would block if the cancelled run still held the manager's lock.
  HB_ASSERT_OK(Activate(NS(), "after"));
  // The next good run collects the activation that the failed one left, along with the new one.
  Collect();
  EXPECT_FALSE(Has("plain"));
  EXPECT_FALSE(Has("after"));
}

}  // namespace
}  // namespace hullbay::mountplugin
