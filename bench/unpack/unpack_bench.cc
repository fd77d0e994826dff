// The unpacker against the tools that unpack images elsewhere, measured in
// the same run.
//
// Builds a three-layer OCI image with umoci (~330 MB plain, ~110 MB gzip):
// busybox-static and thirds of a selection of /usr. Then times, in
// interleaved rounds (each round runs every side once, the order reversed
// every other round):
//   - our unpack into the overlay snapshotter behind a metadata database,
//     sequentially and in parallel (rebase plus an unpack limiter of 3), the
//     blobs already in the content store;
//   - `umoci unpack` of the same layout (at four times our time, in every
//     other round, on the disk only: its time is its own CPU's);
//   - GNU tar with igzip applying the three layer blobs in turn.
// Every unpack goes to a directory where nothing was deleted: on a fresh
// ext4 of the bench's own in a file on the work directory's disk, then on a
// tmpfs. Our side's root starts as a copy of one prepared there (the blobs
// hard-linked, the metadata database copied). Before each side, outside its
// time, the target's file system is synced (so the previous side's
// writeback does not fall into it) and every blob is back in the page cache
// if anything evicted it. Prints the median wall and CPU seconds of each
// side, and each ratio from the rounds' own ratios (the mean of the middle
// ones) with their range and the same for CPU time (bench::Ratio says why); asserts nothing.
// About three minutes by default. Run as root: it mounts, in a mount
// namespace of its own.
//
//   unpack_bench [--debug] [--rounds N (default 5)] [--samples] [work directory, default /var/tmp]
//
// --debug logs the unpacker's debug entries (each layer's duration) to
// standard error; --samples prints every round's samples of each side.
#include <fmt/core.h>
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
using bench::FreshDir;
using bench::Sample;
using bench::Side;
using bench::Timed;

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

// A root for our side at `root` (made afresh) whose content store
// holds the layout's blobs in namespace "bench": the content store and the
// metadata database, no snapshots.
void MakeRoot(const std::string& root, const std::string& layout) {
  FreshDir(root);
  std::shared_ptr<content::Store> backend = *local::NewStore(root + "/content");
  auto file = keeldb::Open(root + "/meta.db", 0644, nullptr);
  if (!file) Die(file.error().Text());
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*file)), backend, {});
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
  (void)db->Close();
}

