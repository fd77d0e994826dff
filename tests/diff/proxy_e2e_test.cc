// The snapshotter and diff proxies against a second, real daemon: Prepare,
// View, Commit, Walk, Remove, Compare and Apply of the daemon's overlayfs
// snapshotter and walking differ travel over its gRPC socket; error kinds
// survive the round trip and the progress callback sees 0, then the size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/grpcstub/client.h"
#include "core/diff/proxy/proxy.h"
#include "core/images/mediatypes.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "core/snapshots/proxy/proxy.h"
#include "pkg/identity/identity.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/diff/v1/diff.service.pb.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;

TEST(ProxyE2E, SnapshotterAndDifferOfASecondDaemon) {
  testutil::TempDir dir("diff-proxy-e2e");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  Context ctx = namespaces::WithNamespace(Context(), "e2e");
  // What the calls make is held by a lease of the other daemon.
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  auto lease = lm->Create(ctx, {leases::WithID("proxy-e2e")});
  ASSERT_TRUE(lease) << lease.error().Text();
  ctx = leases::WithLease(ctx, "proxy-e2e");

  auto sn = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "overlayfs");
  auto differ = diffproxy::NewDiffApplier(services::diff::v1::NewDiffClient(conn));

  auto src = sn->Prepare(ctx, "src", "", {snapshots::WithLabels({{"role", "src"}})});
  ASSERT_TRUE(src) << src.error().Text();
  ASSERT_EQ(src->size(), 1u);
  ASSERT_EQ((*src)[0].Type, "bind");
  // Without a parent the snapshot is a plain directory on this machine.
  fs::create_directories((*src)[0].Source + "/etc");
  std::ofstream((*src)[0].Source + "/etc/motd") << "through the proxy\n";

  auto again = sn->Prepare(ctx, "src", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error())) << again.error().Text();
  auto missing = sn->Stat(ctx, "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsNotFound(missing.error())) << missing.error().Text();

  auto empty = sn->View(ctx, "empty", "");
  ASSERT_TRUE(empty) << empty.error().Text();
  auto layer = differ->Compare(ctx, *empty, *src);
  ASSERT_TRUE(layer) << layer.error().Text();
  EXPECT_EQ(layer->MediaType, images::kMediaTypeImageLayerGzip);
  auto plain = differ->Compare(ctx, *empty, *src, {diff::WithMediaType(images::kMediaTypeImageLayer)});
  ASSERT_TRUE(plain) << plain.error().Text();
  auto unknown = differ->Compare(ctx, *empty, *src, {diff::WithMediaType("application/x.unknown")});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(faultset::IsNotImplemented(unknown.error())) << unknown.error().Text();

  auto ex = sn->Prepare(ctx, "extract", "");
  ASSERT_TRUE(ex) << ex.error().Text();
  std::vector<int64_t> progress;
  auto applied = differ->Apply(ctx, *layer, *ex, {diff::WithProgress([&](const oci::Descriptor&, int64_t n) {
                                 progress.push_back(n);
                               })});
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Digest, plain->Digest);
  EXPECT_EQ(progress, (std::vector<int64_t>{0, layer->Size}));
  std::vector<digest::Digest> ids{applied->Digest};
  const std::string chain = identity::ChainID(ids).String();
  HB_ASSERT_OK(sn->Commit(ctx, chain, "extract", {snapshots::WithLabels({{"role", "layer"}})}));

  auto child = sn->Prepare(ctx, "child", chain);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_EQ(child->size(), 1u);
  EXPECT_EQ((*child)[0].Type, "overlay");
  auto rm = sn->Remove(ctx, chain);
  ASSERT_FALSE(rm);
  EXPECT_TRUE(faultset::IsFailedPrecondition(rm.error())) << rm.error().Text();

  std::map<std::string, snapshots::Kind> seen;
  HB_ASSERT_OK(sn->Walk(ctx, [&](const Context&, const snapshots::Info& i) -> Result<void> {
    seen[i.Name] = i.Kind;
    return Ok();
  }));
  EXPECT_EQ(seen, (std::map<std::string, snapshots::Kind>{{"src", snapshots::Kind::kActive},
                                                          {"empty", snapshots::Kind::kView},
                                                          {chain, snapshots::Kind::kCommitted},
                                                          {"child", snapshots::Kind::kActive}}));
  auto info = sn->Stat(ctx, chain);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Labels.at("role"), "layer");

  for (const char* k : {"child", "src", "empty"}) HB_EXPECT_OK(sn->Remove(ctx, k));
  HB_EXPECT_OK(sn->Remove(ctx, chain));
  HB_EXPECT_OK(lm->Delete(ctx, *lease));
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

// A daemon whose diff service hands every request to the other daemon's
// differ, through a proxy plug-in "remote" of type "diff" named in
// `default`: the layer is made and stored by the other daemon, and applied
// by it into this daemon's snapshot.
TEST(ProxyE2E, DiffProxyPluginInTheDaemon) {
  testutil::TempDir dir_b("diff-proxy-b"), dir_a("diff-proxy-a");
  // Blobs stored there carry no lease of theirs: no collection there.
  du::Daemon b(dir_b.path(), du::DaemonOptions{.config_top = "disabled_plugins = [\"io.hullbay.gc.v1.scheduler\"]\n"});
  ASSERT_TRUE(b.WaitReady()) << b.LogText();
  du::Daemon a(dir_a.path(),
               du::DaemonOptions{.config_extra = "[proxy_plugins.remote]\ntype = \"diff\"\naddress = \"" + b.Socket() +
                                                 "\"\n[plugins.\"io.hullbay.service.v1.diff-service\"]\n"
                                                 "default = [\"remote\"]\n"});
  ASSERT_TRUE(a.WaitReady()) << a.LogText();
  auto conn = grpcstub::Dial("unix://" + a.Socket());
  Context ctx = namespaces::WithNamespace(Context(), "e2e");
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  auto lease = lm->Create(ctx, {leases::WithID("diff-proxy")});
  ASSERT_TRUE(lease) << lease.error().Text();
  ctx = leases::WithLease(ctx, "diff-proxy");
  auto sn = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "overlayfs");
  auto differ = diffproxy::NewDiffApplier(services::diff::v1::NewDiffClient(conn));

  auto src = sn->Prepare(ctx, "src", "");
  ASSERT_TRUE(src) << src.error().Text();
  std::ofstream((*src)[0].Source + "/file") << "made over there\n";
  auto empty = sn->View(ctx, "empty", "");
  ASSERT_TRUE(empty) << empty.error().Text();
  auto layer = differ->Compare(ctx, *empty, *src);
  ASSERT_TRUE(layer) << layer.error().Text() << a.LogText();
  const std::string blob = "/io.hullbay.content.v1.content/blobs/sha256/" + std::string(layer->Digest.Encoded());
  EXPECT_TRUE(fs::exists(b.Root() + blob));
  EXPECT_FALSE(fs::exists(a.Root() + blob));
  auto plain = differ->Compare(ctx, *empty, *src, {diff::WithMediaType(images::kMediaTypeImageLayer)});
  ASSERT_TRUE(plain) << plain.error().Text();
  auto unknown = differ->Compare(ctx, *empty, *src, {diff::WithMediaType("application/x.unknown")});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(faultset::IsNotImplemented(unknown.error())) << unknown.error().Text();

  auto ex = sn->Prepare(ctx, "extract", "");
  ASSERT_TRUE(ex) << ex.error().Text();
  auto applied = differ->Apply(ctx, *layer, *ex);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Digest, plain->Digest);
  std::ifstream f((*ex)[0].Source + "/file");
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "made over there");
  HB_EXPECT_OK(lm->Delete(ctx, *lease));
  if (::testing::Test::HasFailure()) std::cerr << "daemon a:\n" << a.LogText() << "\ndaemon b:\n" << b.LogText() << "\n";
}

