// An image of as many layers as one pull may visit (the manifest, the
// config and 9,998 layers: 10,000 descriptors), pulled from a
// docker-registry on loopback through the daemon's transfer service and
// unpacked into overlayfs: a chain of 9,998 committed snapshots. Deleting
// the image with a synchronous collection removes the chain and the blobs,
// and the daemon goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "api/grpcstub/client.h"
#include "core/images/handlers.h"
#include "core/snapshots/proxy/proxy.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "core/transfer/registry/registry.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "services/images/v1/images.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PullE2E, AnImageOfAsManyLayersAsAPullVisitsIsUnpackedAndCollected) {
  constexpr int64_t kLayers = images::kMaxDescriptors - 2;
  testutil::TempDir work("pull-e2e-many");
  platforms::Platform host = platforms::DefaultSpec();
  auto t0 = Clock::now();
  // The image goes straight into the storage the registry then serves.
  registrytest::RegistryConfig cfg;
  cfg.storage = work.File("storage");
  auto pushed = du::RunProgram(
      {"/usr/bin/python3", MANY_LAYERS_PY, cfg.storage, "many/layers:v1", std::to_string(kLayers), host.Architecture});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  auto reg = registrytest::Registry::Start(work.path(), cfg);
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string ref = (*reg)->Addr() + "/many/layers:v1";

  testutil::TempDir dir("pull-e2e-many-daemon");
  du::DaemonOptions o;
  o.log_level = "info";
  // Syncs of the host's disk are not what is measured here.
  o.mount_setup = fmt::format("mkdir -p {0} && mount -t tmpfs -o mode=0711 many-layers {0}", dir.File("root"));
  du::Daemon d(dir.path(), o);
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto [ctx, cancel] = namespaces::WithNamespace(Context(), "many").WithTimeout(testutil::Scaled(std::chrono::minutes(10)));

  auto t1 = Clock::now();
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http")});
  transferimage::ImageStore dst("many.test/layers:v1", {}, {transferimage::WithUnpack(host, "overlayfs")});
  auto r = t->Transfer(ctx, &src, &dst);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << d.LogText().substr(0, 20000);
  auto t2 = Clock::now();

  auto sn = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "overlayfs");
  auto count = [&]() -> int64_t {
    int64_t n = 0;
    auto w = sn->Walk(ctx, [&](const Context&, const snapshots::Info&) -> Result<void> {
      n++;
      return Ok();
    });
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return n;
  };
  EXPECT_EQ(count(), kLayers);

  services::images::v1::DeleteImageRequest del;
  del.set_name("many.test/layers:v1");
  del.set_sync(true);
  auto deleted = services::images::v1::NewImagesClient(conn)->Delete(ctx, del);
  auto t3 = Clock::now();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text() << "\n" << d.LogText().substr(0, 20000);
  std::cout << fmt::format("{} layers: written in {:.1f} s, pulled and unpacked in {:.1f} s, collected in {:.1f} s\n",
                           kLayers, Seconds(t1 - t0), Seconds(t2 - t1), Seconds(t3 - t2));
  ASSERT_TRUE(d.Running()) << d.LogText().substr(0, 20000);
  EXPECT_EQ(count(), 0);
  const std::string backend = fmt::format("/proc/{}/root{}/io.hullbay.snapshotter.v1.overlayfs/snapshots", d.Pid(), d.Root());
  size_t left = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(backend, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    left++;
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(d.Terminate(), 0) << d.LogText().substr(0, 20000);
}

}  // namespace
}  // namespace hullbay
