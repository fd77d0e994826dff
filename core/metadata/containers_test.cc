/*
 * Runs the container store against a test database and checks records, error texts and error
 * kinds. Most tests start from Valid, change one field and compare the outcome, so a failure
 * points at a single rule. Some also read the raw buckets or carry a transaction in the context,
 * to pin the stored form and the commit behaviour. The last test needs no database: it looks up
 * fields through adaptContainer, the adaptor that the list filters use.
 */
#include "core/metadata/containers.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/metadata/adaptors.h"
#include "core/metadata/buckets.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/testing_test_util.h"
#include "keeldb/keeldb.h"

namespace hullbay::metadata {
namespace {

using containers::Container;

const anykind::Any kSpec{"hullbay.test.Spec", "spec-bytes"};

// The smallest container that passes validation: id, runtime name and spec. Taking away any of the
// three makes Create fail, which the error tables rely on.
Container Valid(const std::string& id) {
  Container c;
  c.ID = id;
  c.Runtime.Name = "io.hullbay.runc.v2";
  c.Spec = kSpec;
  return c;
}

class ContainerStoreTest : public testing::DBTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the store is built from db_.
    testing::DBTest::SetUp();
    store_ = NewContainerStore(db_);
  }
  std::unique_ptr<containers::Store> store_;
};

TEST_F(ContainerStoreTest, CreateGetList) {
  // Nothing has been created yet, so the namespace has no containers bucket and the list must be
  // empty without an error.
  auto none = store_->List(NS());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  Container full = Valid("b");
  // The label "gone" has an empty value, so it must be missing from both the returned container
  // and the stored one.
  full.Labels = {{"a", "1"}, {"gone", ""}};
  full.Image = "docker.io/library/busybox:latest";
  full.Runtime.Options = anykind::Any{"hullbay.test.Options", "o"};
  full.SnapshotKey = "b-snap";
  full.Snapshotter = "overlayfs";
  full.Extensions = {{"ext", anykind::Any{"t", "v"}}};
  full.SandboxID = "pod";
  // A creation time chosen by the caller, which Create has to overwrite.
  full.CreatedAt = Timestamp::FromUnix(1, 0);
  auto created = store_->Create(NS(), full);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->Labels, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_FALSE(created->CreatedAt.IsZero());
  EXPECT_NE(created->CreatedAt, Timestamp::FromUnix(1, 0));
  // Create takes the time once for both fields, so they are equal and not merely close.
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);

  auto got = store_->Get(NS(), "b");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Full equality shows that Create returns what was stored, with the empty label already dropped
  // and the new timestamps in place.
  EXPECT_EQ(*got, *created);

  // The stored form, key by key.
  HB_ASSERT_OK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = getContainerBucket(tx, "test", "b");
    EXPECT_EQ(*b->Get("image"), full.Image);
    EXPECT_EQ(*b->Get("snapshotKey"), "b-snap");
    EXPECT_EQ(*b->Get("snapshotter"), "overlayfs");
    EXPECT_EQ(*b->Get("sandboxid"), "pod");
    EXPECT_EQ(*b->Get("spec"), keelutil::MarshalAny(kSpec));
    EXPECT_EQ(*b->GetBucket("runtime")->Get("name"), "io.hullbay.runc.v2");
    EXPECT_EQ(b->Get("createdat")->size(), 15u);
    EXPECT_EQ(b->GetBucket("labels")->Get("gone"), std::nullopt);
    return Ok();
  }));

  // Created after "b" but expected before it in the list: the order follows the keys, not the time
  // of creation.
  HB_ASSERT_OK(store_->Create(NS(), Valid("a")));
  // Only a snapshotter, without a key, is fine.
  Container only = Valid("c");
  only.Snapshotter = "native";
  HB_ASSERT_OK(store_->Create(NS(), only));
  // A plain value in the bucket is no record.
  HB_ASSERT_OK(db_->Update([](keeldb::Tx& tx) -> Result<void> { return getContainersBucket(tx, "test")->Put("zz", "x"); }));
  auto all = store_->List(NS());
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (auto& c : *all) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  // Each filter is paired with the ids it must keep. The path "runtime" alone is no field and
  // matches nothing, while "runtime.name" matches all three records. Only "b" has an image and
  // labels.
  struct Filter {
    std::string filter;
    std::vector<std::string> ids;
  } filters[] = {
      {"id==a", {"a"}},
      {"labels.a==1", {"b"}},
      {"runtime.name==io.hullbay.runc.v2", {"a", "b", "c"}},
      {"runtime", {}},
      {"image~=busybox", {"b"}},
  };
  for (const auto& f : filters) {
    auto got = store_->List(NS(), {f.filter});
    ASSERT_TRUE(got.has_value()) << f.filter;
    std::vector<std::string> ids;
    for (auto& c : *got) ids.push_back(c.ID);
    EXPECT_EQ(ids, f.ids) << f.filter;
  }
  // An operator without a value does not parse, so the listing fails before the records are read.
  auto bad = store_->List(NS(), {"id=="});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(bad.error()));
  EXPECT_TRUE(bad.error().Text().ends_with(": invalid argument: invalid argument")) << bad.error().Text();

  // Another namespace sees nothing.
  EXPECT_TRUE(store_->List(NS("other"))->empty());
  // A context without a namespace is refused as a failed precondition, not treated as an empty
  // namespace.
  auto nons = store_->List(Context());
  ASSERT_FALSE(nons.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(nons.error()));
}