// A proxy plug-in may take the name of the built-in overlayfs snapshotter
// that the configuration disables: snapshots made through this daemon's
// snapshots service under "overlayfs" then live in the other daemon. Named
// like a built-in that is not disabled, it stops start-up with an error
// (status 1), not an abort.
TEST(ProxyE2E, SnapshotProxyStandsInForTheDisabledOverlayfs) {
  testutil::TempDir dir_b("snap-proxy-b"), dir_a("snap-proxy-a"), dir_c("snap-proxy-c");
  // What this daemon holds for the other carries no lease of its own: no
  // collection there.
  du::Daemon b(dir_b.path(), du::DaemonOptions{.config_top = "disabled_plugins = [\"io.hullbay.gc.v1.scheduler\"]\n"});
  ASSERT_TRUE(b.WaitReady()) << b.LogText();
  const std::string proxy = "[proxy_plugins.overlayfs]\ntype = \"snapshot\"\naddress = \"" + b.Socket() + "\"\n";
  du::Daemon a(dir_a.path(),
               du::DaemonOptions{.config_extra = proxy,
                                 .config_top = "disabled_plugins = [\"io.hullbay.snapshotter.v1.overlayfs\"]\n"});
  ASSERT_TRUE(a.WaitReady()) << a.LogText();
  EXPECT_NE(a.LogText().find("proxy plugin replaces disabled plugin"), std::string::npos) << a.LogText();

  Context ctx = namespaces::WithNamespace(Context(), "e2e");
  auto a_conn = grpcstub::Dial("unix://" + a.Socket());
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(a_conn));
  auto lease = lm->Create(ctx, {leases::WithID("snap-proxy")});
  ASSERT_TRUE(lease) << lease.error().Text();
  Context lctx = leases::WithLease(ctx, "snap-proxy");
  auto via_a = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(a_conn), "overlayfs");
  auto a_differ = diffproxy::NewDiffApplier(services::diff::v1::NewDiffClient(a_conn));
  auto m = via_a->Prepare(lctx, "through-a", "");
  ASSERT_TRUE(m) << m.error().Text() << "\n" << a.LogText();
  ASSERT_EQ(m->size(), 1u);
  // The directory is the other daemon's.
  EXPECT_EQ((*m)[0].Source.rfind(b.Root() + "/", 0), 0u) << (*m)[0].Source;
  std::ofstream((*m)[0].Source + "/file") << "kept over there\n";

  // This daemon's own differ works on the other's snapshots.
  auto empty = via_a->View(lctx, "empty", "");
  ASSERT_TRUE(empty) << empty.error().Text();
  auto layer = a_differ->Compare(lctx, *empty, *m, {diff::WithMediaType(images::kMediaTypeImageLayer)});
  ASSERT_TRUE(layer) << layer.error().Text();
  auto ex = via_a->Prepare(lctx, "extract", "");
  ASSERT_TRUE(ex) << ex.error().Text();
  auto applied = a_differ->Apply(lctx, *layer, *ex);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Digest, layer->Digest);
  std::vector<digest::Digest> ids{applied->Digest};
  const std::string chain = identity::ChainID(ids).String();
  HB_ASSERT_OK(via_a->Commit(lctx, chain, "extract"));
  auto child = via_a->Prepare(lctx, "child", chain);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ((*child)[0].Type, "overlay");

  // Both daemons see the same snapshots, under the other one's keys there.
  auto via_b = snapshotsproxy::NewSnapshotter(
      services::snapshots::v1::NewSnapshotsClient(grpcstub::Dial("unix://" + b.Socket())), "overlayfs");
  auto kinds = [&](snapshots::Snapshotter& sn) {
    std::map<snapshots::Kind, int> n;
    HB_EXPECT_OK(sn.Walk(ctx, [&](const Context&, const snapshots::Info& i) -> Result<void> {
      ++n[i.Kind];
      return Ok();
    }));
    return n;
  };
  const std::map<snapshots::Kind, int> want{
      {snapshots::Kind::kActive, 2}, {snapshots::Kind::kView, 1}, {snapshots::Kind::kCommitted, 1}};
  EXPECT_EQ(kinds(*via_a), want);
  EXPECT_EQ(kinds(*via_b), want);
  auto rm = via_a->Remove(lctx, chain);
  ASSERT_FALSE(rm);
  EXPECT_TRUE(faultset::IsFailedPrecondition(rm.error())) << rm.error().Text();
  for (const char* k : {"child", "through-a", "empty"}) HB_EXPECT_OK(via_a->Remove(lctx, k));
  HB_EXPECT_OK(via_a->Remove(lctx, chain));
  EXPECT_TRUE(kinds(*via_a).empty());
  // (This daemon's collection would remove them from the backend, but its
  // walk carries no namespace, which the other daemon's service requires.)
  HB_EXPECT_OK(lm->Delete(ctx, *lease));

  // Not disabled: a clash, reported as such.
  du::Daemon c(dir_c.path(), du::DaemonOptions{.config_extra = proxy});
  EXPECT_EQ(c.WaitExit(), 1) << c.LogText();
  EXPECT_NE(c.LogText().find("has the name of a plugin that is not disabled: "
                             "io.hullbay.snapshotter.v1.overlayfs: plugin: id already registered"),
            std::string::npos)
      << c.LogText();
  if (::testing::Test::HasFailure()) std::cerr << "daemon a:\n" << a.LogText() << "\ndaemon b:\n" << b.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay
