/*
 * Runs the store service over a real metadata sandbox store in a test database, so conversion,
 * storage and error codes are checked together. The fixture opens the database, builds the server
 * on it and calls it directly, with no network, in namespace "ns1".
 */
#include "plugins/services/sandbox/store.h"

#include <gtest/gtest.h>

#include "core/metadata/db.h"
#include "core/metadata/testing_test_util.h"
#include "core/metadata/sandbox.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::sandboxservice {
namespace {

namespace v1 = services::sandbox::v1;

// An error without a gRPC status gives -1, which matches no expected code.
int Code(const Error& e) {
  auto* s = errgrpc::FromError(e);
  return s ? s->code : -1;
}

class StoreServiceTest : public metadata::testing::DBTest {
 protected:
  void SetUp() override {
    Open();
    // A fatal assertion inside Open only returns from Open, so SetUp has to stop here itself
    // before it uses db_.
    if (HasFatalFailure()) return;
    srv_ = NewStoreServer(std::shared_ptr<sandbox::Store>(metadata::NewSandboxStore(db_)));
  }

  // Sets a runtime name because a sandbox without its runtime part is refused.
  static hullbay::types::Sandbox Make(const std::string& id, const std::string& app) {
    hullbay::types::Sandbox s;
    s.set_sandbox_id(id);
    s.mutable_runtime()->set_name("io.hullbay.runc.v2");
    s.set_sandboxer("shim");
    (*s.mutable_labels())["app"] = app;
    return s;
  }

  std::shared_ptr<v1::StoreServer> srv_;
  Context ctx_ = namespaces::WithNamespace(Context(), "ns1");
};

TEST_F(StoreServiceTest, RoundTrip) {
  v1::StoreCreateRequest c;
  *c.mutable_sandbox() = Make("a", "web");
  auto created = srv_->Create(ctx_, c);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->sandbox().sandbox_id(), "a");
  EXPECT_TRUE(created->sandbox().has_created_at());
  *c.mutable_sandbox() = Make("b", "db");
  ASSERT_TRUE(srv_->Create(ctx_, c));
  // The request still holds "b", so the same ID is created twice.
  auto again = srv_->Create(ctx_, c);
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again.error()), errgrpc::kAlreadyExists);

  v1::StoreGetRequest g;
  g.set_sandbox_id("a");
  auto got = srv_->Get(ctx_, g);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sandbox().labels().at("app"), "web");
  EXPECT_EQ(got->sandbox().sandboxer(), "shim");

  v1::StoreListRequest l;
  l.add_filters("labels.app==db");
  auto listed = srv_->List(ctx_, l);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->list_size(), 1);
  EXPECT_EQ(listed->list(0).sandbox_id(), "b");
  EXPECT_EQ(srv_->List(ctx_, v1::StoreListRequest())->list_size(), 2);

  // The request changes app from "web" to "api" and adds a second label, but names only
  // "labels.app".
  v1::StoreUpdateRequest u;
  *u.mutable_sandbox() = Make("a", "api");
  (*u.mutable_sandbox()->mutable_labels())["extra"] = "1";
  u.add_fields("labels.app");
  auto updated = srv_->Update(ctx_, u);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->sandbox().labels().at("app"), "api");
  EXPECT_EQ(updated->sandbox().labels().count("extra"), 0u);  // only the named path changes

  v1::StoreDeleteRequest d;
  d.set_sandbox_id("a");
  ASSERT_TRUE(srv_->Delete(ctx_, d));
  // Reuses the earlier request for "a", which succeeded before the delete.
  auto gone = srv_->Get(ctx_, g);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Code(gone.error()), errgrpc::kNotFound);
}

// Covers both refused shapes: no sandbox message at all, and one with an ID but no runtime.
TEST_F(StoreServiceTest, RequestsWithoutSandboxOrRuntimeAreInvalid) {
  auto c = srv_->Create(ctx_, v1::StoreCreateRequest());
  ASSERT_FALSE(c);
  EXPECT_EQ(Code(c.error()), errgrpc::kInvalidArgument);
  auto u = srv_->Update(ctx_, v1::StoreUpdateRequest());
  ASSERT_FALSE(u);
  EXPECT_EQ(Code(u.error()), errgrpc::kInvalidArgument);
  v1::StoreCreateRequest no_runtime;
  no_runtime.mutable_sandbox()->set_sandbox_id("x");
  auto r = srv_->Create(ctx_, no_runtime);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), errgrpc::kInvalidArgument);
}

}  // namespace
}  // namespace hullbay::sandboxservice
