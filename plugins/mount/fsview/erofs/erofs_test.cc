/*
 * Builds small images with mkfs.erofs from one scratch tree and reads them back through the view
 * that HandleMount returns. SetUp makes the tree and a plain image; tests that need a chunked or
 * compressed image build it from the same tree. FdsOn then looks in /proc for descriptors still
 * open on an image, so both closing and failed mounts can be checked for leaks. The process must
 * be allowed to make device nodes and set trusted attributes.
 */
#include "plugins/mount/fsview/erofs/erofs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pkg/erofs/erofs.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::erofsview {
namespace {

using testutil::Shell;
using testutil::TempDir;

// Descriptors of this process open on `path`.
std::vector<int> FdsOn(const std::string& path) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    char buf[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink gives a length and no terminator, so the string is built from n. The entries "."
    // and ".." are directories, fail with -1 and drop out.
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == path) out.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

class ErofsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.File("src");
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    // 10000 bytes are two whole 4096-byte chunks and 1808 bytes more, so the chunked images also
    // exercise a short last chunk.
    testutil::WriteAt(src_ + "/file", 0, std::string(10000, 'f'));
    ASSERT_EQ(::lsetxattr((src_ + "/file").c_str(), "user.color", "blue", 4, 0), 0);
    ASSERT_EQ(::lsetxattr((src_ + "/file").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
    // A character device 0/0 is how overlayfs marks a deleted name. The 1/3 node below has the
    // same file type but another number, so a check of the type alone would be caught.
    ASSERT_EQ(::mknod((src_ + "/gone").c_str(), S_IFCHR, makedev(0, 0)), 0);
    ASSERT_EQ(::mknod((src_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::symlink("file", (src_ + "/link").c_str()), 0);
    img_ = dir_.File("img");
    Shell(fmt::format("mkfs.erofs --quiet {} {}", img_, src_));
  }

  TempDir dir_;
  std::string src_;
  std::string img_;
};

TEST_F(ErofsViewTest, ReadsTheImage) {
  auto v = HandleMount(mount::Mount{"erofs", img_, "", {"ro", "device="}});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // Opening the symlink follows it: the content and attributes read below are those of "file".
  auto f = (*v)->Open("link");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(ioutil::ReadAll(**f).value_or(""), std::string(10000, 'f'));
  EXPECT_EQ(Getxattr(**f, "user.color"), std::make_pair(std::string("blue"), true));
  EXPECT_EQ(Getxattr(**f, "trusted.overlay.opaque"), std::make_pair(std::string("y"), true));
  // A missing attribute is reported by the false flag, not as an error.
  EXPECT_EQ(Getxattr(**f, "user.none"), std::make_pair(std::string(), false));

  auto root = (*v)->Open("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->ReadDirNames().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"file", "gone", "link", "null"}));
  auto* links = dynamic_cast<fsview::LinkReader*>(v->get());
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(links->ReadLink("link").value_or(""), "file");
  // Lstat describes the link itself, where Open went through it.
  EXPECT_TRUE(S_ISLNK(links->Lstat("link")->mode));

  struct Case {
    const char* path;
    bool whiteout;
  };
  for (const auto& c : std::vector<Case>{{"gone", true}, {"null", false}, {"file", false}}) {
    auto g = (*v)->Open(c.path);
    // Even the device nodes must open: their Stat record is what IsWhiteout judges.
    ASSERT_TRUE(g.has_value()) << c.path;
    EXPECT_EQ(IsWhiteout(*(*g)->Stat()), c.whiteout) << c.path;
  }
  // A character device 0/0 whose record is not the reader's.
  EXPECT_FALSE(IsWhiteout(fsview::FileInfo{"x", S_IFCHR, 0, std::string("other")}));
  HB_EXPECT_OK((*v)->Close());
  // f and root are still in scope here, so open files must not keep a descriptor on the image
  // after the view is closed.
  EXPECT_TRUE(FdsOn(img_).empty());
}

TEST_F(ErofsViewTest, ChunkedImageWithItsDevice) {
  std::string blob = dir_.File("blob");
  std::string chunked = dir_.File("chunked");
  // With a blob device the file data goes to the blob and the image keeps the metadata. The read
  // below can only succeed if the device= option is followed.
  Shell(fmt::format("mkfs.erofs --quiet --chunksize=4096 --blobdev={} {} {}", blob, chunked, src_));
  auto v = HandleMount(mount::Mount{"erofs", chunked, "", {"ro", "device=" + blob}});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  auto f = (*v)->Open("file");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(ioutil::ReadAll(**f).value_or(""), std::string(10000, 'f'));
  HB_EXPECT_OK((*v)->Close());
}

TEST_F(ErofsViewTest, Refusals) {
  // Other record types open nothing.
  for (const char* type : {"ext4", "overlay"}) {
    auto v = HandleMount(mount::Mount{type, img_, "", {}});
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(faultset::IsNotImplemented(v.error())) << type;
    EXPECT_TRUE(FdsOn(img_).empty());
  }
  // A missing device closes the image file again.
  auto missing = HandleMount(mount::Mount{"erofs", img_, "", {"device=" + dir_.File("none")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT)) << missing.error().Text();
  // The image exists and only the device is absent, so this covers the path that fails halfway
  // through the mount.
  EXPECT_TRUE(FdsOn(img_).empty());
  // Compressed images: the not-implemented kind around the reader's error.
  std::string lz4 = dir_.File("lz4");
  Shell(fmt::format("mkfs.erofs --quiet -zlz4 {} {}", lz4, src_));
  auto v = HandleMount(mount::Mount{"erofs", lz4, "", {}});
  Error err;
  // The refusal may come at the mount or only when the file is opened; either is accepted, as long
  // as the reader's own error can be found in the result.
  if (v) {
    // The image opened: the compressed file is what the reader refuses.
    auto f = (*v)->Open("file");
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(faultset::Is(f.error(), erofsimage::ErrNotImplemented()));
    HB_EXPECT_OK((*v)->Close());
  } else {
    EXPECT_TRUE(faultset::IsNotImplemented(v.error()));
    EXPECT_TRUE(faultset::Is(v.error(), erofsimage::ErrNotImplemented()));
    // The first "not implemented" is the wrapper's kind, and the rest is the reader's own text.
    EXPECT_TRUE(v.error().Text().starts_with("not implemented: erofs: not implemented")) << v.error().Text();
  }
}

TEST_F(ErofsViewTest, CloseJoinsFailures) {
  std::string blob = dir_.File("blob");
  std::string chunked = dir_.File("chunked");
  Shell(fmt::format("mkfs.erofs --quiet --chunksize=4096 --blobdev={} {} {}", blob, chunked, src_));
  auto v = HandleMount(mount::Mount{"erofs", chunked, "", {"device=" + blob}});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // Both descriptors closed behind the view's back: both closes fail.
  for (const auto& p : {chunked, blob}) {
    auto fds = FdsOn(p);
    // One descriptor for each file is required: with a second one, closing fds[0] would not make
    // the view's close fail. Nothing may leave a new descriptor open before Close, as it could
    // take the freed number and be closed instead.
    ASSERT_EQ(fds.size(), 1u) << p;
    ::close(fds[0]);
  }
  auto r = (*v)->Close();
  ASSERT_FALSE(r.has_value());
  // The second close is tried although the first failed, and the messages are joined by a newline,
  // image before device.
  EXPECT_EQ(r.error().Text(), fmt::format("close {}: bad file descriptor\nclose {}: bad file descriptor", chunked, blob));
}

TEST(ErofsViewRegistration, JoinsTheHandlerList) {
  ASSERT_FALSE(fsview::Handlers().empty());
  // The path does not exist, so a handler that opened it before looking at the type would fail
  // with some other error than not-implemented.
  auto v = fsview::Handlers().back().HandleMount(mount::Mount{"ext4", "/nonexistent", "", {}});
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(faultset::IsNotImplemented(v.error()));
}

}  // namespace
}  // namespace hullbay::erofsview
