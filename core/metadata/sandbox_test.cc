/*
 * Runs the sandbox store against a real test database, from creation through listing and updates
 * to deletion. Each test first stores a good record and then sends requests that must fail,
 * comparing the exact text and kind of the error. Reading the record back afterwards shows that
 * the failures left it alone. Two short tests at the end cover the adaptors that expose fields to
 * filters, since List depends on them.
 */
#include "core/metadata/sandbox.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/content/content.h"
#include "core/metadata/adaptors.h"
#include "core/metadata/buckets.h"
#include "core/metadata/testing_test_util.h"
#include "keeldb/keeldb.h"

namespace hullbay::metadata {
namespace {

using sandbox::Sandbox;

// Leaves both times zero, which is enough for Create because it stamps them itself.
Sandbox ValidSandbox(const std::string& id) {
  Sandbox s;
  s.ID = id;
  s.Runtime.Name = "io.hullbay.runc.v2";
  s.Sandboxer = "shim";
  return s;
}

class SandboxStoreTest : public testing::DBTest {
 protected:
  void SetUp() override {
    testing::DBTest::SetUp();
    // The base SetUp must run first: it provides the database that the store shares.
    store_ = NewSandboxStore(db_);
  }
  std::unique_ptr<sandbox::Store> store_;
};

TEST_F(SandboxStoreTest, CreateGetListDelete) {
  // Before the first Create the namespace has no sandbox bucket; List answers with nothing while
  // Get fails.
  auto empty = store_->List(NS());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto nobuckets = store_->Get(NS(), "s");
  ASSERT_FALSE(nobuckets.has_value());
  EXPECT_EQ(nobuckets.error().Text(), "no sandbox buckets: not found");

  Sandbox s = ValidSandbox("s1");
  s.Labels = {{"a", "1"}, {"e", ""}};
  s.Spec = anykind::Any{"hullbay.test.Spec", "spec"};
  s.Runtime.Options = anykind::Any{"hullbay.test.Opts", "o"};
  s.Extensions = {{"x", anykind::Any{"t", "v"}}};
  auto created = store_->Create(NS(), s);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  // The label "e" had an empty value and is gone from the returned record, not only from the
  // stored one.
  EXPECT_EQ(created->Labels, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_FALSE(created->CreatedAt.IsZero());
  // Compares whole records, so times, spec, options and extensions must all survive the round
  // trip.
  EXPECT_EQ(store_->Get(NS(), "s1").value(), *created);
  // Created second but sorts before "s1", which the check of the list order relies on.
  HB_ASSERT_OK(store_->Create(NS(), ValidSandbox("a0")));

  struct Bad {
    const char* name;
    Sandbox s;
    std::string text;
    faultset::Kind kind;
  } bad[] = {
      {"duplicate", ValidSandbox("s1"),
       "write error: sandbox bucket \"s1\" already exists: already exists", faultset::Kind::kAlreadyExists},
      {"long id", ValidSandbox(std::string(77, 'a')), "failed to validate sandbox: invalid sandbox ID: ",
       faultset::Kind::kInvalidArgument},
  };
  // Texts are compared as prefixes, because the end of the message for a bad ID belongs to the
  // identifiers package.
  for (const auto& b : bad) {
    auto r = store_->Create(NS(), b.s);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_TRUE(r.error().Text().starts_with(b.text)) << r.error().Text();
    EXPECT_EQ(faultset::ResolveKind(r.error()), b.kind) << b.name;
  }
  // The refused duplicate must not have overwritten the first record.
  EXPECT_EQ(store_->Get(NS(), "s1").value(), *created);

  auto missing = store_->Get(NS(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "bucket \"nope\" not found: not found");

  std::vector<std::string> ids;
  auto listed = store_->List(NS());
  ASSERT_TRUE(listed.has_value());
  for (auto& x : *listed) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "s1"}));
  auto filtered = store_->List(NS(), {"labels.a==1"});
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->at(0).ID, "s1");
  // "!!" does not parse as a filter, and that is reported as an invalid argument.
  EXPECT_TRUE(faultset::IsInvalidArgument(store_->List(NS(), {"!!"}).error()));

  auto dmissing = store_->Delete(NS(), "nope");
  ASSERT_FALSE(dmissing.has_value());
  // The storage error for a missing bucket must show up as plain not found.
  EXPECT_EQ(dmissing.error().Text(), "failed to delete sandbox \"nope\": not found");
  EXPECT_TRUE(faultset::IsNotFound(dmissing.error()));
  uint32_t dirty = db_->Dirty();
  HB_ASSERT_OK(store_->Delete(NS(), "s1"));
  EXPECT_EQ(db_->Dirty(), dirty) << "sandbox deletes mark nothing";
  EXPECT_TRUE(faultset::IsNotFound(store_->Get(NS(), "s1").error()));

  // A record without its runtime bucket cannot be read.
  HB_ASSERT_OK(db_->Update([](keeldb::Tx& tx) -> Result<void> {
    return getSandboxBucket(tx, "test")->GetBucket("a0")->DeleteBucket("runtime");
  }));
  EXPECT_EQ(store_->Get(NS(), "a0").error().Text(), "no runtime bucket");
  // List fails as a whole on the damaged record and adds its key, where Get gives the bare error.
  EXPECT_EQ(store_->List(NS()).error().Text(), "failed to read bucket \"a0\": no runtime bucket");
}

TEST_F(SandboxStoreTest, Update) {
  Sandbox base = ValidSandbox("s1");
  base.Labels = {{"k", "v"}, {"j", "w"}};
  base.Spec = anykind::Any{"hullbay.test.Spec", "one"};
  base.Extensions = {{"keep", anykind::Any{"t", "keep"}}};
  Sandbox stored = store_->Create(NS(), base).value();
  // Every request starts from a copy of the stored record, so a case differs from it only in what
  // f changes.
  auto req = [&](std::function<void(Sandbox&)> f) {
    Sandbox s = stored;
    f(s);
    return s;
  };
  // The first case sends no paths, which is what makes the changed runtime name an error; further
  // down the same change is accepted under an explicit "runtime" path.
  struct Bad {
    const char* name;
    Sandbox s;
    std::vector<std::string> paths;
    std::string text;
    faultset::Kind kind;
  } bad[] = {
      {"runtime", req([](Sandbox& s) { s.Runtime.Name = "x"; }), {},
       "sandbox.Runtime.Name field is immutable: invalid argument", faultset::Kind::kInvalidArgument},
      {"sandboxer", stored, {"sandboxer"}, "cannot update \"sandboxer\" field on sandbox \"s1\": invalid argument",
       faultset::Kind::kInvalidArgument},
      {"missing", req([](Sandbox& s) { s.ID = "nope"; }), {"labels"}, "bucket \"nope\" not found: not found",
       faultset::Kind::kNotFound},
  };
  for (const auto& b : bad) {
    auto r = store_->Update(NS(), b.s, b.paths);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().Text(), b.text);
    EXPECT_EQ(faultset::ResolveKind(r.error()), b.kind);
  }
  // The namespace "none" has no sandbox bucket, so the message differs from that for an unknown
  // ID.
  EXPECT_EQ(store_->Update(NS("none"), stored).error().Text(), "no sandbox buckets: not found");

  // Lets the clock move on, so that the strict comparison of the update times below cannot meet
  // equal values.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The request lacks label "k" and names "labels.k", so that label is deleted and "j" stays. The
  // sandboxer also differs, but no path names it, so "shim" must remain.
  auto r = store_->Update(NS(), req([](Sandbox& s) {
                            s.Runtime.Name = "other";
                            s.Labels.erase("k");
                            s.Sandboxer = "ignored";
                          }),
                          {"runtime", "labels.k"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Runtime.Name, "other");
  EXPECT_EQ(r->Labels, (std::map<std::string, std::string>{{"j", "w"}}));
  EXPECT_EQ(r->Sandboxer, "shim");
  EXPECT_EQ(r->CreatedAt, stored.CreatedAt);
  EXPECT_GT(r->UpdatedAt, stored.UpdatedAt);
  // The returned record must equal the stored one, with no trace of the removed label in either.
  EXPECT_EQ(store_->Get(NS(), "s1").value(), *r);

  // Setting the spec to no value keeps the stored one; extensions merge.
  HB_ASSERT_OK(store_->Update(NS(), req([](Sandbox& s) {
                                s.Spec.reset();
                                // The previous update renamed the runtime to "other", while req
                                // still starts from the older copy. An update without paths
                                // demands an equal name, so it has to be set here.
                                s.Runtime.Name = "other";
                                s.Extensions = {{"new", anykind::Any{"t", "n"}}};
                              })));
  Sandbox now = store_->Get(NS(), "s1").value();
  EXPECT_EQ(now.Spec->value, "one");
  // "keep" is still there although the request carried only "new".
  EXPECT_EQ(now.Extensions.size(), 2u);
}

// An empty ref counts as present, and a field the adaptor does not know, such as "offset", as
// absent.
TEST(Adaptors, ContentStatusRef) {
  content::Status st;
  EXPECT_EQ(adaptContentStatus(st).Field(std::vector<std::string>{"ref"}), std::make_pair(std::string(), true));
  st.Ref = "r";
  EXPECT_EQ(adaptContentStatus(st).Field(std::vector<std::string>{"ref"}), std::make_pair(std::string("r"), true));
  EXPECT_FALSE(adaptContentStatus(st).Field(std::vector<std::string>{"offset"}).second);
}

// The two adaptors differ on an empty ID: a sandbox reports it as present, a lease as absent. A
// label that is not set is absent.
TEST(Adaptors, SandboxAndLeaseFields) {
  Sandbox s;
  auto a = adaptSandbox(s);
  EXPECT_EQ(a.Field(std::vector<std::string>{"id"}), std::make_pair(std::string(), true));
  EXPECT_FALSE(a.Field(std::vector<std::string>{"labels", "x"}).second);
  leases::Lease l;
  EXPECT_FALSE(adaptLease(l).Field(std::vector<std::string>{"id"}).second);
  l.ID = "l1";
  l.Labels = std::map<std::string, std::string>{{"a", "b"}};
  EXPECT_EQ(adaptLease(l).Field(std::vector<std::string>{"id"}), std::make_pair(std::string("l1"), true));
  EXPECT_EQ(adaptLease(l).Field(std::vector<std::string>{"labels", "a"}), std::make_pair(std::string("b"), true));
}

}  // namespace
}  // namespace hullbay::metadata
