// The walking differ and the diff service's Apply against the tools around
// them, measured in the same run.
//
// Builds the ~330 MB tree of bench/archive from /usr and times (median of 3,
// alternating ours and theirs):
//   - the walking differ's Compare (gzip) of the tree against an empty
//     parent, into a content store, against `tar -cf - | pigz -6` and
//     `tar -cf - | gzip -6` into a file;
//   - Apply of that gzip layer through the diff service (in process, the
//     file-system applier behind it) onto a bind mount of an empty
//     directory, against `tar -I igzip -xpf`.
// Prints times and ratios; asserts nothing. Run as root: it mounts, in a
// mount namespace of its own.
//
//   diff_bench [work directory, default /var/tmp]
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "api/grpcstub/inprocess.h"
#include "bench/benchutil.h"
#include "core/diff/apply/apply.h"
#include "core/diff/proxy/proxy.h"
#include "core/images/mediatypes.h"
#include "pkg/sys/fs.h"
#include "plugins/content/local/memory_labels.h"
#include "plugins/content/local/store.h"
#include "plugins/diff/walking/walking.h"
#include "plugins/services/diff/diff.h"
#include "services/diff/v1/diff.service.pb.h"

using namespace hullbay;
namespace fs = std::filesystem;

namespace {

using bench::Now;
using bench::Die;
using bench::Sh;
using bench::Median;
using bench::FreshDir;
using bench::Pair;
using bench::Compare;
using bench::Report;

constexpr int64_t kTargetBytes = 330LL << 20;

std::vector<mount::Mount> Bind(const std::string& dir) { return {mount::Mount{"bind", dir, "", {"rbind", "rw"}}}; }

}  // namespace

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die("a private mount namespace needs root");
  }
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  std::string work = base + "/hullbay-diff-bench-" + std::to_string(::getpid());
  FreshDir(work);
  std::string stage = work + "/stage", empty = work + "/empty", list = work + "/list", out = work + "/out";
  FreshDir(empty);

  int64_t bytes = 0;
  auto sel = bench::UsrSelection(kTargetBytes, &bytes);
  {
    std::ofstream l(list);
    for (const auto& p : sel) l << p.substr(1) << "\n";
  }
  FreshDir(stage);
  Sh("tar -C / --no-recursion -T " + list + " -cf - | tar -C " + stage + " -xpf -");
  std::printf("tree: %zu entries, %.0f MB of file data\n", sel.size(), static_cast<double>(bytes) / 1048576);

  auto s = local::NewLabeledStore(work + "/content", std::make_shared<local::MemoryLabelStore>());
  if (!s) Die(s.error().Text());
  std::shared_ptr<content::Store> store(std::move(*s));
  auto cmp = walking::NewWalkingDiff(store);
  auto app = apply::NewFileSystemApplier(store, nullptr);
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  services::diff::v1::RegisterDiffServer(conn.get(),
                                         diffservice::NewServer(diffservice::NewLocal({{app, cmp}}, false)));
  auto service = diffproxy::NewDiffApplier(services::diff::v1::NewDiffClient(conn));

  oci::Descriptor layer;
  auto compare = [&] {
    double t = Now();
    auto d = cmp->Compare(Context(), Bind(empty), Bind(stage));
    double dt = Now() - t;
    if (!d) Die(d.error().Text());
    layer = *d;
    return dt;
  };
  auto pipeline = [&](const std::string& comp) {
    return [&, comp] {
      double t = Now();
      Sh("tar -C " + stage + " -cf - . | " + comp + " -6 > " + work + "/peer.tar.gz");
      return Now() - t;
    };
  };
  Report("walking Compare, gzip", "tar | pigz -6", Compare(compare, pipeline("pigz")));
  Report("walking Compare, gzip", "tar | gzip -6", Compare(compare, pipeline("gzip")));
  std::printf("layer: %s, %.0f MB\n", layer.Digest.String().c_str(), static_cast<double>(layer.Size) / 1048576);

  std::string blob_path = work + "/content/blobs/sha256/" + std::string(layer.Digest.Encoded());
  auto ours = [&] {
    FreshDir(out);
    Sh("sync");
    double t = Now();
    auto d = service->Apply(Context(), layer, Bind(out));
    double dt = Now() - t;
    if (!d) Die(d.error().Text());
    return dt;
  };
  auto theirs = [&] {
    FreshDir(out);
    Sh("sync");
    double t = Now();
    Sh("tar -C " + out + " -I igzip -xpf " + blob_path);
    return Now() - t;
  };
  Report("diff service Apply, gzip layer", "tar -I igzip -xpf", Compare(ours, theirs));

  (void)sys::RemoveAll(work);
  return 0;
}
