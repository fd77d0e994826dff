/*
 * Runs the snapshotter against real files, and in one test against real loop mounts, checking both
 * the answers and what is left in the snapshots directory. The fixture makes one ext4 image for
 * the whole suite and gives each test its own root. Tests go through Open, which replaces the
 * current snapshotter, so several configurations can be tried in turn on the same root. Expected
 * file names such as "1" and "3" rest on the store numbering snapshots in order of creation.
 */
#include "plugins/snapshots/blockfile/blockfile.h"

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/mount/mount.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::blockfile {
namespace {

using snapshots::Kind;
using snapshots::MountList;
using testutil::ScratchFS;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A scratch image made by mkfs.ext4, shared by the tests of this binary.
class BlockfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    images_ = new testutil::TempDir("hullbay-blockfile-img");
    image_ = images_->File("scratch.ext4");
    // The truncate gives 256 MiB of apparent size with no data blocks, and mkfs then writes little
    // more than metadata. The sparseness checks depend on this.
    testutil::Shell(fmt::format("truncate -s 256M {} && mkfs.ext4 -q -F -b 4096 {}", image_, image_));
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  void TearDown() override {
    if (sn_) (void)sn_->Close();
  }
  std::shared_ptr<Snapshotter> Open(std::vector<Opt> opts) {
    // The previous instance is closed before the next one opens the same root. On failure the
    // result is null, so a caller's ASSERT_TRUE ends the test.
    if (sn_) (void)sn_->Close();
    sn_.reset();
    auto sn = NewSnapshotter(root_, std::move(opts));
    EXPECT_TRUE(sn.has_value()) << sn.error().Text();
    if (sn) sn_ = *sn;
    return sn_;
  }
  std::string File(const std::string& id) const { return root_ + "/snapshots/" + id; }

  static testutil::TempDir* images_;
  static std::string image_;
  testutil::TempDir dir_{"hullbay-blockfile"};
  // Initialized from dir_, which must therefore stay declared above it.
  std::string root_ = dir_.File("root");
  std::shared_ptr<Snapshotter> sn_;
  Context ctx_;
};
testutil::TempDir* BlockfileTest::images_ = nullptr;
std::string BlockfileTest::image_;

TEST_F(BlockfileTest, ScratchFile) {
  // Nothing to make the scratch file from: the plug-in is skipped.
  for (bool recreate : {false, true}) {
    // Each failing call has already created root_ before it looks for a generator, which is why
    // the test can write a scratch file there afterwards.
    auto sn = NewSnapshotter(root_, {WithRecreateScratch(recreate)});
    ASSERT_FALSE(sn.has_value());
    EXPECT_TRUE(plugin::IsSkipPlugin(sn.error()));
    EXPECT_EQ(sn.error().Text(), "no scratch file generator: skip plugin");
  }
  // An existing scratch file is used unchanged...
  testutil::WriteAt(root_ + "/scratch", 0, "kept");
  ASSERT_TRUE(Open({WithRecreateScratch(false)}));
  EXPECT_EQ(ReadFile(root_ + "/scratch"), "kept");
  // ...unless it is to be made anew, which needs a source.
  (void)sn_->Close();
  // Dropped by hand because the next call bypasses Open; otherwise TearDown would close the same
  // snapshotter a second time.
  sn_.reset();
  auto sn = NewSnapshotter(root_, {WithRecreateScratch(true)});
  ASSERT_FALSE(sn.has_value());
  EXPECT_TRUE(plugin::IsSkipPlugin(sn.error()));
  std::string src = dir_.File("src");
  testutil::WriteAt(src, 0, "fresh");
  ASSERT_TRUE(Open({WithScratchFile(src), WithRecreateScratch(true)}));
  EXPECT_EQ(ReadFile(root_ + "/scratch"), "fresh");
  // Same length as before and different only in case, so the check below compares contents and
  // cannot pass on size alone.
  testutil::WriteAt(src, 0, "FRESH");
  ASSERT_TRUE(Open({WithScratchFile(src), WithRecreateScratch(true)}));
  EXPECT_EQ(ReadFile(root_ + "/scratch"), "FRESH");
  (void)sn_->Close();
  sn_.reset();
  sn = NewSnapshotter(dir_.File("other"), {WithScratchFile(dir_.File("missing"))});
  ASSERT_FALSE(sn.has_value());
  EXPECT_EQ(sn.error().Text(), "failed to generate scratch file: failed to copy scratch: failed to open source " +
                                   dir_.File("missing") + ": open " + dir_.File("missing") +
                                   ": no such file or directory");
}

TEST_F(BlockfileTest, MountOptions) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"loop", "rw"}},
      {{"noatime"}, {"noatime", "loop", "rw"}},
      {{"loop", "noatime"}, {"loop", "noatime", "rw"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<Opt> opts = {WithScratchFile(image_)};
    if (!c.options.empty()) opts.push_back(WithMountOptions(c.options));
    ASSERT_TRUE(Open(opts));
    // The root, and with it the metadata, survives each reopening, so every case needs a key of
    // its own: k0, k1, k2.
    std::string key = "k" + std::to_string(n++);
    auto m = sn_->Prepare(ctx_, key, "");
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].Type, "ext4");
    EXPECT_EQ((*m)[0].Options, c.want);
  }
  // No scratch source is given: the file made by the first case is still in root_. Nothing is
  // mounted, so the type need not match the ext4 image.
  ASSERT_TRUE(Open({WithFSType("xfs")}));
  auto m = sn_->Prepare(ctx_, "x", "");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0].Type, "xfs");
}

