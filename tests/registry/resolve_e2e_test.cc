// Resolving references against a real docker-registry holding an image that
// skopeo pushed, through a proxy that records what the client sends.
#include <gtest/gtest.h>

#include "core/remotes/docker/resolver.h"
#include "pkg/testutil/testutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

// The registry and the proxy are started once for the suite and shared by its tests. Only the
// proxy's log is reset between tests, so a test must not change what the registry holds.
class ResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("hullbay-registry");
    auto reg = Registry::Start(dir_->path());
    ASSERT_TRUE(reg) << reg.error().Text();
    registry_ = reg->release();
    // Pushed straight to the registry, so skopeo's own requests stay out of the proxy's log.
    auto d = registry_->Push("app:v1");
    ASSERT_TRUE(d) << d.error().Text();
    digest_ = *d;
    auto p = CountingProxy::Start(dir_->path(), "http://" + registry_->Addr());
    ASSERT_TRUE(p) << p.error().Text();
    proxy_ = p->release();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the proxy forwards to the registry, and both keep their files in
    // the directory. Pointers still null after a failed setup are harmless to delete.
    delete proxy_;
    delete registry_;
    delete dir_;
  }
  void SetUp() override {
    // A failed assertion in SetUpTestSuite only returns from it, so a null proxy_ has to be caught
    // here before use.
    ASSERT_NE(proxy_, nullptr);
    proxy_->Clear();
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline Registry* registry_ = nullptr;
  static inline CountingProxy* proxy_ = nullptr;
  static inline std::string digest_;
};

TEST_F(ResolveTest, TagResolvesFromOneHead) {
  auto resolver = remotes::docker::NewResolver({});
  std::string ref = proxy_->Addr() + "/app:v1";
  auto r = resolver->Resolve(Context(), ref);
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Name, ref);
  EXPECT_EQ(r->Desc.Digest.String(), digest_);
  EXPECT_EQ(r->Desc.MediaType, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_GT(r->Desc.Size, 0);
  // Comparing the whole list also rules out a preliminary probe of the API root and a GET of the
  // manifest.
  EXPECT_EQ(proxy_->Requests(), std::vector<std::string>{"HEAD /v2/app/manifests/v1"});
}

TEST_F(ResolveTest, DigestResolvesFromOneHead) {
  auto resolver = remotes::docker::NewResolver({});
  std::string ref = proxy_->Addr() + "/app@" + digest_;
  auto r = resolver->Resolve(Context(), ref);
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Desc.Digest.String(), digest_);
  EXPECT_EQ(proxy_->Requests(), std::vector<std::string>{"HEAD /v2/app/manifests/" + digest_});
  // A tag and a digest together: the digest decides.
  proxy_->Clear();
  auto both = resolver->Resolve(Context(), proxy_->Addr() + "/app:v1@" + digest_);
  HB_ASSERT_OK(both);
  EXPECT_EQ(both->Desc.Digest.String(), digest_);
}

TEST_F(ResolveTest, MissingTagIsNotFound) {
  auto resolver = remotes::docker::NewResolver({});
  // Addresses the registry directly, since this test looks at errors and not at requests.
  std::string ref = registry_->Addr() + "/app:nope";
  auto r = resolver->Resolve(Context(), ref);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotFound(r.error())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), ref + ": not found");
  auto repo = resolver->Resolve(Context(), registry_->Addr() + "/nothing:v1");
  ASSERT_FALSE(repo);
  EXPECT_TRUE(faultset::IsNotFound(repo.error())) << repo.error().Text();
  // A reference with neither tag nor digest names nothing to resolve.
  auto noobj = resolver->Resolve(Context(), registry_->Addr() + "/app");
  ASSERT_FALSE(noobj);
  EXPECT_EQ(noobj.error().Text(), "object required");
}

}  // namespace
}  // namespace hullbay::registrytest
