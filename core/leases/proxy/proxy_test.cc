// The lease proxy against the leases service over the lease plug-in's
// manager on a real meta.db, through an in-process connection.
#include "core/leases/proxy/proxy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/grpcstub/inprocess.h"
#include "core/metadata/db.h"
#include "core/metadata/leases.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "plugins/leases/leases.h"
#include "plugins/services/leases/leases.h"

namespace hullbay::leasesproxy {
namespace {

namespace v1 = hullbay::services::leases::v1;

// A successful wait has to return some stats object; its elapsed time is zero.
struct NoStats : gc::Stats {
  std::chrono::nanoseconds Elapsed() const override { return {}; }
};

// Stands in for the garbage collector: it collects nothing, counts the requests and fails on
// demand. The count rises before the failure check, so a failed wait is counted too.
class FakeScheduler : public gc::Scheduler {
 public:
  Result<std::shared_ptr<gc::Stats>> ScheduleAndWait(const Context&) override {
    ++calls;
    if (fail) return Fail(Error::New("gc failed"));
    return std::shared_ptr<gc::Stats>(std::make_shared<NoStats>());
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

class LeaseProxyTest : public ::testing::Test {
 protected:
  // Builds the chain from the bottom up: database, metadata lease manager, plug-in manager with
  // the scheduler, service, connection, proxy. A proxy call runs through it in the opposite
  // direction.
  void SetUp() override {
    keeldb::Options o;
    o.NoSync = true;
    auto f = keeldb::Open(dir_.File("meta.db"), 0644, &o);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    db_ = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), nullptr, {});
    HB_ASSERT_OK(db_->Init(Context()));
    // The fixture keeps its own reference to the scheduler, so a test can read the count and
    // switch on failure after the manager has been built.
    auto manager = leaseplugin::NewManager(metadata::NewLeaseManager(db_), sched_);
    // One object plays both ends: the service is registered on it and the client sends through it.
    conn_ = std::make_shared<grpcstub::InProcessConn>();
    v1::RegisterLeasesServer(conn_.get(), leasesservice::NewServer(manager));
    proxy_ = NewLeaseManager(v1::NewLeasesClient(conn_));
  }
  void TearDown() override { (void)db_->Close(); }

  // Declared first and so destroyed last, after the database and all that uses the file inside
  // this directory.
  testutil::TempDir dir_{"leaseproxy"};
  std::shared_ptr<metadata::DB> db_;
  std::shared_ptr<FakeScheduler> sched_ = std::make_shared<FakeScheduler>();
  std::shared_ptr<grpcstub::InProcessConn> conn_;
  std::unique_ptr<leases::Manager> proxy_;
  Context ctx_ = namespaces::WithNamespace(Context(), "test");
};

TEST_F(LeaseProxyTest, CreateListResourcesDelete) {
  // No options means an empty id is sent, so the id that comes back was made behind the proxy.
  auto random = proxy_->Create(ctx_, {});
  ASSERT_TRUE(random.has_value()) << random.error().Text();
  EXPECT_FALSE(random->ID.empty());
  EXPECT_TRUE(!random->Labels || random->Labels->empty());
  EXPECT_FALSE(random->CreatedAt.IsZero());

  auto named = proxy_->Create(ctx_, {leases::WithID("mine"), leases::WithLabels({{"k", "v"}})});
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(named->ID, "mine");
  EXPECT_EQ(named->Labels->at("k"), "v");
  auto dup = proxy_->Create(ctx_, {leases::WithID("mine")});
  ASSERT_FALSE(dup.has_value());
  // The error kind has to survive the trip through a gRPC status and back, which is what ToNative
  // provides.
  EXPECT_TRUE(faultset::IsAlreadyExists(dup.error())) << dup.error().Text();

  // An option that fails sends nothing.
  auto bad = proxy_->Create(ctx_, {[](leases::Lease&) -> Result<void> { return Fail(Error::New("no")); }});
  ASSERT_FALSE(bad.has_value());
  // The exact text shows that the option's error comes back without a prefix or conversion.
  EXPECT_EQ(bad.error().Text(), "no");

  // The lease with the generated id still exists at this point, so a single result proves that the
  // filter was applied.
  auto list = proxy_->List(ctx_, {"id==mine"});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "mine");

  // The digest is well formed, but no such blob is ever stored in this test; the lease accepts a
  // reference to it all the same.
  leases::Resource blob{"sha256:" + std::string(64, 'a'), "content"};
  HB_ASSERT_OK(proxy_->AddResource(ctx_, *named, blob));
  auto res = proxy_->ListResources(ctx_, *named);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, std::vector<leases::Resource>{blob});
  HB_ASSERT_OK(proxy_->DeleteResource(ctx_, *named, blob));
  EXPECT_TRUE(proxy_->ListResources(ctx_, *named)->empty());

  // Plain delete: no collection; synchronous delete: one; a failed wait
  // still leaves the lease deleted.
  HB_ASSERT_OK(proxy_->Delete(ctx_, *random));
  EXPECT_EQ(sched_->calls, 0);
  HB_ASSERT_OK(proxy_->Delete(ctx_, *named, {leases::SynchronousDelete()}));
  EXPECT_EQ(sched_->calls, 1);
  // Deleting the same lease twice is an error, not a silent success.
  auto again = proxy_->Delete(ctx_, *named);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(faultset::IsNotFound(again.error())) << again.error().Text();

  HB_ASSERT_OK(proxy_->Create(ctx_, {leases::WithID("third")}));
  sched_->fail = true;
  // A lease built from its id alone is enough, as the proxy sends nothing else of it.
  auto failed = proxy_->Delete(ctx_, leases::Lease{.ID = "third"}, {leases::SynchronousDelete()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("gc failed"), std::string::npos);
  // The first two leases were deleted above, so an empty list means "third" is gone although its
  // delete reported an error.
  EXPECT_TRUE(proxy_->List(ctx_, {})->empty());
}

TEST_F(LeaseProxyTest, ResourceMissingFromRequestIsRefused) {
  // The raw client is needed because the proxy fills in a resource on every AddResource and could
  // not send this request. Its errors are still gRPC ones, hence the explicit ToNative below.
  auto client = v1::NewLeasesClient(conn_);
  v1::AddResourceRequest req;
  req.set_id("x");
  auto r = client->AddResource(ctx_, req);
  ASSERT_FALSE(r.has_value());
  // No lease "x" exists either, so this kind, rather than not found, shows that the absent
  // resource is what gets reported.
  EXPECT_TRUE(faultset::IsInvalidArgument(errgrpc::ToNative(r.error())));
}

}  // namespace
}  // namespace hullbay::leasesproxy
