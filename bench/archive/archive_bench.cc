// Layer toolkit against the tools around it, measured in the same run.
//
// Builds a ~330 MB, ~22k-entry tree from /usr, writes it as a layer, and
// times (median of 3, alternating ours and theirs):
//   - decompress + sha256 + Apply of the plain tar against `tar -xpf`;
//   - the same for its gzip blob (through igzip) against `tar -I igzip -xpf`
//     and `umoci unpack` of a one-layer image holding that blob;
//   - decompression of the blob on each of our roads (igzip, unpigz, in
//     process; each in a process of its own) against `gzip -dc`;
//   - WriteDiff + gzip of the tree against `tar -cf - | pigz -6` and
//     `tar -cf - | gzip -6`.
// Each timed extraction goes to a directory where nothing was just deleted:
// once on the work directory's disk (fresh directories), once on a tmpfs.
// Prints times and ratios; asserts nothing. Run as root.
//
//   archive_bench [work directory, default /var/tmp]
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
using bench::TimeSh;
using bench::Median;
using bench::FreshDir;
using bench::Pair;
using bench::Compare;
using bench::Report;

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

// A one-layer OCI image holding the blob, for umoci.
void MakeImage(const std::string& dir, const std::string& blob, const std::string& diff_id) {
  Sh("mkdir -p " + dir + "/blobs/sha256");
  auto put = [&](const std::string& data) {
    digest::Digest d = digest::FromBytes(data);
    std::ofstream(dir + "/blobs/sha256/" + std::string(d.Encoded()), std::ios::binary) << data;
    return std::make_pair(d.String(), data.size());
  };
  std::string blob_digest = "sha256:" + std::string(digest::FromBytes("").Encoded());
  {
    auto f = ioutil::File::Open(blob, O_RDONLY | O_CLOEXEC);
    if (!f) Die(f.error().Text());
    digest::Digester dg(digest::kSHA256);
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto r = f->Read(buf);
      dg.Write(std::string_view(buf.data(), r.n));
      if (r.err) break;
    }
    blob_digest = dg.Digest().String();
  }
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

double Road(const std::string& env, const std::string& blob) {
  std::string out = fs::temp_directory_path().string() + "/hullbay-bench-road-" + std::to_string(::getpid());
  Sh("env " + env + " " + Self() + " --road " + blob + " > " + out);
  std::ifstream f(out);
  double secs = 0;
  f >> secs;
  fs::remove(out);
  return secs;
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
  std::string base = layer_only ? argv[2] : argc > 1 ? argv[1] : "/var/tmp";
  std::string work = layer_only ? base : base + "/hullbay-archive-bench-" + std::to_string(::getpid());
  FreshDir(work);
  std::string stage = work + "/stage", layer = work + "/layer.tar", blob = work + "/layer.tar.gz",
              list = work + "/list", out = work + "/out";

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
  std::string diff_id;
  {
    FreshDir(out);
    diff_id = ApplyBlob(layer, out);
  }
  std::printf("layer: %.0f MB plain, %.0f MB gzip, %s\n\n", static_cast<double>(fs::file_size(layer)) / 1048576,
              static_cast<double>(fs::file_size(blob)) / 1048576, diff_id.c_str());
  if (layer_only) return 0;

  // Each timed extraction gets a directory where nothing was just deleted
  // (bench::Targets): on the disk, fresh directories removed only after
  // the rows; beside it, the same rows on a tmpfs.
  std::string img = work + "/img";
  MakeImage(img, blob, diff_id);
  auto applies = [&](bench::Targets& t) {
    std::printf("extraction targets: %s\n", t.Where());
    auto ours_apply = [&](const std::string& b) {
      return [&, b] {
        std::string dst = t.Next();
        Sh("sync");
        double s = Now();
        ApplyBlob(b, dst);
        return Now() - s;
      };
    };
    auto theirs = [&](std::function<std::string(const std::string&)> cmd) {
      return [&, cmd] {
        std::string dst = t.Next();
        Sh("sync");
        return TimeSh(cmd(dst));
      };
    };
    Report("decompress + sha256 + Apply, plain tar", "tar -xpf",
           Compare(ours_apply(layer), theirs([&](const std::string& d) { return "tar -C " + d + " -xpf " + layer; })));
    Report("decompress (igzip) + sha256 + Apply, gzip blob", "tar -I igzip -xpf",
           Compare(ours_apply(blob),
                   theirs([&](const std::string& d) { return "tar -C " + d + " -I igzip -xpf " + blob; })));
    Report("decompress (igzip) + sha256 + Apply, gzip blob", "umoci unpack",
           Compare(ours_apply(blob), theirs([&](const std::string& d) {
             // umoci makes the bundle directory itself.
             return "rmdir " + d + " && umoci unpack --image " + img + ":t " + d + " >/dev/null";
           })));
    t.Clear();
  };
  {
    bench::Targets disk(work + "/targets");
    applies(disk);
  }
  {
    bench::Targets mem = bench::Targets::Tmpfs(work + "/tmpfs", "4g");
    applies(mem);
  }

  double mb = static_cast<double>(fs::file_size(layer)) / 1e6;
  double gz = Median({TimeSh("gzip -dc " + blob + " >/dev/null"), TimeSh("gzip -dc " + blob + " >/dev/null"),
                      TimeSh("gzip -dc " + blob + " >/dev/null")});
  std::printf("\ndecompression of the blob (%.0f MB out), MB/s, ratio against gzip -dc:\n", mb);
  auto road = [&](const std::string& name, const std::string& env, const std::string& peer) {
    double ours = Median({Road(env, blob), Road(env, blob), Road(env, blob)});
    double p = Median({TimeSh(peer + " >/dev/null"), TimeSh(peer + " >/dev/null"), TimeSh(peer + " >/dev/null")});
    std::printf("  %-12s ours %7.0f MB/s (%.3f s)   %-22s %7.0f MB/s (%.3f s)   gzip -dc %7.0f MB/s (%.3f s)  "
                "ours/gzip %.2fx faster\n",
                name.c_str(), mb / ours, ours, peer.substr(0, peer.find(' ', peer.find(' ') + 1)).c_str(), mb / p, p,
                mb / gz, gz, gz / ours);
  };
  road("igzip", "", "igzip -dc " + blob);
  road("unpigz", "HULLBAY_DISABLE_IGZIP=1", "unpigz -c " + blob);
  road("in process", "HULLBAY_DISABLE_IGZIP=1 HULLBAY_DISABLE_PIGZ=1", "gzip -dc " + blob);

  std::printf("\n");
  std::string gzout = work + "/out.tar.gz";
  auto ours_write = [&] {
    double t = Now();
    auto f = ioutil::File::Open(gzout, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!f) Die(f.error().Text());
    auto w = compression::CompressStream(*f, compression::kGzip);
    if (!w) Die(w.error().Text());
    auto r = archive::WriteDiff(Context(), **w, "", stage);
    if (!r) Die(r.error().Text());
    auto c = (*w)->Close();
    if (!c) Die(c.error().Text());
    return Now() - t;
  };
  Report("WriteDiff + gzip of the tree", "tar -cf - | pigz -6",
         Compare(ours_write, [&] { return TimeSh("tar -C " + stage + " -cf - . | pigz -6 > " + gzout); }));
  Report("WriteDiff + gzip of the tree", "tar -cf - | gzip -6",
         Compare(ours_write, [&] { return TimeSh("tar -C " + stage + " -cf - . | gzip -6 > " + gzout); }));

  (void)sys::RemoveAll(work);
  return 0;
}
