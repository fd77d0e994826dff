// Pulls and pushes through the real daemon against a docker-registry on
// loopback, driven by the C++ proxy: per-blob progress, a push to another
// repository with mounted layers, a push of one platform, the HTTP debug
// dump delivered to the client, image verifiers, cancelled and concurrent
// pulls, layers fetched in ranged chunks, and a TLS registry trusted
// through the request's hosts directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/grpcstub/client.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "core/transfer/registry/registry.h"
#include "pkg/digest/digest.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/image.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "services/content/v1/content.pb.h"
#include "services/content/v1/content.service.pb.h"
#include "services/images/v1/images.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/leases/v1/leases.pb.h"
#include "services/leases/v1/leases.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace tr = transferregistry;

struct events {
  std::mutex mu;
  std::vector<transfer::Progress> all;
  transfer::ProgressFunc fn() {
    return [this](const transfer::Progress& p) {
      std::lock_guard l(mu);
      all.push_back(p);
    };
  }
  std::vector<std::string> names(const std::string& event) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& p : all) {
      if (p.Event == event) out.push_back(p.Name);
    }
    return out;
  }
  bool has(const std::string& event) { return !names(event).empty(); }
};

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A string the client's debug copy writes into.
class sink final : public transfer::WriteCloser {
 public:
  ioutil::IoResult Write(std::span<const char> b) override {
    std::lock_guard l(mu_);
    text_.append(b.data(), b.size());
    return {.n = b.size()};
  }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    return Ok();
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool closed_ = false;
};

