// Layer toolkit against the tools around it, measured in the same run.
//
// Builds a ~330 MB, ~22k-entry tree from /usr, writes it as a layer, and
// times, in interleaved rounds (each round runs every side once, the order
// reversed every other round):
//   - decompress + sha256 + Apply of the plain tar against `tar -xpf`;
//   - the same for its gzip blob (through igzip) against `tar -I igzip -xpf`
//     and `umoci unpack` of a one-layer image holding that blob (umoci, at
//     six times our time, in every third round);
// and with --all also
//   - decompression of the blob on each of our roads (igzip, unpigz, in
//     process; each in a process of its own) against `gzip -dc`;
//   - WriteDiff + gzip of the tree against `tar -cf - | pigz -6` and
//     `tar -cf - | gzip -6`.
// Each timed extraction goes to a directory where nothing was deleted: on a
// fresh ext4 of the bench's own in a file on the work directory's disk, and
// on a tmpfs (umoci only on the disk). Before each side, outside its time,
// the target's file system is synced (so the previous side's writeback does
// not fall into it) and the source archive is back in the page cache if
// anything evicted it. A row gives the median wall and CPU seconds of each
// side, and the ratio from the rounds' own ratios (the mean of the middle
// ones) with their range, and the same for CPU time (bench::Ratio says
// why). Asserts nothing. Run as root. About three minutes by default;
// --all adds about four. --samples prints every round's samples under
// each row.
//
//   archive_bench [--all] [--rounds N (default 5)] [--samples] [work directory, default /var/tmp]
//   archive_bench --apply <blob> <empty directory>   (one apply, for profiling)
//   archive_bench --layer <work directory>           (only build the layer and
//                                                    its blob there, and keep them)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/benchutil.h"
#include "pkg/archive/apply.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/archive/diff.h"
#include "pkg/digest/digest.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/sys/fs.h"

using namespace hullbay;
namespace fs = std::filesystem;

namespace {

using bench::Now;
using bench::Die;
using bench::Sh;
using bench::FreshDir;
using bench::Sample;
using bench::Side;
using bench::Timed;

constexpr int64_t kTargetBytes = 330LL << 20;

// A reader that hashes what passes through it on a thread of its own, so
// that hashing overlaps with applying (what an applier on a machine with a
// spare core does). What is read is gathered into 512 KiB batches, so the
// two threads meet once per batch rather than once per read.
class TeeSha : public ioutil::Reader {
 public:
  static constexpr size_t kBatch = 512 << 10;
  // Batches waiting for the hasher (8 MiB): a hasher kept off a core for a
  // while on a busy machine does not stop the applier at once.
  static constexpr size_t kQueued = 16;
  explicit TeeSha(ioutil::Reader& r) : r_(r), d_(digest::kSHA256) {
    cur_.reserve(kBatch + (64 << 10));
    hasher_ = std::thread([this] {
      for (;;) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !ready_.empty() || done_; });
        if (ready_.empty()) return;
        std::string chunk = std::move(ready_.front());
        ready_.pop_front();
        l.unlock();
        cv_.notify_all();
        d_.Write(chunk);
        l.lock();
        free_.push_back(std::move(chunk));
      }
    });
  }
  ~TeeSha() override { Finish(); }
  ioutil::IoResult Read(std::span<char> b) override {
    auto res = r_.Read(b);
    if (res.n) {
      cur_.append(b.data(), res.n);
      if (cur_.size() >= kBatch) Hand();
    }
    return res;
  }
  digest::Digest Sum() {
    Finish();
    return d_.Digest();
  }

 private:
  void Hand() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_.size() < kQueued; });
    ready_.push_back(std::move(cur_));
    if (!free_.empty()) {
      cur_ = std::move(free_.back());
      free_.pop_back();
    }
    cur_.clear();
    cur_.reserve(kBatch + (64 << 10));
    l.unlock();
    cv_.notify_all();
  }
  void Finish() {
    if (!cur_.empty()) Hand();
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (hasher_.joinable()) hasher_.join();
  }
  ioutil::Reader& r_;
  digest::Digester d_;
  std::string cur_;  // the reading thread's batch
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ready_;  // guarded by mu_
  std::vector<std::string> free_;  // guarded by mu_
  bool done_ = false;              // guarded by mu_
  std::thread hasher_;
};

