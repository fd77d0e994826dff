// Test helper: stores a file as a blob through WriteBlob in its own
// process, so that a test can kill it part way and resume in another.
//
//   ingest_helper <root> <ref> <source> <size> <digest> <pause-at> [sync]
//
// With pause-at >= 0 it prints "paused" once it has read that many source
// bytes and waits to be killed. Otherwise it prints "read <n>": the bytes
// it read from the source. With "sync" it writes the source itself and
// syncs the writer before the commit, as the metadata store does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/content/helpers.h"
#include "plugins/content/local/store.h"

namespace {

using namespace hullbay;

class CountingFile : public ioutil::Reader, public ioutil::Seeker {
 public:
  CountingFile(ioutil::File f, int64_t pause_at) : f_(std::move(f)), pause_at_(pause_at) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    auto rr = f_.Read(buf);
    read += static_cast<int64_t>(rr.n);
    if (pause_at_ >= 0 && read >= pause_at_) {
      std::printf("paused\n");
      std::fflush(stdout);
      for (;;) ::pause();
    }
    return rr;
  }
  ioutil::SeekResult Seek(int64_t off, ioutil::Whence w) override { return f_.Seek(off, w); }
  int64_t read = 0;

 private:
  ioutil::File f_;
  int64_t pause_at_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "sync")) {
    std::fprintf(stderr, "usage: %s root ref source size digest pause-at [sync]\n", argv[0]);
    return 2;
  }
  auto store = local::NewStore(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  auto f = ioutil::File::Open(argv[3], O_RDONLY);
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().Text().c_str());
    return 1;
  }
  CountingFile src(std::move(*f), std::strtoll(argv[6], nullptr, 10));
  oci::Descriptor desc;
  desc.Size = std::strtoll(argv[4], nullptr, 10);
  desc.Digest = digest::Digest(argv[5]);
  Result<void> r;
  if (argc == 8) {
    r = [&]() -> Result<void> {
      auto w = HB_TRY((*store)->Writer(Context(), {content::WithRef(argv[2]), content::WithDescriptor(desc)}));
      if (ioutil::CopyResult c = ioutil::Copy(*w, src); c.err) return Fail(c.err);
      HB_CHECK(dynamic_cast<content::Syncer&>(*w).Sync());
      return w->Commit(Context(), desc.Size, desc.Digest, {});
    }();
  } else {
    r = content::WriteBlob(Context(), **store, argv[2], src, desc);
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("read %lld\n", static_cast<long long>(src.read));
  return 0;
}