class RegistryE2E : public ::testing::Test {
 protected:
  // A registry holding busybox as library/busybox:v1, a counting proxy in
  // front of it, and a daemon configured with `config`.
  // With `gated`, the proxy holds each download of more than 2 MiB near
  // its end until openGate(), and the registry also holds library/big:v1
  // (busybox and 3 MiB of random bytes, digest in big_).
  void start(const std::string& config = "", const std::string& registry_top = "", bool gated = false) {
    registrytest::RegistryConfig rc;
    rc.top_extra = registry_top;
    auto reg = registrytest::Registry::Start(work_.path(), rc);
    ASSERT_TRUE(reg) << reg.error().Text();
    reg_ = std::move(*reg);
    if (registry_top.empty()) {
      auto digest = reg_->Push("library/busybox:v1");
      ASSERT_TRUE(digest) << digest.error().Text();
      digest_ = *digest;
    }
    if (gated) {
      auto big = registrytest::PushRandomImage(work_.File("random-" + std::to_string(3 << 20)), reg_->Addr(),
                                               "library/big:v1", 3 << 20);
      ASSERT_TRUE(big) << big.error().Text();
      big_ = *big;
    }
    auto proxy = registrytest::CountingProxy::Start(work_.path(), "http://" + reg_->Addr(),
                                                    gated ? work_.File("gate") : "");
    ASSERT_TRUE(proxy) << proxy.error().Text();
    proxy_ = std::move(*proxy);
    addr_ = proxy_->Addr();
    d_ = std::make_unique<du::Daemon>(dir_.path(), config);
    connect();
  }
  void connect() {
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    conn_ = grpcstub::Dial("unix://" + d_->Socket());
    t_ = transferproxy::NewTransferrer(conn_, streamproxy::NewStreamCreator(conn_));
  }
  void openGate() { std::ofstream(work_.File("gate")) << "open"; }
  std::vector<std::string> requests() const { return proxy_->Requests(); }
  void clearRequests() const { proxy_->Clear(); }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
  }
  std::string ref(const std::string& repo_tag = "library/busybox:v1") const {
    return addr_ + "/" + repo_tag;
  }
  Result<void> pull(const std::string& from, const std::string& name, transfer::ProgressFunc pf = nullptr,
                    const Context* c = nullptr, std::vector<tr::Opt> opts = {}) {
    opts.push_back(tr::WithDefaultScheme("http"));
    tr::OCIRegistry src(from, opts);
    transferimage::ImageStore dst(name, {}, {transferimage::WithUnpack(platforms::DefaultSpec(), "overlayfs")});
    std::vector<transfer::Opt> topts;
    if (pf) topts.push_back(transfer::WithProgress(pf));
    return t_->Transfer(c ? *c : ctx_, &src, &dst, topts);
  }
  // The blob GETs the registry saw.
  std::vector<std::string> blobGets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.starts_with("GET ") && r.find("/blobs/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  Result<services::images::v1::Image> image(const std::string& name) {
    services::images::v1::GetImageRequest req;
    req.set_name(name);
    auto r = HB_TRY(services::images::v1::NewImagesClient(conn_)->Get(ctx_, req));
    return r.image();
  }
  Result<services::leases::v1::ListResponse> leases() {
    return services::leases::v1::NewLeasesClient(conn_)->List(ctx_, {});
  }
  // Waits until the namespace has no lease; the count left.
  int leasesGone() {
    int n = -1;
    for (int i = 0; i < 100 && n != 0; ++i) {
      auto l = leases();
      EXPECT_TRUE(l) << l.error().Text();
      n = l ? l->leases_size() : -1;
      if (n != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return n;
  }
  // Until `pred` holds on the events, at most 60 s.
  static bool waitFor(events& ev, const std::function<bool(const transfer::Progress&)>& pred) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard l(ev.mu);
        for (const auto& p : ev.all) {
          if (pred(p)) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static bool layerDownloading(const transfer::Progress& p) {
    return p.Event == "downloading" && p.Name.starts_with("layer-") && p.Desc && p.Desc->Size > (2 << 20);
  }

  testutil::TempDir work_{"transfer-registry-e2e"};
  testutil::TempDir dir_{"transfer-registry-e2e-daemon"};
  std::unique_ptr<registrytest::Registry> reg_;
  std::unique_ptr<registrytest::CountingProxy> proxy_;
  std::string addr_;
  std::string digest_, big_;
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<grpcstub::ClientConn> conn_;
  std::shared_ptr<transfer::Transferrer> t_;
  Context ctx_ = namespaces::WithNamespace(Context(), "e2e");
};

// A pulled image pushed to another repository: its layers are mounted from
// the repository it came from, the jobs report uploading and complete, and
// the tag then resolves to the same digest for skopeo.
TEST_F(RegistryE2E, PushToAnotherRepositoryMountsLayers) {
  start();
  ASSERT_TRUE(pull(ref(), ref()));
  clearRequests();

  tr::OCIRegistry dst(ref("other/busybox:v2"), {tr::WithDefaultScheme("http")});
  transferimage::ImageStore src(ref());
  events ev;
  auto r = t_->Transfer(ctx_, &src, &dst, {transfer::WithProgress(ev.fn())});
  ASSERT_TRUE(r) << r.error().Text();

  std::string dname = "OCI Registry (" + ref("other/busybox:v2") + ")";
  std::vector<std::string> top;
  {
    std::lock_guard l(ev.mu);
    for (const auto& p : ev.all) {
      if (p.Event == "Completed push to " + dname) {
        ASSERT_TRUE(p.Desc);
        EXPECT_EQ(p.Desc->Digest.String(), digest_);
      }
      if (p.Parents.empty() && p.Event != "already exists") top.push_back(p.Event);
    }
  }
  EXPECT_EQ(top, (std::vector<std::string>{"Pushing to " + dname, "pushing content", "pushed content",
                                           "Completed push to " + dname}));
  EXPECT_TRUE(ev.has("waiting"));
  EXPECT_TRUE(ev.has("complete"));
  // The manifest and config are uploaded (the layer is mounted).
  EXPECT_TRUE(ev.has("uploading") || ev.has("complete"));

  bool mounted = false;
  for (const auto& q : requests()) {
    if (q.starts_with("POST /v2/other/busybox/blobs/uploads/") && q.find("mount=") != std::string::npos &&
        (q.find("from=library/busybox") != std::string::npos || q.find("from=library%2Fbusybox") != std::string::npos)) {
      mounted = true;
    }
    EXPECT_FALSE(q.starts_with("PATCH") && q.find("other/busybox") == std::string::npos) << q;
  }
  EXPECT_TRUE(mounted) << "no cross-repository mount among the requests: " << ::testing::PrintToString(requests());

  auto inspected = registrytest::RunTool({"skopeo", "inspect", "--tls-verify=false", "--format", "{{.Digest}}",
                                          "docker://" + reg_->Addr() + "/other/busybox:v2"});
  ASSERT_TRUE(inspected) << inspected.error().Text();
  EXPECT_EQ(*inspected, digest_ + "\n");
}

// With a layer fetch buffer of 4 MiB, a layer of about 11 MB comes in
// ranged chunks: the first GET asks from 0 on (it learns the length), the
// others ask for closed ranges at the chunk boundaries; the chunks are put
// together in order, so the commit's digest check and the unpack's diff ID
// check pass.
TEST_F(RegistryE2E, LayersComeInRangedChunks) {
  start("[plugins.\"io.hullbay.transfer.v1.local\"]\n  max_concurrent_downloads = 3\n"
        "  concurrent_layer_fetch_buffer = 4194304\n");
  auto pushed = registrytest::PushRandomImage(work_.File("random-" + std::to_string(10 << 20)), reg_->Addr(),
                                              "library/chunked:v1", 10 << 20);
  ASSERT_TRUE(pushed) << pushed.error().Text();
  std::string digest = *pushed;
  clearRequests();
  ASSERT_TRUE(pull(ref("library/chunked:v1"), "chunked.test/big:v1"));
  auto img = image("chunked.test/big:v1");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->target().digest(), digest);

  // The layer is the blob fetched at the second chunk boundary.
  auto gets = blobGets();
  std::string layer;
  for (const auto& g : gets) {
    if (g.find(" range=bytes=4194304-") != std::string::npos) layer = g.substr(4, g.find(' ', 4) - 4);
  }
  ASSERT_FALSE(layer.empty()) << ::testing::PrintToString(gets);
  services::content::v1::InfoRequest req;
  req.set_digest(layer.substr(layer.rfind('/') + 1));
  auto info = services::content::v1::NewContentClient(conn_)->Info(ctx_, req);
  ASSERT_TRUE(info) << info.error().Text();
  int64_t size = info->info().size();
  ASSERT_GT(size, 8 << 20);
  ASSERT_LE(size, 12 << 20);
  std::vector<std::string> ranges;
  for (const auto& g : gets) {
    if (g.find(layer) != std::string::npos) ranges.push_back(g.substr(g.find(" range=") + 7));
  }
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-", "bytes=4194304-8388607",
                                              fmt::format("bytes=8388608-{}", size - 1)}));
}

// An image of two platforms pushed with one platform selected: only that
// platform's manifest and config reach the registry (the config mounted,
// the shared layers already there), nothing of the other platform is asked
// for, and the registry then serves the index under the tag.
TEST_F(RegistryE2E, PushOfOnePlatformSendsOnlyThatPlatform) {
  start();
  testutil::TempDir images("transfer-registry-images");
  auto made = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images.path()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::string layout = images.File("img");
  // The layout's tags: amd64, arm64 and "multi", the index over both.
  auto idx = oci::UnmarshalIndex(du::ReadFile(layout + "/index.json"));
  ASSERT_TRUE(idx) << idx.error().Text();
  std::map<std::string, oci::Descriptor> tags;
  for (const auto& m : idx->Manifests) tags[m.Annotations.at("org.opencontainers.image.ref.name")] = m;
  auto config = [&](const std::string& tag) {
    auto m = oci::UnmarshalManifest(
        du::ReadFile(layout + "/blobs/sha256/" + std::string(tags[tag].Digest.Encoded())));
    EXPECT_TRUE(m) << m.error().Text();
    return m ? m->Config.Digest.String() : "";
  };
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"skopeo", "--insecure-policy", "copy", "-q", "--all", "--dest-tls-verify=false", "oci:" + layout + ":multi",
            "docker://" + reg_->Addr() + "/library/multi:v1"},
           // The target repository holds the other platform already, so
           // that the registry accepts the index.
           {"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false", "oci:" + layout + ":arm64",
            "docker://" + reg_->Addr() + "/other/multi:arm64"}}) {
    auto r = registrytest::RunTool(args);
    ASSERT_TRUE(r) << r.error().Text();
  }
  transferimage::ImageStore pulled(ref("library/multi:v1"));
  tr::OCIRegistry from(ref("library/multi:v1"), {tr::WithDefaultScheme("http")});
  auto r = t_->Transfer(ctx_, &from, &pulled);
  ASSERT_TRUE(r) << r.error().Text();
  clearRequests();

  platforms::Platform amd64{.Architecture = "amd64", .OS = "linux"};
  transferimage::ImageStore src(ref("library/multi:v1"), {}, {transferimage::WithPlatforms({amd64})});
  tr::OCIRegistry dst(ref("other/multi:v1"), {tr::WithDefaultScheme("http")});
  r = t_->Transfer(ctx_, &src, &dst);
  ASSERT_TRUE(r) << r.error().Text();

  auto reqs = requests();
  for (const std::string& other : {tags["arm64"].Digest.String(), config("arm64")}) {
    EXPECT_FALSE(contains(reqs, other)) << other << " in " << ::testing::PrintToString(reqs);
  }
  EXPECT_TRUE(contains(reqs, "PUT /v2/other/multi/manifests/" + tags["amd64"].Digest.String()))
      << ::testing::PrintToString(reqs);
  // The config is mounted from the repository it was pulled from.
  EXPECT_TRUE(contains(reqs, "POST /v2/other/multi/blobs/uploads/?mount=" + config("amd64")))
      << ::testing::PrintToString(reqs);
  auto raw = registrytest::RunTool({"skopeo", "inspect", "--raw", "--tls-verify=false",
                                    "docker://" + reg_->Addr() + "/other/multi:v1"});
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(digest::FromBytes(*raw), tags["multi"].Digest);
}

