/*
 * Checks the tree comparisons on real directories made under temporary roots. The helpers set
 * fixed times, so that each test decides which difference the compared trees show, and Collect
 * turns the callbacks into lines such as "add /a" whose order is checked as well. Some tests set
 * security or trusted attributes or make device nodes, which can need privileges.
 */
#include "fsweave/fs/diff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pkg/testutil/testutil.h"

namespace hullbay::fsweave::fs {
namespace {

void SetTime(const std::string& p, int64_t sec, int64_t nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The inner block closes the stream before the time is set; a later flush would overwrite it. The
// default of zero nanoseconds sends equal-sized files into the content comparison.
void Write(const std::string& p, const std::string& data, int64_t sec = 1600000000, int64_t nsec = 0) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
  }
  SetTime(p, sec, nsec);
}

void Mkdir(const std::string& p, int64_t sec = 1600000000) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
  // mkdir masks its mode with the process umask, so the mode is set again to be 0755 whatever the
  // umask.
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  SetTime(p, sec, 0);
}

std::vector<std::string> Collect(const std::string& lower, const std::string& upper) {
  std::vector<std::string> out;
  auto r = Changes(Context(), lower, upper,
                   [&](ChangeKind k, const std::string& p, const FileInfo* fi, const Error& err) -> Result<void> {
                     EXPECT_EQ(fi == nullptr, k == ChangeKind::kDelete) << p;
                     out.push_back(std::string(ChangeKindString(k)) + " " + p);
                     return Ok();
                   });
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return out;
}

TEST(Changes, SingleWalkAddsParentsFirst) {
  testutil::TempDir up;
  Mkdir(up.File("a"));
  Write(up.File("a/x"), "x");
  Write(up.File("a.b"), "y");
  Write(up.File("b"), "z");
  // A plain byte sort would put /a.b before /a/x, since '.' is 46 and '/' is 47.
  EXPECT_EQ(Collect("", up.path()), (std::vector<std::string>{"add /a", "add /a/x", "add /a.b", "add /b"}));
}

