// Fetching an image that skopeo pushed to docker-registry into a local
// content store through the fetch handler, and resuming a cut ingest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/content/helpers.h"
#include "core/images/handlers.h"
#include "core/remotes/docker/converter.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

// Pulls pushed images into a local content store and checks both the stored bytes and the requests
// it took. One registry with two images serves the suite, and the tests reach it through a
// counting proxy whose log shows the GETs and their byte ranges. Each fixture test starts with an
// empty store and a cleared log, so what it finds there is its own doing. Stored blobs are
// compared with the files of the image layout on disk. The last two tests need no registry: they
// check manifest conversion and ingest keys on descriptors made by hand.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FetchTest : public ::testing::Test {
 protected:
  // The proxy comes last because it is given the registry's address. The pushes go straight to the
  // registry and so never pass through the proxy.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("hullbay-fetch");
    auto reg = Registry::Start(dir_->path());
    ASSERT_TRUE(reg) << reg.error().Text();
    registry_ = reg->release();
    auto d = registry_->Push("app:v1");
    ASSERT_TRUE(d) << d.error().Text();
    auto three = registry_->Push("three:v1", {}, "three");
    ASSERT_TRUE(three) << three.error().Text();
    auto p = CountingProxy::Start(dir_->path(), "http://" + registry_->Addr());
    ASSERT_TRUE(p) << p.error().Text();
    proxy_ = p->release();
  }
  // Takes things down in reverse: the proxy, the registry behind it, then the directory both were
  // started in.
  static void TearDownTestSuite() {
    delete proxy_;
    delete registry_;
    delete dir_;
  }

  void SetUp() override {
    auto cs = local::NewStore(store_dir_.path());
    HB_ASSERT_OK(cs);
    store_ = std::shared_ptr<local::Store>(std::move(*cs));
    proxy_->Clear();
  }

  // Names the proxy's address, not the registry's; a reference to the registry itself would bypass
  // the request log.
  std::string Ref(const std::string& repo = "app") { return proxy_->Addr() + "/" + repo + ":v1"; }

  // Resolves and dispatches the fetch handler over the whole image; the
  // digests fetched.
  Result<std::vector<oci::Descriptor>> Pull(const remotes::DownloadOptions& opts = {}, const std::string& repo = "app") {
    // SetOptions is called through ResolverWithOptions, hence the cast. The options are set before
    // the fetcher is made from this resolver.
    auto resolver = std::dynamic_pointer_cast<remotes::ResolverWithOptions>(remotes::docker::NewResolver({}));
    resolver->SetOptions(opts);
    auto r = HB_TRY(resolver->Resolve(Context(), Ref(repo)));
    auto fetcher = HB_TRY(resolver->Fetcher(Context(), r.Name));
    std::vector<oci::Descriptor> seen;
    // Guards seen in case handlers for sibling blobs run at the same time.
    std::mutex mu;
    // Returns no children of its own; ChildrenHandler supplies those. It holds references to
    // locals, so it must not be used after Pull returns.
    images::HandlerFunc record = [&](const Context&, const oci::Descriptor& d) -> Result<images::Descriptors> {
      std::lock_guard l(mu);
      seen.push_back(d);
      return images::Descriptors{};
    };
    // The order matters: each descriptor is recorded, then fetched, and only then are its children
    // read from the store.
    auto h = images::Handlers({record, remotes::FetchHandler(store_, fetcher), images::ChildrenHandler(*store_)});
    HB_CHECK(images::Dispatch(Context(), h, nullptr, {r.Desc}));
    return seen;
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline Registry* registry_ = nullptr;
  static inline CountingProxy* proxy_ = nullptr;
  // Declared before store_, so it is destroyed after it and the directory outlasts the fixture's
  // hold on the store.
  testutil::TempDir store_dir_{"hullbay-fetch-store"};
  std::shared_ptr<local::Store> store_;
};

TEST_F(FetchTest, ImageLandsInTheStoreAndASecondPullSendsNoGet) {
  auto layout = ImageLayout();
  HB_ASSERT_OK(layout);
  // "app" has to come first: it leaves the shared layer in the store, so "three" needs 5 - 1 = 4
  // GETs for its five blobs.
  for (auto [repo, blobs] : std::vector<std::pair<std::string, size_t>>{{"app", 3}, {"three", 5}}) {
    proxy_->Clear();
    auto seen = Pull({}, repo);
    HB_ASSERT_OK(seen) << repo;
    ASSERT_EQ(seen->size(), blobs) << repo;  // manifest, config, layers
    for (const auto& d : *seen) {
      auto got = content::ReadBlob(Context(), *store_, d);
      HB_ASSERT_OK(got) << d.Digest.String();
      EXPECT_EQ(*got, ReadWholeFile(*layout + "/blobs/sha256/" + std::string(d.Digest.Encoded()))) << d.Digest.String();
    }
    auto first = proxy_->Requests();
    // "three" shares its bottom layer with "app", already in the store.
    size_t gets = repo == "app" ? blobs : blobs - 1;
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const std::string& l) { return l.starts_with("GET "); }),
              gets)
        << repo << ": " << testing::PrintToString(first);
    proxy_->Clear();
    HB_ASSERT_OK(Pull({}, repo));
    // Only GETs are ruled out, since the second pull still resolves the tag through the proxy.
    for (const auto& l : proxy_->Requests()) EXPECT_FALSE(l.starts_with("GET ")) << repo << ": " << l;
  }
}

