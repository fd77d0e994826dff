// The unpacker against the tools that unpack images elsewhere, measured in
// the same run.
//
// Builds a three-layer OCI image with umoci (~330 MB plain, ~110 MB gzip):
// busybox-static and thirds of a selection of /usr. Then times (median of 3,
// alternating):
//   - our unpack into the overlay snapshotter behind a metadata database,
//     sequentially and in parallel (rebase plus an unpack limiter of 3), the
//     blobs already in the content store;
//   - `umoci unpack` of the same layout;
//   - GNU tar with igzip applying the three layer blobs in turn.
// Every unpack goes to a directory where nothing was just deleted: on the
// work directory's disk (fresh directories), then on a tmpfs. Prints times
// and ratios; asserts nothing. Run as root: it mounts, in a mount
// namespace of its own.
//
//   unpack_bench [--debug] [work directory, default /var/tmp]
//
// --debug logs the unpacker's debug entries (each layer's duration) to
// standard error.
#include <fmt/core.h>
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
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/content/helpers.h"
#include "core/diff/apply/apply.h"
#include "core/images/handlers.h"
#include "core/metadata/db.h"
#include "core/unpack/unpacker.h"
#include "keeldb/db.h"
#include "log/log.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sys/fs.h"
#include "platforms/compare.h"
#include "plugins/content/local/store.h"
#include "plugins/snapshots/overlay/overlay.h"

using namespace hullbay;
namespace fs = std::filesystem;

