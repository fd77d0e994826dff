// The layer reader and applier against a few thousand hostile layers made
// from valid ones (fixed seeds): each applies inside its root or fails with
// an error, and nothing outside the root changes. A longer run of the same
// generator is bench/archive's archive_mutation.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <memory>
#include <string>

#include "pkg/archive/apply.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/testutil.h"
#include "tests/archive/mutate.h"

namespace hullbay {
namespace {

// Plain trees and overlay upper directories (whiteouts as devices, the
// canary's directory as a lower layer to copy parents from).
Result<int64_t> ApplyCase(const mutate::Sandbox& sb, const std::string& layer, bool overlay) {
  ioutil::StringReader r(layer);
  std::vector<archive::ApplyOpt> opts;
  if (overlay) {
    opts.push_back(archive::WithConvertWhiteout(archive::OverlayConvertWhiteout));
    opts.push_back(archive::WithParents({sb.Canary() + "/dir"}));
  }
  return archive::Apply(Context(), sb.Root(), r, opts);
}

TEST(ArchiveMutation, CorpusAppliesCleanly) {
  testutil::TempDir work("hullbay-mutation");
  for (size_t i = 0; i < mutate::CorpusSize(); ++i) {
    SCOPED_TRACE(i);
    std::string top = work.File("c" + std::to_string(i));
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    mutate::Sandbox sb(top);
    auto r = ApplyCase(sb, mutate::CorpusLayer(i), false);
    HB_EXPECT_OK(r);
    EXPECT_TRUE(sb.OutsideChanges().empty());
  }
}

// The cases run in a tmpfs of their own (the binary has a private mount
// namespace): the file system's metadata work is what they cost.
// Bytes in use on the file system holding `path`.
int64_t Used(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) < 0) return 0;
  return static_cast<int64_t>(sv.f_blocks - sv.f_bfree) * static_cast<int64_t>(sv.f_frsize);
}

class Scratch {
 public:
  Scratch() {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=512m,nr_inodes=200k") == 0;
  }
  ~Scratch() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  std::string File(const std::string& n) const { return dir_.File(n); }

 private:
  testutil::TempDir dir_{"hullbay-mutation"};
  bool mounted_ = false;
};

TEST(ArchiveMutation, HostileLayersStayInTheRoot) {
  constexpr uint64_t kFirstSeed = 0x1a7e5eed;
  constexpr uint64_t kCases = 3000;
  Scratch work;
  std::string top = work.File("sandbox");
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  auto sb = std::make_unique<mutate::Sandbox>(top);
  size_t applied = 0, failed = 0, reported = 0;
  for (uint64_t i = 0; i < kCases; ++i) {
    uint64_t seed = kFirstSeed + i;
    int64_t used = Used(top);
    auto r = ApplyCase(*sb, mutate::Case(seed, sb->Canary()), i % 2 == 1);
    (r ? applied : failed)++;
    auto diffs = sb->OutsideChanges();
    // A layer of a few KiB never fills the file system (a sparse entry
    // written dense would).
    if (Used(top) - used > (64 << 20) || (!r && faultset::IsErrno(r.error(), ENOSPC))) {
      diffs.push_back("took " + std::to_string((Used(top) - used) >> 20) + " MiB" +
                      (r ? std::string() : ": " + r.error().Text().substr(0, 200)));
    }
    if (!diffs.empty()) {
      if (reported++ < 10) {
        std::string all;
        for (const auto& d : diffs) all += d + "\n";
        ADD_FAILURE() << "seed " << seed << " (" << mutate::Describe(seed, sb->Canary())
                      << ") changed outside the root or filled the file system "
                      << (r ? "and applied" : "and failed: " + r.error().Text().substr(0, 300)) << ":\n"
                      << all;
      }
      // a fresh sandbox for the next case
      sb.reset();
      HB_ASSERT_OK(sys::RemoveAll(top));
      ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
      sb = std::make_unique<mutate::Sandbox>(top);
      continue;
    }
    HB_ASSERT_OK(sb->ResetRoot());
  }
  EXPECT_EQ(reported, 0u);
  // the generator reaches both ends
  EXPECT_GT(applied, kCases / 20);
  EXPECT_GT(failed, kCases / 20);
  std::printf("%zu cases applied, %zu failed with an error\n", applied, failed);
}

}  // namespace
}  // namespace hullbay