// The limiter has three slots, fewer than the four downloads allowed at once, and chunks are 64 <<
// 10 = 65536 bytes.
TEST_F(FetchTest, LayersComeInParallelChunksUnderTheLimiter) {
  auto limiter = std::make_shared<sync::WeightedSemaphore>(3);
  auto seen = Pull({.DownloadLimiter = limiter, .MaxConcurrentDownloads = 4, .ConcurrentLayerFetchBuffer = 64 << 10});
  HB_ASSERT_OK(seen);
  ASSERT_EQ(seen->size(), 3u);
  // Each slot taken during the pull must have been given back.
  EXPECT_EQ(limiter->Held(), 0);
  auto layout = ImageLayout();
  HB_ASSERT_OK(layout);
  oci::Descriptor layer;
  for (const auto& d : *seen) {
    // The store verified each digest on commit; the bytes are skopeo's.
    auto got = content::ReadBlob(Context(), *store_, d);
    HB_ASSERT_OK(got) << d.Digest.String();
    EXPECT_TRUE(*got == ReadWholeFile(*layout + "/blobs/sha256/" + std::string(d.Digest.Encoded()))) << d.Digest.String();
    // Takes the largest of the three blobs as the layer.
    if (d.Size > layer.Size) layer = d;
  }
  // More than 262144 bytes means at least five chunks, one more than MaxConcurrentDownloads.
  ASSERT_GT(layer.Size, 4 * (64 << 10));
  // One ranged GET per chunk of the layer, each at a chunk boundary.
  std::vector<int64_t> starts;
  for (const auto& l : proxy_->Requests()) {
    if (!l.starts_with("GET /v2/app/blobs/" + layer.Digest.String())) continue;
    size_t at = l.find(" range=bytes=");
    ASSERT_NE(at, std::string::npos) << l;
    // The search text is 13 characters long, so the number starts at + 13, and stoll stops at the
    // dash: "65536-131071" gives 65536.
    starts.push_back(std::stoll(l.substr(at + 13)));
  }
  // Parallel chunks can reach the proxy in any order, so the starts are sorted before comparing.
  std::sort(starts.begin(), starts.end());
  std::vector<int64_t> want;
  // For example, a layer of 300000 bytes gives 0, 65536, 131072, 196608 and 262144. Equal lists
  // mean that no chunk was skipped or asked for twice.
  for (int64_t s = 0; s < layer.Size; s += 64 << 10) want.push_back(s);
  EXPECT_EQ(starts, want);
}

TEST_F(FetchTest, ACutIngestResumesWithOneRangedGet) {
  auto resolver = remotes::docker::NewResolver({});
  auto r = resolver->Resolve(Context(), Ref());
  HB_ASSERT_OK(r);
  auto manifest = content::ReadBlob(Context(), *store_, r->Desc);
  ASSERT_FALSE(manifest);  // not fetched yet
  // Find the layer through a fetch of the manifest.
  auto fetcher = resolver->Fetcher(Context(), r->Name);
  HB_ASSERT_OK(fetcher);
  HB_ASSERT_OK(remotes::Fetch(Context(), *store_, **fetcher, r->Desc));
  auto children = images::ChildrenHandler(*store_)(Context(), r->Desc);
  HB_ASSERT_OK(children);
  // The manifest's children are its config and then its layers, so the last one is a layer.
  oci::Descriptor layer = children->back();
  ASSERT_GT(layer.Size, 1000);
  auto layout = ImageLayout();
  HB_ASSERT_OK(layout);
  std::string bytes = ReadWholeFile(*layout + "/blobs/sha256/" + std::string(layer.Digest.Encoded()));
  // An ingest cut half-way, as a killed pull leaves it.
  int64_t half = layer.Size / 2;
  {
    // The ref must be the key that remotes::Fetch makes for this descriptor; under another key the
    // fetch would not find the partial ingest and would start from byte zero.
    auto w = content::OpenWriter(Context(), *store_,
                                 {content::WithRef(remotes::MakeRefKey(Context(), layer)), content::WithDescriptor(layer)});
    HB_ASSERT_OK(w);
    auto wr = (*w)->Write(std::span<const char>(bytes.data(), static_cast<size_t>(half)));
    ASSERT_FALSE(wr.err);
    // Closing without a commit keeps the written half as an open ingest; the blob itself does not
    // exist yet.
    HB_ASSERT_OK((*w)->Close());
  }
  proxy_->Clear();
  HB_ASSERT_OK(remotes::Fetch(Context(), *store_, **fetcher, layer));
  // Comparing all the bytes shows that the fetched half was joined to the written one at the right
  // place.
  EXPECT_EQ(*content::ReadBlob(Context(), *store_, layer), bytes);
  // The range has no end: with a layer of 1001 bytes, half is 500 and the request asks for "500-".
  EXPECT_EQ(proxy_->Requests(), std::vector<std::string>{"GET /v2/app/blobs/" + layer.Digest.String() +
                                                         " range=bytes=" + std::to_string(half) + "-"});
  // Already there: the already-exists kind, nothing sent.
  proxy_->Clear();
  auto again = remotes::Fetch(Context(), *store_, **fetcher, layer);
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error())) << again.error().Text();
  EXPECT_TRUE(proxy_->Requests().empty());
}

