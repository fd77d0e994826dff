// Pushing an image from a local content store to docker-registry: the
// registry serves our bytes, a second push only asks, concurrent pushes
// upload each blob once, and an empty blob is there after Commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/content/helpers.h"
#include "core/images/handlers.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "core/remotes/push.h"
#include "core/remotes/docker/fetcher.h"
#include "core/remotes/docker/pusher.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

// Stores an OCI index under `ref`; its descriptor.
Result<oci::Descriptor> StoreIndex(content::Ingester& store, const std::string& ref, const std::string& index) {
  oci::Descriptor idx;
  idx.MediaType = "application/vnd.oci.image.index.v1+json";
  // Digest and size are taken from the very bytes written below, so the descriptor cannot disagree
  // with the blob.
  idx.Digest = digest::FromBytes(index);
  idx.Size = static_cast<int64_t>(index.size());
  ioutil::StringReader src(index);
  HB_CHECK(content::WriteBlob(Context(), store, ref, src, idx));
  return idx;
}

// The source registry and the local copy of its image are made once. The registry pushed to and
// the proxy before it are new for each test, so request counts start at zero and no blob is there
// beforehand.
class PushTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("hullbay-push");
    auto src = Registry::Start(dir_->path());
    ASSERT_TRUE(src) << src.error().Text();
    source_ = src->release();
    auto d = source_->Push("app:v1");
    ASSERT_TRUE(d) << d.error().Text();
    // The image in a local store, fetched from the source registry.
    store_dir_ = new testutil::TempDir("hullbay-push-store");
    auto cs = local::NewStore(store_dir_->path());
    ASSERT_TRUE(cs) << cs.error().Text();
    // The shared pointer itself lives on the heap so that TearDownTestSuite can end the store
    // before its directory is removed. store_ merely borrows from it, for calls that take a
    // reference.
    store_holder_ = new std::shared_ptr<local::Store>(std::move(*cs));
    store_ = store_holder_->get();
    auto resolver = remotes::docker::NewResolver({});
    auto r = resolver->Resolve(Context(), source_->Addr() + "/app:v1");
    ASSERT_TRUE(r) << r.error().Text();
    root_ = r->Desc;
    auto f = resolver->Fetcher(Context(), r->Name);
    ASSERT_TRUE(f) << f.error().Text();
    // Fetching comes first because ChildrenHandler reads the manifest from the store to learn
    // about config and layer.
    auto h = images::Handlers({remotes::FetchHandler(*store_holder_, *f), images::ChildrenHandler(*store_)});
    auto done = images::Dispatch(Context(), h, nullptr, {root_});
    ASSERT_TRUE(done) << done.error().Text();
  }
  static void TearDownTestSuite() {
    delete store_holder_;
    delete store_dir_;
    delete source_;
    delete dir_;
  }

  void SetUp() override {
    auto t = Registry::Start(dir_->path());
    HB_ASSERT_OK(t);
    target_ = std::move(*t);
    // Tests push through the proxy to have their requests counted, and address target_ directly
    // for what should stay out of the count.
    auto p = CountingProxy::Start(dir_->path(), "http://" + target_->Addr());
    HB_ASSERT_OK(p);
    proxy_ = std::move(*p);
  }

  Result<void> PushTo(const std::string& ref) {
    // A new resolver per call: a repeated push has to find out from the registry what is already
    // there.
    auto resolver = remotes::docker::NewResolver({});
    auto pusher = HB_TRY(resolver->Pusher(Context(), ref));
    return remotes::PushContent(Context(), pusher, root_, *store_holder_, nullptr, nullptr, nullptr);
  }

  size_t Count(const std::string& prefix) {
    auto reqs = proxy_->Requests();
    // Counts the requests since the start of the test or the last Clear.
    return std::count_if(reqs.begin(), reqs.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline testutil::TempDir* store_dir_ = nullptr;
  static inline Registry* source_ = nullptr;
  static inline local::Store* store_ = nullptr;
  static inline std::shared_ptr<local::Store>* store_holder_ = nullptr;
  static inline oci::Descriptor root_;
  // The proxy is declared after the registry and so is destroyed before it.
  std::unique_ptr<Registry> target_;
  std::unique_ptr<CountingProxy> proxy_;
};

TEST_F(PushTest, RegistryServesOurBytesAndASecondPushOnlyAsks) {
  HB_ASSERT_OK(PushTo(proxy_->Addr() + "/pushed/app:v1"));
  // With --raw skopeo prints the manifest unchanged, so hashing the output compares the stored
  // bytes themselves. It asks the target directly, which keeps its request out of the counts
  // below.
  auto raw = RunTool({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + target_->Addr() + "/pushed/app:v1"});
  HB_ASSERT_OK(raw);
  EXPECT_EQ(digest::FromBytes(*raw), root_.Digest);
  EXPECT_EQ(Count("PUT "), 3u);   // config, layer, manifest
  EXPECT_EQ(Count("POST "), 2u);  // two blob uploads
  // skopeo copies it back with equal digests.
  std::string out = dir_->File("back-" + std::to_string(target_->Port()));
  // The directory name contains the target's port to keep it apart from other copies in the shared
  // directory.
  auto back = RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--src-tls-verify=false",
                       "docker://" + target_->Addr() + "/pushed/app:v1", "oci:" + out + ":v1"});
  HB_ASSERT_OK(back);
  // An OCI layout files each blob under the hex part of its digest, so a manifest with other bytes
  // would have another file name.
  EXPECT_TRUE(std::filesystem::exists(out + "/blobs/sha256/" + std::string(root_.Digest.Encoded())));
  // Forgets the first push, so the loop below sees the second one alone.
  proxy_->Clear();
  HB_ASSERT_OK(PushTo(proxy_->Addr() + "/pushed/app:v1"));
  for (const auto& l : proxy_->Requests()) EXPECT_TRUE(l.starts_with("HEAD ")) << l;
}

