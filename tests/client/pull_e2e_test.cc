// Pull and fetch through the client library from a real docker-registry on
// a loopback port into the real daemon, and the run_echo example program
// end to end (pull, unpack, container, task, log, clean-up).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "client/client.h"
#include "client/pull.h"
#include "core/content/content.h"
#include "core/content/helpers.h"
#include "core/containers/containers.h"
#include "core/leases/leases.h"
#include "core/runtime/runtime.h"
#include "core/snapshots/snapshots.h"
#include "core/transfer/image/image.h"
#include "core/transfer/registry/registry.h"
#include "pkg/identity/identity.h"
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

class ClientPull : public clienttest::DaemonTest {
 protected:
  ClientPull() : DaemonTest("pull") {}
  void SetUp() override {
    auto reg = registrytest::Registry::Start(work_.path());
    ASSERT_TRUE(reg) << reg.error().Text();
    reg_ = std::move(*reg);
    auto digest = reg_->Push("library/busybox:v1");
    ASSERT_TRUE(digest) << digest.error().Text();
    digest_ = *digest;
    ref_ = reg_->Addr() + "/library/busybox:v1";
    StartDaemon();
  }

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
  std::unique_ptr<registrytest::Registry> reg_;
  std::string digest_, ref_;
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

// An index of two platforms: a pull takes the host's manifest only, a
// fetch of both platforms takes both.
TEST_F(ClientPull, MultiPlatform) {
  ctx_ = nctx();
  testutil::TempDir imgs("client-pull-multi");
  auto made = du::RunProgram({"/bin/bash", MAKE_IMAGES, imgs.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string multi = reg_->Addr() + "/library/multi:m";
  auto pushed = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--all", "--dest-tls-verify=false",
                                       "oci:" + imgs.path() + "/img:multi", "docker://" + multi});
  ASSERT_TRUE(pushed) << pushed.error().Text();
  auto raw = registrytest::RunTool({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + multi});
  ASSERT_TRUE(raw) << raw.error().Text();
  std::map<std::string, digest::Digest> by_arch;
  const auto index = nlohmann::json::parse(*raw);
  for (const auto& m : index["manifests"]) {
    by_arch[m["platform"]["architecture"]] = digest::Digest(m["digest"].get<std::string>());
  }
  ASSERT_EQ(by_arch.size(), 2u) << *raw;
  const std::string host = platforms::DefaultSpec().Architecture;
  ASSERT_TRUE(host == "amd64" || host == "arm64") << host;
  const std::string other = host == "amd64" ? "arm64" : "amd64";

  auto img = c_->Pull(ctx_, multi, {client::WithPullUnpack()});
  ASSERT_TRUE(img) << img.error().Text();
  auto unpacked = (*img)->IsUnpacked(ctx_, "overlayfs");
  ASSERT_TRUE(unpacked) << unpacked.error().Text();
  EXPECT_TRUE(*unpacked);
  auto cs = c_->ContentStore();
  ASSERT_TRUE(cs);
  EXPECT_TRUE((*cs)->Info(ctx_, by_arch[host]));
  auto missing = (*cs)->Info(ctx_, by_arch[other]);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsNotFound(missing.error())) << missing.error().Text();

  auto fetched = c_->Fetch(ctx_, multi, {client::WithPlatform("linux/amd64"), client::WithPlatform("linux/arm64")});
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_TRUE((*cs)->Info(ctx_, by_arch["amd64"]));
  EXPECT_TRUE((*cs)->Info(ctx_, by_arch["arm64"]));
  EXPECT_TRUE(Leases().empty());
}

