/*
 * Exercises the local namespaces service in process, without the gRPC layer, on a metadata
 * database in a temporary directory. Calls go through local_; stored state is read back with
 * LabelsOf, and published events are found in the list kept by rec_. The fixture is built anew for
 * each test, so each starts with no namespaces of its own making and no recorded events. Refusals
 * are mostly checked by their gRPC status code, and the state or the event list is then compared
 * to show that a refused call left no trace.
 */
#include "plugins/services/namespaces/namespaces.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/events/events.h"
#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "events/namespace.pb.h"
#include "faultset/pkg/errgrpc/status.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::namespacesservice {
namespace {

namespace v1 = hullbay::services::namespaces::v1;

// One event reduced to the values the tests compare. They are copied out, so nothing here refers
// to the message after Publish has returned.
struct Published {
  std::string ns, topic;
  std::string name;
  std::map<std::string, std::string> labels;
};

class Recorder : public events::Publisher {
 public:
  Result<void> Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& ev) override {
    // The tests call the service with a bare Context, so a namespace found here was put into the
    // context by the service before it published.
    Published p{namespaces::Namespace(ctx).first, topic, "", {}};
    // The message arrives as its base class, and a pointer dynamic_cast gives null on a mismatch,
    // so the chain tries one type after another. A message of another type is still recorded, with
    // an empty name and no labels.
    if (auto* c = dynamic_cast<const events::NamespaceCreate*>(&ev)) {
      p.name = c->name();
      p.labels.insert(c->labels().begin(), c->labels().end());
    } else if (auto* u = dynamic_cast<const events::NamespaceUpdate*>(&ev)) {
      p.name = u->name();
      p.labels.insert(u->labels().begin(), u->labels().end());
    } else if (auto* d = dynamic_cast<const events::NamespaceDelete*>(&ev)) {
      p.name = d->name();
    }
    // The lock covers the writer only. Tests read got without it, so they must look after the
    // service call has returned.
    std::lock_guard l(mu);
    got.push_back(p);
    return Ok();
  }
  Result<void> PublishAny(const Context&, const std::string&, std::optional<anykind::Any>) override { return Ok(); }
  std::mutex mu;
  std::vector<Published> got;
};

class NamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keeldb::Options o;
    o.NoSync = true;
    auto f = keeldb::Open(dir_.File("meta.db"), 0644, &o);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    db_ = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), nullptr, {});
    HB_ASSERT_OK(db_->Init(Context()));
    // The service shares db_ and rec_ with the fixture, which lets a test store a container in the
    // same database or clear the recorded events between steps.
    local_ = NewLocal(db_, rec_);
  }
  void TearDown() override { (void)db_->Close(); }

  v1::Namespace Labelled(const std::string& name, std::map<std::string, std::string> labels) {
    v1::Namespace ns;
    ns.set_name(name);
    ns.mutable_labels()->insert(labels.begin(), labels.end());
    return ns;
  }
  // Reads through the service's Get, so it shows what was stored and not what a response claimed.
  // A failed Get marks the test as failed and yields an empty map.
  std::map<std::string, std::string> LabelsOf(const std::string& name) {
    v1::GetNamespaceRequest req;
    req.set_name(name);
    auto r = local_->Get(Context(), req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r) return {};
    EXPECT_EQ(r->namespace_().name(), name);
    return {r->namespace_().labels().begin(), r->namespace_().labels().end()};
  }

  // Declared first and therefore destroyed last: the directory outlives the database whose file
  // lies in it.
  testutil::TempDir dir_{"nsservice"};
  std::shared_ptr<metadata::DB> db_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<v1::NamespacesClient> local_;
};

