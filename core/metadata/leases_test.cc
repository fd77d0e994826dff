#include "core/metadata/leases.h"

#include <gtest/gtest.h>

#include "core/metadata/buckets.h"
#include "core/metadata/testing_test_util.h"
#include "keeldb/keeldb.h"

namespace hullbay::metadata {
namespace {

using leases::Lease;
using leases::Resource;

const std::string kLeaseDigest = "sha256:" + std::string(64, 'c');

class LeaseManagerTest : public testing::DBTest {
 protected:
  void SetUp() override {
    testing::DBTest::SetUp();
    lm_ = NewLeaseManager(db_);
  }
  std::unique_ptr<leases::Manager> lm_;
};

TEST_F(LeaseManagerTest, CreateAndList) {
  auto l = lm_->Create(NS(), {leases::WithID("b"), leases::WithLabels({{"k", "v"}, {"empty", ""}})});
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(l->ID, "b");
  EXPECT_EQ(*l->Labels, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_FALSE(l->CreatedAt.IsZero());
  HB_ASSERT_OK(lm_->Create(NS(), {leases::WithID("a")}));

  struct Bad {
    const char* name;
    std::vector<leases::Opt> opts;
    std::string text;
    faultset::Kind kind;
  } bad[] = {
      {"exists", {leases::WithID("b"), leases::WithLabels({{"k", "changed"}})}, "lease \"b\": already exists",
       faultset::Kind::kAlreadyExists},
      {"no id", {}, "lease id must be provided", faultset::Kind::kUnknown},
      {"option", {[](Lease&) -> Result<void> { return Fail(Error::New("opt")); }}, "opt", faultset::Kind::kUnknown},
  };
  for (const auto& b : bad) {
    auto r = lm_->Create(NS(), b.opts);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().Text(), b.text);
    EXPECT_EQ(faultset::ResolveKind(r.error()), b.kind) << b.name;
  }
  auto all = lm_->List(NS());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).ID, "a");
  EXPECT_FALSE(all->at(0).Labels.has_value());
  EXPECT_EQ(all->at(1).ID, "b");
  EXPECT_EQ(*all->at(1).Labels, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(all->at(1).CreatedAt, l->CreatedAt);
  auto filtered = lm_->List(NS(), {"labels.k==v"});
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->at(0).ID, "b");
  auto badf = lm_->List(NS(), {"labels.k=="});
  ASSERT_FALSE(badf.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(badf.error()));
  EXPECT_TRUE(badf.error().Text().ends_with(": invalid argument: invalid argument")) << badf.error().Text();
  EXPECT_TRUE(lm_->List(NS("other"))->empty());
  EXPECT_TRUE(faultset::IsFailedPrecondition(lm_->List(Context()).error()));
}

TEST_F(LeaseManagerTest, Resources) {
  std::vector<bool> calls;
  db_->RegisterMutationCallback([&](bool d) { calls.push_back(d); });
  HB_ASSERT_OK(lm_->Create(NS(), {leases::WithID("l")}));
  Lease l{"l"};
  Lease missing{"missing"};
  struct Bad {
    Resource r;
    std::string text;
    faultset::Kind kind;
  } bad[] = {
      {{"k", "snapshots"}, "invalid snapshot resource type snapshots: invalid argument",
       faultset::Kind::kInvalidArgument},
      {{"k", "snapshots/a/b"}, "invalid snapshot resource type snapshots/a/b: invalid argument",
       faultset::Kind::kInvalidArgument},
      {{"abc", "content"}, "invalid content resource id abc: invalid checksum digest format: invalid argument",
       faultset::Kind::kInvalidArgument},
      {{kLeaseDigest, "content/x"}, "invalid resource type content/x: invalid argument", faultset::Kind::kInvalidArgument},
      {{"x", "images/x"}, "invalid resource type images/x: invalid argument", faultset::Kind::kInvalidArgument},
      {{"c", "containers"}, "resource type containers not supported yet: not implemented",
       faultset::Kind::kNotImplemented},
  };
  for (const auto& b : bad) {
    for (bool add : {true, false}) {
      auto r = add ? lm_->AddResource(NS(), l, b.r) : lm_->DeleteResource(NS(), l, b.r);
      ASSERT_FALSE(r.has_value()) << b.r.Type;
      EXPECT_EQ(r.error().Text(), b.text);
      EXPECT_EQ(faultset::ResolveKind(r.error()), b.kind);
      // A missing lease is reported before the resource is looked at.
      auto m = add ? lm_->AddResource(NS(), missing, b.r) : lm_->DeleteResource(NS(), missing, b.r);
      EXPECT_EQ(m.error().Text(), "lease \"missing\": not found");
    }
  }
  for (const Resource& r : std::vector<Resource>{{"ing", "ingests"},
                                                 {kLeaseDigest, "content"},
                                                 {"s1", "snapshots/b"},
                                                 {"s2", "snapshots/a"},
                                                 {"img", "images"},
                                                 {"img", "images"}}) {
    HB_ASSERT_OK(lm_->AddResource(NS(), l, r));
  }
  // A plain value beside the snapshotter buckets is skipped.
  HB_ASSERT_OK(db_->Update([](keeldb::Tx& tx) -> Result<void> {
    return getBucket(tx, {"v1", "test", "leases", "l", "snapshots"})->Put("plain", "");
  }));
  auto list = lm_->ListResources(NS(), l);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<Resource>{{kLeaseDigest, "content"},
                                          {"img", "images"},
                                          {"ing", "ingests"},
                                          {"s2", "snapshots/a"},
                                          {"s1", "snapshots/b"}}));
  EXPECT_EQ(lm_->ListResources(NS(), missing).error().Text(), "lease \"missing\": not found");

  calls.clear();
  HB_ASSERT_OK(lm_->DeleteResource(NS(), l, {"never", "images"}));
  HB_ASSERT_OK(lm_->DeleteResource(NS(), l, {"never", "snapshots/zz"}));
  EXPECT_EQ(db_->Dirty(), 2u);
  HB_ASSERT_OK(lm_->DeleteResource(NS(), l, {"img", "images"}));
  EXPECT_EQ(lm_->ListResources(NS(), l)->size(), 4u);
  EXPECT_EQ(calls, (std::vector<bool>{true, true, true}));
}