namespace {

using bench::Now;
using bench::Die;
using bench::Sh;
using bench::Slurp;
using bench::TimeSh;
using bench::Median;
using bench::FreshDir;

constexpr int64_t kTargetBytes = 330LL << 20;

struct Image {
  oci::Descriptor manifest;
  std::vector<std::string> blobs;  // layer blob files, bottom first
};

Image MakeImage(const std::string& work, const std::string& layout) {
  int64_t bytes = 0;
  bench::MakeThreeLayerLayout(work, layout, "bench", kTargetBytes, &bytes);
  auto index = nlohmann::json::parse(Slurp(layout + "/index.json"));
  Image img;
  const auto& m = index["manifests"][0];
  img.manifest.MediaType = m["mediaType"].get<std::string>();
  img.manifest.Digest = digest::Digest(m["digest"].get<std::string>());
  img.manifest.Size = m["size"].get<int64_t>();
  auto blob = [&](const std::string& d) { return layout + "/blobs/sha256/" + d.substr(7); };
  auto manifest = nlohmann::json::parse(Slurp(blob(img.manifest.Digest.String())));
  int64_t gz = 0;
  for (const auto& l : manifest["layers"]) {
    img.blobs.push_back(blob(l["digest"].get<std::string>()));
    gz += l["size"].get<int64_t>();
  }
  std::printf("image: 3 layers, %.0f MB plain, %.0f MB gzip\n", static_cast<double>(bytes) / 1e6,
              static_cast<double>(gz) / 1e6);
  return img;
}

// One unpack into a fresh root (an empty directory) whose content store
// already holds the blobs.
double OurUnpack(const std::string& root, const std::string& layout, const Image& img, bool parallel) {
  std::shared_ptr<content::Store> backend = *local::NewStore(root + "/content");
  auto sn = overlay::NewSnapshotter(root + "/overlayfs");
  if (!sn) Die(sn.error().Text());
  auto file = keeldb::Open(root + "/meta.db", 0644, nullptr);
  if (!file) Die(file.error().Text());
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*file)), backend, {{"overlayfs", *sn}});
  if (auto r = db->Init(Context()); !r) Die(r.error().Text());
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  auto cs = db->ContentStore();
  for (const auto& e : fs::directory_iterator(layout + "/blobs/sha256")) {
    std::string data = Slurp(e.path().string());
    oci::Descriptor d;
    d.Digest = digest::Digest("sha256:" + e.path().filename().string());
    d.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(std::move(data));
    if (auto w = content::WriteBlob(ctx, *cs, "bench-" + d.Digest.String(), r, d); !w) Die(w.error().Text());
  }
  Sh("sync");

  // The blobs are present: the pull's handler only answers children.
  images::HandlerFunc children = images::ChildrenHandler(cs);

  unpack::Platform p;
  p.Platform = platforms::Default();
  p.SnapshotterKey = "overlayfs";
  p.Snapshotter = db->Snapshotter("overlayfs");
  p.Applier = apply::NewFileSystemApplier(cs, nullptr);
  std::vector<unpack::UnpackerOpt> opts = {unpack::WithUnpackPlatform(p)};
  if (parallel) {
    p.SnapshotterCapabilities = {"rebase"};
    opts = {unpack::WithUnpackPlatform(p), unpack::WithUnpackLimiter(unpack::NewLimiter(3))};
  }
  double t0 = Now();
  auto u = unpack::NewUnpacker(ctx, cs, opts);
  if (!u) Die(u.error().Text());
  if (auto r = images::Dispatch(ctx, (*u)->Unpack(children), nullptr, {img.manifest}); !r) Die(r.error().Text());
  auto n = (*u)->Wait();
  double t = Now() - t0;
  if (!n) Die(n.error().Text());
  if (*n != 1) Die("nothing unpacked");
  (void)db->Close();
  (void)(*sn)->Close();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die("a private mount namespace needs root");
  }
  std::string base = "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--debug") {
      (void)log::SetLevel("debug");
    } else {
      base = argv[i];
    }
  }
  std::string work = base + "/hullbay-unpack-bench-" + std::to_string(::getpid());
  FreshDir(work);
  std::string layout = work + "/layout";
  Image img = MakeImage(work, layout);

  // Each side unpacks into a directory where nothing was just deleted
  // (bench::Targets): on the disk, fresh directories removed only after the
  // rounds; then the same on a tmpfs.
  auto rounds = [&](bench::Targets& targets) {
    std::vector<double> seq, par, umoci, tar;
    for (int i = 0; i < 3; ++i) {
      seq.push_back(OurUnpack(targets.Next(), layout, img, false));
      par.push_back(OurUnpack(targets.Next(), layout, img, true));
      std::string out = targets.Next();
      Sh("rmdir " + out + " && sync");  // umoci makes the bundle directory itself
      umoci.push_back(TimeSh(fmt::format("umoci unpack --image {}:bench {} >/dev/null", layout, out)));
      out = targets.Next();
      Sh("sync");
      std::string cmd;
      for (const auto& b : img.blobs) cmd += fmt::format("tar -C {} -I igzip -xpf {} && ", out, b);
      tar.push_back(TimeSh(cmd + "true"));
    }
    targets.Clear();
    double s = Median(seq), p = Median(par), u = Median(umoci), t = Median(tar);
    std::printf("\ntargets: %s\n", targets.Where());
    std::printf("%-36s %7.3f s\n", "ours, sequential", s);
    std::printf("%-36s %7.3f s\n", "ours, parallel (rebase, limiter 3)", p);
    std::printf("%-36s %7.3f s\n", "umoci unpack", u);
    std::printf("%-36s %7.3f s\n", "GNU tar -I igzip, three layers", t);
    std::printf("umoci / ours sequential   %.2fx   (goal >= 3)\n", u / s);
    std::printf("umoci / ours parallel     %.2fx   (goal >= 3)\n", u / p);
    std::printf("ours sequential / tar     %.2fx   (goal <= 1.3)\n", s / t);
    std::printf("ours parallel / tar       %.2fx   (goal < 1)\n", p / t);
    std::fflush(stdout);
  };
  {
    bench::Targets disk(work + "/targets");
    rounds(disk);
  }
  {
    bench::Targets mem = bench::Targets::Tmpfs(work + "/tmpfs", "4g");
    rounds(mem);
  }
  (void)sys::RemoveAll(work);
  return 0;
}
