// Reading every file of an EROFS image through the in-process file-system
// view against reading it through a kernel mount, measured in the same run.
//
// The image is mkfs.erofs of a ~332 MB selection of /usr (the tree of the
// three-layer image the unpack bench builds). The kernel side is
// `tar -cf - . | cat` over the mounted image; ours walks the view and reads
// every regular file to its end. Both run warm (one untimed pass each
// first). Median of 3, alternating. Prints times, throughputs and the
// ratio; asserts nothing. Run as root: it mounts, in a mount namespace of
// its own.
//
//   erofs_view_bench [work directory, default /var/tmp]
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/benchutil.h"
#include "plugins/mount/fsview/erofs/erofs.h"

using namespace hullbay;

namespace {

int64_t ReadTree(fsview::View& v) {
  std::vector<std::string> dirs = {""};
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  auto* links = dynamic_cast<fsview::LinkReader*>(&v);
  while (!dirs.empty()) {
    std::string dir = dirs.back();
    dirs.pop_back();
    auto d = v.Open(dir.empty() ? "." : dir);
    if (!d) bench::Die(d.error().Text());
    auto names = (*d)->ReadDirNames();
    if (!names) bench::Die(names.error().Text());
    for (const auto& n : *names) {
      std::string p = dir.empty() ? n : dir + "/" + n;
      auto fi = links->Lstat(p);
      if (!fi) bench::Die(fi.error().Text());
      if (S_ISDIR(fi->mode)) {
        dirs.push_back(p);
      } else if (S_ISREG(fi->mode)) {
        auto f = v.Open(p);
        if (!f) bench::Die(f.error().Text());
        for (;;) {
          auto r = (*f)->Read(buf);
          total += static_cast<int64_t>(r.n);
          if (r.err) break;
        }
      }
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = std::string(argc > 1 ? argv[1] : "/var/tmp") + "/hullbay-erofs-view-bench";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    bench::Die("private mount namespace");
  }
  bench::FreshDir(work);
  int64_t bytes = 0;
  size_t entries = bench::MakeUsrTree(work + "/tree", 332LL << 20, &bytes);
  std::printf("tree: %zu entries, %.0f MB of file data\n", entries, bytes / 1e6);
  const std::string image = work + "/image.erofs";
  bench::Sh(fmt::format("mkfs.erofs --quiet {} {}/tree", image, work));
  (void)sys::RemoveAll(work + "/tree");
  struct stat st {};
  ::stat(image.c_str(), &st);
  bench::FreshDir(work + "/mnt");
  bench::Sh(fmt::format("mount -t erofs -o ro {} {}/mnt", image, work));

  auto view = erofsview::HandleMount(mount::Mount{"erofs", image, "", {"ro"}});
  if (!view) bench::Die(view.error().Text());
  int64_t read = ReadTree(**view);
  const std::string kernel = fmt::format("tar -C {}/mnt -cf - . | cat > /dev/null", work);
  bench::Sh(kernel);
  std::printf("image: %.0f MB, file data %.0f MB\n", st.st_size / 1e6, read / 1e6);

  auto p = bench::Compare([&]() {
    double t = bench::Now();
    ReadTree(**view);
    return bench::Now() - t;
  }, [&]() { return bench::TimeSh(kernel); });
  bench::Report("every file through the EROFS view", "kernel mount, tar | cat", p);
  std::printf("throughput: view %.0f MB/s, kernel %.0f MB/s (share %.2f)\n", read / 1e6 / p.ours,
              read / 1e6 / p.theirs, p.theirs / p.ours);
  (void)(*view)->Close();
  (void)::umount2((work + "/mnt").c_str(), MNT_DETACH);
  (void)sys::RemoveAll(work);
  return 0;
}