TEST_F(ContainerStoreTest, CreateErrors) {
  // Stored up front so that the "duplicate" case meets an existing bucket.
  HB_ASSERT_OK(store_->Create(NS(), Valid("dup")));
  // Starts from a valid container and breaks one thing, so each case reaches the check it is named
  // for.
  auto with = [](std::function<void(Container&)> f) {
    Container c = Valid("x");
    f(c);
    return c;
  };
  // The text is compared as a prefix, because for a bad id or a too large label the validators add
  // detail of their own at the end.
  struct Case {
    const char* name;
    Container c;
    std::string text;
    faultset::Kind kind;
  } cases[] = {
      {"duplicate", Valid("dup"), "container \"dup\": already exists", faultset::Kind::kAlreadyExists},
      {"bad id", with([](Container& c) { c.ID = "Bad Id"; }), "create container failed validation: container.ID: ",
       faultset::Kind::kInvalidArgument},
      {"empty extension", with([](Container& c) { c.Extensions[""] = {}; }),
       "create container failed validation: container.Extension keys must not be zero-length: invalid argument",
       faultset::Kind::kInvalidArgument},
      {"big label", with([](Container& c) { c.Labels["k"] = std::string(4100, 'v'); }),
       "create container failed validation: containers.Labels: ", faultset::Kind::kInvalidArgument},
      {"no runtime", with([](Container& c) { c.Runtime.Name.clear(); }),
       "create container failed validation: container.Runtime.Name must be set: invalid argument",
       faultset::Kind::kInvalidArgument},
      {"no spec", with([](Container& c) { c.Spec.reset(); }),
       "create container failed validation: container.Spec must be set: invalid argument",
       faultset::Kind::kInvalidArgument},
      {"key without snapshotter", with([](Container& c) { c.SnapshotKey = "k"; }),
       "create container failed validation: container.Snapshotter must be set if container.SnapshotKey is set: "
       "invalid argument",
       faultset::Kind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = store_->Create(NS(), c.c);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(faultset::ResolveKind(r.error()), c.kind) << c.name;
  }
  // Just "dup" may remain: the refused containers left no record behind.
  auto ids = store_->List(NS());
  ASSERT_EQ(ids->size(), 1u);
}

TEST_F(ContainerStoreTest, Update) {
  Container base = Valid("c1");
  base.Labels = {{"a", "1"}, {"b", "2"}};
  base.Snapshotter = "overlayfs";
  base.SnapshotKey = "k1";
  base.Image = "img";
  base.Extensions = {{"keep", anykind::Any{"t", "keep"}}};
  // The container as Create returned it, timestamps included. Requests are copies of it, so they
  // differ from the record just in what a case changes.
  Container stored = store_->Create(NS(), base).value();

  auto req = [&](std::function<void(Container&)> f) {
    Container c = stored;
    f(c);
    return c;
  };
  // Empty paths ask for a full update, where the immutable fields are compared. The "spec dropped"
  // case names an accepted path and fails later, when the merged record is validated. The text
  // must match in full.
  struct Bad {
    const char* name;
    Container c;
    std::vector<std::string> paths;
    std::string text;
    faultset::Kind kind;
  } bad[] = {
      {"runtime changes", req([](Container& c) { c.Runtime.Name = "other"; }), {},
       "container.Runtime.Name field is immutable: invalid argument", faultset::Kind::kInvalidArgument},
      {"snapshotter changes", req([](Container& c) { c.Snapshotter = "native"; }), {},
       "container.Snapshotter field is immutable: invalid argument", faultset::Kind::kInvalidArgument},
      {"capital K", stored, {"snapshotKey"}, "cannot update \"snapshotKey\" field on \"c1\": invalid argument",
       faultset::Kind::kInvalidArgument},
      {"runtime path", stored, {"runtime"}, "cannot update \"runtime\" field on \"c1\": invalid argument",
       faultset::Kind::kInvalidArgument},
      {"no id", req([](Container& c) { c.ID.clear(); }), {}, "must specify a container id: invalid argument",
       faultset::Kind::kInvalidArgument},
      {"missing", req([](Container& c) { c.ID = "nope"; }), {}, "container \"nope\": not found",
       faultset::Kind::kNotFound},
      {"spec dropped", req([](Container& c) { c.Spec.reset(); }), {"spec"},
       "update failed validation: container.Spec must be set: invalid argument", faultset::Kind::kInvalidArgument},
  };
  for (const auto& b : bad) {
    auto r = store_->Update(NS(), b.c, b.paths);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().Text(), b.text) << b.name;
    EXPECT_EQ(faultset::ResolveKind(r.error()), b.kind) << b.name;
  }
  // This namespace has no containers bucket at all, which gives a different message from the
  // "missing" case, where the bucket exists but the id does not.
  auto nobucket = store_->Update(NS("empty"), stored);
  ASSERT_FALSE(nobucket.has_value());
  EXPECT_EQ(nobucket.error().Text(), "cannot update container \"c1\" in namespace \"empty\": not found");
  EXPECT_EQ(store_->Get(NS(), "c1").value(), stored) << "failed updates changed the record";

  // With explicit paths the immutable fields are ignored, not checked.
  Container other = req([](Container& c) {
    c.Runtime.Name = "other";
    c.Snapshotter = "native";
    c.Labels = {{"a", "9"}};
    c.SnapshotKey = "k2";
  });
  // Lets the clock move on, since UpdatedAt is expected to be strictly later than the stored one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The stored labels are a=1 and b=2. The request has a=9 and no b, so "labels.a" sets 9,
  // "labels.b" becomes empty and is dropped, and a=9 is all that remains.
  auto u = store_->Update(NS(), other, {"labels.a", "labels.b", "snapshotkey"});
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Labels, (std::map<std::string, std::string>{{"a", "9"}}));
  EXPECT_EQ(u->Runtime.Name, stored.Runtime.Name);
  EXPECT_EQ(u->Snapshotter, "overlayfs");
  EXPECT_EQ(u->SnapshotKey, "k2");
  EXPECT_EQ(u->CreatedAt, stored.CreatedAt);
  EXPECT_GT(u->UpdatedAt, stored.UpdatedAt);
  EXPECT_EQ(store_->Get(NS(), "c1").value(), *u);

  // Extensions merge: a name missing from the request stays stored.
  auto e = store_->Update(NS(), req([](Container& c) { c.Extensions = {{"new", anykind::Any{"t", "n"}}}; }),
                          {"extensions"});
  ASSERT_TRUE(e.has_value());
  // The returned container shows the one extension of the request, while the record read back
  // below holds two, because the write adds to the stored extensions.
  EXPECT_EQ(e->Extensions.size(), 1u);
  auto again = store_->Get(NS(), "c1").value();
  EXPECT_EQ(again.Extensions, (std::map<std::string, anykind::Any>{{"keep", anykind::Any{"t", "keep"}},
                                                                    {"new", anykind::Any{"t", "n"}}}));
  // A named extension the request lacks is stored empty, not removed.
  HB_ASSERT_OK(store_->Update(NS(), req([](Container& c) { c.Extensions.clear(); }), {"extensions.keep"}));
  EXPECT_EQ(store_->Get(NS(), "c1")->Extensions.at("keep"), anykind::Any{});

  // A full update keeps the runtime and snapshotter and replaces the rest.
  auto full = store_->Update(NS(), req([](Container& c) {
                               c.Labels = {{"z", "1"}};
                               c.Image = "img2";
                               c.Spec = anykind::Any{"hullbay.test.Spec", "v2"};
                             }));
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  auto now = store_->Get(NS(), "c1").value();
  EXPECT_EQ(now.Labels, (std::map<std::string, std::string>{{"z", "1"}}));
  EXPECT_EQ(now.Image, "img2");
  EXPECT_EQ(now.Spec->value, "v2");
}