// A registry serving an old schema-1 manifest: refused with the
// not-implemented kind, nothing left behind.
TEST_F(ClientPull, Schema1IsRefused) {
  ctx_ = nctx();
  auto srv = httpclient::testing::ScriptServer::Start({"/usr/bin/python3", SCHEMA1_REGISTRY, "{port_file}"});
  ASSERT_TRUE(srv) << srv.error().Text();
  auto r = c_->Pull(ctx_, (*srv)->Addr() + "/library/old:v1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotImplemented(r.error())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("not implemented: media type "
                                  "\"application/vnd.docker.distribution.manifest.v1+prettyjws\" is no longer "
                                  "supported since hullbay v2.1, please rebuild the image as "
                                  "\"application/vnd.docker.distribution.manifest.v2+json\" or "
                                  "\"application/vnd.oci.image.manifest.v1+json\""),
            std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(Leases().empty());
  auto imgs = c_->ListImages(ctx_);
  ASSERT_TRUE(imgs);
  EXPECT_TRUE(imgs->empty());
}

// The registry killed while a 100 MB layer streams in: the pull fails and
// leaves no record and no lease; the registry back on its storage, a new
// pull completes.
TEST_F(ClientPull, RegistryKilledDuringPull) {
  ctx_ = nctx();
  testutil::TempDir big("client-pull-big");
  const std::string layout = big.path() + "/img", bundle = big.path() + "/bundle";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"umoci", "init", "--layout", layout},
           {"umoci", "new", "--image", layout + ":big"},
           {"umoci", "config", "--image", layout + ":big", "--os", "linux", "--architecture",
            platforms::DefaultSpec().Architecture},
           {"umoci", "unpack", "--image", layout + ":big", bundle},
           {"/bin/sh", "-c", "head -c 100M /dev/urandom > " + bundle + "/rootfs/big"},
           {"umoci", "repack", "--image", layout + ":big", bundle},
           {"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false", "oci:" + layout + ":big",
            "docker://" + reg_->Addr() + "/library/big:v1"}}) {
    auto ran = registrytest::RunTool(args);
    ASSERT_TRUE(ran) << args[0] << ": " << ran.error().Text();
  }
  const std::string storage = reg_->Storage();
  auto cs = c_->ContentStore();
  ASSERT_TRUE(cs);

  Result<std::shared_ptr<client::Image>> pulled = Fail(Error::New("not run"));
  std::thread puller([&] { pulled = c_->Pull(ctx_, reg_->Addr() + "/library/big:v1", {client::WithPullUnpack()}); });
  // Killed once the layer's ingest has begun.
  bool streaming = false;
  for (int i = 0; i < 6000 && !streaming; ++i) {
    auto st = (*cs)->ListStatuses(ctx_, {});
    if (st) {
      for (const auto& s : *st) streaming = streaming || (s.Total > (50 << 20) && s.Offset > 0);
    }
    if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reg_.reset();
  puller.join();
  ASSERT_TRUE(streaming);
  ASSERT_FALSE(pulled);
  auto imgs = c_->ListImages(ctx_);
  ASSERT_TRUE(imgs);
  EXPECT_TRUE(imgs->empty());
  EXPECT_TRUE(Leases().empty());

  auto again = registrytest::Registry::Start(work_.path(), {.storage = storage});
  ASSERT_TRUE(again) << again.error().Text();
  reg_ = std::move(*again);
  auto img = c_->Pull(ctx_, reg_->Addr() + "/library/big:v1", {client::WithPullUnpack()});
  ASSERT_TRUE(img) << img.error().Text();
  auto unpacked = (*img)->IsUnpacked(ctx_, "overlayfs");
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(*unpacked);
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
  EXPECT_EQ(failed.status, 125);
  EXPECT_NE(failed.err.find("failed to resolve reference \"" + gone + "\""), std::string::npos) << failed.err;
  EXPECT_TRUE(Leases().empty());
  EXPECT_TRUE(Blobs().empty());
  // A name the registry does not have: only run_echo's own message, none
  // of the library's progress lines.
  auto none = du::RunProgram({RUN_ECHO, "--address", d_->Socket(), "--namespace", ns_,
                              reg_->Addr() + "/library/none:v1"});
  EXPECT_EQ(none.status, 125);
  EXPECT_EQ(none.err.rfind("run_echo: failed to resolve reference", 0), 0u) << none.err;
  EXPECT_EQ(none.err.find("level=info"), std::string::npos) << none.err;
  // A usage error is its own failure too, and the usage says what 125 is.
  auto usage = du::RunProgram({RUN_ECHO, "--address", d_->Socket()});
  EXPECT_EQ(usage.status, 125);
  EXPECT_NE(usage.err.find("or 125 when run_echo itself fails"), std::string::npos) << usage.err;
}