TEST_F(PushTest, ConcurrentPushesUploadEachBlobOnce) {
  auto resolver = remotes::docker::NewResolver({});
  // Both threads use this one pusher. That is the point of the test: what one of them is uploading
  // has to be known to the other.
  auto pusher = resolver->Pusher(Context(), proxy_->Addr() + "/pushed/app:v1");
  HB_ASSERT_OK(pusher);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; i++) {
    ts.emplace_back([&] {
      // Both pushes must report success, including the one that found the blobs taken care of; the
      // counter is atomic because either thread may raise it.
      if (remotes::PushContent(Context(), *pusher, root_, *store_holder_, nullptr, nullptr, nullptr)) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(Count("POST "), 2u);  // config and layer, once each
}

TEST_F(PushTest, AnEmptyBlobIsThereAfterCommit) {
  auto resolver = remotes::docker::NewResolver({});
  auto pusher = resolver->Pusher(Context(), proxy_->Addr() + "/empty/blob:v1");
  HB_ASSERT_OK(pusher);
  oci::Descriptor d;
  d.MediaType = "application/octet-stream";
  // The digest of zero bytes, a valid one like any other.
  d.Digest = digest::FromBytes("");
  d.Size = 0;
  auto w = (*pusher)->Push(Context(), d);
  HB_ASSERT_OK(w);
  // There is no Write before this: Commit alone has to complete the upload, with size 0 and the
  // expected digest.
  HB_ASSERT_OK((*w)->Commit(Context(), 0, d.Digest, {}));
  HB_ASSERT_OK((*w)->Close());
  proxy_->Clear();
  // The same pusher remembers the commit and answers without asking. The request list at the end
  // shows it, as it holds just the HEAD of the new pusher below.
  auto again = (*pusher)->Push(Context(), d);
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error())) << again.error().Text();
  // A new resolver knows nothing of that commit, so this answer shows that the registry really has
  // the empty blob.
  auto fresh = remotes::docker::NewResolver({})->Pusher(Context(), proxy_->Addr() + "/empty/blob:v1");
  HB_ASSERT_OK(fresh);
  auto found = (*fresh)->Push(Context(), d);
  ASSERT_FALSE(found);
  EXPECT_TRUE(faultset::IsAlreadyExists(found.error())) << found.error().Text();
  EXPECT_EQ(proxy_->Requests(), std::vector<std::string>{"HEAD /v2/empty/blob/blobs/" + d.Digest.String()});
}

