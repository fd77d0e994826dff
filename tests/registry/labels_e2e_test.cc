// Labels written while pulling from docker-registry into a content store
// that keeps them (the metadata store over a local one): the
// distribution-source labels every blob gets, how pushes read them back to
// mount across repositories, and the reference labels of a converted
// manifest.
#include <gtest/gtest.h>

#include <thread>

#include "core/content/helpers.h"
#include "core/images/handlers.h"
#include "core/metadata/db.h"
#include "core/remotes/distribution.h"
#include "core/remotes/docker/converter.h"
#include "core/remotes/docker/pusher.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "core/remotes/push.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

// The key ends in the registry's host without its port, so registries and proxies on different
// loopback ports share one label. The push test below depends on that.
const std::string kKey = "hullbay.io/distribution.source.127.0.0.1";

// The registry is shared by the suite, but each test has a content store and database of its own:
// label values are compared exactly, and a leftover repository name would change them.
class LabelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("hullbay-labels");
    auto reg = Registry::Start(dir_->path());
    ASSERT_TRUE(reg) << reg.error().Text();
    registry_ = reg->release();
    // The same image goes to three repositories, so pulls from each of them meet in the same blobs
    // and have to share one label.
    for (const char* repo : {"app:v1", "team/app:v1", "zz/app:v1"}) {
      auto d = registry_->Push(repo);
      ASSERT_TRUE(d) << d.error().Text();
    }
  }
  static void TearDownTestSuite() {
    delete registry_;
    delete dir_;
  }

  void SetUp() override {
    auto cs = local::NewStore(store_dir_.File("content"));
    HB_ASSERT_OK(cs);
    auto f = keeldb::Open(store_dir_.File("meta.db"), 0644, nullptr);
    HB_ASSERT_OK(f);
    // The database takes over both the opened file and the local store; the tests then reach blobs
    // through store_, the view that keeps labels.
    db_ = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)),
                          std::shared_ptr<content::Store>(std::move(*cs)), {});
    HB_ASSERT_OK(db_->Init(Context()));
    store_ = db_->ContentStore();
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, and then there may be no
    // database to close.
    if (db_) {
      HB_EXPECT_OK(db_->Close());
    }
  }

  // Pulls repo:v1 with the labelling handler; the descriptors seen.
  Result<std::vector<oci::Descriptor>> Pull(const std::string& repo) {
    std::string ref = registry_->Addr() + "/" + repo + ":v1";
    auto resolver = remotes::docker::NewResolver({});
    auto r = HB_TRY(resolver->Resolve(ctx_, ref));
    auto fetcher = HB_TRY(resolver->Fetcher(ctx_, r.Name));
    auto label = HB_TRY(remotes::AppendDistributionSourceLabel(store_, r.Name));
    std::vector<oci::Descriptor> seen;
    std::mutex mu;
    images::HandlerFunc record = [&](const Context&, const oci::Descriptor& d) -> Result<images::Descriptors> {
      // The lock covers handlers running for several descriptors at once. Capturing locals by
      // reference is fine because Dispatch has returned before they go away.
      std::lock_guard l(mu);
      seen.push_back(d);
      return images::Descriptors{};
    };
    // The order is essential. The blob must be stored before its label can be updated, and before
    // ChildrenHandler can read a manifest to find what to visit next. The recorder returns no
    // children, so it does not affect the walk.
    auto h = images::Handlers({record, remotes::FetchHandler(store_, fetcher), label, images::ChildrenHandler(*store_)});
    HB_CHECK(images::Dispatch(ctx_, h, nullptr, {r.Desc}));
    // Two pulls may run at the same time in one test, and both write root_.
    std::lock_guard l(root_mu_);
    root_ = r.Desc;
    return seen;
  }

  std::string Label(const oci::Descriptor& d, const std::string& key = kKey) {
    auto info = store_->Info(ctx_, d.Digest);
    // Failures come back as text in angle brackets, which cannot equal a repository list, so a
    // failed comparison prints its own cause.
    if (!info) return "<" + info.error().Text() + ">";
    auto it = info->Labels.find(key);
    return it == info->Labels.end() ? "<none>" : it->second;
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline Registry* registry_ = nullptr;
  // Declared before the database and the store so that it is destroyed after them, since members
  // go in reverse order and both have files in here.
  testutil::TempDir store_dir_{"hullbay-labels-store"};
  std::shared_ptr<metadata::DB> db_;
  std::shared_ptr<content::Store> store_;
  // Labels are written and read under this one namespace; the store calls in these tests all pass
  // this context.
  Context ctx_ = namespaces::WithNamespace(Context(), "default");
  std::mutex root_mu_;
  oci::Descriptor root_;  // of the last pull; guarded by root_mu_
};

TEST_F(LabelTest, EveryBlobNamesItsRepositoriesUnderTheHostWithoutPort) {
  auto seen = Pull("app");
  HB_ASSERT_OK(seen);
  // Manifest, config and one layer.
  ASSERT_EQ(seen->size(), 3u);
  for (const auto& d : *seen) EXPECT_EQ(Label(d), "app") << d.Digest.String();
  // Two pulls of other repositories at once: both land on every blob.
  Result<std::vector<oci::Descriptor>> a = std::vector<oci::Descriptor>{}, b = a;
  {
    // A jthread joins in its destructor, so both pulls have finished at the closing brace, before
    // a and b are read.
    std::jthread ta([&] { a = Pull("zz/app"); });
    std::jthread tb([&] { b = Pull("team/app"); });
  }
  HB_ASSERT_OK(a);
  HB_ASSERT_OK(b);
  // The names are sorted, so the result does not depend on which pull came first. An update that
  // overwrote the other's would leave a name out.
  for (const auto& d : *seen) EXPECT_EQ(Label(d), "app,team/app,zz/app") << d.Digest.String();
  // Pulling a repository again changes nothing.
  HB_ASSERT_OK(Pull("app"));
  for (const auto& d : *seen) EXPECT_EQ(Label(d), "app,team/app,zz/app") << d.Digest.String();
}

