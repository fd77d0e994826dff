// Pulls from a docker-registry on loopback through the daemon's transfer
// service against skopeo (and podman when installed), measured in the same
// run.
//
// Pushes busybox (umoci-made from busybox-static) and a three-layer image
// (busybox-static and thirds of a selection of /usr, about 315 MB of files)
// into a fresh registry. Then times (median of 5, alternating):
//   - the pull with an unpack into overlayfs through the transfer proxy,
//     against `skopeo copy docker://… oci:…` followed by `umoci unpack`;
//   - for the three-layer image also against `podman pull` into a fresh
//     storage root (podman is only a peer of this bench: install it with
//     `apt-get install podman` to include it), and the pull without unpack
//     against skopeo's copy alone.
// One daemon serves all our rounds. After each round (off the clock) the
// image is deleted with a synchronous garbage collection, and the bench
// checks that no blob and no snapshot is left, so every round downloads
// every blob and applies every layer (blobs are shared across namespaces:
// a round in a namespace of its own would find them in place). Prints times
// and ratios; asserts nothing. Run as root.
//
//   pull_bench [work directory, default /var/tmp]
#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "api/grpcstub/client.h"
#include "bench/benchutil.h"
#include "bench/transfer_daemon.h"
#include "core/transfer/image/image.h"
#include "core/transfer/registry/registry.h"
#include "pkg/namespaces/namespaces.h"
#include "platforms/platforms.h"
#include "services/images/v1/images.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "tests/registry/registry_env.h"

using namespace hullbay;

namespace {

using bench::Die;
using bench::Now;
using bench::Sh;
using bench::TimeSh;

constexpr int64_t kTargetBytes = 315LL << 20;
constexpr int kRounds = 5;

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  std::string work = base + "/hullbay-pull-bench";
  bench::FreshDir(work);

  auto reg = registrytest::Registry::Start(work);
  if (!reg) Die(reg.error().Text());
  std::string addr = (*reg)->Addr();
  if (auto d = (*reg)->Push("library/busybox:v1"); !d) Die(d.error().Text());
  int64_t bytes = 0;
  bench::MakeThreeLayerLayout(work, work + "/layout", "bench", kTargetBytes, &bytes);
  Sh(fmt::format("skopeo --insecure-policy copy -q --dest-tls-verify=false oci:{}/layout:bench docker://{}/bench/three:v1",
                 work, addr));
  Sh("rm -rf " + work + "/layout");
  std::printf("three-layer image: %.0f MB of files\n", static_cast<double>(bytes) / 1e6);
  bool podman = std::system("command -v podman >/dev/null 2>&1") == 0;

  bench::TransferDaemon t(work + "/daemon");
  auto images = services::images::v1::NewImagesClient(grpcstub::Dial("unix://" + t.Daemon().Socket()));
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  // Entries left below the daemon's root directory `sub`.
  auto left = [&](const std::string& sub) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(t.Daemon().Root() + "/" + sub, ec);
    if (ec) Die(fmt::format("{}: {}", sub, ec.message()));
    return std::distance(it, std::filesystem::directory_iterator());
  };
  auto ours = [&](const std::string& ref, bool unpack) {
    return [&, ref, unpack]() {
      transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http")});
      std::vector<transferimage::StoreOpt> so;
      if (unpack) so.push_back(transferimage::WithUnpack(platforms::DefaultSpec(), "overlayfs"));
      transferimage::ImageStore dst(ref, {}, so);
      Sh("sync");
      double t0 = Now();
      if (auto r = t->Transfer(ctx, &src, &dst); !r) Die(r.error().Text());
      double took = Now() - t0;
      services::images::v1::DeleteImageRequest del;
      del.set_name(ref);
      del.set_sync(true);
      if (auto r = images->Delete(ctx, del); !r) Die(r.error().Text());
      auto blobs = left("io.hullbay.content.v1.content/blobs/sha256");
      auto snapshots = left("io.hullbay.snapshotter.v1.overlayfs/snapshots");
      if (blobs != 0 || snapshots != 0) {
        Die(fmt::format("the deleted image left {} blobs and {} snapshots", blobs, snapshots));
      }
      return took;
    };
  };
  auto skopeo = [&](const std::string& ref, bool unpack) {
    return [&, ref, unpack]() {
      Sh(fmt::format("rm -rf {0}/oci {0}/bundle && sync", work));
      std::string cmd = fmt::format("skopeo --insecure-policy copy -q --src-tls-verify=false docker://{} oci:{}/oci:x",
                                    ref, work);
      if (unpack) cmd += fmt::format(" && umoci unpack --image {0}/oci:x {0}/bundle >/dev/null", work);
      return TimeSh(cmd);
    };
  };
  auto podmanPull = [&](const std::string& ref) {
    return [&, ref]() {
      Sh(fmt::format("rm -rf {0}/podman && mkdir -p {0}/podman && sync", work));
      return TimeSh(fmt::format("podman --root {0}/podman/root --runroot {0}/podman/run --storage-driver overlay "
                                "pull -q --tls-verify=false {1} >/dev/null",
                                work, ref));
    };
  };

  std::string busybox = addr + "/library/busybox:v1", three = addr + "/bench/three:v1";
  bench::Report("busybox: pull and unpack", "skopeo copy + umoci unpack",
                bench::Compare(ours(busybox, true), skopeo(busybox, true), kRounds));
  bench::Report("three layers: pull and unpack", "skopeo copy + umoci unpack",
                bench::Compare(ours(three, true), skopeo(three, true), kRounds));
  if (podman) {
    bench::Report("three layers: pull and unpack", "podman pull", bench::Compare(ours(three, true), podmanPull(three), kRounds));
  } else {
    std::printf("podman is not installed: no podman comparison\n");
  }
  bench::Report("three layers: pull without unpack", "skopeo copy", bench::Compare(ours(three, false), skopeo(three, false), kRounds));
  (void)t.Terminate();
  Sh(fmt::format("umount -R {0}/podman/root 2>/dev/null; true", work));
  (void)sys::RemoveAll(work);
  return 0;
}
