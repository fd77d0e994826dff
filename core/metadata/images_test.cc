/*
 * Runs the image store against a database opened by the DBTest fixture and checks returned values,
 * stored bytes, error texts, lease entries and events. SetUp installs a publisher that records
 * topics, which lets a test tell how far a call got, since events come after the transaction. The
 * error tests use tables in which a case differs from a valid image in as little as possible. The
 * last test reopens the database with a real exchange to follow events through to a subscriber.
 */
#include "core/metadata/images.h"

#include <gtest/gtest.h>

#include "core/events/exchange/exchange.h"
#include "core/metadata/buckets.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/leases.h"
#include "core/metadata/testing_test_util.h"
#include "events/image.pb.h"
#include "keeldb/keeldb.h"
#include "pkg/epoch/epoch.h"

namespace hullbay::metadata {
namespace {

using images::Image;
using testing::Hex;

// Both values have the 64 hex digits of a well-formed sha256 digest, so they pass validation and
// differ only when compared.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOther = "sha256:" + std::string(64, 'b');

// Sets just what validateImage asks for. Tests pass an empty name or size 0 to break a single
// rule, and the times stay unset because the store fills them in.
Image ValidImage(const std::string& name, int64_t size = 10) {
  Image i;
  i.Name = name;
  i.Target.MediaType = "application/vnd.oci.image.index.v1+json";
  i.Target.Digest = digest::Digest(kDigest);
  i.Target.Size = size;
  return i;
}

// Counts what reaches it; fails when asked to.
class RecordingPublisher : public events::Publisher {
 public:
  Result<void> Publish(const Context&, const std::string& topic, const google::protobuf::Message&) override {
    // The topic is recorded before the failure check, so a publish that fails is still listed.
    topics.push_back(topic);
    if (fail) return Fail(Error::New("publish failed"));
    return Ok();
  }
  // Records the topic but takes no notice of the fail flag.
  Result<void> PublishAny(const Context&, const std::string& topic, std::optional<anykind::Any>) override {
    topics.push_back(topic);
    return Ok();
  }
  std::vector<std::string> topics;
  bool fail = false;
};

class ImageStoreTest : public testing::DBTest {
 protected:
  void SetUp() override {
    publisher_ = std::make_shared<RecordingPublisher>();
    // The publisher goes in when the database is opened, so it has to exist first, and the store
    // is built last on the open database.
    Open({WithEventsPublisher(publisher_)});
    store_ = NewImageStore(db_);
  }
  // Reads the raw bytes of one target field, bypassing readImage, so tests can check the stored
  // encoding itself. The image and key must exist, because nothing here handles a missing one.
  std::string TargetValue(const std::string& name, std::string_view key) {
    std::string out;
    (void)db_->View([&](keeldb::Tx& tx) -> Result<void> {
      out = std::string(*getImagesBucket(tx, "test")->GetBucket(name)->GetBucket("target")->Get(key));
      return Ok();
    });
    return out;
  }
  // Shared with the database, so tests can read the topics and switch failure on while the store
  // is in use.
  std::shared_ptr<RecordingPublisher> publisher_;
  std::unique_ptr<images::Store> store_;
};

TEST_F(ImageStoreTest, CreateKeepsOnlyStoredTargetFields) {
  // No image has been created yet, so this covers the namespace without an images bucket.
  EXPECT_TRUE(store_->List(NS())->empty());
  // "b" is created before "a" so that the listing below shows key order, not creation order.
  Image img = ValidImage("b", 1);
  // URLs and Platform have no place in the stored record: Get must return without them, while the
  // image handed back by Create still has them.
  img.Target.URLs = {"https://example.com/x"};
  img.Target.Platform = platforms::Platform{};
  img.Target.Platform->OS = "linux";
  // The empty value is there to be dropped on write.
  img.Target.Annotations = {{"k", "v"}, {"empty", ""}};
  img.Labels = {{"l", "1"}};
  auto created = store_->Create(NS(), img);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  auto got = store_->Get(NS(), "b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Target.MediaType, img.Target.MediaType);
  EXPECT_EQ(got->Target.Digest, img.Target.Digest);
  EXPECT_EQ(got->Target.Size, 1);
  EXPECT_EQ(got->Target.Annotations, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(got->Target.URLs.empty());
  EXPECT_FALSE(got->Target.Platform.has_value());
  EXPECT_EQ(got->Labels, created->Labels);
  EXPECT_EQ(got->CreatedAt, created->CreatedAt);
  EXPECT_EQ(got->UpdatedAt, created->UpdatedAt);
  // The record handed back is the one given, with its times set and the
  // empty annotation dropped.
  EXPECT_EQ(created->Target.URLs, img.Target.URLs);
  EXPECT_EQ(created->Target.Annotations, got->Target.Annotations);
  EXPECT_EQ(Hex(TargetValue("b", "size")), "02");
  // This image has no labels or annotations, so the filters on those fields below match only "b".
  HB_ASSERT_OK(store_->Create(NS(), ValidImage("a", 300)));
  // The signed form doubles 300 to 600, which is 4 * 128 + 88. The low group 88 (hex 58) with the
  // continuation bit set gives D8, and 04 follows.
  EXPECT_EQ(Hex(TargetValue("a", "size")), "D8 04");
  EXPECT_EQ(TargetValue("a", "digest"), kDigest);

  // A plain value in the bucket is skipped.
  HB_ASSERT_OK(db_->Update([](keeldb::Tx& tx) -> Result<void> { return getImagesBucket(tx, "test")->Put("c", "x"); }));
  auto all = store_->List(NS());
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).Name, "a");
  EXPECT_EQ(all->at(1).Name, "b");
  // Each row gives a filter and the number of the two images it should match. Plain "target"
  // expects 0 because it names no value.
  struct Filter {
    std::string f;
    size_t n;
  } fs[] = {{"name==a", 1}, {"target.mediatype==application/vnd.oci.image.index.v1+json", 2},
            {"target.digest==" + kDigest, 2}, {"annotations.k==v", 1}, {"labels.l", 1}, {"target", 0}};
  for (const auto& f : fs) EXPECT_EQ(store_->List(NS(), {f.f})->size(), f.n) << f.f;
  // An operator without a value is refused while parsing, before any image is read.
  EXPECT_TRUE(faultset::IsInvalidArgument(store_->List(NS(), {"name=="}).error()));
}

TEST_F(ImageStoreTest, CreateErrors) {
  // Gives the "dup" case something to collide with, and is the one create here that succeeds.
  HB_ASSERT_OK(store_->Create(NS(), ValidImage("dup")));
  // Changes a valid image in one place, so each case has a single reason to fail.
  auto with = [](std::function<void(Image&)> f) {
    Image i = ValidImage("x");
    f(i);
    return i;
  };
  struct Case {
    const char* name;
    Image i;
    // Compared as a prefix, because the end of the label error comes from labels::Validate and is
    // not spelled out here.
    std::string text;
    faultset::Kind kind;
  } cases[] = {
      {"dup", ValidImage("dup"), "image \"dup\": already exists", faultset::Kind::kAlreadyExists},
      {"no name", with([](Image& i) { i.Name.clear(); }), "image name must not be empty: invalid argument",
       faultset::Kind::kInvalidArgument},
      {"size 0", with([](Image& i) { i.Target.Size = 0; }), "target.Size must be greater than zero: invalid argument",
       faultset::Kind::kInvalidArgument},
      {"no colon", with([](Image& i) { i.Target.Digest = digest::Digest("abc"); }),
       "target.Digest \"abc\" invalid: invalid checksum digest format: invalid argument",
       faultset::Kind::kInvalidArgument},
      {"no media type", with([](Image& i) { i.Target.MediaType.clear(); }),
       "target.MediaType must be set: invalid argument", faultset::Kind::kInvalidArgument},
      {"label", with([](Image& i) { i.Labels["k"] = std::string(4100, 'x'); }), "image.Labels: ",
       faultset::Kind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = store_->Create(NS(), c.i);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(faultset::ResolveKind(r.error()), c.kind) << c.name;
  }
  // The failed creates return before the publishing step, so only the first one left a topic.
  EXPECT_EQ(publisher_->topics, (std::vector<std::string>{"/images/create"}));
}

TEST_F(ImageStoreTest, UpdateByPaths) {
  Image base = ValidImage("img");
  base.Labels = {{"a", "1"}, {"b", "2"}};
  base.Target.Annotations = {{"x", "1"}, {"y", "2"}};
  Image stored = store_->Create(NS(), base).value();

  // The request changes more than the paths name. Annotation x becomes 9; annotation y and label a
  // are absent from the request and so are removed; label c is not named by a path and is ignored,
  // which leaves label b alone.
  Image req = stored;
  req.Target.Annotations = {{"x", "9"}};
  req.Labels = {{"c", "3"}};
  auto r = store_->Update(NS(), req, {"annotations.x", "annotations.y", "labels.a"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Target.Annotations, (std::map<std::string, std::string>{{"x", "9"}}));
  EXPECT_EQ(r->Labels, (std::map<std::string, std::string>{{"b", "2"}}));
  // Compares the whole image, so the returned record must equal the stored one in its times as
  // well.
  EXPECT_EQ(store_->Get(NS(), "img").value(), *r);

  Image t = stored;
  t.Target.Digest = digest::Digest(kOther);
  // Annotations belong to the target, so path "target" replaces them too: x from the previous step
  // is gone and only z is left.
  t.Target.Annotations = {{"z", "1"}};
  r = store_->Update(NS(), t, {"target"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Target.Digest.String(), kOther);
  EXPECT_EQ(r->Target.Annotations, (std::map<std::string, std::string>{{"z", "1"}}));

  // Built from scratch with no creation time, so the CreatedAt check below shows that the stored
  // time survives a full replacement.
  Image whole = ValidImage("img", 77);
  whole.Labels = {{"only", "this"}};
  r = store_->Update(NS(), whole);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Labels, whole.Labels);
  EXPECT_EQ(r->Target.Size, 77);
  EXPECT_EQ(r->CreatedAt, stored.CreatedAt);

  // The cases fail at different stages: an empty name before the transaction, a missing image at
  // the lookup, an unsupported path during the merge, and size 0 when the merged record is
  // validated.
  struct Bad {
    const char* name;
    Image i;
    std::vector<std::string> paths;
    std::string text;
    faultset::Kind kind;
  } bad[] = {
      {"path", stored, {"name"}, "cannot update \"name\" field on image \"img\": invalid argument",
       faultset::Kind::kInvalidArgument},
      {"missing", ValidImage("nope"), {}, "image \"nope\": not found", faultset::Kind::kNotFound},
      {"empty", ValidImage(""), {}, "image name is required for update: invalid argument", faultset::Kind::kInvalidArgument},
      {"invalid result", ValidImage("img", 0), {"target"}, "target.Size must be greater than zero: invalid argument",
       faultset::Kind::kInvalidArgument},
  };
  for (const auto& b : bad) {
    auto e = store_->Update(NS(), b.i, b.paths);
    ASSERT_FALSE(e.has_value()) << b.name;
    // Unlike in the create cases, the whole text has to match.
    EXPECT_EQ(e.error().Text(), b.text);
    EXPECT_EQ(faultset::ResolveKind(e.error()), b.kind);
  }
}

TEST_F(ImageStoreTest, DeleteChecksTargetAndMarksDirty) {
  std::vector<bool> calls;
  // Registered before the first store call, so the list of flags covers the entire test.
  db_->RegisterMutationCallback([&](bool d) { calls.push_back(d); });
  // The namespace has no images bucket yet, which takes the early not-found return.
  EXPECT_EQ(store_->Delete(NS(), "x").error().Text(), "image \"x\": not found");
  HB_ASSERT_OK(store_->Create(NS(), ValidImage("img")));
  // Builds a delete option that expects the given digest.
  auto target = [](std::string dgst) {
    return images::DeleteOpt([dgst](const Context&, images::DeleteOptions& o) -> Result<void> {
      o.Target = oci::Descriptor{};
      o.Target->Digest = digest::Digest(dgst);
      return Ok();
    });
  };
  auto wrong = store_->Delete(NS(), "img", {target(kOther)});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "image \"img\" has target " + kDigest + ", not " + kOther + ": not found");
  EXPECT_TRUE(faultset::IsNotFound(wrong.error()));
  // The refused delete must leave the image readable.
  HB_ASSERT_OK(store_->Get(NS(), "img"));
  // With a target given, a missing name is caught by the lookup ahead of the digest comparison.
  EXPECT_EQ(store_->Delete(NS(), "other", {target(kDigest)}).error().Text(), "image \"other\": not found");
  auto failing = store_->Delete(NS(), "img", {[](const Context&, images::DeleteOptions&) -> Result<void> {
                                  return Fail(Error::New("option"));
                                }});
  // The option's error arrives without the image name wrapped around it.
  EXPECT_EQ(failing.error().Text(), "option");
  // An empty digest asks for no comparison, so the image is deleted whatever its target.
  HB_ASSERT_OK(store_->Delete(NS(), "img", {target("")}));
  EXPECT_TRUE(faultset::IsNotFound(store_->Get(NS(), "img").error()));
  // False comes from the create and true from the one delete that succeeded. The failed deletes
  // add no entry.
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(publisher_->topics, (std::vector<std::string>{"/images/create", "/images/delete"}));
}

TEST_F(ImageStoreTest, SourceDateEpochStampsBothTimes) {
  Timestamp epoch = Timestamp::FromUnix(1700000000, 0);
  // The epoch carried by the context takes the place of the clock for both times.
  auto r = store_->Create(epoch::WithSourceDateEpoch(NS(), epoch), ValidImage("img"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->CreatedAt, epoch);
  EXPECT_EQ(r->UpdatedAt, epoch);
  EXPECT_EQ(store_->Get(NS(), "img")->CreatedAt, epoch);
  // A later epoch on the update moves UpdatedAt only.
  auto u = store_->Update(epoch::WithSourceDateEpoch(NS(), Timestamp::FromUnix(1800000000, 0)), *r, {"labels"});
  EXPECT_EQ(u->CreatedAt, epoch);
  EXPECT_EQ(u->UpdatedAt, Timestamp::FromUnix(1800000000, 0));
}

TEST_F(ImageStoreTest, LeaseHookNeedsTheExpiryLabel) {
  auto lm = NewLeaseManager(db_);
  // The lease has to exist before a create can refer to it.
  HB_ASSERT_OK(lm->Create(NS(), {leases::WithID("l1")}));
  Context ctx = leases::WithLease(NS(), "l1");
  // Made under the same lease but without the expiry label, so it must not show up among the
  // lease's resources.
  HB_ASSERT_OK(store_->Create(ctx, ValidImage("plain")));
  Image exp = ValidImage("expiring");
  exp.Labels = {{"hullbay.io/gc.expire", "2030-01-01T00:00:00Z"}};
  HB_ASSERT_OK(store_->Create(ctx, exp));
  auto res = lm->ListResources(NS(), leases::Lease{"l1"});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, (std::vector<leases::Resource>{{"expiring", "images"}}));

  // A lease the namespace lacks fails the create; nothing is stored.
  Image other = exp;
  other.Name = "other";
  // The lease is looked up before the image bucket is created, so the create stops there.
  auto r = store_->Create(leases::WithLease(NS(), "nolease"), other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "lease does not exist: not found");
  EXPECT_TRUE(faultset::IsNotFound(store_->Get(NS(), "other").error()));

  // Deleting the image also takes its entry off the lease.
  HB_ASSERT_OK(store_->Delete(ctx, "expiring"));
  EXPECT_TRUE(lm->ListResources(NS(), leases::Lease{"l1"})->empty());
}

TEST_F(ImageStoreTest, CarriedTransactionPublishesNothing) {
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    // With the transaction in the context, the three store calls join it instead of opening their
    // own. Each sees what the one before wrote, so Update and Delete find the image although
    // nothing has been committed.
    Context ctx = keelutil::WithTransaction(NS(), &tx);
    Image created = HB_TRY(store_->Create(ctx, ValidImage("img")));
    HB_TRY(store_->Update(ctx, created, {"labels"}));
    HB_CHECK(store_->Delete(ctx, "img"));
    return Ok();
  }));
  EXPECT_TRUE(publisher_->topics.empty());
  // A failing publish reports the error, but the record stays.
  publisher_->fail = true;
  auto r = store_->Create(NS(), ValidImage("kept"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "publish failed");
  HB_ASSERT_OK(store_->Get(NS(), "kept"));
}

TEST_F(ImageStoreTest, EventsReachTheExchangeInOrder) {
  // The fixture's database was opened with the recording publisher, so it is closed and opened
  // again with the exchange. The store must be rebuilt too, since it holds on to the database it
  // was given.
  CloseDB();
  auto exchange = std::make_shared<exchange::Exchange>();
  Open({WithEventsPublisher(exchange)});
  store_ = NewImageStore(db_);
  auto [ctx, cancel] = Context().WithCancel();
  // Ends the subscription's context on leaving the test, including when an ASSERT returns early.
  context::ScopedCancel stop(cancel);
  // Subscribes before the first create so that all three events are there to be read.
  auto sub = exchange->Subscribe(ctx, {});
  Image created = store_->Create(NS(), ValidImage("img")).value();
  HB_ASSERT_OK(store_->Update(NS(), created, {"labels"}));
  HB_ASSERT_OK(store_->Delete(NS(), "img"));
  std::vector<std::string> topics;
  for (int i = 0; i < 3; i++) {
    auto env = sub->Next();
    ASSERT_NE(env, nullptr);
    topics.push_back(env->topic);
    EXPECT_EQ(env->ns, "test");
    ASSERT_TRUE(env->event.has_value());
    services::images::v1::ImageDelete any_name;  // every image event starts with its name
    // Protobuf parsing accepts fields it does not know, so ImageDelete can read the create and
    // update payloads for their name.
    ASSERT_TRUE(any_name.ParseFromString(env->event->value));
    EXPECT_EQ(any_name.name(), "img");
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"/images/create", "/images/update", "/images/delete"}));
}

}  // namespace
}  // namespace hullbay::metadata