TEST_F(PushTest, ASecondWriterWaitsForTheFirst) {
  auto tracker = remotes::docker::NewInMemoryTracker();
  auto pusher = remotes::docker::NewResolver({.Tracker = tracker})->Pusher(Context(), proxy_->Addr() + "/busy/app:v1");
  HB_ASSERT_OK(pusher);
  // Writer belongs to the Ingester interface, which the returned pusher implements as well, hence
  // the cast.
  auto ingester = std::dynamic_pointer_cast<content::Ingester>(*pusher);
  ASSERT_TRUE(ingester);
  auto children = images::ChildrenHandler(*store_)(Context(), root_);
  HB_ASSERT_OK(children);
  // Children come with the config first and the layers after it, so the last one is a layer.
  oci::Descriptor layer = children->back();
  // The two writers collide because they share this ref, which is also the key of the status read
  // below.
  std::vector<content::WriterOpt> opts{content::WithRef("layer-busy"), content::WithDescriptor(layer)};
  // Closed before anything went out, and closed half-way: either way the
  // next writer may start.
  for (bool write_first : {false, true}) {
    auto w1 = ingester->Writer(Context(), opts);
    HB_ASSERT_OK(w1);
    auto w2 = ingester->Writer(Context(), opts);
    ASSERT_FALSE(w2);
    // Despite the test's name the second call does not block; it returns Unavailable at once, and
    // waiting means trying again later.
    EXPECT_TRUE(faultset::IsUnavailable(w2.error())) << w2.error().Text();
    if (write_first) {
      std::string some(1000, 'x');
      // These bytes are not the layer's. That does not matter here, because the writer is closed
      // without a Commit.
      EXPECT_FALSE((*w1)->Write(std::span<const char>(some.data(), some.size())).err);
    }
    HB_ASSERT_OK((*w1)->Close());
    // Closing again must be harmless: the second call succeeds too.
    HB_ASSERT_OK((*w1)->Close());
    auto st = tracker->GetStatus("layer-busy");
    HB_ASSERT_OK(st);
    // The recorded error marks the upload as abandoned, and the ref is free again. The next round
    // and w3 could not open a writer otherwise.
    ASSERT_TRUE(st->ErrClosed) << write_first;
    EXPECT_EQ(st->ErrClosed.Text(), "closed incomplete writer");
  }
  auto w3 = ingester->Writer(Context(), opts);
  HB_ASSERT_OK(w3);
  HB_ASSERT_OK((*w3)->Close());
  // Bytes sent to a registry cannot be taken back, so Truncate refuses even at 0.
  auto t = (*w3)->Truncate(0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "cannot truncate remote upload");
}