// Prepare, loop mount, write, unmount, Commit; a view shows the file.
TEST_F(BlockfileTest, RealLoopMounts) {
  ASSERT_TRUE(Open({WithScratchFile(image_)}));
  auto m = sn_->Prepare(ctx_, "a", "");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (MountList{{"ext4", File("1"), "", {"loop", "rw"}}}));
  std::string mnt = dir_.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  HB_ASSERT_OK(mount::All(*m, mnt));
  testutil::WriteAt(mnt + "/hello", 0, "world");
  // Unmounting before the commit gets the written data into the image file, which is what views
  // and children will read.
  HB_ASSERT_OK(mount::UnmountAll(mnt, 0));
  HB_ASSERT_OK(sn_->Commit(ctx_, "layer", "a"));

  struct stat st {};
  ASSERT_EQ(::stat(File("1").c_str(), &st), 0);
  EXPECT_EQ(*sn_->Usage(ctx_, "layer"), (snapshots::Usage{1, st.st_size}));
  // Images stay sparse.
  EXPECT_LT(st.st_blocks * 512, st.st_size / 4);

  auto v = sn_->View(ctx_, "v", "layer");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (MountList{{"ext4", File("1"), "", {"loop", "ro"}}}));
  // The view took ID 2 but owns no file, so its mount above names file 1, now read-only.
  EXPECT_FALSE(Exists(File("2")));
  HB_ASSERT_OK(mount::All(*v, mnt));
  EXPECT_EQ(ReadFile(mnt + "/hello"), "world");
  HB_ASSERT_OK(mount::UnmountAll(mnt, 0));
  EXPECT_EQ(*sn_->Usage(ctx_, "v"), (snapshots::Usage{0, 0}));
  HB_ASSERT_OK(sn_->Remove(ctx_, "v"));

  // A child starts as a copy of its parent, sparse too; its usage is the
  // growth over the parent.
  auto c = sn_->Prepare(ctx_, "child", "layer");
  ASSERT_TRUE(c.has_value());
  // The copy has exactly the parent's apparent size, so the difference is 0 while the one inode is
  // still counted.
  EXPECT_EQ(*sn_->Usage(ctx_, "child"), (snapshots::Usage{1, 0}));
  struct stat cst {};
  // ID 3, because the removed view had used up 2.
  ASSERT_EQ(::stat(File("3").c_str(), &cst), 0);
  EXPECT_EQ(cst.st_size, st.st_size);
  EXPECT_LT(cst.st_blocks * 512, cst.st_size / 4);
  HB_ASSERT_OK(mount::All(*c, mnt));
  EXPECT_EQ(ReadFile(mnt + "/hello"), "world");
  HB_ASSERT_OK(mount::UnmountAll(mnt, 0));

  // A committed snapshot cannot be mounted directly; the store refuses it, and Mounts adds its own
  // prefix to the error.
  auto committed = sn_->Mounts(ctx_, "layer");
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(committed.error()));
  EXPECT_EQ(committed.error().Text(),
            "failed to get snapshot mount: requested snapshot layer not active or view: failed precondition");
  // The child still names the layer as its parent, so removal is refused until the child is gone,
  // even though their files are independent copies.
  auto parent = sn_->Remove(ctx_, "layer");
  ASSERT_FALSE(parent.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(parent.error()));
  HB_ASSERT_OK(sn_->Remove(ctx_, "child"));
  HB_ASSERT_OK(sn_->Remove(ctx_, "layer"));
  EXPECT_FALSE(Exists(File("1")));
  // No file under a temporary removal name may remain either.
  EXPECT_FALSE(Exists(File("rm-1")));
}