TEST_F(LabelTest, ALabelThatWouldGrowPastTheLimitIsLeftAlone) {
  auto seen = Pull("zz/app");
  HB_ASSERT_OK(seen);
  // Key and value at 4094 bytes: adding "app," would pass 4096.
  std::string full = std::string(4094 - kKey.size() - 3, 'y') + "/zz";
  // In numbers: the key has 40 bytes and the value 4051 + 3 = 4054, together 4094. The four bytes
  // of "app," would make 4098.
  for (const auto& d : *seen) {
    content::Info upd;
    upd.Digest = d.Digest;
    upd.Labels[kKey] = full;
    // The field path limits the update to this one label.
    std::string path = "labels." + kKey;
    HB_ASSERT_OK(store_->Update(ctx_, upd, std::span<const std::string>(&path, 1)));
  }
  HB_ASSERT_OK(Pull("app"));  // the pull succeeds
  // The value stays whole: it is neither cut short nor replaced by the new name.
  for (const auto& d : *seen) EXPECT_EQ(Label(d), full) << d.Digest.String();
}

TEST_F(LabelTest, APushMountsFromTheRepositoryTheLabelsName) {
  HB_ASSERT_OK(Pull("team/app"));
  // The proxy has another port than the registry the image was pulled from, but the same host, so
  // the labels still apply to it.
  auto proxy = CountingProxy::Start(dir_->path(), "http://" + registry_->Addr());
  HB_ASSERT_OK(proxy);
  auto tracker = remotes::docker::NewInMemoryTracker();
  // The tracker is passed in so that the test can read afterwards how each blob got there.
  auto pusher = remotes::docker::NewResolver({.Tracker = tracker})->Pusher(ctx_, (*proxy)->Addr() + "/team/copy:v1");
  HB_ASSERT_OK(pusher);
  HB_ASSERT_OK(remotes::PushContent(ctx_, *pusher, root_, store_, nullptr, nullptr, nullptr));
  auto children = images::ChildrenHandler(*store_)(ctx_, root_);
  HB_ASSERT_OK(children);
  for (const auto& d : *children) {
    // The pusher files its status under this key, so it has to be derived from the same
    // descriptor.
    auto st = tracker->GetStatus(remotes::MakeRefKey(ctx_, d));
    HB_ASSERT_OK(st) << d.Digest.String();
    EXPECT_EQ(st->MountedFrom, (*proxy)->Addr() + "/team/app") << d.Digest.String();
  }
  size_t mounts = 0, puts = 0;
  for (const auto& l : (*proxy)->Requests()) {
    if (l.starts_with("POST /v2/team/copy/blobs/uploads/?mount=")) mounts++;
    // A PUT below blobs/ would mean that content was uploaded. The manifest's own PUT goes to
    // manifests/ and is not counted.
    if (l.starts_with("PUT /v2/team/copy/blobs/")) puts++;
  }
  EXPECT_EQ(mounts, children->size());
  EXPECT_EQ(puts, 0u);
}

TEST_F(LabelTest, AConvertedManifestReferencesItsConfigAndLayers) {
  // Well-formed digests of blobs that are not in the store; the conversion gets by with the
  // manifest alone.
  std::string cfg = "sha256:" + std::string(64, 'c'), l0 = "sha256:" + std::string(64, 'd'),
              l1 = "sha256:" + std::string(64, 'e');
  std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
                  R"("config":{"mediaType":"application/octet-stream","digest":")" + cfg + R"(","size":3},)"
                  R"("layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","digest":")" + l0 +
                  R"(","size":4},{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","digest":")" + l1 +
                  R"(","size":5}]})";
  oci::Descriptor d;
  d.MediaType = "application/vnd.docker.distribution.manifest.v2+json";
  d.Digest = digest::FromBytes(m);
  d.Size = static_cast<int64_t>(m.size());
  ioutil::StringReader src(m);
  // ConvertManifest is handed a descriptor and reads the bytes from the store, so they must be
  // there first, under the digest and size computed from this very string.
  HB_ASSERT_OK(content::WriteBlob(ctx_, *store_, "m", src, d));
  auto out = remotes::docker::ConvertManifest(ctx_, *store_, d);
  HB_ASSERT_OK(out);
  // If the digests were equal, the labels read next would belong to the input and not to a
  // converted manifest.
  ASSERT_NE(out->Digest, d.Digest);
  auto info = store_->Info(ctx_, out->Digest);
  HB_ASSERT_OK(info);
  // The config takes index 0 and the layers follow in manifest order. The maps are compared whole,
  // so an additional label fails the test as well.
  std::map<std::string, std::string> want{{"hullbay.io/gc.ref.content.0", cfg},
                                          {"hullbay.io/gc.ref.content.1", l0},
                                          {"hullbay.io/gc.ref.content.2", l1}};
  EXPECT_EQ(info->Labels, want);
}

}  // namespace
}  // namespace hullbay::registrytest