// An image that was there before, with a container of someone else's on
// it: run_echo leaves the record, its blobs and its snapshots as they were.
TEST_F(ClientPull, RunEchoLeavesAnImageItFound) {
  ctx_ = nctx();
  auto img = c_->Pull(ctx_, ref_, {client::WithPullUnpack()});
  ASSERT_TRUE(img) << img.error().Text();
  auto ids = (*img)->RootFS(ctx_);
  ASSERT_TRUE(ids) << ids.error().Text();
  auto sn = c_->SnapshotService("overlayfs");
  ASSERT_TRUE(sn);
  auto prepared = (*sn)->Prepare(ctx_, "someone-else", identity::ChainID(*ids).String());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  auto ctr = c_->NewContainer(ctx_, "someone-else", {[&](const Context&, client::Client&, containers::Container& c) {
                                c.Image = ref_;
                                c.Snapshotter = "overlayfs";
                                c.SnapshotKey = "someone-else";
                                c.Spec = anykind::Any{runtime::kSpecTypeURL, "{}"};
                                return Ok();
                              }});
  ASSERT_TRUE(ctr) << ctr.error().Text();
  auto names = [](const std::vector<content::Info>& infos) {
    std::set<std::string> out;
    for (const auto& i : infos) out.insert(i.Digest.String());
    return out;
  };
  const auto blobs = names(Blobs());
  auto snaps = Snapshots();
  const std::set<std::string> snapshots(snaps.begin(), snaps.end());

  auto out = du::RunProgram({RUN_ECHO, "--address", d_->Socket(), "--namespace", ns_, ref_});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "hello\n") << out.err;

  auto after = c_->GetImage(ctx_, ref_);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ((*after)->Target().Digest.String(), digest_);
  EXPECT_EQ(names(Blobs()), blobs);
  snaps = Snapshots();
  EXPECT_EQ(std::set<std::string>(snaps.begin(), snaps.end()), snapshots);
  auto cts = c_->Containers(ctx_);
  ASSERT_TRUE(cts);
  ASSERT_EQ(cts->size(), 1u);
  EXPECT_EQ((*cts)[0]->ID(), "someone-else");
  EXPECT_TRUE(Leases().empty());
  HB_ASSERT_OK((*ctr)->Delete(ctx_));
  // The collection after the delete may have taken the snapshot already.
  auto removed = (*sn)->Remove(ctx_, "someone-else");
  EXPECT_TRUE(removed || faultset::IsNotFound(removed.error())) << removed.error().Text();
}

// legacy_registry.py over the test image: the older forms of an image that
// a pull must take.
class ClientPullForms : public ClientPull {
 protected:
  void SetUp() override {
    ClientPull::SetUp();
    if (HasFatalFailure()) return;
    auto layout = registrytest::ImageLayout();
    ASSERT_TRUE(layout) << layout.error().Text();
    auto srv = httpclient::testing::ScriptServer::Start(
        {"/usr/bin/python3", LEGACY_REGISTRY, "{port_file}", *layout, "v1"});
    ASSERT_TRUE(srv) << srv.error().Text();
    forms_ = std::move(*srv);
    ctx_ = nctx();
  }
  std::string Ref(const std::string& repo) const { return forms_->Addr() + "/" + repo + ":v1"; }

  // The config media type of the manifest the record names.
  std::string ConfigType(client::Image& img) {
    auto cs = c_->ContentStore();
    EXPECT_TRUE(cs);
    auto blob = content::ReadBlob(ctx_, **cs, img.Target());
    EXPECT_TRUE(blob) << blob.error().Text();
    if (!blob) return "";
    return nlohmann::json::parse(*blob)["config"]["mediaType"];
  }