// A copy that runs out of space fails the creation, which records nothing
// and leaves no partial image.
TEST_F(BlockfileTest, NearlyFullFileSystem) {
  ScratchFS small(ScratchFS::Type::kExt4, 64);
  // Moves the root onto the small file system, while the source image stays in dir_ and takes none
  // of its space.
  root_ = small.File("root");
  // An image with 16 MiB of data (the freshly made file system is mostly
  // unwritten extents, which copies skip).
  std::string full = dir_.File("full.img");
  testutil::WriteAt(full, 0, std::string(16 << 20, 'd'));
  // Must come before the space is filled, since making the scratch file itself copies the 16 MiB
  // onto the small file system.
  ASSERT_TRUE(Open({WithScratchFile(full)}));
  // Take all but about a megabyte of the space.
  testutil::Shell(fmt::format("fallocate -l $(( $(df --output=avail -B1 {} | tail -1) - 1048576 )) {}/filler",
                              small.path(), small.path()));
  // Needs 16 MiB with about 1 MiB free, so the copy fails partway, after the target file has been
  // created. That is the case in which a partial image has to be unlinked.
  auto m = sn_->Prepare(ctx_, "a", "");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Text().starts_with("copying of scratch failed: ")) << m.error().Text();
  EXPECT_TRUE(faultset::IsErrno(m.error(), ENOSPC)) << m.error().Text();
  EXPECT_TRUE(faultset::IsNotFound(sn_->Stat(ctx_, "a").error()));
  EXPECT_FALSE(Exists(File("1")));
  (void)sn_->Close();
  // Done here and not left to TearDown, because small goes out of scope first and its file system
  // must no longer be in use.
  sn_.reset();
}

// A copy whose flush or close fails fails the creation, from the scratch
// image or from a parent, and leaves neither the image file nor a record;
// the same key is created afterwards.
TEST_F(BlockfileTest, FailedSyncOrCloseFailsPrepare) {
  std::string small = dir_.File("small.img");
  testutil::WriteAt(small, 0, std::string(1 << 20, 's'));
  ASSERT_TRUE(Open({WithScratchFile(small)}));
  // Builds a committed parent before any fault is live, so that the loop can break copies from a
  // parent as well as from scratch.
  HB_ASSERT_OK(sn_->Prepare(ctx_, "base-active", ""));
  HB_ASSERT_OK(sn_->Commit(ctx_, "base", "base-active"));
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/snapshots")) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = entries();
  for (const char* step : {"sync", "close"}) {
    for (const char* parent : {"", "base"}) {
      SCOPED_TRACE(std::string(step) + " parent=" + parent);
      {
        // Lives only in this inner block: the Prepare after it runs with no fault and must
        // succeed.
        ScopedCopyFault fault(step, EIO);
        auto m = sn_->Prepare(ctx_, "k", parent);
        ASSERT_FALSE(m.has_value());
        EXPECT_TRUE(m.error().Text().starts_with(std::string("copying of ") + (*parent ? "parent" : "scratch") +
                                                 " failed: failed to " + step + " target "))
            << m.error().Text();
        // The injected errno must still be found beneath the three layers of added text.
        EXPECT_TRUE(faultset::IsErrno(m.error(), EIO)) << m.error().Text();
      }
      EXPECT_TRUE(faultset::IsNotFound(sn_->Stat(ctx_, "k").error()));
      EXPECT_EQ(entries(), before);
      HB_ASSERT_OK(sn_->Prepare(ctx_, "k", parent));
      // Restores the directory to its starting state, so each of the four combinations is compared
      // with the same listing.
      HB_ASSERT_OK(sn_->Remove(ctx_, "k"));
    }
  }
}

}  // namespace
}  // namespace hullbay::blockfile
