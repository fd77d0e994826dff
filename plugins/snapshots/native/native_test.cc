/*
 * Runs the native snapshotter on real scratch file systems and checks its mounts, its directories
 * and its clean-up after failures. The fixture puts a FailingStore between the snapshotter and the
 * real metastore, so a test can make writable transactions roll back by setting one flag. IDs
 * count up from 1 in a new store, which is why the tests can name directories such as "1" and "2"
 * outright.
 */
#include "plugins/snapshots/native/native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/sys/fs.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::native {
namespace {

using snapshots::Info;
using snapshots::Kind;
using snapshots::MountList;
using testutil::ScratchFS;

// A store whose writable transactions fail after their work was done (as a
// failed commit would), for the clean-up paths.
class FailingStore : public storage::Transactional {
 public:
  explicit FailingStore(std::shared_ptr<storage::Transactional> real) : real_(std::move(real)) {}
  Result<void> Close() override { return real_->Close(); }
  // Passed straight through: `fail` affects only WithTransaction.
  Result<std::pair<Context, std::unique_ptr<storage::Transactor>>> TransactionContext(const Context& ctx,
                                                                                      bool writable) override {
    return real_->TransactionContext(ctx, writable);
  }
  Result<void> WithTransaction(const Context& ctx, bool writable, const storage::TransactionCallback& fn) override {
    // Reads succeed even while `fail` is set, so a test can still look at the state in between.
    if (!writable || !fail) return real_->WithTransaction(ctx, writable, fn);
    return real_->WithTransaction(ctx, writable, [&](const Context& tctx) -> Result<void> {
      // An error of the callback itself comes back first and keeps its text. The injected one
      // follows only when all the work was done, and the real store then sees a failed callback
      // and rolls back.
      HB_CHECK(fn(tctx));
      return Fail(Error::New("injected failure"));
    });
  }
  bool fail = false;