// Ours: open, decompress, hash and apply, then drain what follows the
// archive so the digest covers the whole stream.
std::string ApplyBlob(const std::string& blob, const std::string& dir) {
  auto f = ioutil::File::Open(blob, O_RDONLY | O_CLOEXEC);
  if (!f) Die(f.error().Text());
  auto rc = compression::DecompressStream(*f);
  if (!rc) Die(rc.error().Text());
  TeeSha tee(**rc);
  auto n = archive::Apply(Context(), dir, tee);
  if (!n) Die(n.error().Text());
  auto rest = ioutil::Copy(ioutil::Discard(), tee);
  if (rest.err) Die(rest.err.Text());
  (void)(*rc)->Close();
  return tee.Sum().String();
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// The sha256 digest of a whole file.
std::string FileDigest(const std::string& path) {
  auto f = ioutil::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f) Die(f.error().Text());
  digest::Digester dg(digest::kSHA256);
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto r = f->Read(buf);
    dg.Write(std::string_view(buf.data(), r.n));
    if (r.err) break;
  }
  return dg.Digest().String();
}

// A one-layer OCI image holding the blob, for umoci.
void MakeImage(const std::string& dir, const std::string& blob, const std::string& diff_id) {
  Sh("mkdir -p " + dir + "/blobs/sha256");
  auto put = [&](const std::string& data) {
    digest::Digest d = digest::FromBytes(data);
    std::ofstream(dir + "/blobs/sha256/" + std::string(d.Encoded()), std::ios::binary) << data;
    return std::make_pair(d.String(), data.size());
  };
  std::string blob_digest = FileDigest(blob);
  Sh("cp " + blob + " " + dir + "/blobs/sha256/" + blob_digest.substr(7));
  int64_t blob_size = static_cast<int64_t>(fs::file_size(blob));
  auto [cfg_digest, cfg_size] = put(fmt::format(
      R"({{"architecture":"amd64","os":"linux","config":{{}},"rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
      diff_id));
  auto [man_digest, man_size] = put(fmt::format(
      R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"{}","size":{}}}]}})",
      cfg_digest, cfg_size, blob_digest, blob_size));
  std::ofstream(dir + "/index.json") << fmt::format(
      R"({{"schemaVersion":2,"manifests":[{{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"{}","size":{},"annotations":{{"org.opencontainers.image.ref.name":"t"}}}}]}})",
      man_digest, man_size);
  std::ofstream(dir + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
}

int RoadMode(const std::string& blob) {
  double t = Now();
  auto f = ioutil::File::Open(blob, O_RDONLY | O_CLOEXEC);
  if (!f) Die(f.error().Text());
  auto rc = compression::DecompressStream(*f);
  if (!rc) Die(rc.error().Text());
  auto c = ioutil::Copy(ioutil::Discard(), **rc);
  if (c.err) Die(c.err.Text());
  (void)(*rc)->Close();
  std::printf("%f %lld\n", Now() - t, static_cast<long long>(c.n));
  return 0;
}

