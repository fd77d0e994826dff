/*
 * Checks the entry-type probe and the disk-usage walk on scratch tmpfs and ext4 file systems. The
 * usage results are compared with figures the tests work out on their own: a hand count of inodes
 * and a sum of lstat block counts. The error side covers a missing path and a cancelled context,
 * and one tree is nested deeper than the number of files the process may hold open.
 */
#include "fsweave/fs/probes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::fsweave::fs {
namespace {

using testutil::ScratchFS;

// There is no O_TRUNC, and a write past the end leaves a hole, which is how a/sparse gets its size
// without the blocks. A failed assertion in here returns from this helper only; the test goes on.
void WriteAt(const std::string& path, off_t off, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST(SupportsDType, EmptyDirectoryStaysEmpty) {
  for (auto type : {ScratchFS::Type::kTmpfs, ScratchFS::Type::kExt4}) {
    ScratchFS sfs(type, 64);
    std::string d = sfs.File("empty");
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    auto r = SupportsDType(d);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(*r) << sfs.Name();
    // The temporary file an empty directory gets for the probe must be gone again.
    EXPECT_TRUE(std::filesystem::is_empty(d)) << sfs.Name();
    WriteAt(d + "/f", 0, "x");
    r = SupportsDType(d);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  auto missing = SupportsDType("/nonexistent-hullbay-dir");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
}

TEST(DiskUsage, CountsEachInodeOnceAndAllocatedBlocks) {
  ScratchFS sfs(ScratchFS::Type::kExt4, 64);
  std::string a = sfs.File("a"), b = sfs.File("b");
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  WriteAt(a + "/data", 0, std::string(8192, 'x'));
  // One inode under both roots: counting each root on its own would give 6 inodes, not 5.
  ASSERT_EQ(::link((a + "/data").c_str(), (b + "/data").c_str()), 0);
  // 1 MiB apparent size, one 4 KiB block allocated.
  WriteAt(a + "/sparse", 1 << 20, std::string(1, 'y'));
  // The target does not exist, so a walk that followed links would fail with ENOENT.
  ASSERT_EQ(::symlink("/nowhere", (b + "/link").c_str()), 0);

  Context ctx;
  std::vector<std::string> roots = {a, b};
  auto u = DiskUsage(ctx, roots);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  // a, a/data (= b/data), a/sparse, b, b/link.
  EXPECT_EQ(u->Inodes, 5);
  int64_t want = 0;
  for (const char* p : {"a", "a/data", "a/sparse", "b", "b/link"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(sfs.File(p).c_str(), &st), 0);
    want += st.st_blocks * 512;
  }
  EXPECT_EQ(u->Size, want);
  struct stat sp {};
  ASSERT_EQ(::lstat((a + "/sparse").c_str(), &sp), 0);
  // 1048577 bytes of apparent size against far fewer allocated, so a sum of st_size could not pass
  // the check above.
  EXPECT_LT(sp.st_blocks * 512, sp.st_size);

  auto [cctx, cancel] = ctx.WithCancel();
  cancel();
  auto c = DiskUsage(cctx, roots);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(faultset::IsCanceled(c.error()));
  std::vector<std::string> missing = {sfs.File("missing")};
  auto m = DiskUsage(ctx, missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(faultset::IsErrno(m.error(), ENOENT));
}

// The walk is a loop holding one directory at a time: a tree deeper than
// the descriptor limit (a container can make one) is counted, not a crash
// or EMFILE.
TEST(DiskUsage, TreesOfAnyDepth) {
  ScratchFS tmpfs(ScratchFS::Type::kTmpfs, 256);
  std::string root = tmpfs.path() + "/deep";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  constexpr int kDepth = 3000;
  // The descent goes by descriptor because the full path, 3000 times "/d" or 6000 bytes, is longer
  // than PATH_MAX.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    // Runs at depths 0, 1000 and 2000, which adds three files.
    if (i % 1000 == 0) ::close(::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  // deeper than the descriptors the process may hold
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> roots{root};
  auto u = DiskUsage(Context(), roots);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // The old limit is back in place before this assertion, which may leave the test early.
  ASSERT_TRUE(u) << u.error().Text();
  // 3000 nested directories, the root and 3 files: 3004.
  EXPECT_EQ(u->Inodes, kDepth + 1 + kDepth / 1000);
}

}  // namespace
}  // namespace hullbay::fsweave::fs