  void ExpectUnpacked(client::Image& img) {
    auto unpacked = img.IsUnpacked(ctx_, "overlayfs");
    ASSERT_TRUE(unpacked) << unpacked.error().Text();
    EXPECT_TRUE(*unpacked);
  }

  std::unique_ptr<httpclient::testing::ScriptServer> forms_;
};

// A manifest whose config is typed "application/octet-stream", as older
// docker versions pushed it: pulled with unpack (its record names the
// converted manifest), run, and pulled without unpack.
TEST_F(ClientPullForms, OctetStreamConfig) {
  const std::string ref = Ref("library/legacy");
  auto img = c_->Pull(ctx_, ref, {client::WithPullUnpack()});
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->Target().MediaType, "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ(ConfigType(**img), "application/vnd.docker.container.image.v1+json");
  ExpectUnpacked(**img);
  EXPECT_TRUE(Leases().empty());

  auto out = du::RunProgram({RUN_ECHO, "--address", d_->Socket(), "--namespace", ns_, ref});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "hello\n") << out.err;

  auto plain = c_->Pull(ctx_, Ref("library/legacy-plain"));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ((*plain)->Target().Digest, (*img)->Target().Digest);
  EXPECT_TRUE(Leases().empty());
}

// The same image through the transfer service's pull, with unpack.
TEST_F(ClientPullForms, OctetStreamConfigThroughTransfer) {
  transferregistry::OCIRegistry src(Ref("library/legacy"), {transferregistry::WithDefaultScheme("http")});
  transferimage::ImageStore dst("transfer.test/legacy:v1", {},
                                {transferimage::WithUnpack(platforms::DefaultSpec(), "overlayfs")});
  auto r = c_->Transfer(ctx_, &src, &dst);
  ASSERT_TRUE(r) << r.error().Text();
  auto img = c_->GetImage(ctx_, "transfer.test/legacy:v1");
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(ConfigType(**img), "application/vnd.docker.container.image.v1+json");
  ExpectUnpacked(**img);
  EXPECT_TRUE(Leases().empty());
}

// A config the unpacker does not take while the walk runs (a rootfs type
// of its own): the pull unpacks the stored image afterwards, with the same
// unpack options.
TEST_F(ClientPullForms, LateUnpack) {
  std::atomic<int> calls{0};
  client::UnpackOpt counting = [&](const Context&, client::UnpackConfig&) -> Result<void> {
    ++calls;
    return Ok();
  };
  auto img = c_->Pull(ctx_, Ref("library/otherfs"), {client::WithPullUnpack(), client::WithUnpackOpts({counting})});
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(calls, 2);
  ExpectUnpacked(**img);
  EXPECT_TRUE(Leases().empty());
}

// A late unpack that fails: the record the pull created is gone with the
// pull; a record that was there before the pull stays.
TEST_F(ClientPullForms, FailedLateUnpackRemovesTheRecordItMade) {
  std::atomic<int> calls{0};
  client::UnpackOpt second_fails = [&](const Context&, client::UnpackConfig&) -> Result<void> {
    if (++calls % 2 == 0) return Fail(Error::New("late unpack refused"));
    return Ok();
  };
  const std::string ref = Ref("library/otherfs");
  auto failed = c_->Pull(ctx_, ref, {client::WithPullUnpack(), client::WithUnpackOpts({second_fails})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to unpack image on snapshotter : late unpack refused");
  auto imgs = c_->ListImages(ctx_);
  ASSERT_TRUE(imgs);
  EXPECT_TRUE(imgs->empty());
  EXPECT_TRUE(Leases().empty());

  auto plain = c_->Pull(ctx_, ref);
  ASSERT_TRUE(plain) << plain.error().Text();
  failed = c_->Pull(ctx_, ref, {client::WithPullUnpack(), client::WithUnpackOpts({second_fails})});
  ASSERT_FALSE(failed);
  auto kept = c_->GetImage(ctx_, ref);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ((*kept)->Target().Digest, (*plain)->Target().Digest);
  EXPECT_TRUE(Leases().empty());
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