TEST_F(LeaseManagerTest, Delete) {
  EXPECT_EQ(lm_->Delete(NS(), Lease{"x"}).error().Text(), "lease \"x\": not found");
  HB_ASSERT_OK(lm_->Create(NS(), {leases::WithID("l")}));
  EXPECT_TRUE(faultset::IsNotFound(lm_->Delete(NS(), Lease{"x"}).error()));
  EXPECT_EQ(db_->Dirty(), 0u);
  HB_ASSERT_OK(lm_->AddResource(NS(), Lease{"l"}, {"i", "ingests"}));
  HB_ASSERT_OK(lm_->Delete(NS(), Lease{"l"}, {leases::SynchronousDelete()}));
  EXPECT_EQ(db_->Dirty(), 1u);
  EXPECT_TRUE(lm_->List(NS())->empty());
}

TEST_F(LeaseManagerTest, Hooks) {
  HB_ASSERT_OK(lm_->Create(NS(), {leases::WithID("l")}));
  Context leased = leases::WithLease(NS(), "l");
  Context gone = leases::WithLease(NS(), "gone");
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    // No lease: nothing happens.
    EXPECT_FALSE(addIngestLease(NS(), tx, "r0").value());
    HB_CHECK(addSnapshotLease(NS(), tx, "overlay", "k0"));
    HB_CHECK(addImageLease(leased, tx, "noexpiry", {{"a", "b"}}));

    EXPECT_TRUE(addIngestLease(leased, tx, "r1").value());
    HB_CHECK(addSnapshotLease(leased, tx, "overlay", "k1"));
    HB_CHECK(addContentLease(leased, tx, kLeaseDigest));
    HB_CHECK(addImageLease(leased, tx, "img", {{"hullbay.io/gc.expire", ""}}));

    for (const Result<void>& r : std::vector<Result<void>>{addSnapshotLease(gone, tx, "overlay", "k"), addContentLease(gone, tx, kLeaseDigest),
                   [&]() -> Result<void> {
                     HB_TRY(addIngestLease(gone, tx, "r"));
                     return Ok();
                   }(),
                   addImageLease(gone, tx, "i", {{"hullbay.io/gc.expire", "x"}})}) {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "lease does not exist: not found");
    }
    // Removing from a missing lease or an absent bucket is no error.
    HB_CHECK(removeSnapshotLease(gone, tx, "overlay", "k1"));
    HB_CHECK(removeImageLease(leased, tx, "never"));
    return Ok();
  }));
  EXPECT_EQ(*lm_->ListResources(NS(), Lease{"l"}), (std::vector<Resource>{{kLeaseDigest, "content"},
                                                                          {"img", "images"},
                                                                          {"r1", "ingests"},
                                                                          {"k1", "snapshots/overlay"}}));
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    HB_CHECK(removeSnapshotLease(leased, tx, "overlay", "k1"));
    HB_CHECK(removeContentLease(leased, tx, kLeaseDigest));
    HB_CHECK(removeIngestLease(leased, tx, "r1"));
    HB_CHECK(removeImageLease(leased, tx, "img"));
    return Ok();
  }));
  EXPECT_TRUE(lm_->ListResources(NS(), Lease{"l"})->empty());
  EXPECT_EQ(db_->Dirty(), 0u) << "hooks never mark the database";
}

TEST_F(LeaseManagerTest, HookWithoutNamespaceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death runs the whole test again in a child, fixture and all, that
  // ends without its destructors: the child removes its own directory
  // first (the database file stays open).
  EXPECT_DEATH(
      {
        (void)sys::RemoveAll(dir_.path());
        (void)db_->Update([&](keeldb::Tx& tx) -> Result<void> {
          return addContentLease(leases::WithLease(Context(), "l"), tx, kLeaseDigest);
        });
      },
      "namespace must already be required");
  EXPECT_DEATH(
      {
        (void)sys::RemoveAll(dir_.path());
        (void)db_->Update([&](keeldb::Tx& tx) -> Result<void> {
          return removeContentLease(leases::WithLease(Context(), "l"), tx, kLeaseDigest);
        });
      },
      "namespace must already be checked");
}

}  // namespace
}  // namespace hullbay::metadata