TEST_F(ContainerStoreTest, DeleteMarksDirty) {
  std::vector<bool> calls;
  // Collects the dirty flag that each committed change reports.
  db_->RegisterMutationCallback([&](bool d) { calls.push_back(d); });
  auto nobucket = store_->Delete(NS(), "x");
  ASSERT_FALSE(nobucket.has_value());
  EXPECT_EQ(nobucket.error().Text(), "cannot delete container \"x\" in namespace \"test\": not found");
  HB_ASSERT_OK(store_->Create(NS(), Valid("c1")));
  // The bucket now exists thanks to "c1", so this delete fails at the id and not at the namespace.
  // It must not mark the database dirty.
  auto missing = store_->Delete(NS(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "container x: not found");
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
  HB_ASSERT_OK(store_->Delete(NS(), "c1"));
  EXPECT_TRUE(faultset::IsNotFound(store_->Get(NS(), "c1").error()));
  EXPECT_EQ(store_->Get(NS(), "c1").error().Text(), "container \"c1\" in namespace \"test\": not found");
  HB_ASSERT_OK(store_->Create(NS(), Valid("c2")));
  // Three commits, three calls: creating "c1" reports false, deleting it reports true, and
  // creating "c2" still reports true because the mark stays set after the delete. The two failed
  // deletes report nothing.
  EXPECT_EQ(calls, (std::vector<bool>{false, true, true}));
}

TEST_F(ContainerStoreTest, CarriedTransaction) {
  // One transaction, several operations, one commit and one callback.
  int calls = 0;
  db_->RegisterMutationCallback([&](bool) { calls++; });
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    // The store finds the transaction in the context and joins it instead of opening its own.
    Context ctx = keelutil::WithTransaction(NS(), &tx);
    HB_TRY(store_->Create(ctx, Valid("a")));
    HB_TRY(store_->Create(ctx, Valid("b")));
    // The listing uses the same transaction, so it sees both containers before they are committed.
    EXPECT_EQ(store_->List(ctx)->size(), 2u);
    return Ok();
  }));
  EXPECT_EQ(calls, 1);
  // A failing outer transaction keeps none of it.
  (void)db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    // Create succeeds here, but the outer function then fails, so "c" is rolled back and the count
    // below stays at two.
    HB_TRY(store_->Create(keelutil::WithTransaction(NS(), &tx), Valid("c")));
    return Fail(Error::New("abort"));
  });
  EXPECT_EQ(store_->List(NS())->size(), 2u);
  HB_ASSERT_OK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
    // A carried read-only transaction cannot serve a write, and the store reports that instead of
    // opening a second transaction.
    auto r = store_->Create(keelutil::WithTransaction(NS(), &tx), Valid("d"));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unable to use transaction from context: tx not writable");
    return Ok();
  }));
}

