// Layer formatting against veritysetup, same machine, same run: FormatLayer
// of a 343 MB EROFS image (superblock and tree appended in place) against
// `veritysetup format` of a copy pre-extended the same way, with our UUID,
// salt, offset and block count. Prints the medians and the ratio ours/peer
// (below 1: ours is faster), then checks that the two files are identical.
//
//   verity_bench [work-dir] [image-MiB]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/benchutil.h"
#include "internal/dmverity/dmverity.h"
#include "verity/superblock.h"

namespace {

namespace bench = hullbay::bench;
namespace dmverity = hullbay::dmverity;

std::string SuperblockUUID(const std::string& file, uint64_t offset) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  uint8_t buf[512];
  in.read(reinterpret_cast<char*>(buf), sizeof buf);
  auto sb = hullbay::verity::DeserializeSuperblock(buf, sizeof buf);
  if (!sb) bench::Die("superblock: " + sb.error().Text());
  return *sb->UUIDString();
}

}  // namespace

int main(int argc, char** argv) {
  std::string work = argc > 1 ? argv[1] : "/var/tmp/hullbay-verity-bench";
  int mib = argc > 2 ? std::atoi(argv[2]) : 343;
  bench::FreshDir(work);
  const std::string tree = work + "/tree", image = work + "/image.erofs";
  const std::string ours = work + "/ours.erofs", peer = work + "/peer.erofs";
  bench::FreshDir(tree);
  // Random files, so the image holds the bytes uncompressed.
  for (int i = 0; i < mib / 7; ++i)
    bench::Sh(fmt::format("head -c {} /dev/urandom > {}/f{:03d}", 7 << 20, tree, i));
  bench::Sh(fmt::format("head -c {} /dev/urandom > {}/tail", (mib % 7) << 20 | 12345, tree));
  bench::Sh(fmt::format("mkfs.erofs --quiet {} {} >/dev/null", image, tree));
  std::printf("EROFS image: %ju bytes\n", static_cast<uintmax_t>(std::filesystem::file_size(image)));

  uint64_t offset = 0, size = 0;
  std::string uuid, root;
  auto run_ours = [&] {
    bench::Sh(fmt::format("cp --reflink=never {} {} && rm -f {}.dmverity", image, ours, ours));
    double t = bench::Now();
    auto r = dmverity::FormatLayer(hullbay::Context(), ours, nullptr);
    double d = bench::Now() - t;
    if (!r) bench::Die("FormatLayer: " + r.error().Text());
    auto md = dmverity::ReadMetadata(ours);
    if (!md) bench::Die(md.error().Text());
    offset = md->HashOffset;
    root = md->RootHash;
    uuid = SuperblockUUID(ours, offset);
    size = std::filesystem::file_size(ours);
    return d;
  };
  auto run_peer = [&] {
    bench::Sh(fmt::format("cp --reflink=never {} {} && truncate -s {} {}", image, peer, size, peer));
    return bench::TimeSh(fmt::format(
        "veritysetup format {0} {0} --hash-offset={1} --data-blocks={2} --salt={3} --uuid={4} >/dev/null", peer,
        offset, offset / 4096, dmverity::kDefaultSalt, uuid));
  };
  run_ours();  // warm the page cache and learn the layout
  bench::Pair p = bench::Compare(run_ours, run_peer);
  bench::Report(fmt::format("FormatLayer of a {} MiB EROFS image", mib), "veritysetup format", p);

  bench::Sh(fmt::format("cmp {} {}", ours, peer));
  std::printf("files identical (%ju bytes), root hash %s\n", static_cast<uintmax_t>(size), root.c_str());
  bench::Sh(fmt::format("veritysetup verify {0} {0} {1} --hash-offset={2}", ours, root, offset));
  std::printf("veritysetup verify accepts ours\n");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
