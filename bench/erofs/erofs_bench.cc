// Commit of an active EROFS snapshot against mkfs.erofs of the same tree,
// measured in the same run.
//
// The tree is a ~332 MB selection of /usr (the bytes of the three-layer
// image the unpack bench builds). Each round prepares an active snapshot,
// fills its upper directory with hard links to the tree (not timed), and
// times Commit, which converts the upper directory into "layer.erofs" and
// empties it (the converted tree is deleted in the background; each turn
// waits for that, untimed, and syncs before the next); the peer is `mkfs.erofs --quiet -Enoinline_data` of the tree
// into a fresh file. Median of 3, alternating. Prints times and the ratio;
// asserts nothing.
//
//   erofs_bench [work directory, default /var/tmp]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "bench/benchutil.h"
#include "plugins/snapshots/erofs/erofs.h"

using namespace hullbay;

int main(int argc, char** argv) {
  const std::string work = std::string(argc > 1 ? argv[1] : "/var/tmp") + "/hullbay-erofs-bench";
  bench::FreshDir(work);
  int64_t bytes = 0;
  size_t entries = bench::MakeUsrTree(work + "/tree", 332LL << 20, &bytes);
  std::printf("tree: %zu entries, %.0f MB of file data\n", entries, bytes / 1e6);

  auto sn = erofs::NewSnapshotter(work + "/root", {erofs::WithDmverityMode("off")});
  if (!sn) bench::Die(sn.error().Text());
  Context ctx = Context::Background();
  int round = 0;
  auto ours = [&]() {
    std::string key = "active-" + std::to_string(round);
    auto m = (*sn)->Prepare(ctx, key, "");
    if (!m) bench::Die(m.error().Text());
    const std::string upper = (*m)[0].Source;
    bench::Sh(fmt::format("cp -al {}/tree/. {}/", work, upper));
    double t = bench::Now();
    auto r = (*sn)->Commit(ctx, "layer-" + std::to_string(round++), key);
    double d = bench::Now() - t;
    if (!r) bench::Die(r.error().Text());
    // The converted tree is removed in the background: let that finish
    // (untimed) so that it does not slow the peer's turn.
    struct stat st {};
    while (::stat((upper + ".removing").c_str(), &st) == 0) ::usleep(10000);
    bench::Sh("sync");
    return d;
  };
  auto theirs = [&]() {
    ::unlink((work + "/peer.erofs").c_str());
    bench::Sh("sync");
    return bench::TimeSh(fmt::format("mkfs.erofs --quiet -Enoinline_data {0}/peer.erofs {0}/tree", work));
  };
  bench::Report("Commit of an active snapshot (directory mode)", "mkfs.erofs", bench::Compare(ours, theirs));
  (void)(*sn)->Close();
  (void)sys::RemoveAll(work);
  return 0;
}
