// The EROFS snapshotter in the real daemon: an image imported with an
// unpack target {host platform, "erofs", "walking"}, every committed layer
// an EROFS image that fsck.erofs accepts, runc running busybox on a
// snapshot prepared on top (its writes land in the upper directory), and
// the commit of that snapshot converting the upper directory. The EROFS
// differ is skipped: mkfs.erofs here has no tar mode.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/grpcstub/client.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "core/snapshots/proxy/proxy.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "core/transfer/registry/registry.h"
#include "pkg/digest/digest.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "plugins/mount/erofs/erofs.h"
#include "plugins/snapshots/erofs/activation_testing.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"
#include "tests/snapshots/runc.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;

// The committed snapshot no other one builds on.
std::string TopSnapshot(snapshots::Snapshotter& sn, const Context& ctx) {
  std::set<std::string> names, parents;
  auto r = sn.Walk(ctx, [&](const Context&, const snapshots::Info& info) -> Result<void> {
    if (info.Kind != snapshots::Kind::kCommitted) return Ok();
    names.insert(info.Name);
    if (!info.Parent.empty()) parents.insert(info.Parent);
    return Ok();
  });
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  for (const auto& n : names) {
    if (!parents.contains(n)) return n;
  }
  return "";
}

// Runs `args` with runc on a snapshot prepared (under a lease) on the top
// of the daemon's EROFS snapshots, activated by hand in `dir`; the output.
std::string RunOnTop(const std::shared_ptr<grpcstub::ClientConn>& conn, const Context& ctx, const testutil::TempDir& dir,
                     const std::string& args) {
  auto sn = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "erofs");
  std::string top = TopSnapshot(*sn, ctx);
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  auto lease = lm->Create(ctx, {leases::WithID("erofs-e2e-top")});
  EXPECT_TRUE(lease.has_value()) << lease.error().Text();
  if (!lease) return "";
  // Writable, so that runc can make its mount points.
  auto mounts = sn->Prepare(leases::WithLease(ctx, lease->ID), "on-top", top);
  EXPECT_TRUE(mounts.has_value()) << mounts.error().Text();
  if (!mounts) return "";
  const std::string bundle = dir.File("bundle");
  ::mkdir(bundle.c_str(), 0700);
  ::mkdir(dir.File("scratch").c_str(), 0700);
  erofs::testing::Activation act(*mounts, dir.File("scratch"), bundle + "/rootfs");
  auto out = snapshotse2e::RuncRun(Context(), bundle, dir.File("runc"), args, /*readonly_root=*/false);
  const auto* ee = out ? nullptr : faultset::As<process::ExitError>(out.error());
  EXPECT_TRUE(out.has_value()) << out.error().Text() << " " << (ee ? ee->stdout_data + ee->stderr_data : "");
  return out ? out->stdout_data : "";
}

