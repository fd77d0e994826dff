// Pull and fetch through the client library from a real docker-registry on
// a loopback port into the real daemon, and the run_echo example program
// end to end (pull, unpack, container, task, log, clean-up).
#include <gtest/gtest.h>

#include <algorithm>

#include "client/client.h"
#include "client/pull.h"
#include "core/content/content.h"
#include "core/leases/leases.h"
#include "core/snapshots/snapshots.h"
#include "core/transfer/image/image.h"
#include "core/transfer/registry/registry.h"
#include "pkg/namespaces/namespaces.h"
#include "platforms/platforms.h"
#include "pkg/testutil/testutil.h"
#include "tests/client/client_env.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

class ClientPull : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = registrytest::Registry::Start(work_.path());
    ASSERT_TRUE(reg) << reg.error().Text();
    reg_ = std::move(*reg);
    auto digest = reg_->Push("library/busybox:v1");
    ASSERT_TRUE(digest) << digest.error().Text();
    digest_ = *digest;
    ref_ = reg_->Addr() + "/library/busybox:v1";
    d_ = std::make_unique<du::Daemon>(dir_.path());
    auto c = clienttest::ReadyClient(*d_, ns_);
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    (void)::rmdir(("/run/hullbay/runc/" + ns_).c_str());
  }

  std::vector<leases::Lease> Leases() { return clienttest::Leases(*c_, ctx_); }
  std::vector<content::Info> Blobs() {
    std::vector<content::Info> out;
    auto cs = c_->ContentStore();
    EXPECT_TRUE(cs);
    EXPECT_TRUE((*cs)->Walk(ctx_, [&](const content::Info& i) -> Result<void> {
      out.push_back(i);
      return Ok();
    }, {}));
    return out;
  }
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    auto sn = c_->SnapshotService("overlayfs");
    EXPECT_TRUE(sn);
    EXPECT_TRUE((*sn)->Walk(ctx_, [&](const Context&, const snapshots::Info& i) -> Result<void> {
      out.push_back(i.Name);
      return Ok();
    }));
    return out;
  }

  testutil::TempDir work_{"client-pull-reg"};
  testutil::TempDir dir_{"client-pull"};
  std::unique_ptr<registrytest::Registry> reg_;
  std::string digest_, ref_;
  const std::string ns_ = testbundle::UniqueID("pull");
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<client::Client> c_;
  Context ctx_ = Context();
  Context nctx() const { return namespaces::WithNamespace(Context(), ns_); }
};

TEST_F(ClientPull, UnpacksLabelsAndUpdates) {
  ctx_ = nctx();
  auto img = c_->Pull(ctx_, ref_, {client::WithPullUnpack()});
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->Name(), ref_);
  EXPECT_EQ((*img)->Target().Digest.String(), digest_);
  auto unpacked = (*img)->IsUnpacked(ctx_, "overlayfs");
  ASSERT_TRUE(unpacked) << unpacked.error().Text();
  EXPECT_TRUE(*unpacked);
  auto blobs = Blobs();
  ASSERT_FALSE(blobs.empty());
  for (const auto& b : blobs) {
    auto it = b.Labels.find("hullbay.io/distribution.source.127.0.0.1");
    ASSERT_NE(it, b.Labels.end()) << b.Digest.String();
    EXPECT_EQ(it->second, "library/busybox");
  }
  EXPECT_TRUE(Leases().empty());

  // Again, with a label: the record is updated.
  auto again = c_->Pull(ctx_, ref_, {client::WithPullLabel("k", "v")});
  ASSERT_TRUE(again) << again.error().Text();
  auto is = c_->ImageService();
  ASSERT_TRUE(is);
  auto rec = (*is)->Get(ctx_, ref_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Labels["k"], "v");
  EXPECT_TRUE(Leases().empty());
}

TEST_F(ClientPull, PlatformsAndFetch) {
  ctx_ = nctx();
  auto two = c_->Pull(ctx_, ref_, {client::WithPlatform("linux/amd64"), client::WithPlatform("linux/arm64")});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "cannot pull multiplatform image locally, try Fetch");
  auto bad = c_->Pull(ctx_, ref_, {client::WithPlatform("linux/amd64/v9/x")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid platform linux/amd64/v9/x: ", 0), 0u) << bad.error().Text();

  auto unpack = c_->Fetch(ctx_, ref_, {client::WithPullUnpack()});
  ASSERT_FALSE(unpack);
  EXPECT_TRUE(faultset::IsNotImplemented(unpack.error()));
  EXPECT_EQ(unpack.error().Text(), "unpack on fetch not supported, try pull: not implemented");

  auto fetched = c_->Fetch(ctx_, ref_);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->Target.Digest.String(), digest_);
  EXPECT_TRUE(Leases().empty());
  EXPECT_TRUE(Snapshots().empty());

  auto missing = c_->Pull(ctx_, reg_->Addr() + "/library/none:v1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("failed to resolve reference \"" + reg_->Addr() + "/library/none:v1\": ", 0),
            0u)
      << missing.error().Text();
  EXPECT_TRUE(Leases().empty());
}

// The example program: "hello" from echo in a container of the pulled
// image, exit 0, and nothing left in its namespace.
TEST_F(ClientPull, RunEcho) {
  ctx_ = nctx();
  auto out = du::RunProgram({RUN_ECHO, "--address", d_->Socket(), "--namespace", ns_, ref_});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "hello\n") << out.err;
  auto code = du::RunProgram({RUN_ECHO, "--address", d_->Socket(), "--namespace", ns_, ref_, "sh", "-c", "exit 3"});
  EXPECT_EQ(code.status, 3) << code.out << code.err;

  auto cts = c_->Containers(ctx_);
  ASSERT_TRUE(cts);
  EXPECT_TRUE(cts->empty());
  auto imgs = c_->ListImages(ctx_);
  ASSERT_TRUE(imgs);
  EXPECT_TRUE(imgs->empty());
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_TRUE(Leases().empty());
  EXPECT_TRUE(Blobs().empty());

  // An unreachable registry: a port nobody listens on.
  std::string gone = "127.0.0.1:1/library/busybox:v1";
  auto failed = du::RunProgram({RUN_ECHO, "--address", d_->Socket(), "--namespace", ns_, gone});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("failed to resolve reference \"" + gone + "\""), std::string::npos) << failed.err;
  EXPECT_TRUE(Leases().empty());
  EXPECT_TRUE(Blobs().empty());
}

// A transfer through the daemon: registry to image store with unpack, the
// progress reported over the side stream, no lease left.
TEST_F(ClientPull, Transfer) {
  ctx_ = nctx();
  transferregistry::OCIRegistry src(ref_, {transferregistry::WithDefaultScheme("http")});
  transferimage::ImageStore dst("transfer.test/busybox:v1", {},
                                {transferimage::WithUnpack(platforms::DefaultSpec(), "overlayfs")});
  std::vector<std::string> events;
  auto r = c_->Transfer(ctx_, &src, &dst,
                        {transfer::WithProgress([&](const transfer::Progress& p) { events.push_back(p.Event); })});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(events.empty());
  // Per-blob job events come from the progress tracker's own passes, so
  // the pull's closing message need not be the last event.
  EXPECT_NE(std::find(events.begin(), events.end(), "Completed pull from OCI Registry (" + ref_ + ")"), events.end());
  auto img = c_->GetImage(ctx_, "transfer.test/busybox:v1");
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->Target().Digest.String(), digest_);
  EXPECT_TRUE(Leases().empty());
}

// A client over in-process services has no connection to run a transfer.
TEST(ClientTransfer, NeedsAConnection) {
  auto c = client::Client::New("", {client::WithServices({})});
  ASSERT_TRUE(c) << c.error().Text();
  transferregistry::OCIRegistry src("127.0.0.1:1/a:b", {});
  transferimage::ImageStore dst("a:b", {}, {});
  auto r = (*c)->Transfer(namespaces::WithNamespace(Context(), "default"), &src, &dst);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsUnavailable(r.error()));
  EXPECT_EQ(r.error().Text(), "no grpc connection available: unavailable");
}

}  // namespace
}  // namespace hullbay