// One unpack into `root`, a copy of the prepared root `from` on the same
// file system (blobs hard-linked, so they are the same cached files).
Sample OurUnpack(const std::string& from, const std::string& root, const Image& img, bool parallel,
                 bench::Sources& sources) {
  Sh("cp -al " + from + "/content " + root + "/content && cp " + from + "/meta.db " + root + "/meta.db");
  std::shared_ptr<content::Store> backend = *local::NewStore(root + "/content");
  auto sn = overlay::NewSnapshotter(root + "/overlayfs");
  if (!sn) Die(sn.error().Text());
  auto file = keeldb::Open(root + "/meta.db", 0644, nullptr);
  if (!file) Die(file.error().Text());
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*file)), backend, {{"overlayfs", *sn}});
  if (auto r = db->Init(Context()); !r) Die(r.error().Text());
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  auto cs = db->ContentStore();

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
  bench::SyncFs(root);
  sources.Warm();
  Result<int> n = 0;
  Sample t = Timed([&] {
    auto u = unpack::NewUnpacker(ctx, cs, opts);
    if (!u) Die(u.error().Text());
    if (auto r = images::Dispatch(ctx, (*u)->Unpack(children), nullptr, {img.manifest}); !r) Die(r.error().Text());
    n = (*u)->Wait();
  });
  if (!n) Die(n.error().Text());
  if (*n != 1) Die("nothing unpacked");
  (void)db->Close();
  (void)(*sn)->Close();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bench::PrivateMounts();
  std::string base = "/var/tmp";
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--debug") {
      (void)log::SetLevel("debug");
    } else if (std::string(argv[i]) == "--samples") {
      bench::PrintSamples() = true;
    } else if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      base = argv[i];
    }
  }
  std::string work = base + "/hullbay-unpack-bench-" + std::to_string(::getpid());
  FreshDir(work);
  std::string layout = work + "/layout";
  Image img = MakeImage(work, layout);

  bench::Sources sources;
  for (const auto& e : fs::directory_iterator(layout + "/blobs/sha256")) sources.Add(e.path().string());
  std::printf("load at start: %s\n%d rounds; umoci in every other one, on the disk\n", bench::LoadAverage().c_str(), rounds);

  // Each side unpacks into a directory where nothing was deleted
  // (bench::Targets): on the disk, a fresh ext4 of the bench's own; then
  // the same on a tmpfs.
  auto run = [&](bench::Targets& targets, bool with_umoci) {
    std::string from = targets.Dir() + "/root";
    MakeRoot(from, layout);
    bench::Sources all = sources;
    for (const auto& e : fs::directory_iterator(from + "/content/blobs/sha256")) all.Add(e.path().string());
    all.Load();
    bench::SyncFs(from);
    auto ours = [&](bool parallel) {
      return Side{[&, parallel] { return OurUnpack(from, targets.Next(), img, parallel, all); }};
    };
    auto theirs = [&](std::function<std::string(const std::string&)> cmd, int every = 1) {
      return Side{[&, cmd] {
        std::string out = targets.Next();
        std::string c = cmd(out);
        bench::SyncFs(targets.Dir());
        all.Warm();
        return Timed([&] { Sh(c); });
      }, every};
    };
    std::vector<Side> sides = {ours(false), ours(true), theirs([&](const std::string& out) {
                                 std::string cmd;
                                 for (const auto& b : img.blobs) cmd += fmt::format("tar -C {} -I igzip -xpf {} && ", out, b);
                                 return cmd + "true";
                               })};
    if (with_umoci) {
      sides.push_back(theirs(
          [&](const std::string& out) {
            Sh("rmdir " + out);  // umoci makes the bundle directory itself
            return fmt::format("umoci unpack --image {}:bench {} >/dev/null", layout, out);
          },
          2));
    }
    auto s = bench::Interleave(sides, rounds);
    if (all.Least() < 1) std::printf("a blob was %.0f%% in the page cache before a side (read back before it): %s\n", 100 * all.Least(), all.LeastPath().c_str());
    std::printf("\ntargets: %s\n", targets.Where());
    auto time = [&](const char* what, const std::vector<Sample>& v) {
      std::printf("%-36s %7.3f s   cpu %6.2f s\n", what, bench::MedianOf(v, &bench::Sample::wall), bench::MedianOf(v, &bench::Sample::cpu));
      bench::SamplesLine("", v);
    };
    time("ours, sequential", s[0]);
    time("ours, parallel (rebase, limiter 3)", s[1]);
    if (with_umoci) time("umoci unpack", s[3]);
    time("GNU tar -I igzip, three layers", s[2]);
    auto ratio = [&](const char* what, const std::vector<Sample>& a, const std::vector<Sample>& b,
                     const char* goal) {
      std::printf("%-25s %s   (goal %s)\n", what, bench::RatioText(bench::Ratio(a, b)).c_str(), goal);
    };
    if (with_umoci) {
      ratio("umoci / ours sequential", s[3], s[0], ">= 3");
      ratio("umoci / ours parallel", s[3], s[1], ">= 3");
    }
    ratio("ours sequential / tar", s[0], s[2], "<= 1.3");
    ratio("ours parallel / tar", s[1], s[2], "< 1");
    std::fflush(stdout);
  };
  {
    // Every side's tree stays until the end: about 0.4 GB each.
    bench::Targets disk = bench::Targets::Ext4(work + "/disk", std::to_string(4 + 2 * rounds) + "G");
    run(disk, true);
  }
  {
    bench::Targets mem = bench::Targets::Tmpfs(work + "/tmpfs", "4g");
    run(mem, false);
  }
  std::printf("load at the end: %s\n", bench::LoadAverage().c_str());
  (void)sys::RemoveAll(work);
  return 0;
}