TEST_F(NamespacesTest, CreateDropsEmptyLabelsButTheEventCarriesThem) {
  v1::CreateNamespaceRequest req;
  *req.mutable_namespace_() = Labelled("alpha", {{"a", "1"}, {"b", ""}});
  auto r = local_->Create(Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The response and the event both carry the two labels as sent, while the store keeps only a=1,
  // because the empty value of b counts as no label.
  EXPECT_EQ(r->namespace_().labels_size(), 2);
  EXPECT_EQ(LabelsOf("alpha"), (std::map<std::string, std::string>{{"a", "1"}}));
  ASSERT_EQ(rec_->got.size(), 1u);
  EXPECT_EQ(rec_->got[0].topic, "/namespaces/create");
  EXPECT_EQ(rec_->got[0].ns, "alpha");
  EXPECT_EQ(rec_->got[0].labels.size(), 2u);

  auto again = local_->Create(Context(), req);
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(errgrpc::FromError(again.error()), nullptr);
  EXPECT_EQ(errgrpc::FromError(again.error())->code, errgrpc::kAlreadyExists);
  // Still one event after the second Create: the refused duplicate published nothing.
  EXPECT_EQ(rec_->got.size(), 1u);
}

TEST_F(NamespacesTest, UpdateWithMaskWithoutMaskAndRefused) {
  v1::CreateNamespaceRequest create;
  *create.mutable_namespace_() = Labelled("beta", {{"x", "1"}, {"y", "2"}});
  HB_ASSERT_OK(local_->Create(Context(), create));

  // The mask names x, the request has no x: x goes.
  v1::UpdateNamespaceRequest req;
  *req.mutable_namespace_() = Labelled("beta", {});
  // A mask path is "labels." followed by the key, so only x is touched and y=2 survives.
  req.mutable_update_mask()->add_paths("labels.x");
  auto r = local_->Update(Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The answer to an Update has no record in it, which is why the result is read back with Get.
  EXPECT_FALSE(r->has_namespace_());
  EXPECT_EQ(LabelsOf("beta"), (std::map<std::string, std::string>{{"y", "2"}}));

  // Both paths are refused: the name cannot be changed, and "labels" alone names no key.
  struct Case {
    std::string path;
    std::string name;
  } refused[] = {{"name", "beta"}, {"labels", "beta"}};
  for (const auto& c : refused) {
    v1::UpdateNamespaceRequest bad;
    *bad.mutable_namespace_() = Labelled(c.name, {{"z", "1"}});
    // The acceptable path comes first on purpose. Had its change z=1 been kept when the second
    // path was refused, the comparison after the loop would find z beside y=2.
    bad.mutable_update_mask()->add_paths("labels.z");
    bad.mutable_update_mask()->add_paths(c.path);
    auto e = local_->Update(Context(), bad);
    ASSERT_FALSE(e.has_value()) << c.path;
    ASSERT_NE(errgrpc::FromError(e.error()), nullptr);
    EXPECT_EQ(errgrpc::FromError(e.error())->code, errgrpc::kInvalidArgument);
    EXPECT_EQ(errgrpc::FromError(e.error())->message, "cannot update \"" + c.path + "\" field");
  }
  EXPECT_EQ(LabelsOf("beta"), (std::map<std::string, std::string>{{"y", "2"}}));

  // Without a mask the labels are replaced.
  v1::UpdateNamespaceRequest full;
  *full.mutable_namespace_() = Labelled("beta", {{"k", "v"}});
  HB_ASSERT_OK(local_->Update(Context(), full));
  // The earlier y=2 is gone: without a mask the request's labels are the whole new set, not
  // additions.
  EXPECT_EQ(LabelsOf("beta"), (std::map<std::string, std::string>{{"k", "v"}}));

  // A missing namespace is made by Update; a bad name is refused.
  *full.mutable_namespace_() = Labelled("gamma", {{"k", "v"}});
  HB_ASSERT_OK(local_->Update(Context(), full));
  EXPECT_EQ(LabelsOf("gamma"), (std::map<std::string, std::string>{{"k", "v"}}));
  *full.mutable_namespace_() = Labelled("Bad Name", {{"k", "v"}});
  auto bad = local_->Update(Context(), full);
  ASSERT_FALSE(bad.has_value());
  // This error is tested by its kind through faultset, whereas the refusals around it are read as
  // gRPC statuses.
  EXPECT_TRUE(faultset::IsInvalidArgument(bad.error())) << bad.error().Text();

  // Requests without their record are refused.
  auto none = local_->Update(Context(), v1::UpdateNamespaceRequest());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(errgrpc::FromError(none.error())->code, errgrpc::kInvalidArgument);
  auto none2 = local_->Create(Context(), v1::CreateNamespaceRequest());
  ASSERT_FALSE(none2.has_value());
  EXPECT_EQ(errgrpc::FromError(none2.error())->code, errgrpc::kInvalidArgument);
}

TEST_F(NamespacesTest, GetListDelete) {
  // LabelsOf also expects Get to succeed and to echo the name, so this pins that an unknown
  // namespace is answered with an empty label set, not with an error.
  EXPECT_TRUE(LabelsOf("missing").empty());
  // Created out of alphabetical order so that the sorted list expected below cannot come from
  // insertion order.
  for (const char* n : {"zeta", "alpha", "mid"}) {
    v1::CreateNamespaceRequest req;
    *req.mutable_namespace_() = Labelled(n, {});
    HB_ASSERT_OK(local_->Create(Context(), req));
  }
  v1::ListNamespacesRequest lreq;
  lreq.set_filter("name==nothing");  // ignored
  auto list = local_->List(Context(), lreq);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& ns : list->namespaces()) names.push_back(ns.name());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  // A namespace holding a container cannot go.
  auto store = metadata::NewContainerStore(db_);
  containers::Container c;
  c.ID = "c1";
  c.Runtime.Name = "io.hullbay.runc.v2";
  c.Spec = anykind::Any{"t", "v"};
  // The container lands in "mid" through the namespace in the context; the record itself does not
  // name one.
  HB_ASSERT_OK(store->Create(namespaces::WithNamespace(Context(), "mid"), c));
  // Drops the three create events, so that the count at the end covers the deletes alone.
  rec_->got.clear();
  v1::DeleteNamespaceRequest del;
  del.set_name("mid");
  auto held = local_->Delete(Context(), del);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(errgrpc::FromError(held.error())->code, errgrpc::kFailedPrecondition);
  del.set_name("alpha");
  HB_ASSERT_OK(local_->Delete(Context(), del));
  del.set_name("nowhere");
  auto missing = local_->Delete(Context(), del);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errgrpc::FromError(missing.error())->code, errgrpc::kNotFound);
  // Three deletes were tried, and only the one of "alpha" succeeded and published.
  ASSERT_EQ(rec_->got.size(), 1u);
  EXPECT_EQ(rec_->got[0].topic, "/namespaces/delete");
  EXPECT_EQ(rec_->got[0].name, "alpha");
}

}  // namespace
}  // namespace hullbay::namespacesservice
