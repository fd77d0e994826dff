#include "plugins/services/images/images.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/types/timestamp.h"
#include "core/events/events.h"
#include "core/metadata/db.h"
#include "core/metadata/testing_test_util.h"
#include "core/metadata/images.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/gc/scheduler.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/images/v1/images.pb.h"

namespace hullbay::imagesservice {
namespace {

namespace v1 = hullbay::services::images::v1;

class Recorder : public events::Publisher {
 public:
  Result<void> Publish(const Context&, const std::string& topic, const google::protobuf::Message&) override {
    std::lock_guard l(mu);
    topics.push_back(topic);
    return Ok();
  }
  Result<void> PublishAny(const Context&, const std::string&, std::optional<anykind::Any>) override { return Ok(); }
  std::mutex mu;
  std::vector<std::string> topics;
};

class CountingGC : public gc::Scheduler {
 public:
  Result<std::shared_ptr<gc::Stats>> ScheduleAndWait(const Context&) override {
    ++calls;
    if (fail) return Fail(Error::New("gc failed"));
    return std::shared_ptr<gc::Stats>();
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

int Code(const Error& e) {
  auto* s = errgrpc::FromError(e);
  return s ? s->code : -1;
}

class ImagesTest : public metadata::testing::DBTest {
 protected:
  void SetUp() override {
    Open({metadata::WithEventsPublisher(rec_)});
    if (HasFatalFailure()) return;
    local_ = NewLocal(metadata::NewImageStore(db_), gc_);
    server_ = NewServer(local_);
  }

  static v1::Image Valid(const std::string& name) {
    v1::Image img;
    img.set_name(name);
    (*img.mutable_labels())["a"] = "1";
    auto* t = img.mutable_target();
    t->set_media_type("application/vnd.oci.image.manifest.v1+json");
    t->set_digest("sha256:" + std::string(64, 'a'));
    t->set_size(10);
    return img;
  }

  Context ctx_ = namespaces::WithNamespace(Context(), "test");
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<CountingGC> gc_ = std::make_shared<CountingGC>();
  std::shared_ptr<v1::ImagesClient> local_;
  std::shared_ptr<v1::ImagesServer> server_;
};

TEST_F(ImagesTest, CreateGetListUpdateDelete) {
  v1::CreateImageRequest cr;
  *cr.mutable_image() = Valid("b");
  auto created = server_->Create(ctx_, cr);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_TRUE(created->image().has_created_at());
  *cr.mutable_image() = Valid("a");
  cr.mutable_source_date_epoch()->set_seconds(1700000000);
  auto stamped = server_->Create(ctx_, cr);
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->image().created_at().seconds(), 1700000000);
  EXPECT_EQ(stamped->image().updated_at().seconds(), 1700000000);
  EXPECT_EQ(stamped->image().created_at().nanos(), 0);

  auto dup = server_->Create(ctx_, cr);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(Code(dup.error()), errgrpc::kAlreadyExists);
  v1::CreateImageRequest noname;
  auto nn = server_->Create(ctx_, noname);
  ASSERT_FALSE(nn.has_value());
  EXPECT_EQ(Code(nn.error()), errgrpc::kInvalidArgument);
  EXPECT_EQ(errgrpc::FromError(nn.error())->message, "Image.Name required");
  v1::CreateImageRequest notarget;
  notarget.mutable_image()->set_name("t");
  EXPECT_EQ(Code(server_->Create(ctx_, notarget).error()), errgrpc::kInvalidArgument);

  auto list = server_->List(ctx_, v1::ListImagesRequest());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->images_size(), 2);
  EXPECT_EQ(list->images(0).name(), "a");
  v1::ListImagesRequest filtered;
  filtered.add_filters("name==b");
  EXPECT_EQ(server_->List(ctx_, filtered)->images_size(), 1);
  filtered.add_filters("bad filter ==");
  EXPECT_EQ(Code(server_->List(ctx_, filtered).error()), errgrpc::kInvalidArgument);

