/*
 * Runs CopyDir on real scratch file systems and compares the resulting trees, modes, link counts
 * and block counts with the source. The parameterized test covers copies within one file system
 * and across two, which exercises both the kernel copy and the fallback. The others cover existing
 * and wrong destinations, attributes the destination refuses, and a tree deeper than the
 * descriptor limit. Tests that change the umask or a resource limit restore it before asserting,
 * because a failed ASSERT returns at once and would leave the changed value to later tests.
 */
#include "fsweave/fs/copy.h"

#include <fcntl.h>
#include <sys/resource.h>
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

using testutil::MakeRichTree;

struct Pair {
  ScratchFS::Type src, dst;
};

class CopyDirTest : public ::testing::TestWithParam<Pair> {};

TEST_P(CopyDirTest, CopyEqualsSource) {
  ScratchFS src_fs(GetParam().src);
  std::unique_ptr<ScratchFS> other;
  const ScratchFS* dst_fs = &src_fs;
  // Equal types share one mount, so source and destination lie on the same file system; a second
  // one is made just for the mixed pair.
  if (GetParam().dst != GetParam().src) {
    other = std::make_unique<ScratchFS>(GetParam().dst);
    dst_fs = other.get();
  }
  std::string src = src_fs.File("src"), dst = dst_fs->File("dst");
  MakeRichTree(src);
  // A failed ASSERT inside the helper returns from the helper alone, so the test has to stop
  // itself.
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
  // st_blocks counts units of 512 bytes. Less than a quarter of the length being allocated shows
  // that the hole was not filled with zeros.
  EXPECT_LT(hole.st_blocks * 512, hole.st_size / 4);
  ASSERT_EQ(::lstat((dst + "/all-hole").c_str(), &all), 0);
  EXPECT_EQ(all.st_blocks, 0);
  EXPECT_EQ(all.st_size, 5 << 20);

  // A directory with entries was changed by the copy; an empty one kept
  // the source's time (the description compared it).
  struct stat sa {}, da {};
  ASSERT_EQ(::lstat((src + "/a").c_str(), &sa), 0);
  ASSERT_EQ(::lstat((dst + "/a").c_str(), &da), 0);
  // Whole seconds are compared, so this relies on the source's time lying in a different second
  // from the copy.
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
  // mkdir is subject to the umask, so the mode is set again to be exactly 0750.
  ASSERT_EQ(::chmod(src.c_str(), 0750), 0);
  testutil::WriteAt(src + "/new", 0, "n");
  // An existing destination keeps its other contents and takes the mode.
  ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0);
  testutil::WriteAt(dst + "/keep", 0, "k");
  HB_ASSERT_OK(CopyDir(dst, src));
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(::access((dst + "/keep").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dst + "/new").c_str(), F_OK), 0);

  // The umask shapes nothing.
  mode_t old = ::umask(0077);
  // With umask 0077 a mkdir with 0750 yields 0700; the check for 0750 below therefore proves that
  // the copy sets the mode explicitly.
  std::string dst2 = dir.File("dst2");
  auto r2 = CopyDir(dst2, src);
  ::umask(old);
  HB_ASSERT_OK(r2);
  ASSERT_EQ(::stat(dst2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::chmod((src + "/new").c_str(), 0666), 0);

  testutil::WriteAt(dir.File("file"), 0, "f");
  // The top directory's errors come out of CopyDir without a further prefix, so the full text can
  // be compared here and below.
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
  testutil::WriteAt(src + "/f", 0, "data");
  testutil::WriteAt(src + "/g", 0, "more");
  // Just f carries an attribute, so g shows below whether the copy went on after the failure.
  ASSERT_EQ(::lsetxattr((src + "/f").c_str(), "user.x", "1", 1, 0), 0) << std::strerror(errno);

  auto r = CopyDir(dst_fs.File("plain"), src);
  ASSERT_FALSE(r.has_value());
  // The inner text comes from CopyXAttrs and the outer prefix from CopyEntry.
  EXPECT_EQ(r.error().Text(), "failed to copy xattrs: failed to set xattr \"user.x\" on " + dst_fs.File("plain/f") +
                                  ": operation not supported");

  std::vector<std::string> seen;
  CopyDirOpt handler = WithXAttrErrorHandler(
      [&](const std::string& d, const std::string& s, const std::string& name, const Error&) -> Result<void> {
        seen.push_back(name + " " + s + " " + d);
        return Ok();
      });
  // The option is passed as a span of one element.
  HB_ASSERT_OK(CopyDir(dst_fs.File("handled"), src, {&handler, 1}));
  // One call in total, for f. The handler receives destination before source, while the recorded
  // text puts the source first.
  EXPECT_EQ(seen, (std::vector<std::string>{"user.x " + src + "/f " + dst_fs.File("handled/f")}));
  EXPECT_EQ(testutil::Shell("cat " + dst_fs.File("handled/f") + " " + dst_fs.File("handled/g")), "datamore");

  CopyDirOpt failing = WithXAttrErrorHandler(
      [](const std::string&, const std::string&, const std::string&, const Error&) -> Result<void> {
        return Fail(Error::New("stop here"));
      });
  r = CopyDir(dst_fs.File("stopped"), src, {&failing, 1});
  ASSERT_FALSE(r.has_value());
  // The handler's own error replaces the original one, and CopyEntry still adds its prefix.
  EXPECT_EQ(r.error().Text(), "failed to copy xattrs: stop here");
}

// The copy is a loop that holds no directory open while it copies below
// it: a deep tree copies within a small descriptor limit.
TEST(CopyDir, DeepTrees) {
  testutil::ScratchFS tmpfs(testutil::ScratchFS::Type::kTmpfs, 64);
  std::string src = tmpfs.path() + "/src", dst = tmpfs.path() + "/dst";
  std::string rel;
  // 600 levels of "d/" make 1200 characters, which stays below Linux's path limit of 4096.
  for (int i = 0; i < 600; ++i) rel += "d/";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  std::string p = src;
  for (int i = 0; i < 600; ++i) {
    p += "/d";
    ASSERT_EQ(::mkdir(p.c_str(), 0750), 0);
  }
  ::close(::open((p + "/leaf").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The hard limit stays as it was, so the soft limit can be raised again without privilege.
  struct rlimit low = old;
  // 256 is well below the 600 levels, so holding one descriptor per open level would fail with
  // EMFILE.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = CopyDir(dst, src, {});
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r) << r.error().Text();
  struct stat st {};
  // Reaching the leaf proves that the walk went all the way down; the mode check below does the
  // same for the deepest directory's attributes.
  EXPECT_EQ(::stat((dst + "/" + rel + "leaf").c_str(), &st), 0);
  EXPECT_EQ(::stat((dst + "/" + rel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace hullbay::fsweave::fs