// One decompression road in a process of its own: the time it reports
// (without its start), and the CPU time of the whole process.
Sample Road(const std::string& env, const std::string& blob) {
  std::string out = fs::temp_directory_path().string() + "/hullbay-bench-road-" + std::to_string(::getpid());
  Sample s = Timed([&] { Sh("env " + env + " " + Self() + " --road " + blob + " > " + out); });
  std::ifstream f(out);
  f >> s.wall;
  fs::remove(out);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--road") return RoadMode(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--apply") {
    // one apply of a blob into an empty directory, for profiling
    FreshDir(argv[3]);
    double t = Now();
    std::string d = ApplyBlob(argv[2], argv[3]);
    std::printf("%.3f s %s\n", Now() - t, d.c_str());
    return 0;
  }
  bool layer_only = argc == 3 && std::string(argv[1]) == "--layer";
  bool all = false;
  int rounds = 5;
  std::string base = "/var/tmp";
  if (layer_only) {
    base = argv[2];
  } else {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--all") {
        all = true;
      } else if (a == "--samples") {
        bench::PrintSamples() = true;
      } else if (a == "--rounds" && i + 1 < argc) {
        rounds = std::max(1, std::atoi(argv[++i]));
      } else {
        base = a;
      }
    }
  }
  // The targets' file systems go with the process, however it ends.
  if (!layer_only) bench::PrivateMounts();
  std::string work = layer_only ? base : base + "/hullbay-archive-bench-" + std::to_string(::getpid());
  FreshDir(work);
  // Everything of the bench's own on the disk is on its own ext4 (see
  // bench::Targets), which goes at the end without a file removed.
  std::optional<bench::Targets> disk;
  std::string files = work;
  if (!layer_only) {
    // Every side's tree stays until the end: about 0.4 GB each.
    disk.emplace(bench::Targets::Ext4(work + "/disk", std::to_string(4 + 3 * rounds) + "G"));
    files = disk->Dir() + "/files";
    FreshDir(files);
  }
  std::string stage = files + "/stage", layer = files + "/layer.tar", blob = files + "/layer.tar.gz",
              list = files + "/list";
  if (!layer_only) std::printf("load at start: %s\n", bench::LoadAverage().c_str());

  int64_t bytes = 0;
  auto sel = bench::UsrSelection(kTargetBytes, &bytes);
  {
    std::ofstream l(list);
    for (const auto& p : sel) l << p.substr(1) << "\n";
  }
  FreshDir(stage);
  Sh("tar -C / --no-recursion -T " + list + " -cf - | tar -C " + stage + " -xpf -");
  std::printf("tree: %zu entries, %.0f MB of file data\n", sel.size(), static_cast<double>(bytes) / 1048576);

  // The layer, written by us.
  {
    auto f = ioutil::File::Open(layer, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!f) Die(f.error().Text());
    auto r = archive::WriteDiff(Context(), *f, "", stage);
    if (!r) Die(r.error().Text());
  }
  Sh("pigz -6 -c " + layer + " > " + blob);
  std::string diff_id = FileDigest(layer);
  std::printf("layer: %.0f MB plain, %.0f MB gzip, %s\n", static_cast<double>(fs::file_size(layer)) / 1048576,
              static_cast<double>(fs::file_size(blob)) / 1048576, diff_id.c_str());
  if (layer_only) return 0;

  std::string img = files + "/img";
  MakeImage(img, blob, diff_id);
  bench::Sources sources;
  sources.Add(layer);
  sources.Add(blob);
  for (const auto& e : fs::directory_iterator(img + "/blobs/sha256")) sources.Add(e.path().string());
  sources.Load();
  bench::SyncFs(files);
  std::printf("%d rounds; umoci in every third one, on the disk\n", rounds);

  // Each timed extraction gets a directory where nothing was deleted
  // (bench::Targets): on the disk, a fresh ext4 of the bench's own; beside
  // it, the same rounds on a tmpfs (umoci, whose time is its own CPU's, only
  // on the disk).
  auto applies = [&](bench::Targets& t, bool with_umoci) {
    // The target made, its file system synced and the sources cached.
    auto ready = [&] {
      std::string d = t.Next();
      bench::SyncFs(d);
      sources.Warm();
      return d;
    };
    auto ours = [&](const std::string& b) {
      return Side{[&, b] {
        std::string d = ready();
        return Timed([&] { ApplyBlob(b, d); });
      }};
    };
    auto theirs = [&](std::function<std::string(const std::string&)> cmd, int every = 1) {
      return Side{[&, cmd] {
        std::string d = ready();
        std::string c = cmd(d);
        return Timed([&] { Sh(c); });
      }, every};
    };
    std::vector<Side> sides = {
        ours(layer), theirs([&](const std::string& d) { return "tar -C " + d + " -xpf " + layer; }), ours(blob),
        theirs([&](const std::string& d) { return "tar -C " + d + " -I igzip -xpf " + blob; })};
    if (with_umoci) {
      sides.push_back(theirs(
          [&](const std::string& d) {
            // umoci makes the bundle directory itself.
            Sh("rmdir " + d);
            return "umoci unpack --image " + img + ":t " + d + " >/dev/null";
          },
          3));
    }
    auto s = bench::Interleave(sides, rounds);
    std::printf("\nextraction targets: %s\n", t.Where());
    bench::ReportRounds("decompress + sha256 + Apply, plain tar", "tar -xpf", s[0], s[1]);
    bench::ReportRounds("decompress (igzip) + sha256 + Apply, gzip blob", "tar -I igzip -xpf", s[2], s[3]);
    if (with_umoci) bench::ReportRounds("decompress (igzip) + sha256 + Apply, gzip blob", "umoci unpack", s[2], s[4]);
  };
  applies(*disk, true);
  {
    bench::Targets mem = bench::Targets::Tmpfs(work + "/tmpfs", "4g");
    applies(mem, false);
  }
  if (sources.Least() < 1) {
    std::printf("a source was %.0f%% in the page cache before a side (read back before it): %s\n",
                100 * sources.Least(), sources.LeastPath().c_str());
  }

  if (all) {
    double mb = static_cast<double>(fs::file_size(layer)) / 1e6;
    auto cmd = [&](const std::string& c) {
      return Side{[&, c] {
        sources.Warm();
        return Timed([&] { Sh(c + " >/dev/null"); });
      }};
    };
    auto road = [&](const std::string& env) {
      return Side{[&, env] {
        sources.Warm();
        return Road(env, blob);
      }};
    };
    const std::string kNoIgzip = "HULLBAY_DISABLE_IGZIP=1", kInProcess = kNoIgzip + " HULLBAY_DISABLE_PIGZ=1";
    auto s = bench::Interleave({cmd("gzip -dc " + blob), road(""), cmd("igzip -dc " + blob), road(kNoIgzip),
                                cmd("unpigz -c " + blob), road(kInProcess)},
                               std::max(1, rounds - 2));
    std::printf("\ndecompression of the blob (%.0f MB out), MB/s; ratio: gzip -dc's time over ours:\n", mb);
    auto row = [&](const std::string& name, const std::vector<Sample>& ours, const std::string& peer,
                   const std::vector<Sample>& theirs) {
      auto q = bench::Ratio(s[0], ours);
      double p = bench::MedianOf(theirs, &bench::Sample::wall);
      std::printf("  %-12s ours %5.0f MB/s (%.3f s)   %-10s %5.0f MB/s (%.3f s)   gzip -dc %4.0f MB/s (%.3f s)   "
                  "faster: %s\n",
                  name.c_str(), mb / q.b, q.b, peer.c_str(), mb / p, p, mb / q.a, q.a, bench::RatioText(q).c_str());
    };
    row("igzip", s[1], "igzip -dc", s[2]);
    row("unpigz", s[3], "unpigz -c", s[4]);
    row("in process", s[5], "gzip -dc", s[0]);
    std::fflush(stdout);

    std::string gzout = files + "/out.tar.gz";
    auto ours_write = Side{[&] {
      bench::SyncFs(files);
      return Timed([&] {
        auto f = ioutil::File::Open(gzout, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!f) Die(f.error().Text());
        auto w = compression::CompressStream(*f, compression::kGzip);
        if (!w) Die(w.error().Text());
        auto r = archive::WriteDiff(Context(), **w, "", stage);
        if (!r) Die(r.error().Text());
        auto c = (*w)->Close();
        if (!c) Die(c.error().Text());
      });
    }};
    auto pipe = [&](const std::string& z) {
      return Side{[&, z] {
        bench::SyncFs(files);
        return Timed([&] { Sh("tar -C " + stage + " -cf - . | " + z + " > " + gzout); });
      }};
    };
    auto w = bench::Interleave({ours_write, pipe("pigz -6"), pipe("gzip -6")}, std::max(1, rounds - 2));
    std::printf("\n");
    bench::ReportRounds("WriteDiff + gzip of the tree", "tar | pigz -6", w[0], w[1]);
    bench::ReportRounds("WriteDiff + gzip of the tree", "tar | gzip -6", w[0], w[2]);
  }
  std::printf("load at the end: %s\n", bench::LoadAverage().c_str());

  disk.reset();
  (void)sys::RemoveAll(work);
  return 0;
}