  v1::GetImageRequest get;
  get.set_name("nope");
  EXPECT_EQ(Code(server_->Get(ctx_, get).error()), errgrpc::kNotFound);

  // Update with a mask path changes that label only; an unknown path fails.
  v1::UpdateImageRequest up;
  up.mutable_image()->set_name("a");
  (*up.mutable_image()->mutable_labels())["b"] = "2";
  up.mutable_update_mask()->add_paths("labels.b");
  auto updated = server_->Update(ctx_, up);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->image().labels().size(), 2u);
  EXPECT_EQ(updated->image().target().digest(), "sha256:" + std::string(64, 'a'));
  up.mutable_update_mask()->set_paths(0, "name");
  EXPECT_EQ(Code(server_->Update(ctx_, up).error()), errgrpc::kInvalidArgument);
  v1::UpdateImageRequest upnoname;
  EXPECT_EQ(errgrpc::FromError(server_->Update(ctx_, upnoname).error())->message, "Image.Name required");

  // Delete with the wrong target keeps the record.
  v1::DeleteImageRequest del;
  del.set_name("a");
  del.mutable_target()->set_digest("sha256:" + std::string(64, 'b'));
  del.mutable_target()->set_size(1);
  EXPECT_EQ(Code(server_->Delete(ctx_, del).error()), errgrpc::kNotFound);
  get.set_name("a");
  EXPECT_TRUE(server_->Get(ctx_, get).has_value());
  del.clear_target();
  HB_ASSERT_OK(server_->Delete(ctx_, del));
  EXPECT_EQ(gc_->calls.load(), 0);
  del.set_name("b");
  del.set_sync(true);
  HB_ASSERT_OK(server_->Delete(ctx_, del));
  EXPECT_EQ(gc_->calls.load(), 1);
  EXPECT_EQ(Code(server_->Delete(ctx_, del).error()), errgrpc::kNotFound);
  EXPECT_EQ(gc_->calls.load(), 1);

  // A failed collection is returned as it is, and the record stays deleted.
  *cr.mutable_image() = Valid("c");
  ASSERT_TRUE(server_->Create(ctx_, cr).has_value());
  gc_->fail = true;
  del.set_name("c");
  auto gcerr = server_->Delete(ctx_, del);
  ASSERT_FALSE(gcerr.has_value());
  EXPECT_EQ(gcerr.error().Text(), "gc failed");
  get.set_name("c");
  EXPECT_EQ(Code(server_->Get(ctx_, get).error()), errgrpc::kNotFound);

  std::lock_guard l(rec_->mu);
  EXPECT_EQ(rec_->topics, (std::vector<std::string>{"/images/create", "/images/create", "/images/update",
                                                    "/images/delete", "/images/delete", "/images/create",
                                                    "/images/delete"}));
}

// The API descriptor has room for media type, digest, size and annotations
// only; the record's other fields do not break the conversion.
TEST_F(ImagesTest, TargetCarriesOnlyFourFields) {
  images::Image img;
  img.Name = "full";
  img.Target.MediaType = "application/vnd.oci.image.index.v1+json";
  img.Target.Digest = digest::Digest("sha256:" + std::string(64, 'c'));
  img.Target.Size = 5;
  img.Target.URLs = {"https://example.com/x"};
  img.Target.ArtifactType = "application/x";
  img.Target.Platform = platforms::Platform{.Architecture = "amd64", .OS = "linux"};
  img.Target.Annotations = {{"k", "v"}};
  auto store = metadata::NewImageStore(db_);
  ASSERT_TRUE(store->Create(ctx_, img).has_value());
  v1::GetImageRequest get;
  get.set_name("full");
  auto got = local_->Get(ctx_, get);
  ASSERT_TRUE(got.has_value());
  const auto& t = got->image().target();
  EXPECT_EQ(t.annotations().at("k"), "v");
  EXPECT_EQ(t.size(), 5);
}

}  // namespace
}  // namespace hullbay::imagesservice