// Only the manifest is stored. Its config and layer digests are made up and name no blob, so the
// conversion has to work from the manifest alone.
TEST(ConvertManifestTest, OctetStreamConfigsAreRetyped) {
  testutil::TempDir dir;
  auto cs = local::NewStore(dir.path());
  HB_ASSERT_OK(cs);
  std::string cfg = "sha256:" + std::string(64, 'c'), l0 = "sha256:" + std::string(64, 'd'),
              l1 = "sha256:" + std::string(64, 'e');
  std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
                  R"("config":{"mediaType":"application/octet-stream","digest":")" + cfg + R"(","size":3},)"
                  R"("layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","digest":")" + l0 +
                  R"(","size":4},{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","digest":")" + l1 +
                  R"(","size":5}],"extra":1})";
  oci::Descriptor d;
  d.MediaType = "application/vnd.docker.distribution.manifest.v2+json";
  // Digest and size are computed from the text itself, because the write is checked against this
  // descriptor.
  d.Digest = digest::FromBytes(m);
  d.Size = static_cast<int64_t>(m.size());
  ioutil::StringReader src(m);
  HB_ASSERT_OK(content::WriteBlob(Context(), **cs, "m", src, d));
  auto out = remotes::docker::ConvertManifest(Context(), **cs, d);
  HB_ASSERT_OK(out);
  // The new config type changes the manifest's bytes and with them its digest; the manifest's own
  // media type stays.
  EXPECT_NE(out->Digest, d.Digest);
  EXPECT_EQ(out->MediaType, d.MediaType);
  auto bytes = content::ReadBlob(Context(), **cs, *out);
  HB_ASSERT_OK(bytes);
  EXPECT_NE(bytes->find("\n   \"config\": {\n      \"mediaType\": \"application/vnd.docker.container.image.v1+json\""),
            std::string::npos)
      << *bytes;
  // The rewritten manifest does not carry over the unknown field.
  EXPECT_EQ(bytes->find("extra"), std::string::npos);
  // (The plain local store keeps no labels; the reference labels are
  // checked where a metadata store sits in front of it.)
  // Again: the same bytes, already there.
  auto again = remotes::docker::ConvertManifest(Context(), **cs, d);
  HB_ASSERT_OK(again);
  EXPECT_EQ(again->Digest, out->Digest);
  // Anything else comes back unchanged.
  auto same = remotes::docker::ConvertManifest(Context(), **cs, *out);
  HB_ASSERT_OK(same);
  EXPECT_EQ(same->Digest, out->Digest);
}

// The key is a prefix chosen by media type followed by the digest, with "unknown-" for a type that
// matches none. One descriptor is reused and only its media type changes.
TEST(MakeRefKeyTest, Prefixes) {
  oci::Descriptor d;
  d.Digest = digest::Digest("sha256:" + std::string(64, 'a'));
  struct Case {
    std::string mt, want;
  };
  for (const auto& c : std::vector<Case>{{"application/vnd.oci.image.manifest.v1+json", "manifest-"},
                                         {"application/vnd.docker.distribution.manifest.list.v2+json", "index-"},
                                         {"application/vnd.oci.image.layer.v1.tar+gzip", "layer-"},
                                         {"application/vnd.docker.container.image.v1+json", "config-"},
                                         {"application/vnd.in-toto+json", "attestation-"},
                                         {"text/x-unknown", "unknown-"}}) {
    d.MediaType = c.mt;
    EXPECT_EQ(remotes::MakeRefKey(Context(), d), c.want + d.Digest.String()) << c.mt;
  }
  d.MediaType = "application/vnd.oci.image.layer.v1.tar+gzip";
  // A ref name annotation goes between prefix and digest, followed by "@", so "v1" on a layer
  // gives "layer-v1@sha256:" and the hex digits.
  d.Annotations["org.opencontainers.image.ref.name"] = "v1";
  EXPECT_EQ(remotes::MakeRefKey(Context(), d), "layer-v1@" + d.Digest.String());
}

}  // namespace
}  // namespace hullbay::registrytest