TEST_F(PushTest, ReferrersThroughTheTagSchema) {
  HB_ASSERT_OK(PushTo(proxy_->Addr() + "/pushed/app:v1"));
  // Both entries name the manifest pushed above and differ in their artifact type alone, so the
  // registry finds everything the index refers to.
  auto entry = [&](const std::string& type) {
    return R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + root_.Digest.String() +
           R"(","size":)" + std::to_string(root_.Size) + R"(,"artifactType":")" + type + R"("})";
  };
  std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" +
                      entry("x/a") + "," + entry("x/b") + "]}";
  auto stored = StoreIndex(*store_, "referrers-index", index);
  HB_ASSERT_OK(stored);
  oci::Descriptor idx = *stored;
  // A tag may not contain a colon, so the digest sha256:<hex> is written as sha256-<hex>. The
  // index pushed under this tag lists the referrers.
  std::string tag = "sha256-" + std::string(root_.Digest.Encoded());
  auto resolver = remotes::docker::NewResolver({});
  auto pusher = resolver->Pusher(Context(), proxy_->Addr() + "/pushed/app:" + tag);
  HB_ASSERT_OK(pusher);
  HB_ASSERT_OK(remotes::PushContent(Context(), *pusher, idx, *store_holder_, nullptr, nullptr, nullptr));
  auto fetcher = resolver->Fetcher(Context(), proxy_->Addr() + "/pushed/app:v1");
  HB_ASSERT_OK(fetcher);
  // FetchReferrers is called on the docker fetcher itself, so the general pointer is cast down
  // first.
  auto df = std::dynamic_pointer_cast<remotes::docker::DockerFetcher>(*fetcher);
  ASSERT_TRUE(df);
  proxy_->Clear();
  auto all = df->FetchReferrers(Context(), root_.Digest);
  HB_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  // No referrers endpoint here: the tag answered.
  auto reqs = proxy_->Requests();
  // Two requests: the failed one to the endpoint and the one for the tag.
  ASSERT_EQ(reqs.size(), 2u) << testing::PrintToString(reqs);
  EXPECT_TRUE(reqs[0].starts_with("GET /v2/pushed/app/referrers/" + root_.Digest.String())) << reqs[0];
  EXPECT_EQ(reqs[1], "GET /v2/pushed/app/manifests/" + tag);
  // The index behind the tag still holds both entries, so the filter has to work on the fallback's
  // answer too.
  auto only_b = df->FetchReferrers(Context(), root_.Digest, {[](const Context&, remotes::docker::FetchReferrersConfig& c) -> Result<void> {
    c.ArtifactTypes.push_back("x/b");
    return Ok();
  }});
  HB_ASSERT_OK(only_b);
  ASSERT_EQ(only_b->size(), 1u);
  EXPECT_EQ((*only_b)[0].ArtifactType, "x/b");
  // For this digest there is neither an endpoint nor a tag. That counts as no referrers, not as an
  // error.
  auto none = df->FetchReferrers(Context(), digest::FromBytes("nothing refers to this"));
  HB_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PushTest, BlobsMountFromAnotherRepository) {
  // Puts config and layer into pushed/app, the repository to mount from.
  HB_ASSERT_OK(PushTo(proxy_->Addr() + "/pushed/app:v1"));
  auto children = images::ChildrenHandler(*store_)(Context(), root_);
  HB_ASSERT_OK(children);
  auto tracker = remotes::docker::NewInMemoryTracker();
  auto pusher = remotes::docker::NewResolver({.Tracker = tracker})->Pusher(Context(), proxy_->Addr() + "/other/app:v1");
  HB_ASSERT_OK(pusher);
  proxy_->Clear();
  // A copy, because the annotation is added to it.
  for (oci::Descriptor d : *children) {
    // Push is called directly here, with no store labels to consult, so the annotation names the
    // source repository. Its key has the host without the port, as the label has.
    d.Annotations["hullbay.io/distribution.source.127.0.0.1"] = "pushed/app";
    auto w = (*pusher)->Push(Context(), d);
    // A successful mount leaves nothing to write, so Push returns no writer but the AlreadyExists
    // error; the status then tells where the blob came from.
    ASSERT_FALSE(w);
    EXPECT_TRUE(faultset::IsAlreadyExists(w.error())) << w.error().Text();
    auto st = tracker->GetStatus(remotes::MakeRefKey(Context(), d));
    HB_ASSERT_OK(st);
    EXPECT_EQ(st->MountedFrom, proxy_->Addr() + "/pushed/app");
  }
  EXPECT_EQ(Count("POST /v2/other/app/blobs/uploads/?mount=sha256:"), 2u);
  // A blob upload would have ended in a PUT.
  EXPECT_EQ(Count("PUT "), 0u);
}