TEST(Changes, DoubleWalk) {
  testutil::TempDir lo, up;
  // Both trees start out equal in content, mode and time, so each expected line below comes from
  // one of the later edits.
  for (const auto* root : {&lo, &up}) {
    Mkdir(root->File("a"));
    Write(root->File("a/x"), "same");
    Mkdir(root->File("deleted-dir"));
    Write(root->File("deleted-dir/inner"), "i");
    Write(root->File("same"), "same");
    Write(root->File("content"), "aaaa");           // same size, same whole second
    Write(root->File("nanos"), "n", 1600000000, 5);  // equal nanoseconds: same
    Write(root->File("cap"), "c");
    Mkdir(root->File("dir-mtime"));
    Mkdir(root->File("dir-to-file"));
    Write(root->File("dir-to-file/x"), "x");
    Write(root->File("file-to-dir"), "f");
  }
  // the upper tree's changes
  Write(up.File("content"), "aaab");
  // Setting an attribute leaves size and modification time alone, so only the attribute comparison
  // can report this file.
  ASSERT_EQ(::lsetxattr(up.File("cap").c_str(), "security.capability",
                        "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20, 0),
            0);
  // Only the time differs here, which does not count for a directory, so /dir-mtime is absent from
  // the expected list.
  SetTime(up.File("dir-mtime"), 1700000000, 0);
  ASSERT_EQ(::unlink(up.File("deleted-dir/inner").c_str()), 0);
  ASSERT_EQ(::rmdir(up.File("deleted-dir").c_str()), 0);
  ASSERT_EQ(::unlink(up.File("dir-to-file/x").c_str()), 0);
  ASSERT_EQ(::rmdir(up.File("dir-to-file").c_str()), 0);
  // The file takes over the directory's name, so the pair is one modify, and the lower
  // /dir-to-file/x must not appear as a delete.
  Write(up.File("dir-to-file"), "now a file");
  ASSERT_EQ(::unlink(up.File("file-to-dir").c_str()), 0);
  Mkdir(up.File("file-to-dir"));
  Write(up.File("file-to-dir/child"), "c");
  Write(up.File("a.b"), "new");
  // Linking on both sides gives the inode two names in each tree. The content is equal, and the
  // link count of 2 is what makes both names show up as unmodified.
  ASSERT_EQ(::link(up.File("same").c_str(), up.File("same-link").c_str()), 0);
  ASSERT_EQ(::link(lo.File("same").c_str(), lo.File("same-link").c_str()), 0);

  // /nanos is absent because equal nonzero nanoseconds count as the same, and /deleted-dir/inner
  // because the delete of its directory covers it.
  EXPECT_EQ(Collect(lo.path(), up.path()), (std::vector<std::string>{
                                                "add /a.b",
                                                "modify /cap",
                                                "modify /content",
                                                "delete /deleted-dir",
                                                "modify /dir-to-file",
                                                "modify /file-to-dir",
                                                "add /file-to-dir/child",
                                                "unmodified /same",
                                                "unmodified /same-link",
                                            }));
}

// The lower tree is empty, so /a and /b would both be adds. The count of 1 shows that nothing
// follows the failed call, and the text shows that the error arrives unwrapped.
TEST(Changes, CallbackErrorStops) {
  testutil::TempDir lo, up;
  Write(up.File("a"), "a");
  Write(up.File("b"), "b");
  int calls = 0;
  auto r = Changes(Context(), lo.path(), up.path(),
                   [&](ChangeKind, const std::string&, const FileInfo*, const Error&) -> Result<void> {
                     ++calls;
                     return Fail(Error::New("stop"));
                   });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST(Changes, DirectoryOrder) {
  EXPECT_LT(DirectoryCompare("/a", "/a/x"), 0);
  EXPECT_LT(DirectoryCompare("/a/x", "/a.b"), 0);
  EXPECT_GT(DirectoryCompare("/a.b", "/a"), 0);
  EXPECT_EQ(DirectoryCompare("/a", "/a"), 0);
  // The third byte decides: the slash counts as 0 and is below 1, so the 0xff after it is never
  // reached.
  EXPECT_LT(DirectoryCompare("/a/\xff", "/a\x01"), 0);
  EXPECT_TRUE(SameFsTime(Timestamp::FromUnix(5, 0), Timestamp::FromUnix(5, 7)));
  EXPECT_FALSE(SameFsTime(Timestamp::FromUnix(5, 3), Timestamp::FromUnix(5, 7)));
  EXPECT_FALSE(SameFsTime(Timestamp::FromUnix(5, 0), Timestamp::FromUnix(6, 0)));
}

TEST(DiffDirChanges, OverlayUpper) {
  testutil::TempDir base, diff;
  Mkdir(base.File("d"));
  Write(base.File("d/gone"), "g");
  Mkdir(base.File("same"));
  Mkdir(base.File("opq"));
  Write(base.File("opq/old"), "o");
  Mkdir(base.File("top"));
  // diff: d/gone deleted (char 0:0), d/never a 0:0 that names nothing below,
  // same is unchanged, opq is opaque with one new file, top/new added
  Mkdir(diff.File("d"));
  ASSERT_EQ(::mknod(diff.File("d/gone").c_str(), S_IFCHR, makedev(0, 0)), 0);
  ASSERT_EQ(::mknod(diff.File("d/never").c_str(), S_IFCHR, makedev(0, 0)), 0);
  // Set after the nodes are made, as creating them moves the time of d. It differs from the base,
  // so d is a change of its own and is not repeated for its children.
  SetTime(diff.File("d"), 1700000000, 0);
  Mkdir(diff.File("same"));
  Mkdir(diff.File("opq"));
  ASSERT_EQ(::lsetxattr(diff.File("opq").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  Write(diff.File("opq/new"), "n");
  SetTime(diff.File("opq"), 1700000000, 0);
  Mkdir(diff.File("top"));
  Write(diff.File("top/new"), "t");
  // top gets the time it has in the base. If its size matches too, its modify line comes from the
  // add of top/new, otherwise from top itself; the list is the same.
  SetTime(diff.File("top"), 1600000000, 0);
  SetTime(base.File("top"), 1600000000, 0);

  std::vector<std::string> got;
  auto r = DiffDirChanges(Context(), base.path(), diff.path(), DiffSource::kOverlayFS,
                          [&](ChangeKind k, const std::string& p, const FileInfo* fi, const Error& err) -> Result<void> {
                            EXPECT_FALSE(err) << err.Text();
                            got.push_back(std::string(ChangeKindString(k)) + " " + p);
                            return Ok();
                          });
  HB_ASSERT_OK(r);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "modify /d",
                     "delete /d/gone",
                     "add /d/never",
                     "delete /opq/.wh..opq",
                     "modify /opq",
                     "add /opq/new",
                     "modify /top",
                     "add /top/new",
                 }));
  auto bad = DiffDirChanges(Context(), base.path(), diff.path(), static_cast<DiffSource>(1),
                            [](ChangeKind, const std::string&, const FileInfo*, const Error&) { return Ok(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown diff change source");
}

// Contents are compared only for the inodes the walk saw: a name swapped
// for a link to a host file, or for another file, fails the comparison.
TEST(CompareFileContent, OnlyTheWalkedInodes) {
  testutil::TempDir a, b, host;
  std::ofstream(a.File("f")) << "same";
  std::ofstream(b.File("f")) << "same";
  std::ofstream(host.File("secret")) << "same";
  struct stat sa {}, sb {};
  ASSERT_EQ(::lstat(a.File("f").c_str(), &sa), 0);
  ASSERT_EQ(::lstat(b.File("f").c_str(), &sb), 0);
  auto same = detail::CompareFileContent(a.File("f"), sa, b.File("f"), sb);
  HB_ASSERT_OK(same);
  EXPECT_TRUE(*same);
  // moved aside, not removed: its inode number cannot be taken again
  ASSERT_EQ(::rename(b.File("f").c_str(), b.File("old").c_str()), 0);
  ASSERT_EQ(::symlink(host.File("secret").c_str(), b.File("f").c_str()), 0);
  // The link's target holds the same text, so following it would compare equal; the open has to
  // refuse the link. EXPECT_FALSE tests the Result, so it demands an error, not an answer of
  // false.
  EXPECT_FALSE(detail::CompareFileContent(a.File("f"), sa, b.File("f"), sb));
  ASSERT_EQ(::unlink(b.File("f").c_str()), 0);
  // A regular file with equal text opens normally, so here the inode check has to reject it.
  std::ofstream(b.File("f")) << "same";
  EXPECT_FALSE(detail::CompareFileContent(a.File("f"), sa, b.File("f"), sb));
}

}  // namespace
}  // namespace hullbay::fsweave::fs