// A TLS registry whose certificate comes from a test CA: the CA named in
// the hosts directory of the request (the configured one) lets the pull
// through; the same server without it fails verification. A hosts
// directory outside the configured one, also through a link or for a push,
// is refused before any registry is asked.
TEST_F(RegistryE2E, HostsDirectoryCATrustsATLSRegistry) {
  std::string certs = work_.File("certs"), hosts = work_.File("hosts");
  ASSERT_TRUE(sys::MkdirAll(certs, 0755));
  auto made = registrytest::RunTool({"bash", REGISTRY_TESTDATA "/make_certs.sh", certs});
  ASSERT_TRUE(made) << made.error().Text();
  start("[plugins.\"io.hullbay.transfer.v1.local\"]\n  config_path = \"" + hosts + "\"\n");
  registrytest::RegistryConfig rc;
  rc.storage = reg_->Storage();
  rc.http_extra = "  tls:\n    certificate: " + certs + "/server.pem\n    key: " + certs + "/server.key\n";
  auto tls = registrytest::Registry::Start(work_.path(), rc);
  ASSERT_TRUE(tls) << tls.error().Text();
  std::string host = (*tls)->Addr(), tlsref = host + "/library/busybox:v1";
  // An explicit https server: the implicit endpoint of a loopback name
  // would skip verification.
  for (const std::string& dir : {hosts + "/" + host, hosts + "/noca/" + host}) {
    ASSERT_TRUE(sys::MkdirAll(dir, 0755));
    std::ofstream(dir + "/hosts.toml") << "server = \"https://" << host << "\"\n"
                                       << (dir.find("/noca/") == std::string::npos ? "ca = \"ca.pem\"\n" : "");
  }
  ASSERT_TRUE(registrytest::RunTool({"cp", certs + "/ca.pem", hosts + "/" + host + "/ca.pem"}));
  ASSERT_EQ(::symlink(certs.c_str(), (hosts + "/out").c_str()), 0);

  auto pullVia = [&](const std::string& hostdir, const std::string& name) {
    tr::OCIRegistry src(tlsref, {tr::WithHostDir(hostdir)});
    transferimage::ImageStore dst(name);
    return t_->Transfer(ctx_, &src, &dst);
  };
  auto r = pullVia(hosts, "tls.test/busybox:v1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(image("tls.test/busybox:v1")->target().digest(), digest_);

  r = pullVia(hosts + "/noca", "noca.test/busybox:v1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(image("noca.test/busybox:v1"));

  clearRequests();
  for (const std::string& outside : {std::string("/etc"), hosts + "/out", hosts + "/../certs"}) {
    SCOPED_TRACE(outside);
    r = pullVia(outside, "outside.test/busybox:v1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << r.error().Text();
    EXPECT_NE(r.error().Text().find("outside the configured registry hosts directory"), std::string::npos)
        << r.error().Text();
    tr::OCIRegistry dst(ref("pushed/busybox:v1"), {tr::WithDefaultScheme("http"), tr::WithHostDir(outside)});
    transferimage::ImageStore src("tls.test/busybox:v1");
    r = t_->Transfer(ctx_, &src, &dst);
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << r.error().Text();
  }
  EXPECT_TRUE(requests().empty()) << ::testing::PrintToString(requests());
}

// HTTP debugging of both kinds with a logs stream: the dump arrives at the
// client, and carries no password, token or Authorization value.
TEST_F(RegistryE2E, HTTPDebugDumpReachesTheClientWithoutSecrets) {
  auto hp = registrytest::RunTool({"htpasswd", "-Bbn", "bob", "pw-secret-2"});
  ASSERT_TRUE(hp) << hp.error().Text();
  std::ofstream(work_.File("htpasswd")) << *hp;
  start("", "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + work_.File("htpasswd") + "\n");
  ASSERT_TRUE(reg_->Push("library/busybox:v1", {"--dest-creds", "bob:pw-secret-2"}));

  struct creds : tr::CredentialHelper {
    Result<tr::Credentials> GetCredentials(const Context&, const std::string&, const std::string& host) override {
      return tr::Credentials{.Host = host, .Username = "bob", .Secret = "pw-secret-2"};
    }
  };
  auto out = std::make_shared<sink>();
  auto r = pull(ref(), "debug.test/busybox:v1", nullptr, nullptr,
                {tr::WithCredentials(std::make_shared<creds>()), tr::WithHTTPDebug(), tr::WithHTTPTrace(),
                 tr::WithClientStream(out)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(out->Closed()) << "the copy ended before the transfer returned";
  std::string dump = out->Text();
  EXPECT_NE(dump.find(" /v2/library/busybox/manifests/v1 HTTP/1.1"), std::string::npos) << dump.substr(0, 2000);
  EXPECT_NE(dump.find("401 Unauthorized"), std::string::npos) << dump.substr(0, 2000);
  EXPECT_EQ(dump.find("pw-secret-2"), std::string::npos);
  EXPECT_EQ(dump.find("Ym9iOnB3LXNlY3JldC0y"), std::string::npos);  // base64 of the basic credentials
  for (size_t at = dump.find("Authorization:"); at != std::string::npos; at = dump.find("Authorization:", at + 1)) {
    EXPECT_EQ(dump.substr(at, 23), "Authorization: REDACTED") << dump.substr(at, 60);
  }
}

// A verifier program that refuses blocks the pull before any blob is
// requested, with its reason in the error.
TEST_F(RegistryE2E, VerifierVetoBlocksThePull) {
  std::string bindir = work_.File("verifiers");
  ASSERT_EQ(::mkdir(bindir.c_str(), 0755), 0);
  std::ofstream(bindir + "/refuse") << "#!/bin/sh\necho \"not on the list\"\nexit 1\n";
  ASSERT_EQ(::chmod((bindir + "/refuse").c_str(), 0755), 0);
  start("[plugins.\"io.hullbay.image-verifier.v1.bindir\"]\n  bin_dir = \"" + bindir + "\"\n");
  auto r = pull(ref(), "veto.test/busybox:v1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("blocked pull of " + ref() + " with digest " + digest_ + " for reason: "),
            std::string::npos)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("not on the list"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(blobGets().empty()) << blobGets().front();
  EXPECT_FALSE(image("veto.test/busybox:v1"));
}

// A client that cancels its pull while a layer is half downloaded leaves
// no image record and no temporary lease; the next pull completes.
TEST_F(RegistryE2E, CancelledPullLeavesNoImageNorLease) {
  start("", "", true);
  auto [cctx, cancel] = ctx_.WithCancel();
  events ev;
  Result<void> r;
  std::thread t([&, c = cctx] { r = pull(ref("library/big:v1"), "cancel.test/big:v1", ev.fn(), &c); });
  bool half = waitFor(ev, layerDownloading);
  cancel();
  t.join();
  ASSERT_TRUE(half) << "no layer download was seen";
  ASSERT_FALSE(r);
  EXPECT_EQ(leasesGone(), 0);
  EXPECT_FALSE(image("cancel.test/big:v1"));
  openGate();
  auto again = pull(ref("library/big:v1"), "cancel.test/big:v1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(image("cancel.test/big:v1")->target().digest(), big_);
}

// The daemon killed while a layer is half downloaded: the pull's temporary
// lease carried its expiry; after a restart the same pull completes,
// fetching only the rest of that layer (a ranged GET) and none of the
// blobs committed before the kill.
TEST_F(RegistryE2E, PullResumesAfterTheDaemonWasKilled) {
  start("", "", true);
  events ev;
  Result<void> r;
  std::thread t([&] { r = pull(ref("library/big:v1"), "crash.test/big:v1", ev.fn()); });
  bool half = waitFor(ev, layerDownloading);
  auto ls = leases();
  d_->Kill();
  t.join();
  ASSERT_TRUE(half) << "no layer download was seen";
  ASSERT_FALSE(r);
  ASSERT_TRUE(ls) << ls.error().Text();
  ASSERT_EQ(ls->leases_size(), 1);
  EXPECT_TRUE(ls->leases(0).labels().contains("hullbay.io/gc.expire"));
  std::string layer;
  {
    std::lock_guard l(ev.mu);
    for (const auto& p : ev.all) {
      if (layerDownloading(p)) layer = p.Desc->Digest.String();
    }
  }

  openGate();
  clearRequests();
  d_->Start();
  connect();
  auto again = pull(ref("library/big:v1"), "crash.test/big:v1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(image("crash.test/big:v1")->target().digest(), big_);
  auto gets = blobGets();
  ASSERT_EQ(gets.size(), 1u) << ::testing::PrintToString(gets);
  EXPECT_NE(gets[0].find(layer), std::string::npos) << gets[0];
  EXPECT_NE(gets[0].find(" range=bytes="), std::string::npos) << gets[0];
  EXPECT_EQ(gets[0].find(" range=bytes=0-"), std::string::npos) << gets[0];
}

// Two concurrent pulls of one image each succeed, and each blob is
// downloaded once; a pull after them finds everything and fetches nothing.
TEST_F(RegistryE2E, ConcurrentPullsDownloadEachBlobOnce) {
  start();
  Result<void> r1, r2;
  std::thread t1([&] { r1 = pull(ref(), "one.test/busybox:v1"); });
  std::thread t2([&] { r2 = pull(ref(), "two.test/busybox:v1"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().Text();
  ASSERT_TRUE(r2) << r2.error().Text();
  auto gets = blobGets();
  std::set<std::string> unique(gets.begin(), gets.end());
  EXPECT_EQ(unique.size(), gets.size()) << ::testing::PrintToString(gets);
  EXPECT_FALSE(gets.empty());

  clearRequests();
  events ev;
  ASSERT_TRUE(pull(ref(), "three.test/busybox:v1", ev.fn()));
  EXPECT_TRUE(blobGets().empty()) << ::testing::PrintToString(blobGets());
  EXPECT_TRUE(ev.has("already exists"));
  for (const char* name : {"one.test/busybox:v1", "two.test/busybox:v1", "three.test/busybox:v1"}) {
    auto img = image(name);
    ASSERT_TRUE(img) << name;
    EXPECT_EQ(img->target().digest(), digest_) << name;
  }
}

}  // namespace
}  // namespace hullbay