TEST_F(PushTest, AnIndexNamingAMissingManifestIsRefused) {
  // An index over our manifest (amd64) and one that exists nowhere (arm64);
  // pushing amd64 only leaves the registry without the second.
  oci::Descriptor amd = root_;
  amd.Platform = platforms::Platform{.Architecture = "amd64", .OS = "linux"};
  // A well-formed digest, so the index is refused for the missing manifest and not for its syntax.
  std::string missing = "sha256:" + std::string(64, 'b');
  std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
                      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                      root_.Digest.String() + R"(","size":)" + std::to_string(root_.Size) +
                      R"(,"platform":{"architecture":"amd64","os":"linux"}},)"
                      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                      missing + R"(","size":10,"platform":{"architecture":"arm64","os":"linux"}}]})";
  auto stored = StoreIndex(*store_, "index-test", index);
  HB_ASSERT_OK(stored);
  oci::Descriptor idx = *stored;
  auto resolver = remotes::docker::NewResolver({});
  auto pusher = resolver->Pusher(Context(), proxy_->Addr() + "/multi/app:v1");
  HB_ASSERT_OK(pusher);
  // The matcher keeps arm64 out of the push. Its manifest is not in the local store either, so it
  // could not be read, while the index still goes out with both entries.
  auto r = remotes::PushContent(Context(), *pusher, idx, *store_holder_, nullptr,
                                platforms::NewMatcher(platforms::Platform{.Architecture = "amd64", .OS = "linux"}),
                                nullptr);
  ASSERT_FALSE(r);
  // What follows this start is the underlying error, so just the beginning is compared.
  EXPECT_TRUE(r.error().Text().starts_with(
      "manifest list/index references to blobs and/or manifests are missing in your target registry: "))
      << r.error().Text();
  // The amd64 manifest and its blobs made it.
  // The manifest goes to the tag first; the index after it is refused.
  EXPECT_EQ(Count("PUT /v2/multi/app/manifests/v1"), 2u);
  // One upload each for the config and the layer of the amd64 image.
  EXPECT_EQ(Count("POST "), 2u);
}

// A pusher that refuses every index with a given error and holds
// everything else already.
class RefusingPusher : public remotes::Pusher {
 public:
  explicit RefusingPusher(Error err) : err_(std::move(err)) {}
  Result<std::unique_ptr<content::Writer>> Push(const Context&, const oci::Descriptor& desc) override {
    if (desc.MediaType == "application/vnd.oci.image.index.v1+json") return Fail(err_);
    // PushContent takes AlreadyExists as success, so a failure can come from the index alone.
    return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "present"));
  }

 private:
  Error err_;
};

TEST(PushIndexTest, TheMissingReferencesWordingOnlyForAnErrorWrappingOne400) {
  testutil::TempDir dir("hullbay-push-index");
  auto cs = local::NewStore(dir.path());
  HB_ASSERT_OK(cs);
  std::shared_ptr<content::Store> store = std::move(*cs);
  // With no manifests listed, the index is the one thing to push and the refusal is the first
  // answer.
  std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
  auto stored = StoreIndex(*store, "index-test", index);
  HB_ASSERT_OK(stored);
  oci::Descriptor idx = *stored;
  const std::string status = "unexpected status from PUT request to http://r/v2/a/manifests/v1: 400 Bad Request";
  const std::string wording = "manifest list/index references to blobs and/or manifests are missing in your target registry: ";
  struct Case {
    std::string what;
    Error err;
    bool worded;
  };
  // Two things are needed for the wording: the error wraps exactly one other, and that one reports
  // status 400. The second case has the text but wraps nothing, the third wraps another status,
  // and the fourth holds two errors, although both are 400s.
  for (const auto& c : std::vector<Case>{
           {"wraps one 400", faultset::Wrap(Error::New(status), "failed to push"), true},
           {"a 400 text that wraps nothing", Error::New(status), false},
           {"wraps one error of another status",
            faultset::Wrap(Error::New("unexpected status: 500 Internal Server Error"), "failed to push"), false},
           {"joins two 400s", faultset::Join({Error::New(status), Error::New(status)}), false},
       }) {
    auto r = remotes::PushContent(Context(), std::make_shared<RefusingPusher>(c.err), idx, store, nullptr, nullptr,
                                  nullptr);
    ASSERT_FALSE(r) << c.what;
    // The complete text is compared: the wording goes in front of the original error, and in the
    // other cases that error passes through unchanged.
    EXPECT_EQ(r.error().Text(), (c.worded ? wording : "") + c.err.Text()) << c.what;
  }
}

}  // namespace
}  // namespace hullbay::registrytest
