// Archive import and export through the daemon's transfer and streaming
// services against skopeo, measured in the same run.
//
// Builds a three-layer OCI image with umoci (busybox-static and thirds of a
// selection of /usr, about 330 MB plain) and packs it into an oci-archive
// with skopeo. Then times (median of 3, alternating):
//   - the import of that archive through the transfer proxy into a fresh
//     daemon's image store, without unpack, against
//     `skopeo copy oci-archive:… oci:…` of the same file;
//   - the export of the imported image through the proxy into a file,
//     against `skopeo copy oci:… oci-archive:…`.
// Prints times and ratios; asserts nothing. Run as root (the daemon runs in
// a mount namespace of its own).
//
//   transfer_bench [work directory, default /var/tmp]
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "bench/transfer_daemon.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "pkg/namespaces/namespaces.h"

using namespace hullbay;
namespace fs = std::filesystem;

namespace {

using bench::Die;
using bench::Now;
using bench::Sh;
using bench::TimeSh;

constexpr int64_t kTargetBytes = 330LL << 20;

// A file as the export's destination.
class fileWriter : public transfer::WriteCloser {
 public:
  explicit fileWriter(const std::string& path) {
    auto f = ioutil::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!f) Die(f.error().Text());
    f_ = std::move(*f);
  }
  ioutil::IoResult Write(std::span<const char> b) override { return f_.Write(b); }
  Result<void> Close() override { return f_.Close(); }

 private:
  ioutil::File f_;
};

void MakeArchive(const std::string& work, const std::string& archive) {
  int64_t bytes = 0;
  std::string layout = work + "/layout";
  bench::MakeThreeLayerLayout(work, layout, "bench", kTargetBytes, &bytes);
  Sh(fmt::format("rm -f {1} && skopeo --insecure-policy copy -q oci:{0}:bench oci-archive:{1}:bench", layout,
                 archive));
  std::printf("image: 3 layers, %.0f MB plain, archive %.0f MB\n", static_cast<double>(bytes) / 1e6,
              static_cast<double>(fs::file_size(archive)) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  std::string work = base + "/hullbay-transfer-bench";
  bench::FreshDir(work);
  std::string archive = work + "/image.tar";
  MakeArchive(work, archive);

  bench::TransferDaemon t(work + "/daemon");
  int round = 0;

  auto import = [&]() {
    // A namespace per round: every import stores every blob anew.
    Context ctx = namespaces::WithNamespace(Context(), fmt::format("bench{}", round++));
    auto f = ioutil::File::Open(archive, O_RDONLY | O_CLOEXEC);
    if (!f) Die(f.error().Text());
    Sh("sync");
    double t0 = Now();
    transferarchive::ImageImportStream src(&*f, "");
    transferimage::ImageStore dst("", {}, {transferimage::WithNamedPrefix("bench.test/image", false)});
    if (auto r = t->Transfer(ctx, &src, &dst); !r) Die(r.error().Text());
    return Now() - t0;
  };
  auto skopeoImport = [&]() {
    Sh(fmt::format("rm -rf {0}/oci && sync", work));
    return TimeSh(fmt::format("skopeo --insecure-policy copy -q oci-archive:{0} oci:{1}/oci:bench", archive, work));
  };
  auto pi = bench::Compare(import, skopeoImport);
  bench::Report("import of the oci-archive (no unpack)", "skopeo copy to oci:", pi);

  Context ctx = namespaces::WithNamespace(Context(), "bench0");
  auto exportOurs = [&]() {
    Sh("sync");
    double t0 = Now();
    fileWriter out(work + "/export.tar");
    transferimage::ImageStore src("bench.test/image:bench");
    transferarchive::ImageExportStream dst(&out, "");
    if (auto r = t->Transfer(ctx, &src, &dst); !r) Die(r.error().Text());
    return Now() - t0;
  };
  auto skopeoExport = [&]() {
    Sh(fmt::format("rm -f {0}/skopeo-export.tar && sync", work));
    return TimeSh(
        fmt::format("skopeo --insecure-policy copy -q oci:{0}/oci:bench oci-archive:{0}/skopeo-export.tar", work));
  };
  auto pe = bench::Compare(exportOurs, skopeoExport);
  bench::Report("export to an oci-archive", "skopeo copy to archive", pe);
  (void)t.Terminate();
  (void)sys::RemoveAll(work);
  return 0;
}