TEST(Adaptors, ContainerFields) {
  Container c = Valid("id1");
  c.Labels = {{"x", ""}, {"a.b", "dotted"}};
  auto a = adaptContainer(c);
  // The value and the present flag are separate: an empty image counts as absent, while the label
  // "x" is present with an empty value. Path parts after "labels" are joined with dots, so "a",
  // "b" finds the key "a.b" just as the single part "a.b" does. Names are case-sensitive.
  struct Case {
    std::vector<std::string> path;
    std::string value;
    bool present;
  } cases[] = {
      {{"id"}, "id1", true},          {{"image"}, "", false},
      {{"runtime"}, "", false},       {{"runtime", "name"}, "io.hullbay.runc.v2", true},
      {{"labels", "x"}, "", true},    {{"labels", "a", "b"}, "dotted", true},
      {{"labels", "a.b"}, "dotted", true}, {{"labels", "y"}, "", false},
      {{}, "", false},                {{"ID"}, "", false},
  };
  for (const auto& k : cases) {
    auto [v, ok] = a.Field(k.path);
    EXPECT_EQ(v, k.value);
    EXPECT_EQ(ok, k.present) << (k.path.empty() ? "" : k.path[0]);
  }
  // With no labels at all the lookup must report absence too.
  Container bare = Valid("x");
  EXPECT_FALSE(adaptContainer(bare).Field(std::vector<std::string>{"labels", "x"}).second);
}

}  // namespace
}  // namespace hullbay::metadata