TEST(ErofsDaemonE2E, ImportRunCommit) {
  testutil::TempDir images("erofs-e2e-images");
  auto made = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images.path()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  const platforms::Platform host = platforms::DefaultSpec();
  testutil::TempDir dir("erofs-e2e");
  du::Daemon d(dir.path(), fmt::format("[[plugins.\"io.hullbay.transfer.v1.local\".unpack_config]]\n"
                                       "platform = \"{}\"\nsnapshotter = \"erofs\"\ndiffer = \"walking\"\n",
                                       platforms::Format(host)));
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  const Context ctx = namespaces::WithNamespace(Context(), "e2e");
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  auto import = [&]() -> Result<void> {
    auto f = HB_TRY(ioutil::File::Open(images.File("multi.tar"), O_RDONLY | O_CLOEXEC));
    transferarchive::ImageImportStream src(&f, "");
    transferimage::ImageStore dst("", {},
                                  {transferimage::WithNamedPrefix("example.test/multi", false),
                                   transferimage::WithUnpack(host, "erofs")});
    return t->Transfer(ctx, &src, &dst);
  };
  auto r = import();
  // A first call on a fresh channel may meet a daemon that is still settling.
  for (int i = 0; i < 3 && !r && faultset::IsUnavailable(r.error()); ++i) r = import();
  ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << d.LogText();

  auto sn = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "erofs");
  std::set<std::string> names, parents;
  HB_ASSERT_OK(sn->Walk(ctx, [&](const Context&, const snapshots::Info& info) -> Result<void> {
    EXPECT_EQ(info.Kind, snapshots::Kind::kCommitted) << info.Name;
    names.insert(info.Name);
    if (!info.Parent.empty()) parents.insert(info.Parent);
    return Ok();
  }));
  ASSERT_EQ(names.size(), 3u);
  std::string top;
  for (const auto& n : names) {
    if (!parents.contains(n)) top = n;
  }
  ASSERT_FALSE(top.empty());

  const std::string root = d.Root() + "/io.hullbay.snapshotter.v1.erofs/snapshots";
  int layers = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string layer = e.path().string() + "/layer.erofs";
    if (!fs::exists(layer)) continue;
    ++layers;
    auto fsck = du::RunProgram({"/usr/bin/fsck.erofs", layer});
    EXPECT_EQ(fsck.status, 0) << layer << ": " << fsck.out << fsck.err;
  }
  EXPECT_EQ(layers, 3);

  // busybox on a snapshot prepared on top, under a lease so that the
  // collector leaves it; its write lands in the upper directory.
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  auto lease = lm->Create(ctx, {leases::WithID("erofs-e2e-run")});
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  const Context leased = leases::WithLease(ctx, lease->ID);
  auto mounts = sn->Prepare(leased, "run", top);
  ASSERT_TRUE(mounts.has_value()) << mounts.error().Text();
  ASSERT_EQ(mounts->back().Type, "format/mkdir/overlay");
  std::string upper;
  for (const auto& o : mounts->back().Options) {
    if (o.starts_with("upperdir=")) upper = o.substr(9);
  }
  ASSERT_FALSE(upper.empty());
  const std::string bundle = dir.File("bundle");
  ASSERT_EQ(::mkdir(bundle.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.File("scratch").c_str(), 0700), 0);
  {
    erofs::testing::Activation act(*mounts, dir.File("scratch"), bundle + "/rootfs");
    auto out = snapshotse2e::RuncRun(Context(), bundle, dir.File("runc"),
                                     R"(["/bin/busybox", "sh", "-c", "echo hello-from-busybox; echo w > /written"])",
                                     /*readonly_root=*/false);
    const auto* ee = out ? nullptr : faultset::As<process::ExitError>(out.error());
    ASSERT_TRUE(out.has_value()) << out.error().Text() << " " << (ee ? ee->stdout_data + ee->stderr_data : "");
    EXPECT_EQ(out->stdout_data, "hello-from-busybox\n") << out->stderr_data;
  }
  EXPECT_EQ(du::ReadFile(upper + "/written"), "w\n");

  // The commit converts the upper directory and empties it.
  HB_ASSERT_OK(sn->Commit(leased, "ran", "run"));
  const std::string snapshot_dir = fs::path(upper).parent_path().string();
  EXPECT_TRUE(fs::exists(snapshot_dir + "/layer.erofs"));
  EXPECT_TRUE(fs::is_empty(upper));
  auto fsck = du::RunProgram({"/usr/bin/fsck.erofs", snapshot_dir + "/layer.erofs"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  // The layer-cache counters are announced whether or not a cache is set.
  auto scrape = du::RunProgram({"/usr/bin/python3", "-c",
                                "import sys, urllib.request\n"
                                "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=60).read().decode())\n",
                                "http://127.0.0.1:" + std::to_string(d.MetricsPort()) + "/v1/metrics"});
  ASSERT_EQ(scrape.status, 0) << scrape.err;
  for (const char* family : {"hullbay_erofs_layer_cache_lookups_total", "hullbay_erofs_layer_cache_hits_total",
                             "hullbay_erofs_layer_cache_hit_bytes_total", "hullbay_erofs_layer_cache_errors_total"}) {
    EXPECT_NE(scrape.out.find(std::string("# TYPE ") + family + " counter"), std::string::npos) << family;
  }
  // mkfs.erofs here has no tar mode: the EROFS differ stays out.
  EXPECT_NE(d.LogText().find("mkfs.erofs does not support tar mode (--tar option), disabling erofs differ: "),
            std::string::npos);
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

// The EROFS differ in the real daemon, with a mkfs.erofs that has tar mode
// first on the daemon's PATH (the stand-in of the differ's tests): an
// import with the unpack target {host platform, "erofs", "erofs"} converts
// every layer tar with "-b4096" and the layer's UUID, each layer mounts
// through the EROFS mount handler, and runc runs busybox on a snapshot
// prepared on top.
TEST(ErofsDaemonE2E, DifferConvertsLayers) {
  testutil::TempDir images("erofs-e2e-images");
  auto made = du::RunProgram({"/bin/bash", HB_MAKE_IMAGES, images.path()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  testutil::TempDir dir("erofs-e2e");
  fs::create_directories(dir.File("bin"));
  fs::copy_file(HB_MKFS_WRAPPER, dir.File("bin/mkfs.erofs"));

  const platforms::Platform host = platforms::DefaultSpec();
  du::DaemonOptions o;
  o.config_extra = fmt::format("[[plugins.\"io.hullbay.transfer.v1.local\".unpack_config]]\n"
                               "platform = \"{}\"\nsnapshotter = \"erofs\"\ndiffer = \"erofs\"\n",
                               platforms::Format(host));
  o.env = {"PATH=" + dir.File("bin") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  du::Daemon d(dir.path(), o);
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  const Context ctx = namespaces::WithNamespace(Context(), "e2e");
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  auto import = [&]() -> Result<void> {
    auto f = HB_TRY(ioutil::File::Open(images.File("multi.tar"), O_RDONLY | O_CLOEXEC));
    transferarchive::ImageImportStream src(&f, "");
    transferimage::ImageStore dst("", {},
                                  {transferimage::WithNamedPrefix("example.test/multi", false),
                                   transferimage::WithUnpack(host, "erofs")});
    return t->Transfer(ctx, &src, &dst);
  };
  auto r = import();
  for (int i = 0; i < 3 && !r && faultset::IsUnavailable(r.error()); ++i) r = import();
  ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << d.LogText();

  // One conversion per layer, with the default block size and a UUID.
  std::string args = du::ReadFile(dir.File("bin/args"));
  std::istringstream lines(args);
  int runs = 0;
  for (std::string line; std::getline(lines, line); ++runs) {
    EXPECT_TRUE(line.starts_with("--tar=f --aufs --quiet -Enoinline_data -b4096 -U ")) << line;
    EXPECT_TRUE(line.ends_with("/layer.erofs")) << line;
  }
  EXPECT_EQ(runs, 3) << args;

  // Each layer mounts through the handler.
  erofsmount::Handler handler;
  const std::string root = d.Root() + "/io.hullbay.snapshotter.v1.erofs/snapshots";
  int layers = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string layer = e.path().string() + "/layer.erofs";
    if (!fs::exists(layer)) continue;
    std::string mp = dir.File("layer" + std::to_string(layers++));
    auto am = handler.Mount(Context(), mount::Mount{"erofs", layer, "", {"ro", "loop"}}, mp, {});
    ASSERT_TRUE(am.has_value()) << am.error().Text();
    EXPECT_FALSE(fs::is_empty(mp)) << layer;
    HB_EXPECT_OK(handler.Unmount(Context(), mp));
  }
  EXPECT_EQ(layers, 3);

  EXPECT_EQ(RunOnTop(conn, ctx, dir, R"(["/bin/busybox", "echo", "converted"])"), "converted\n");
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

// With dm-verity formatting configured and a kernel without the verity
// target, the differ's initialisation fails (and is not skipped).
TEST(ErofsDaemonE2E, DifferWithDmverityNeedsTheKernel) {
  testutil::TempDir dir("erofs-e2e");
  fs::create_directories(dir.File("bin"));
  fs::copy_file(HB_MKFS_WRAPPER, dir.File("bin/mkfs.erofs"));
  du::DaemonOptions o;
  o.config_extra = "[plugins.\"io.hullbay.differ.v1.erofs\"]\nenable_dmverity = true\n";
  o.env = {"PATH=" + dir.File("bin") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  du::Daemon d(dir.path(), o);
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  const std::string log = d.LogText();
  auto at = log.find("dm-verity support check failed: dm_verity module not loaded or built-in");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
  EXPECT_NE(line.find("failed to load plugin"), std::string::npos) << line;
  EXPECT_NE(line.find("io.hullbay.differ.v1.erofs"), std::string::npos) << line;
}

// Ready EROFS layers from a docker-registry on loopback (the stand-in on
// the daemon's PATH, so the differ loads): the plain one is copied as it
// is, the "+zstd" one decompressed, and busybox runs from the result.
TEST(ErofsDaemonE2E, ReadyErofsLayersFromARegistry) {
  testutil::TempDir work("erofs-e2e-registry");
  const platforms::Platform host = platforms::DefaultSpec();
  auto made = du::RunProgram({"/usr/bin/python3", HB_MAKE_EROFS_LAYOUT, work.File("layout"), host.Architecture});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::istringstream ids(made.out);
  std::string raw1, raw2;
  ids >> raw1 >> raw2;
  auto reg = registrytest::Registry::Start(work.path());
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string ref = (*reg)->Addr() + "/library/erofs:v1";
  auto pushed = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                                       "oci:" + work.File("layout") + ":erofs", "docker://" + ref});
  ASSERT_TRUE(pushed) << pushed.error().Text();

  testutil::TempDir dir("erofs-e2e");
  fs::create_directories(dir.File("bin"));
  fs::copy_file(HB_MKFS_WRAPPER, dir.File("bin/mkfs.erofs"));
  du::DaemonOptions o;
  o.config_extra = fmt::format("[[plugins.\"io.hullbay.transfer.v1.local\".unpack_config]]\n"
                               "platform = \"{}\"\nsnapshotter = \"erofs\"\ndiffer = \"erofs\"\n",
                               platforms::Format(host));
  o.env = {"PATH=" + dir.File("bin") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  du::Daemon d(dir.path(), o);
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  const Context ctx = namespaces::WithNamespace(Context(), "e2e");
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http")});
  transferimage::ImageStore dst("example.test/erofs:v1", {}, {transferimage::WithUnpack(host, "erofs")});
  auto r = t->Transfer(ctx, &src, &dst);
  for (int i = 0; i < 3 && !r && faultset::IsUnavailable(r.error()); ++i) r = t->Transfer(ctx, &src, &dst);
  ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << d.LogText();
  // No conversion ran; the layer files are the images themselves.
  EXPECT_FALSE(fs::exists(dir.File("bin/args")));
  std::set<std::string> digests;
  const std::string root = d.Root() + "/io.hullbay.snapshotter.v1.erofs/snapshots";
  for (const auto& e : fs::directory_iterator(root)) {
    std::string layer = e.path().string() + "/layer.erofs";
    if (fs::exists(layer)) digests.insert(std::string(digest::FromBytes(du::ReadFile(layer)).Encoded()));
  }
  EXPECT_EQ(digests, (std::set<std::string>{raw1, raw2}));
  EXPECT_EQ(RunOnTop(conn, ctx, dir, R"(["/bin/busybox", "cat", "/etc/second"])"), "from the second layer\n");
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay
