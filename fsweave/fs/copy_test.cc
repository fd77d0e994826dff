#include "fsweave/fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::fsweave::fs {
namespace {

using testutil::ScratchFS;

void WriteAt(const std::string& path, off_t off, const std::string& data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

void Truncate(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void Times(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec - 100, 7}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree with everything a layer may hold.
void MakeRichTree(const std::string& root) {
  constexpr off_t kMiB = 1 << 20;
  const std::string page(4096, 'd');
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  for (const char* d : {"a", "a/b", "c", "empty", "sticky"}) ASSERT_EQ(::mkdir((root + "/" + d).c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((root + "/a").c_str(), 02750), 0);
  ASSERT_EQ(::chown((root + "/a").c_str(), 1000, 1001), 0);

  WriteAt(root + "/plain", 0, "hello\n");
  WriteAt(root + "/hole-start", kMiB, page);           // hole, data
  Truncate(root + "/hole-end", 3 * kMiB);              // data, hole
  WriteAt(root + "/hole-end", 0, page);
  WriteAt(root + "/hole-mid", 0, page);                // data, hole, data
  WriteAt(root + "/hole-mid", 2 * kMiB, page + "tail");
  Truncate(root + "/all-hole", 5 * kMiB);
  WriteAt(root + "/big", 0, std::string(3 * kMiB + 17, 'b'));

  WriteAt(root + "/a/h1", 0, "linked");
  ASSERT_EQ(::link((root + "/a/h1").c_str(), (root + "/c/h2").c_str()), 0);
  ASSERT_EQ(::link((root + "/a/h1").c_str(), (root + "/a/b/h3").c_str()), 0);
  ASSERT_EQ(::chown((root + "/a/h1").c_str(), 33, 44), 0);

  ASSERT_EQ(::symlink("/etc/passwd", (root + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("nope/missing", (root + "/a/dangling").c_str()), 0);
  ASSERT_EQ(::lchown((root + "/abs").c_str(), 7, 8), 0);

  ASSERT_EQ(::mknod((root + "/fifo").c_str(), S_IFIFO | 0640, 0), 0);
  ASSERT_EQ(::mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((root + "/whiteout").c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
  ASSERT_EQ(::mknod((root + "/sock").c_str(), S_IFSOCK | 0755, 0), 0);

  WriteAt(root + "/suid", 0, "#!/bin/sh\n");
  ASSERT_EQ(::chmod((root + "/suid").c_str(), 04755), 0);
  WriteAt(root + "/sgid", 0, "x");
  ASSERT_EQ(::chmod((root + "/sgid").c_str(), 02711), 0);

  // A file capability (revision 2, effective, cap_net_bind_service), and
  // user attributes on a file and a directory.
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  WriteAt(root + "/cap", 0, "bin");
  ASSERT_EQ(::lsetxattr((root + "/cap").c_str(), "security.capability", cap, sizeof cap, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::lsetxattr((root + "/plain").c_str(), "user.one", "1", 1, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::lsetxattr((root + "/a").c_str(), "user.dir", std::string(300, 'v').data(), 300, 0), 0);

  // Times last, leaves first.
  for (const char* p : {"plain", "hole-start", "hole-end", "hole-mid", "all-hole", "big", "a/h1", "abs", "a/dangling",
                        "fifo", "null", "whiteout", "sock", "suid", "sgid", "cap", "empty", "a/b", "a", "c", "sticky"}) {
    Times(root + "/" + p, 1000000000 + static_cast<time_t>(std::strlen(p)), 123456789);
  }
}

struct Pair {
  ScratchFS::Type src, dst;
};

class CopyDirTest : public ::testing::TestWithParam<Pair> {};

TEST_P(CopyDirTest, CopyEqualsSource) {
  ScratchFS src_fs(GetParam().src);
  std::unique_ptr<ScratchFS> other;
  const ScratchFS* dst_fs = &src_fs;
  if (GetParam().dst != GetParam().src) {
    other = std::make_unique<ScratchFS>(GetParam().dst);
    dst_fs = other.get();
  }
  std::string src = src_fs.File("src"), dst = dst_fs->File("dst");
  MakeRichTree(src);
  if (HasFatalFailure()) return;
  auto want = testutil::DescribeTree(src);

  HB_ASSERT_OK(CopyDir(dst, src));
  testutil::ExpectSameTree(want, testutil::DescribeTree(dst));

  // Hard links stay one inode; holes stay holes.
  struct stat h1 {}, h2 {}, h3 {}, hole {}, all {};
  ASSERT_EQ(::lstat((dst + "/a/h1").c_str(), &h1), 0);
  ASSERT_EQ(::lstat((dst + "/c/h2").c_str(), &h2), 0);
  ASSERT_EQ(::lstat((dst + "/a/b/h3").c_str(), &h3), 0);
  EXPECT_EQ(h1.st_ino, h2.st_ino);
  EXPECT_EQ(h1.st_ino, h3.st_ino);
  EXPECT_EQ(h1.st_nlink, 3u);
  ASSERT_EQ(::lstat((dst + "/hole-mid").c_str(), &hole), 0);
  EXPECT_LT(hole.st_blocks * 512, hole.st_size / 4);
  ASSERT_EQ(::lstat((dst + "/all-hole").c_str(), &all), 0);
  EXPECT_EQ(all.st_blocks, 0);
  EXPECT_EQ(all.st_size, 5 << 20);

  // A directory with entries was changed by the copy; an empty one kept
  // the source's time (the description compared it).
  struct stat sa {}, da {};
  ASSERT_EQ(::lstat((src + "/a").c_str(), &sa), 0);
  ASSERT_EQ(::lstat((dst + "/a").c_str(), &da), 0);
  EXPECT_NE(sa.st_mtim.tv_sec, da.st_mtim.tv_sec);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CopyDirTest,
                         ::testing::Values(Pair{ScratchFS::Type::kExt4, ScratchFS::Type::kExt4},
                                           Pair{ScratchFS::Type::kTmpfs, ScratchFS::Type::kTmpfs},
                                           Pair{ScratchFS::Type::kTmpfs, ScratchFS::Type::kExt4}),
                         [](const auto& info) {
                           auto name = [](ScratchFS::Type t) { return t == ScratchFS::Type::kExt4 ? "ext4" : "tmpfs"; };
                           return std::string(name(info.param.src)) + "_to_" + name(info.param.dst);
                         });

TEST(CopyDir, Destinations) {
  testutil::TempDir dir;
  std::string src = dir.File("src"), dst = dir.File("dst");
  ASSERT_EQ(::mkdir(src.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(src.c_str(), 0750), 0);
  WriteAt(src + "/new", 0, "n");
  // An existing destination keeps its other contents and takes the mode.
  ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0);
  WriteAt(dst + "/keep", 0, "k");
  HB_ASSERT_OK(CopyDir(dst, src));
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(::access((dst + "/keep").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dst + "/new").c_str(), F_OK), 0);

  // The umask shapes nothing.
  mode_t old = ::umask(0077);
  std::string dst2 = dir.File("dst2");
  auto r2 = CopyDir(dst2, src);
  ::umask(old);
  HB_ASSERT_OK(r2);
  ASSERT_EQ(::stat(dst2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::chmod((src + "/new").c_str(), 0666), 0);

  WriteAt(dir.File("file"), 0, "f");
  auto r = CopyDir(dir.File("file"), src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cannot copy to non-directory: " + dir.File("file"));
  r = CopyDir(dir.File("dst3"), dir.File("file"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "source " + dir.File("file") + " is not directory");
  r = CopyDir(dir.File("dst3"), dir.File("missing"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("failed to stat " + dir.File("missing") + ": ")) << r.error().Text();
}

// Attributes that the destination cannot hold: without a handler the copy
// fails, with one that answers no error they are skipped.
TEST(CopyDir, XAttrErrorHandler) {
  ScratchFS src_fs(ScratchFS::Type::kTmpfs, 16);
  ScratchFS dst_fs(ScratchFS::Type::kRamfs);
  std::string src = src_fs.File("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  WriteAt(src + "/f", 0, "data");
  WriteAt(src + "/g", 0, "more");
  ASSERT_EQ(::lsetxattr((src + "/f").c_str(), "user.x", "1", 1, 0), 0) << std::strerror(errno);

  auto r = CopyDir(dst_fs.File("plain"), src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to copy xattrs: failed to set xattr \"user.x\" on " + dst_fs.File("plain/f") +
                                  ": operation not supported");

  std::vector<std::string> seen;
  CopyDirOpt handler = WithXAttrErrorHandler(
      [&](const std::string& d, const std::string& s, const std::string& name, const Error&) -> Result<void> {
        seen.push_back(name + " " + s + " " + d);
        return Ok();
      });
  HB_ASSERT_OK(CopyDir(dst_fs.File("handled"), src, {&handler, 1}));
  EXPECT_EQ(seen, (std::vector<std::string>{"user.x " + src + "/f " + dst_fs.File("handled/f")}));
  EXPECT_EQ(testutil::Shell("cat " + dst_fs.File("handled/f") + " " + dst_fs.File("handled/g")), "datamore");

  CopyDirOpt failing = WithXAttrErrorHandler(
      [](const std::string&, const std::string&, const std::string&, const Error&) -> Result<void> {
        return Fail(Error::New("stop here"));
      });
  r = CopyDir(dst_fs.File("stopped"), src, {&failing, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to copy xattrs: stop here");
}

}  // namespace
}  // namespace hullbay::fsweave::fs