 private:
  std::shared_ptr<storage::Transactional> real_;
};

// Each test gets its own file system, store and snapshotter; the parameter picks the file system
// type.
class NativeTest : public ::testing::TestWithParam<ScratchFS::Type> {
 protected:
  void SetUp() override {
    fs_ = std::make_unique<ScratchFS>(GetParam(), 256);
    root_ = fs_->File("root");
    auto ms = storage::MetaStore::New(root_ + "/metadata.db");
    ASSERT_TRUE(ms.has_value());
    store_ = std::make_shared<FailingStore>(*ms);
    auto sn = NewSnapshotter(root_, store_);
    ASSERT_TRUE(sn.has_value()) << sn.error().Text();
    sn_ = *sn;
  }
  // Also runs when an assertion in SetUp failed, in which case sn_ may still be null.
  void TearDown() override {
    if (sn_) (void)sn_->Close();
  }
  std::string Dir(const std::string& id) const { return root_ + "/snapshots/" + id; }
  // Lists everything in "snapshots", temporary entries included, so a leftover "new-" or "rm-"
  // directory breaks the comparisons. It sorts because directory_iterator gives no fixed order.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/snapshots")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and therefore destroyed last, after the store and the snapshotter that keep
  // files on it.
  std::unique_ptr<ScratchFS> fs_;
  std::string root_;
  std::shared_ptr<FailingStore> store_;
  std::shared_ptr<Snapshotter> sn_;
  Context ctx_;
};

TEST_P(NativeTest, MountsAndLayout) {
  // With this umask a plain mkdir would yield 0700, so the 0755 checked below must be set
  // explicitly. The umask belongs to the whole process and is put back right after the call.
  mode_t old = ::umask(0077);
  auto m = sn_->Prepare(ctx_, "a", "");
  ::umask(old);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, (MountList{{"bind", Dir("1"), "", {"rbind", "rw"}}}));
  struct stat st {};
  ASSERT_EQ(::stat(Dir("1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(Dir("1")));
  ASSERT_EQ(::stat((root_ + "/snapshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  HB_ASSERT_OK(sn_->Commit(ctx_, "layer", "a"));

  auto v = sn_->View(ctx_, "v", "layer");
  ASSERT_TRUE(v.has_value());
  // The view took ID 2 but has no directory of its own: it binds the layer's directory read-only.
  EXPECT_EQ(*v, (MountList{{"bind", Dir("1"), "", {"rbind", "ro"}}}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(*sn_->Mounts(ctx_, "v"), *v);
  HB_ASSERT_OK(sn_->Remove(ctx_, "v"));

  auto empty_view = sn_->View(ctx_, "ev", "");
  ASSERT_TRUE(empty_view.has_value());
  // ID 3, not 2: removing the view does not free its ID. Without a parent to bind, this view does
  // own a directory.
  EXPECT_EQ(*empty_view, (MountList{{"bind", Dir("3"), "", {"rbind", "ro"}}}));

  // A committed snapshot can be a parent but has no mounts of its own.
  auto committed = sn_->Mounts(ctx_, "layer");
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(committed.error()));
  EXPECT_EQ(committed.error().Text(),
            "failed to get snapshot mount: requested snapshot layer not active or view: failed precondition");
}

// A create killed between its rename and its commit leaves the directory of
// an ID that the rollback hands out again: the next create replaces it.
TEST_P(NativeTest, CreateReplacesWhatAKilledCreateLeft) {
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  // The next ID is 2. The file inside matters, since rename cannot replace a directory that is not
  // empty; the leftover has to be cleared first.
  ASSERT_EQ(::mkdir(Dir("2").c_str(), 0700), 0);
  std::ofstream(Dir("2") + "/stale") << "s";
  auto m = sn_->Prepare(ctx_, "b", "");
  HB_ASSERT_OK(m);
  EXPECT_EQ(*m, (MountList{{"bind", Dir("2"), "", {"rbind", "rw"}}}));
  EXPECT_TRUE(std::filesystem::is_empty(Dir("2")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"1", "2"}));
}

// Prepare over a committed layer copies the tree exactly.
TEST_P(NativeTest, PrepareCopiesTheParentsTree) {
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  // Swaps the tree under a snapshot that is still active. The store knows the directory only
  // through its ID, so the commit below measures the new content.
  HB_ASSERT_OK(sys::RemoveAll(Dir("1")));
  testutil::MakeRichTree(Dir("1"));
  ASSERT_EQ(::chmod(Dir("1").c_str(), 0755), 0);
  HB_ASSERT_OK(sn_->Commit(ctx_, "layer", "a"));
  auto want = testutil::DescribeTree(Dir("1"));
  auto layer_usage = sn_->Usage(ctx_, "layer");
  ASSERT_TRUE(layer_usage.has_value());
  // Makes sure the tree is not trivially small, or the comparison below would prove little.
  EXPECT_GT(layer_usage->Inodes, 20);

  auto m = sn_->Prepare(ctx_, "b", "layer");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  testutil::ExpectSameTree(want, testutil::DescribeTree(Dir("2")));
  // The usage of an active snapshot is its whole copied tree.
  auto u = sn_->Usage(ctx_, "b");
  ASSERT_TRUE(u.has_value());
  // Only the inode counts are compared, not the sizes.
  EXPECT_EQ(u->Inodes, layer_usage->Inodes);
}

TEST_P(NativeTest, FailedTransactionsUndoTheirFileWork) {
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  testutil::WriteAt(Dir("1") + "/f", 0, "data");
  HB_ASSERT_OK(sn_->Commit(ctx_, "layer", "a"));

  // From here on writable transactions do their work and are then rolled back.
  store_->fail = true;
  auto p = sn_->Prepare(ctx_, "b", "layer");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "injected failure");
  // Both the temporary directory and the renamed one, "2", must be gone.
  EXPECT_EQ(Names(), (std::vector<std::string>{"1"}));

  // A Remove whose transaction fails after the move puts the tree back.
  auto r = sn_->Remove(ctx_, "layer");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(testutil::Shell("cat " + Dir("1") + "/f"), "data");
  store_->fail = false;
  // The record has survived as well as the files, still committed.
  EXPECT_EQ(sn_->Stat(ctx_, "layer")->Kind, Kind::kCommitted);

  // Refused creations leave no directory either.
  auto dup = sn_->Prepare(ctx_, "layer", "");
  // The name is taken, and with `fail` off the error comes from the store itself.
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "failed to create snapshot: snapshot layer: already exists");
  EXPECT_EQ(Names(), (std::vector<std::string>{"1"}));
  HB_ASSERT_OK(sn_->Remove(ctx_, "layer"));
  // Nothing may remain, not even an entry under its temporary removal name.
  EXPECT_TRUE(Names().empty());
  auto gone = sn_->Remove(ctx_, "layer");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "failed to remove: snapshot layer: not found");
}

// Runs every test of the suite once on ext4 and once on tmpfs; the lambda puts the type into the
// test's name.
INSTANTIATE_TEST_SUITE_P(Roots, NativeTest, ::testing::Values(ScratchFS::Type::kExt4, ScratchFS::Type::kTmpfs),
                         [](const auto& info) { return info.param == ScratchFS::Type::kExt4 ? "ext4" : "tmpfs"; });

}  // namespace
}  // namespace hullbay::native
