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
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "plugins/snapshots/erofs/activation_testing.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/snapshots/runc.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;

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
  // mkfs.erofs here has no tar mode: the EROFS differ stays out.
  EXPECT_NE(d.LogText().find("mkfs.erofs does not support tar mode (--tar option), disabling erofs differ: "),
            std::string::npos);
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay
